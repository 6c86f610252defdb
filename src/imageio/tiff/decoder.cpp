#include "imageio/tiff/decoder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imageio/tiff/ccitt.h"
#include "imageio/tiff/lzw.h"
#include "imageio/tiff/packbits.h"
#include "imageio/zlib_stream.h"

namespace imgbatch {

namespace {

std::unexpected<Error> formatError(std::string_view what) {
  return fail("tiff: invalid format: " + std::string(what));
}
std::unexpected<Error> unsupported(std::string_view what) {
  return fail(ErrorKind::Unsupported, "tiff: unsupported feature: " + std::string(what));
}
const auto kNotEnoughPixelData = "not enough pixel data";
// Decompressed rows are taken in batches of about this many bytes.
constexpr size_t kBatchBytes = 65536;

// The file from its first byte up to the furthest byte needed so far. It grows by reading
// forward, never past the end of the file, so a far offset costs no more memory than the file.
class FileBytes {
 public:
  explicit FileBytes(Reader& r) : r_(r) {}

  // Bytes [off, off + len), all of them: "EOF" when the file ends at or before off,
  // "unexpected EOF" when it ends inside. The span lasts until the next call.
  std::expected<std::span<const uint8_t>, Error> exact(uint64_t off, uint64_t len) {
    if (len == 0) return std::span<const uint8_t>();
    if (auto s = fillTo(off + len); !s) return std::unexpected(s.error());
    if (off >= size_) return std::unexpected(kEof);
    if (size_ - off < len) return std::unexpected(kUnexpectedEof);
    return std::span<const uint8_t>(buf_.get() + off, static_cast<size_t>(len));
  }

  // As many of the bytes [off, off + len) as the file holds, possibly none.
  std::expected<std::span<const uint8_t>, Error> upTo(uint64_t off, uint64_t len) {
    if (auto s = fillTo(off + len); !s) return std::unexpected(s.error());
    if (off >= size_) return std::span<const uint8_t>();
    return std::span<const uint8_t>(buf_.get() + off,
                                    static_cast<size_t>(std::min<uint64_t>(len, size_ - off)));
  }

 private:
  Status fillTo(uint64_t end) {
    while (size_ < end && !eof_) {
      // Grow geometrically, so the buffer stays within twice the bytes actually read.
      const size_t target = size_ + static_cast<size_t>(std::min<uint64_t>(
                                        end - size_, std::max<size_t>(size_, 65536)));
      if (target > cap_) {
        void* p = std::realloc(buf_.get(), target);
        if (p == nullptr) return fail(ErrorKind::OutOfMemory, "tiff: out of memory");
        (void)buf_.release();
        buf_.reset(static_cast<uint8_t*>(p));
        cap_ = target;
      }
      while (size_ < target) {
        auto got = r_.readSome(buf_.get() + size_, target - size_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
          eof_ = true;
          break;
        }
        size_ += *got;
      }
    }
    return {};
  }

