#include "imageio/tiff/decoder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imageio/tiff/ccitt.h"
#include "imageio/tiff/lzw.h"
#include "imageio/tiff/packbits.h"
#include "imageio/tiff/tags.h"
#include "imageio/zlib_stream.h"

namespace imgbatch {

namespace {

namespace compression = tiff::compression;
namespace extra_samples = tiff::extra_samples;
namespace fill_order = tiff::fill_order;
namespace photometric = tiff::photometric;
namespace predictor = tiff::predictor;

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

int slotOf(uint16_t code) {
  switch (code) {
    case tiff::tag::kImageWidth:
      return kImageWidth;
    case tiff::tag::kImageLength:
      return kImageLength;
    case tiff::tag::kBitsPerSample:
      return kBitsPerSample;
    case tiff::tag::kCompression:
      return kCompression;
    case tiff::tag::kPhotometric:
      return kPhotometric;
    case tiff::tag::kFillOrder:
      return kFillOrder;
    case tiff::tag::kStripOffsets:
      return kStripOffsets;
    case tiff::tag::kRowsPerStrip:
      return kRowsPerStrip;
    case tiff::tag::kStripByteCounts:
      return kStripByteCounts;
    case tiff::tag::kT4Options:
      return kT4Options;
    case tiff::tag::kT6Options:
      return kT6Options;
    case tiff::tag::kPredictor:
      return kPredictor;
    case tiff::tag::kColorMap:
      return kColorMap;
    case tiff::tag::kTileWidth:
      return kTileWidth;
    case tiff::tag::kTileLength:
      return kTileLength;
    case tiff::tag::kTileOffsets:
      return kTileOffsets;
    case tiff::tag::kTileByteCounts:
      return kTileByteCounts;
    case tiff::tag::kExtraSamples:
      return kExtraSamples;
    case tiff::tag::kSampleFormat:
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

// Bytes per value of each type, BYTE to RATIONAL.
constexpr unsigned kTypeSize[6] = {0, 1, 1, 2, 4, 8};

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
    if (type < tiff::type::kByte || type > tiff::type::kRational) {
      return unsupported("IFD entry datatype");
    }
    const uint64_t total = uint64_t{count} * kTypeSize[type];
    if (total > 2147483647) return formatError("IFD data too large");
    const uint8_t* p = e + 8;
    if (total > 4) {
      auto data = file.exact(bo.u32(e + 8), total);
      if (!data) return std::unexpected(data.error());
      p = data->data();
    }
    if (type != tiff::type::kByte && type != tiff::type::kShort && type != tiff::type::kLong) {
      return unsupported("data type");
    }

    std::vector<uint32_t>& v = dir.values[slot];
    v.resize(count);
    switch (type) {
      case tiff::type::kByte:
        std::copy(p, p + count, v.begin());
        break;
      case tiff::type::kShort:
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
        if (f != tiff::sample_format::kUnsignedInteger) return unsupported("sample format");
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
  // Whole Deflate blocks decompressed in one go are held in a buffer reserved on `memory`.
  explicit BlockReader(MemoryBudget::Account* memory) : memory_(memory) {}

  // `expected`: the decompressed bytes the block should hold.
  void start(uint32_t method, std::span<const uint8_t> data, uint32_t width, bool lsbFirst,
             bool whiteIsOne, uint64_t expected) {
    compression_ = method;
    if ((method == compression::kDeflate || method == compression::kDeflateOld) &&
        startWhole(data, expected)) {
      return;
    }
    switch (method) {
      case compression::kNone:
        raw_ = data;
        rawPos_ = 0;
        break;
      case compression::kCcittGroup3:
      case compression::kCcittGroup4:
        ccitt_.reset(data,
                     method == compression::kCcittGroup3 ? tiff::CcittDecoder::Coding::Group3OneD
                                                         : tiff::CcittDecoder::Coding::Group4,
                     width, lsbFirst, whiteIsOne);
        break;
      case compression::kLzw:
        if (!lzw_) lzw_ = std::make_unique<tiff::LzwDecoder>();
        lzw_->reset(data);
        break;
      case compression::kDeflate:
      case compression::kDeflateOld:
        inflater_ = std::make_unique<Inflater>();
        inflater_->setInput(data);
        break;
      case compression::kPackBits:
        packBits_.reset(data);
        break;
    }
  }

  // Up to n bytes; fewer only at the end of the data.
  std::expected<size_t, Error> read(uint8_t* out, size_t n) {
    switch (compression_) {
      case compression::kNone: {
        const size_t k = std::min(n, raw_.size() - rawPos_);
        if (k != 0) std::memcpy(out, raw_.data() + rawPos_, k);
        rawPos_ += k;
        return k;
      }
      case compression::kCcittGroup3:
      case compression::kCcittGroup4:
        return ccitt_.read(std::span<uint8_t>(out, n));
      case compression::kLzw:
        return lzw_->read(std::span<uint8_t>(out, n));
      case compression::kPackBits:
        return packBits_.read(std::span<uint8_t>(out, n));
      default: {  // Deflate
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
    if (compression_ == compression::kNone) {
      const size_t k = std::min(n, raw_.size() - rawPos_);
      rawPos_ += k;
      return k;
    }
    if (compression_ == compression::kCcittGroup3 || compression_ == compression::kCcittGroup4) {
      return ccitt_.skip(n);
    }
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
    if (compression_ != compression::kDeflate && compression_ != compression::kDeflateOld)
      return {};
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

  uint32_t compression_ = compression::kNone;
  std::span<const uint8_t> raw_;
  size_t rawPos_ = 0;
  tiff::CcittDecoder ccitt_;
  std::unique_ptr<tiff::LzwDecoder> lzw_;
  std::unique_ptr<Inflater> inflater_;
  tiff::PackBitsDecoder packBits_;
  std::unique_ptr<uint8_t[]> scratch_;
  MemoryBudget::Account* memory_;
  std::unique_ptr<uint8_t[]> whole_;
  size_t wholeCap_ = 0;
  MemoryBudget::Reservation wholeMemory_;

  // A Deflate block that decompresses in one go to at most `expected` bytes is read from memory
  // like an uncompressed one; any other goes through the inflater, which names its faults.
  bool startWhole(std::span<const uint8_t> data, uint64_t expected) {
    if (expected == 0 || expected > std::numeric_limits<size_t>::max()) return false;
    const size_t n = static_cast<size_t>(expected);
    if (wholeCap_ < n) {
      whole_.reset();
      wholeCap_ = 0;
      wholeMemory_.reset();
      if (memory_ != nullptr) {
        auto r = memory_->reserve(n);
        if (!r) return false;
        wholeMemory_ = std::move(*r);
      }
      whole_.reset(new (std::nothrow) uint8_t[n]);
      if (!whole_) return false;
      wholeCap_ = n;
    }
    const auto got = inflateWhole(data, std::span<uint8_t>(whole_.get(), n));
    if (!got) return false;
    compression_ = compression::kNone;
    raw_ = std::span<const uint8_t>(whole_.get(), *got);
    rawPos_ = 0;
    return true;
  }
};

bool knownCompression(uint32_t c) {
  switch (c) {
    case compression::kNone:
    case compression::kCcittGroup3:
    case compression::kCcittGroup4:
    case compression::kLzw:
    case compression::kDeflate:
    case compression::kPackBits:
    case compression::kDeflateOld:
      return true;
    default:
      return false;
  }
}

void swap16(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

// Horizontal differencing undone: each sample from the second pixel on adds the same sample of
// the pixel before it, with wrap-around. The running sums stay in registers. n >= N.
template <typename T, size_t N>
void undoPredictorN(T* p, size_t n) {
  T acc[N];
  for (size_t k = 0; k < N; ++k) acc[k] = p[k];
  T* const end = p + n / N * N;  // after the last whole pixel
  for (T* q = p + N; q != end; q += N) {
    for (size_t k = 0; k < N; ++k) {
      acc[k] = static_cast<T>(acc[k] + q[k]);
      q[k] = acc[k];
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

// Reads one image: the header, the first directory, the colour model and palette it gives, the
// layout of its strips or tiles, then the blocks themselves, row by row into the image.
class Decoder {
 public:
  Decoder(Reader& r, const CodecContext& ctx) : file_(r), ctx_(ctx) {}

  std::expected<Image, Error> run() {
    if (auto s = readHeader(); !s) return std::unexpected(s.error());
    if (auto s = readDirectory(file_, bo_, ifdOffset_, dir_); !s) {
      return std::unexpected(s.error());
    }
    if (auto s = readSampleBits(); !s) return std::unexpected(s.error());
    // Checked before the colour model, so that JPEG-compressed files of any colour model are
    // refused for their compression.
    if (auto s = readCompression(); !s) return std::unexpected(s.error());
    if (auto s = chooseColourModel(); !s) return std::unexpected(s.error());
    if (auto s = readSize(); !s) return std::unexpected(s.error());
    Palette palette = readPalette();

    const Rect bounds{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    if (width_ == 0 || height_ == 0) {
      auto img = makeImage(ctx_, "tiff: ", model_, bounds);
      if (img) img->palette = std::move(palette);
      return img;
    }

    if (auto s = readPredictor(); !s) return std::unexpected(s.error());
    if (auto s = planBlocks(); !s) return std::unexpected(s.error());

    auto made = makeImage(ctx_, "tiff: ", model_, bounds);
    if (!made) return made;
    img_ = std::move(*made);
    img_.palette = std::move(palette);

    if (auto s = decodeBlocks(); !s) return std::unexpected(s.error());
    if (model_ == PixelModel::Indexed8) completePalette();
    return std::move(img_);
  }

 private:
  // The byte order mark, the magic number and the offset of the first directory.
  Status readHeader() {
    auto head = file_.exact(0, 8);
    if (!head) return std::unexpected(head.error());
    const uint8_t* h = head->data();
    if (h[0] == 'I' && h[1] == 'I') {
      bo_.big = false;
    } else if (h[0] == 'M' && h[1] == 'M') {
      bo_.big = true;
    } else {
      return formatError("malformed header");
    }
    if (bo_.u16(h + 2) != tiff::kMagic) return formatError("malformed header");
    ifdOffset_ = bo_.u32(h + 4);
    return {};
  }

  // Samples per pixel are the BitsPerSample values; all of them 1, 8 or 16 bits.
  Status readSampleBits() {
    bits_ = dir_.present[kBitsPerSample] ? dir_.values[kBitsPerSample] : std::vector<uint32_t>{1};
    bps_ = bits_.empty() ? 0 : bits_[0];
    if (bps_ == 0) return formatError("BitsPerSample must not be 0");
    if (bps_ != 1 && bps_ != 8 && bps_ != 16) {
      return unsupported("BitsPerSample of " + std::to_string(bps_));
    }
    spp_ = bits_.size();
    return {};
  }

  bool allBits(uint32_t v) const {
    return std::ranges::all_of(bits_, [v](uint32_t b) { return b == v; });
  }

  Status readCompression() {
    compression_ = dir_.first(kCompression, compression::kNone);
    if (!knownCompression(compression_)) {
      return unsupported("compression value " + std::to_string(compression_));
    }
    return {};
  }

  // The pixel model of the image and the unpacking of stored pixels into it.
  Status chooseColourModel() {
    photometric_ = dir_.first(kPhotometric, photometric::kWhiteIsZero);
    switch (photometric_) {
      case photometric::kWhiteIsZero:
      case photometric::kBlackIsZero:
        return chooseGray();
      case photometric::kRgb:
        return chooseRgb();
      case photometric::kPalette:
        return choosePalette();
      default:
        return unsupported("color model");
    }
  }

  // The model of samples with alpha, by the ExtraSamples value.
  PixelModel alphaModel(uint32_t extra) const {
    if (bps_ == 8) {
      return extra == extra_samples::kAssociatedAlpha ? PixelModel::PremulRGBA8
                                                      : PixelModel::StraightRGBA8;
    }
    return extra == extra_samples::kAssociatedAlpha ? PixelModel::PremulRGBA16
                                                    : PixelModel::StraightRGBA16;
  }

  static bool isAlpha(uint32_t extra) {
    return extra == extra_samples::kAssociatedAlpha || extra == extra_samples::kUnassociatedAlpha;
  }

  Status chooseGray() {
    const uint32_t extra = dir_.first(kExtraSamples, 0);
    unpack_.invert = photometric_ == photometric::kWhiteIsZero;
    if (spp_ == 1) {
      if (bps_ == 1) {
        unpack_.layout = Layout::Bits;
        if (unpack_.invert) {
          unpack_.setBits(255, 0);
        } else {
          unpack_.setBits(0, 255);
        }
        model_ = PixelModel::Gray8;
      } else {
        unpack_.layout = bps_ == 8 ? Layout::Gray8 : Layout::Gray16;
        model_ = bps_ == 8 ? PixelModel::Gray8 : PixelModel::Gray16;
      }
    } else if (spp_ == 2 && bps_ != 1 && bits_[1] == bps_ && isAlpha(extra)) {
      // Grey with alpha keeps its alpha in an RGBA model.
      unpack_.layout = bps_ == 8 ? Layout::GrayA8 : Layout::GrayA16;
      unpack_.associated = extra == extra_samples::kAssociatedAlpha;
      model_ = alphaModel(extra);
    } else {
      return unsupported("extra samples");
    }
    return {};
  }

  Status chooseRgb() {
    const uint32_t extra = dir_.first(kExtraSamples, 0);
    if (bps_ == 16) {
      if (!allBits(16)) return formatError("wrong number of samples for 16bit RGB");
    } else if (!allBits(8)) {
      return formatError("wrong number of samples for 8bit RGB");
    }
    if (spp_ == 3) {
      unpack_.layout = bps_ == 8 ? Layout::Rgb8 : Layout::Rgb16;
      model_ = bps_ == 8 ? PixelModel::PremulRGBA8 : PixelModel::PremulRGBA16;
    } else if (spp_ == 4 && isAlpha(extra)) {
      unpack_.layout = bps_ == 8 ? Layout::Rgba8 : Layout::Rgba16;
      model_ = alphaModel(extra);
    } else {
      return formatError("wrong number of samples for RGB");
    }
    return {};
  }

  Status choosePalette() {
    // 16-bit indices cannot be held by an 8-bit index image (and a ColorMap of at most 256
    // entries cannot colour them).
    if (bps_ == 16) return unsupported("BitsPerSample of 16");
    if (spp_ != 1) return unsupported("extra samples");
    // Without a ColorMap the image has no colours at all.
    if (!dir_.present[kColorMap]) return formatError("bad ColorMap length");
    if (bps_ == 1) {
      unpack_.layout = Layout::Bits;
      unpack_.setBits(0, 1);
    } else {
      unpack_.layout = Layout::Gray8;
    }
    model_ = PixelModel::Indexed8;
    return {};
  }

  Status readSize() {
    width_ = dir_.first(kImageWidth, 0);
    height_ = dir_.first(kImageLength, 0);
    if (width_ > uint32_t{std::numeric_limits<int32_t>::max()} ||
        height_ > uint32_t{std::numeric_limits<int32_t>::max()}) {
      return fail(ErrorKind::TooLarge, "tiff: image is too large to decode: " +
                                           std::to_string(width_) + "x" + std::to_string(height_));
    }
    return {};
  }

  // The ColorMap of a palette image: all reds, then all greens, then all blues.
  Palette readPalette() const {
    Palette palette;
    if (model_ != PixelModel::Indexed8) return palette;
    const std::vector<uint32_t>& cm = dir_.values[kColorMap];
    const size_t n = cm.size() / 3;
    palette.form = PaletteForm::Straight16;
    palette.entries.resize(n);
    for (size_t i = 0; i < n; ++i) {
      palette.entries[i] =
          PaletteEntry{static_cast<uint16_t>(cm[i]), static_cast<uint16_t>(cm[n + i]),
                       static_cast<uint16_t>(cm[2 * n + i]), 65535};
    }
    return palette;
  }

  Status readPredictor() {
    predictor_ = dir_.first(kPredictor, predictor::kNone);
    if (predictor_ == predictor::kHorizontal && bps_ == 1) {
      return unsupported("horizontal predictor with 1 BitsPerSample");
    }
    return {};
  }

  // Blocks: tiles when TileWidth is given and not 0, else strips of RowsPerStrip rows.
  Status planBlocks() {
    if (dir_.first(kTileWidth, 0) != 0) {
      blockW_ = dir_.first(kTileWidth, 0);
      blockH_ = dir_.first(kTileLength, 0);
      if (blockH_ == 0) return formatError("inconsistent header");
      offsets_ = &dir_.values[kTileOffsets];
      counts_ = &dir_.values[kTileByteCounts];
    } else {
      blockW_ = width_;
      const uint32_t rps = dir_.first(kRowsPerStrip, 0);
      blockH_ = rps == 0 || rps > height_ ? height_ : rps;
      offsets_ = &dir_.values[kStripOffsets];
      counts_ = &dir_.values[kStripByteCounts];
    }
    across_ = (width_ + blockW_ - 1) / blockW_;
    down_ = (height_ + blockH_ - 1) / blockH_;
    if (offsets_->size() / across_ < down_ || counts_->size() / across_ < down_) {
      return formatError("inconsistent header");
    }
    if (compression_ == compression::kCcittGroup3 || compression_ == compression::kCcittGroup4) {
      if (auto s = tiff::CcittDecoder::checkWidth(blockW_); !s) return std::unexpected(s.error());
    }
    return {};
  }

  uint64_t storedBytes(uint64_t pixels) const { return (pixels * bps_ * spp_ + 7) / 8; }

  Status decodeBlocks() {
    // One row of the widest part of a block that lies inside the image; never more bytes than
    // the image row it fills.
    rowBufBytes_ = std::max(static_cast<size_t>(storedBytes(std::min<uint64_t>(blockW_, width_))),
                            kBatchBytes);
    rowBuf_.reset(static_cast<uint8_t*>(std::malloc(rowBufBytes_)));
    if (!rowBuf_) return fail(ErrorKind::OutOfMemory, "tiff: out of memory");
    swap_ = bps_ == 16 && bo_.big != (std::endian::native == std::endian::big);
    lsbFirst_ = dir_.first(kFillOrder, fill_order::kMsbFirst) == fill_order::kLsbFirst;

    BlockReader block(ctx_.memory);
    for (uint64_t by = 0; by < down_; ++by) {
      for (uint64_t bx = 0; bx < across_; ++bx) {
        if (auto s = decodeBlock(block, bx, by); !s) return s;
      }
    }
    return {};
  }

  // One strip or tile: decompressed a batch of rows at a time, each row turned into pixels.
  Status decodeBlock(BlockReader& block, uint64_t bx, uint64_t by) {
    const size_t index = static_cast<size_t>(by * across_ + bx);
    const uint64_t x0 = bx * blockW_, y0 = by * blockH_;
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(blockH_, height_ - y0));
    const size_t cols = static_cast<size_t>(std::min<uint64_t>(blockW_, width_ - x0));
    const size_t need = static_cast<size_t>(storedBytes(cols));
    const uint64_t blockRowBytes = storedBytes(blockW_);
    const uint64_t rest = blockRowBytes - need;
    const size_t pixelBytes = bytesPerPixel(model_);

    auto data = compression_ == compression::kNone
                    ? file_.exact((*offsets_)[index], (*counts_)[index])
                    : file_.upTo((*offsets_)[index], (*counts_)[index]);
    if (!data) return std::unexpected(data.error());
    block.start(compression_, *data, static_cast<uint32_t>(blockW_), lsbFirst_,
                photometric_ == photometric::kBlackIsZero, rows * blockRowBytes);

    // Rows that follow each other in the data are decompressed several at a time.
    const size_t batch = rest == 0 ? std::max<size_t>(1, rowBufBytes_ / need) : 1;
    for (size_t row = 0; row < rows; row += batch) {
      const size_t n = std::min(batch, rows - row);
      auto got = block.read(rowBuf_.get(), n * need);
      if (!got) return std::unexpected(got.error());
      if (*got < n * need) return formatError(kNotEnoughPixelData);
      // The rest of the tile row lies right of the image; skip it unless no row follows.
      if (rest != 0 && row + 1 < rows) {
        if (auto s = skipBytes(block, rest); !s) return s;
      }
      for (size_t i = 0; i < n; ++i) {
        storeRow(
            rowBuf_.get() + i * need, need,
            img_.row(static_cast<int32_t>(y0 + row + i)) + static_cast<size_t>(x0) * pixelBytes,
            cols);
      }
    }
    const uint64_t slack = std::max<uint64_t>(rows * blockRowBytes, uint64_t{1} << 20);
    return block.finish(slack);
  }

  static Status skipBytes(BlockReader& block, uint64_t bytes) {
    uint64_t left = bytes;
    while (left != 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, size_t{1} << 30));
      auto skipped = block.skip(step);
      if (!skipped) return std::unexpected(skipped.error());
      if (*skipped < step) return formatError(kNotEnoughPixelData);
      left -= step;
    }
    return {};
  }

  // The `need` stored bytes at src (changed in place) become `cols` pixels at dst.
  void storeRow(uint8_t* src, size_t need, uint8_t* dst, size_t cols) const {
    if (swap_) swap16(src, need);
    if (predictor_ == predictor::kHorizontal) {
      if (bps_ == 8) {
        undoPredictor<uint8_t>(src, need, spp_);
      } else {
        undoPredictor<uint16_t>(src, need, spp_);
      }
    }
    unpack_.run(src, dst, cols);
  }

  // Indices beyond the ColorMap get opaque black entries, so every index has a colour.
  void completePalette() {
    uint8_t top = 0;
    for (int32_t y = 0; y < img_.height(); ++y) {
      const uint8_t* p = img_.row(y);
      for (size_t x = 0; x < width_; ++x) top = std::max(top, p[x]);
    }
    if (top >= img_.palette.entries.size()) {
      img_.palette.entries.resize(size_t{top} + 1, PaletteEntry{0, 0, 0, 65535});
    }
  }

  FileBytes file_;
  const CodecContext& ctx_;
  ByteOrder bo_;
  uint32_t ifdOffset_ = 0;
  Directory dir_;

  std::vector<uint32_t> bits_;  // BitsPerSample, one value per sample
  uint32_t bps_ = 0;
  size_t spp_ = 0;
  uint32_t compression_ = compression::kNone;
  uint32_t photometric_ = photometric::kWhiteIsZero;
  uint32_t predictor_ = predictor::kNone;
  Unpacker unpack_;
  PixelModel model_ = PixelModel::Gray8;
  uint32_t width_ = 0, height_ = 0;

  uint64_t blockW_ = 0, blockH_ = 0;  // pixels of a strip or tile
  uint64_t across_ = 0, down_ = 0;    // blocks of the image
  const std::vector<uint32_t>* offsets_ = nullptr;
  const std::vector<uint32_t>* counts_ = nullptr;

  std::unique_ptr<uint8_t[], FreeDeleter> rowBuf_;
  size_t rowBufBytes_ = 0;
  bool swap_ = false;      // 16-bit samples in the other byte order
  bool lsbFirst_ = false;  // bits of a byte filled from its lowest (CCITT data)
  Image img_;
};

}  // namespace

std::expected<Image, Error> decodeTiff(Reader& r, const CodecContext& ctx) {
  Decoder d(r, ctx);
  return d.run();
}

}  // namespace imgbatch