  Reader& r_;
  std::unique_ptr<uint8_t[], FreeDeleter> buf_;
  size_t size_ = 0, cap_ = 0;
  bool eof_ = false;
};

struct ByteOrder {
  bool big = false;
  uint16_t u16(const uint8_t* p) const {
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  uint32_t u32(const uint8_t* p) const {
    return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
               : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
};

// The directory entries the reader consults.
enum Slot : uint8_t {
  kImageWidth,
  kImageLength,
  kBitsPerSample,
  kCompression,
  kPhotometric,
  kFillOrder,
  kStripOffsets,
  kRowsPerStrip,
  kStripByteCounts,
  kT4Options,
  kT6Options,
  kPredictor,
  kColorMap,
  kTileWidth,
  kTileLength,
  kTileOffsets,
  kTileByteCounts,
  kExtraSamples,
  kSampleFormat,
  kSlotCount,
};

int slotOf(uint16_t tag) {
  switch (tag) {
    case 256:
      return kImageWidth;
    case 257:
      return kImageLength;
    case 258:
      return kBitsPerSample;
    case 259:
      return kCompression;
    case 262:
      return kPhotometric;
    case 266:
      return kFillOrder;
    case 273:
      return kStripOffsets;
    case 278:
      return kRowsPerStrip;
    case 279:
      return kStripByteCounts;
    case 292:
      return kT4Options;
    case 293:
      return kT6Options;
    case 317:
      return kPredictor;
    case 320:
      return kColorMap;
    case 322:
      return kTileWidth;
    case 323:
      return kTileLength;
    case 324:
      return kTileOffsets;
    case 325:
      return kTileByteCounts;
    case 338:
      return kExtraSamples;
    case 339:
      return kSampleFormat;
    default:
      return -1;
  }
}

struct Directory {
  bool present[kSlotCount] = {};
  std::vector<uint32_t> values[kSlotCount];

  // The first value; `absent` when the entry is missing, 0 when it has no values.
  uint32_t first(Slot s, uint32_t absent) const {
    if (!present[s]) return absent;
    return values[s].empty() ? 0 : values[s][0];
  }
};

constexpr unsigned kTypeSize[6] = {0, 1, 1, 2, 4, 8};  // BYTE, ASCII, SHORT, LONG, RATIONAL

Status readDirectory(FileBytes& file, ByteOrder bo, uint32_t offset, Directory& dir) {
  auto countBytes = file.exact(offset, 2);
  if (!countBytes) return std::unexpected(countBytes.error());
  const unsigned n = bo.u16(countBytes->data());
  auto entryBytes = file.exact(uint64_t{offset} + 2, uint64_t{n} * 12);
  if (!entryBytes) return std::unexpected(entryBytes.error());
  // Value reads below may move the file buffer, so keep a copy of the entries.
  const std::vector<uint8_t> entries(entryBytes->begin(), entryBytes->end());

  unsigned prevTag = 0;
  for (unsigned k = 0; k < n; ++k) {
    const uint8_t* e = entries.data() + 12 * size_t{k};
    const unsigned tag = bo.u16(e);
    if (k > 0 && tag <= prevTag) return formatError("tags are not sorted in ascending order");
    prevTag = tag;
    const int slot = slotOf(static_cast<uint16_t>(tag));
    if (slot < 0) continue;

    const unsigned type = bo.u16(e + 2);
    const uint32_t count = bo.u32(e + 4);
    if (type < 1 || type > 5) return unsupported("IFD entry datatype");
    const uint64_t total = uint64_t{count} * kTypeSize[type];
    if (total > 2147483647) return formatError("IFD data too large");
    const uint8_t* p = e + 8;
    if (total > 4) {
      auto data = file.exact(bo.u32(e + 8), total);
      if (!data) return std::unexpected(data.error());
      p = data->data();
    }
    if (type != 1 && type != 3 && type != 4) return unsupported("data type");

    std::vector<uint32_t>& v = dir.values[slot];
    v.resize(count);
    switch (type) {
      case 1:
        std::copy(p, p + count, v.begin());
        break;
      case 3:
        for (uint32_t i = 0; i < count; ++i) v[i] = bo.u16(p + 2 * size_t{i});
        break;
      default:
        for (uint32_t i = 0; i < count; ++i) v[i] = bo.u32(p + 4 * size_t{i});
        break;
    }
    dir.present[slot] = true;

    if (slot == kColorMap && (count % 3 != 0 || count == 0 || count > 3 * 256)) {
      return formatError("bad ColorMap length");
    }
    if (slot == kSampleFormat) {
      for (uint32_t f : v) {
        if (f != 1) return unsupported("sample format");
      }
    }
  }
  return {};
}

// How the stored samples of one pixel become the pixel of the Image.
enum class Layout : uint8_t {
  Bits,     // 1-bit grey or palette, through a table of eight bytes per stored byte
  Gray8,    // grey or palette indices
  Gray16,   // grey
  GrayA8,   // grey and alpha
  GrayA16,  // grey and alpha
  Rgb8,
  Rgba8,
  Rgb16,
  Rgba16,
};

struct Unpacker {
  Layout layout = Layout::Gray8;
  bool invert = false;      // WhiteIsZero grey
  bool associated = false;  // alpha premultiplied into the grey of GrayA
  uint64_t bitTable[256] = {};

  void setBits(uint8_t zero, uint8_t one) {
    for (unsigned b = 0; b < 256; ++b) {
      uint8_t px[8];
      for (unsigned i = 0; i < 8; ++i) px[i] = (b >> (7 - i) & 1u) ? one : zero;
      std::memcpy(&bitTable[b], px, 8);
    }
  }

  // src holds the stored samples of `n` pixels, 16-bit ones already in host order.
  void run(const uint8_t* src, uint8_t* dst, size_t n) const {
    switch (layout) {
      case Layout::Bits: {
        const size_t whole = n / 8;
        for (size_t i = 0; i < whole; ++i) std::memcpy(dst + 8 * i, &bitTable[src[i]], 8);
        if (n % 8 != 0) std::memcpy(dst + 8 * whole, &bitTable[src[whole]], n % 8);
        break;
      }
      case Layout::Gray8:
        if (invert) {
          for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(255 - src[i]);
        } else {
          std::memcpy(dst, src, n);
        }
        break;
      case Layout::Gray16:
        if (invert) {
          const auto* s = reinterpret_cast<const uint16_t*>(src);
          auto* d = reinterpret_cast<uint16_t*>(dst);
          for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(65535 - s[i]);
        } else {
          std::memcpy(dst, src, 2 * n);
        }
        break;
      case Layout::GrayA8:
        grayAlpha<uint8_t>(src, dst, n);
        break;
      case Layout::GrayA16:
        grayAlpha<uint16_t>(src, dst, n);
        break;
      case Layout::Rgb8:
        for (size_t i = 0; i < n; ++i, src += 3, dst += 4) {
          dst[0] = src[0];
          dst[1] = src[1];
          dst[2] = src[2];
          dst[3] = 255;
        }
        break;
      case Layout::Rgba8:
        std::memcpy(dst, src, 4 * n);
        break;
      case Layout::Rgb16: {
        const auto* s = reinterpret_cast<const uint16_t*>(src);
        auto* d = reinterpret_cast<uint16_t*>(dst);
        for (size_t i = 0; i < n; ++i, s += 3, d += 4) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          d[3] = 65535;
        }
        break;
      }
      case Layout::Rgba16:
        std::memcpy(dst, src, 8 * n);
        break;
    }
  }

  template <typename T>
  void grayAlpha(const uint8_t* src, uint8_t* dst, size_t n) const {
    const auto* s = reinterpret_cast<const T*>(src);
    auto* d = reinterpret_cast<T*>(dst);
    constexpr T kMax = std::numeric_limits<T>::max();
    for (size_t i = 0; i < n; ++i, s += 2, d += 4) {
      const T a = s[1];
      T g = s[0];
      // Inverting a premultiplied value measures it against the alpha, not the maximum.
      if (invert) g = associated ? static_cast<T>(g < a ? a - g : 0) : static_cast<T>(kMax - g);
      d[0] = d[1] = d[2] = g;
      d[3] = a;
    }
  }
};

// The decompressed bytes of one strip or tile.
class BlockReader {
 public:
  void start(uint32_t compression, std::span<const uint8_t> data, uint32_t width, bool lsbFirst,
             bool whiteIsOne) {
    compression_ = compression;
    switch (compression) {
      case 1:
        raw_ = data;
        rawPos_ = 0;
        break;
      case 3:
      case 4:
        ccitt_.reset(data,
                     compression == 3 ? tiff::CcittDecoder::Coding::Group3OneD
                                      : tiff::CcittDecoder::Coding::Group4,
                     width, lsbFirst, whiteIsOne);
        break;
      case 5:
        if (!lzw_) lzw_ = std::make_unique<tiff::LzwDecoder>();
        lzw_->reset(data);
        break;
      case 8:
      case 32946:
        inflater_ = std::make_unique<Inflater>();
        inflater_->setInput(data);
        break;
      case 32773:
        packBits_.reset(data);
        break;
    }
  }

  // Up to n bytes; fewer only at the end of the data.
  std::expected<size_t, Error> read(uint8_t* out, size_t n) {
    switch (compression_) {
      case 1: {
        const size_t k = std::min(n, raw_.size() - rawPos_);
        if (k != 0) std::memcpy(out, raw_.data() + rawPos_, k);
        rawPos_ += k;
        return k;
      }
      case 3:
      case 4:
        return ccitt_.read(std::span<uint8_t>(out, n));
      case 5:
        return lzw_->read(std::span<uint8_t>(out, n));
      case 32773:
        return packBits_.read(std::span<uint8_t>(out, n));
      default: {
        size_t done = 0;
        while (done < n) {
          auto step = inflater_->inflate(std::span<uint8_t>(out + done, n - done));
          if (!step) return std::unexpected(step.error());
          done += step->produced;
          if (step->streamEnd || step->produced == 0) break;
        }
        return done;
      }
    }
  }

  std::expected<size_t, Error> skip(size_t n) {
    if (compression_ == 1) {
      const size_t k = std::min(n, raw_.size() - rawPos_);
      rawPos_ += k;
      return k;
    }
    if (compression_ == 3 || compression_ == 4) return ccitt_.skip(n);
    size_t done = 0;
    while (done < n) {
      auto got = read(scratch(), std::min(n - done, kScratchSize));
      if (!got) return got;
      if (*got == 0) break;
      done += *got;
    }
    return done;
  }

  // Runs a deflate stream to its end, so that its checksum is verified. A stream that goes on
  // for more than `slack` bytes beyond what was read is left there unchecked: a small strip
  // must not make us inflate a whole bomb.
  Status finish(uint64_t slack) {
    if (compression_ != 8 && compression_ != 32946) return {};
    uint64_t extra = 0;
    while (!inflater_->finished() && extra <= slack) {
      auto got = read(scratch(), kScratchSize);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      extra += *got;
    }
    return {};
  }

 private:
  static constexpr size_t kScratchSize = 65536;
  uint8_t* scratch() {
    if (!scratch_) scratch_.reset(new uint8_t[kScratchSize]);
    return scratch_.get();
  }

  uint32_t compression_ = 1;
  std::span<const uint8_t> raw_;
  size_t rawPos_ = 0;
  tiff::CcittDecoder ccitt_;
  std::unique_ptr<tiff::LzwDecoder> lzw_;
  std::unique_ptr<Inflater> inflater_;
  tiff::PackBitsDecoder packBits_;
  std::unique_ptr<uint8_t[]> scratch_;
};

bool knownCompression(uint32_t c) {
  return c == 1 || c == 3 || c == 4 || c == 5 || c == 8 || c == 32773 || c == 32946;
}

void swap16(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

// Horizontal differencing undone: each sample from the second pixel on adds the same sample of
// the pixel before it, with wrap-around. The running sums stay in registers.
template <typename T, size_t N>
void undoPredictorN(T* p, size_t n) {
  T acc[N];
  for (size_t k = 0; k < N; ++k) acc[k] = p[k];
  for (size_t i = N; i + N <= n; i += N) {
    for (size_t k = 0; k < N; ++k) {
      acc[k] = static_cast<T>(acc[k] + p[i + k]);
      p[i + k] = acc[k];
    }
  }
}

template <typename T>
void undoPredictor(uint8_t* bytes, size_t size, size_t spp) {
  T* p = reinterpret_cast<T*>(bytes);
  const size_t n = size / sizeof(T);
  if (n < spp) return;
  switch (spp) {
    case 1:
      undoPredictorN<T, 1>(p, n);
      break;
    case 2:
      undoPredictorN<T, 2>(p, n);
      break;
    case 3:
      undoPredictorN<T, 3>(p, n);
      break;
    case 4:
      undoPredictorN<T, 4>(p, n);
      break;
    default:
      for (size_t i = spp; i < n; ++i) p[i] = static_cast<T>(p[i] + p[i - spp]);
      break;
  }
}

}  // namespace

std::expected<Image, Error> decodeTiff(Reader& r, const CodecContext& ctx) {
  FileBytes file(r);
  auto head = file.exact(0, 8);
  if (!head) return std::unexpected(head.error());
  ByteOrder bo;
  const uint8_t* h = head->data();
  if (h[0] == 'I' && h[1] == 'I') {
    bo.big = false;
  } else if (h[0] == 'M' && h[1] == 'M') {
    bo.big = true;
  } else {
    return formatError("malformed header");
  }
  if (bo.u16(h + 2) != 42) return formatError("malformed header");
  const uint32_t ifdOffset = bo.u32(h + 4);

  Directory dir;
  if (auto s = readDirectory(file, bo, ifdOffset, dir); !s) return std::unexpected(s.error());

  // Samples per pixel are the BitsPerSample values.
  std::vector<uint32_t> bits =
      dir.present[kBitsPerSample] ? dir.values[kBitsPerSample] : std::vector<uint32_t>{1};
  const uint32_t bps = bits.empty() ? 0 : bits[0];
  if (bps == 0) return formatError("BitsPerSample must not be 0");
  if (bps != 1 && bps != 8 && bps != 16) {
    return unsupported("BitsPerSample of " + std::to_string(bps));
  }
  const size_t spp = bits.size();
  auto allBits = [&](uint32_t v) {
    return std::ranges::all_of(bits, [v](uint32_t b) { return b == v; });
  };

  // Checked before the colour model, so that JPEG-compressed files of any colour model are
  // refused for their compression.
  const uint32_t compression = dir.first(kCompression, 1);
  if (!knownCompression(compression)) {
    return unsupported("compression value " + std::to_string(compression));
  }

  const uint32_t photometric = dir.first(kPhotometric, 0);
  const uint32_t extra = dir.first(kExtraSamples, 0);
  Unpacker unpack;
  PixelModel model;
  switch (photometric) {
    case 0:
    case 1:
      unpack.invert = photometric == 0;
      if (spp == 1) {
        if (bps == 1) {
          unpack.layout = Layout::Bits;
          if (unpack.invert) {
            unpack.setBits(255, 0);
          } else {
            unpack.setBits(0, 255);
          }
          model = PixelModel::Gray8;
        } else {
          unpack.layout = bps == 8 ? Layout::Gray8 : Layout::Gray16;
          model = bps == 8 ? PixelModel::Gray8 : PixelModel::Gray16;
        }
      } else if (spp == 2 && bps != 1 && bits[1] == bps && (extra == 1 || extra == 2)) {
        // Grey with alpha keeps its alpha in an RGBA model.
        unpack.layout = bps == 8 ? Layout::GrayA8 : Layout::GrayA16;
        unpack.associated = extra == 1;
        if (bps == 8) {
          model = extra == 1 ? PixelModel::PremulRGBA8 : PixelModel::StraightRGBA8;
        } else {
          model = extra == 1 ? PixelModel::PremulRGBA16 : PixelModel::StraightRGBA16;
        }
      } else {
        return unsupported("extra samples");
      }
      break;
    case 2:
      if (bps == 16) {
        if (!allBits(16)) return formatError("wrong number of samples for 16bit RGB");
      } else if (!allBits(8)) {
        return formatError("wrong number of samples for 8bit RGB");
      }
      if (spp == 3) {
        unpack.layout = bps == 8 ? Layout::Rgb8 : Layout::Rgb16;
        model = bps == 8 ? PixelModel::PremulRGBA8 : PixelModel::PremulRGBA16;
      } else if (spp == 4 && (extra == 1 || extra == 2)) {
        unpack.layout = bps == 8 ? Layout::Rgba8 : Layout::Rgba16;
        if (bps == 8) {
          model = extra == 1 ? PixelModel::PremulRGBA8 : PixelModel::StraightRGBA8;
        } else {
          model = extra == 1 ? PixelModel::PremulRGBA16 : PixelModel::StraightRGBA16;
        }
      } else {
        return formatError("wrong number of samples for RGB");
      }
      break;
    case 3:
      // 16-bit indices cannot be held by an 8-bit index image (and a ColorMap of at most 256
      // entries cannot colour them).
      if (bps == 16) return unsupported("BitsPerSample of 16");
      if (spp != 1) return unsupported("extra samples");
      // Without a ColorMap the image has no colours at all.
      if (!dir.present[kColorMap]) return formatError("bad ColorMap length");
      if (bps == 1) {
        unpack.layout = Layout::Bits;
        unpack.setBits(0, 1);
      } else {
        unpack.layout = Layout::Gray8;
      }
      model = PixelModel::Indexed8;
      break;
    default:
      return unsupported("color model");
  }

  const uint32_t width = dir.first(kImageWidth, 0);
  const uint32_t height = dir.first(kImageLength, 0);
  if (width > uint32_t{std::numeric_limits<int32_t>::max()} ||
      height > uint32_t{std::numeric_limits<int32_t>::max()}) {
    return fail(ErrorKind::TooLarge, "tiff: image is too large to decode: " +
                                         std::to_string(width) + "x" + std::to_string(height));
  }
  const Rect bounds{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};

  Palette palette;
  if (model == PixelModel::Indexed8) {
    const std::vector<uint32_t>& cm = dir.values[kColorMap];
    const size_t n = cm.size() / 3;
    palette.form = PaletteForm::Straight16;
    palette.entries.resize(n);
    for (size_t i = 0; i < n; ++i) {
      palette.entries[i] =
          PaletteEntry{static_cast<uint16_t>(cm[i]), static_cast<uint16_t>(cm[n + i]),
                       static_cast<uint16_t>(cm[2 * n + i]), 65535};
    }
  }

  if (width == 0 || height == 0) {
    auto img = makeImage(ctx, "tiff: ", model, bounds);
    if (img) img->palette = std::move(palette);
    return img;
  }

  const uint32_t predictor = dir.first(kPredictor, 1);
  if (predictor == 2 && bps == 1) return unsupported("horizontal predictor with 1 BitsPerSample");

  // Blocks: tiles when TileWidth is given and not 0, else strips of RowsPerStrip rows.
  uint64_t blockW, blockH;
  const std::vector<uint32_t>* offsets;
  const std::vector<uint32_t>* counts;
  if (dir.first(kTileWidth, 0) != 0) {
    blockW = dir.first(kTileWidth, 0);
    blockH = dir.first(kTileLength, 0);
    if (blockH == 0) return formatError("inconsistent header");
    offsets = &dir.values[kTileOffsets];
    counts = &dir.values[kTileByteCounts];
  } else {
    blockW = width;
    const uint32_t rps = dir.first(kRowsPerStrip, 0);
    blockH = rps == 0 || rps > height ? height : rps;
    offsets = &dir.values[kStripOffsets];
    counts = &dir.values[kStripByteCounts];
  }
  const uint64_t across = (width + blockW - 1) / blockW;
  const uint64_t down = (height + blockH - 1) / blockH;
  if (offsets->size() / across < down || counts->size() / across < down) {
    return formatError("inconsistent header");
  }
  if (compression == 3 || compression == 4) {
    if (auto s = tiff::CcittDecoder::checkWidth(blockW); !s) return std::unexpected(s.error());
  }

  auto made = makeImage(ctx, "tiff: ", model, bounds);
  if (!made) return made;
  Image img = std::move(*made);
  img.palette = std::move(palette);

  const uint64_t bitsPerPixel = uint64_t{bps} * spp;
  auto storedBytes = [bitsPerPixel](uint64_t pixels) { return (pixels * bitsPerPixel + 7) / 8; };
  const uint64_t blockRowBytes = storedBytes(blockW);
  const size_t pixelBytes = bytesPerPixel(model);
  // One row of the widest part of a block that lies inside the image; never more bytes than
  // the image row it fills.
  const size_t rowBufBytes =
      std::max(static_cast<size_t>(storedBytes(std::min<uint64_t>(blockW, width))), kBatchBytes);
  std::unique_ptr<uint8_t[], FreeDeleter> rowBuf(static_cast<uint8_t*>(std::malloc(rowBufBytes)));
  if (!rowBuf) return fail(ErrorKind::OutOfMemory, "tiff: out of memory");

  const bool swap = bps == 16 && bo.big != (std::endian::native == std::endian::big);
  const bool lsbFirst = dir.first(kFillOrder, 1) == 2;
  const bool whiteIsOne = photometric == 1;
  BlockReader block;

  for (uint64_t by = 0; by < down; ++by) {
    for (uint64_t bx = 0; bx < across; ++bx) {
      const size_t index = static_cast<size_t>(by * across + bx);
      const uint64_t x0 = bx * blockW, y0 = by * blockH;
      const size_t rows = static_cast<size_t>(std::min<uint64_t>(blockH, height - y0));
      const size_t cols = static_cast<size_t>(std::min<uint64_t>(blockW, width - x0));
      const size_t need = static_cast<size_t>(storedBytes(cols));
      const uint64_t rest = blockRowBytes - need;

      auto data = compression == 1 ? file.exact((*offsets)[index], (*counts)[index])
                                   : file.upTo((*offsets)[index], (*counts)[index]);
      if (!data) return std::unexpected(data.error());
      block.start(compression, *data, static_cast<uint32_t>(blockW), lsbFirst, whiteIsOne);

      // Rows that follow each other in the data are decompressed several at a time.
      const size_t batch = rest == 0 ? std::max<size_t>(1, rowBufBytes / need) : 1;
      for (size_t row = 0; row < rows; row += batch) {
        const size_t n = std::min(batch, rows - row);
        auto got = block.read(rowBuf.get(), n * need);
        if (!got) return std::unexpected(got.error());
        if (*got < n * need) return formatError(kNotEnoughPixelData);
        // The rest of the tile row lies right of the image; skip it unless no row follows.
        if (rest != 0 && row + 1 < rows) {
          uint64_t left = rest;
          while (left != 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(left, size_t{1} << 30));
            auto skipped = block.skip(step);
            if (!skipped) return std::unexpected(skipped.error());
            if (*skipped < step) return formatError(kNotEnoughPixelData);
            left -= step;
          }
        }
        for (size_t i = 0; i < n; ++i) {
          uint8_t* src = rowBuf.get() + i * need;
          if (swap) swap16(src, need);
          if (predictor == 2) {
            if (bps == 8) {
              undoPredictor<uint8_t>(src, need, spp);
            } else {
              undoPredictor<uint16_t>(src, need, spp);
            }
          }
          unpack.run(
              src,
              img.row(static_cast<int32_t>(y0 + row + i)) + static_cast<size_t>(x0) * pixelBytes,
              cols);
        }
      }
      const uint64_t slack = std::max<uint64_t>(rows * blockRowBytes, uint64_t{1} << 20);
      if (auto s = block.finish(slack); !s) return std::unexpected(s.error());
    }
  }

  if (model == PixelModel::Indexed8) {
    // Indices beyond the ColorMap get opaque black entries, so every index has a colour.
    uint8_t top = 0;
    for (int32_t y = 0; y < img.height(); ++y) {
      const uint8_t* p = img.row(y);
      for (size_t x = 0; x < width; ++x) top = std::max(top, p[x]);
    }
    if (top >= img.palette.entries.size()) {
      img.palette.entries.resize(size_t{top} + 1, PaletteEntry{0, 0, 0, 65535});
    }
  }
  return img;
}

}  // namespace imgbatch
