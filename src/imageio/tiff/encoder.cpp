#include "imageio/tiff/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "imageio/pixel_color.h"
#include "imageio/row_convert.h"
#include "imageio/zlib_stream.h"

namespace imgbatch {

namespace {

// The file is one little-endian TIFF image: the 8-byte header, one Deflate strip at offset 8, a
// pad byte when the strip's length is odd, the directory, and then the values that do not fit
// into their 4-byte entry fields.

constexpr int kDeflateLevel = 6;
constexpr size_t kDeflateBuffer = size_t{1} << 16;
constexpr size_t kStripPiece = size_t{1} << 20;
constexpr uint32_t kStripOffset = 8;

enum : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

enum : uint16_t {
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kStripOffsets = 273,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kXResolution = 282,
  kYResolution = 283,
  kResolutionUnit = 296,
  kColorMap = 320,
  kExtraSamples = 338,
};

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One directory entry. Values of 4 bytes or fewer sit in `inline4`, left-aligned; longer ones
// in `outOfLine`, placed after the directory.
struct Entry {
  Entry(uint16_t tag, uint16_t type, uint32_t count) : tag(tag), type(type), count(count) {}
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t inline4[4] = {};
  std::vector<uint8_t> outOfLine;
};

Entry shortEntry(uint16_t tag, uint16_t v) {
  Entry e(tag, kShort, 1);
  put16(e.inline4, v);
  return e;
}
Entry longEntry(uint16_t tag, uint32_t v) {
  Entry e(tag, kLong, 1);
  put32(e.inline4, v);
  return e;
}
// Image sizes are SHORT as usual, LONG once they no longer fit 16 bits.
Entry sizeEntry(uint16_t tag, uint32_t v) {
  return v > 0xffff ? longEntry(tag, v) : shortEntry(tag, static_cast<uint16_t>(v));
}
Entry shortsEntry(uint16_t tag, const std::vector<uint16_t>& vs) {
  Entry e(tag, kShort, static_cast<uint32_t>(vs.size()));
  if (vs.size() <= 2) {
    for (size_t i = 0; i < vs.size(); ++i) put16(e.inline4 + 2 * i, vs[i]);
  } else {
    e.outOfLine.resize(2 * vs.size());
    for (size_t i = 0; i < vs.size(); ++i) put16(e.outOfLine.data() + 2 * i, vs[i]);
  }
  return e;
}
Entry rationalEntry(uint16_t tag, uint32_t num, uint32_t den) {
  Entry e(tag, kRational, 1);
  e.outOfLine.resize(8);
  put32(e.outOfLine.data(), num);
  put32(e.outOfLine.data() + 4, den);
  return e;
}

struct Layout {
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;
  uint16_t extraSamples;  // 0: none
};

Layout layoutFor(PixelModel m) {
  switch (m) {
    case PixelModel::Gray8:
      return {1, 8, 1, 0};
    case PixelModel::Gray16:
      return {1, 16, 1, 0};
    case PixelModel::Indexed8:
      return {3, 8, 1, 0};
    case PixelModel::StraightRGBA8:
      return {2, 8, 4, 2};
    case PixelModel::StraightRGBA16:
      return {2, 16, 4, 2};
    case PixelModel::PremulRGBA8:
      return {2, 8, 4, 1};
    case PixelModel::PremulRGBA16:
      return {2, 16, 4, 1};
    case PixelModel::YCbCr:
    case PixelModel::CMYK8:
      return {2, 8, 4, 1};
  }
  return {1, 8, 1, 0};
}

// The form of the strip's samples where they are not the stored ones: premultiplied models as
// pixelColor gives them (which differs from the stored bytes only for a colour above its alpha),
// YCbCr and CMYK8 as opaque RGBA.
std::optional<RowForm> convertedForm(PixelModel m) {
  switch (m) {
    case PixelModel::PremulRGBA8:
    case PixelModel::YCbCr:
    case PixelModel::CMYK8:
      return RowForm::PremulRgba8;
    case PixelModel::PremulRGBA16:
      return RowForm::PremulRgba16Le;
    default:
      return std::nullopt;
  }
}

// 16-bit samples in little-endian order on a big-endian host.
void swap16Row(const Image& img, int32_t y, uint8_t* buf) {
  const uint8_t* src = img.row(y);
  const size_t n = static_cast<size_t>(img.width()) * bytesPerPixel(img.model);
  for (size_t i = 0; i + 1 < n; i += 2) {
    buf[i] = src[i + 1];
    buf[i + 1] = src[i];
  }
}

// Compresses the whole strip, rows top to bottom with chunky samples, as one zlib stream, handing
// the compressed bytes to `emit` as they come; idle threads of `helpers` form and compress pieces
// of it.
Status deflateStrip(const Image& img, HelperPool* helpers, Deflater::Emit emit) {
  Deflater deflater(kDeflateLevel, kDeflateBuffer, std::move(emit));
  const int32_t w = img.width(), h = img.height();
  if (w <= 0 || h <= 0) return deflater.runFilled(0, [](uint64_t, std::span<uint8_t>) {});
  const std::optional<RowForm> form = convertedForm(img.model);
  std::optional<RowConverter> conv;
  if (form) conv.emplace(img, *form);
  const bool swap =
      !form && layoutFor(img.model).bits == 16 && std::endian::native != std::endian::little;
  const size_t rowBytes =
      static_cast<size_t>(w) * (conv ? conv->pixelBytes() : bytesPerPixel(img.model));
  const bool stored = !swap && (!conv || conv->stored());
  // Bytes [offset, offset + out.size()) of the strip, from the rows that hold them.
  const auto fill = [&](uint64_t offset, std::span<uint8_t> out) {
    if (stored && img.stride == rowBytes) {
      // Stored bytes already in file order and contiguous.
      std::memcpy(out.data(), img.data.get() + offset, out.size());
      return;
    }
    auto y = static_cast<int32_t>(offset / rowBytes);
    size_t skip = static_cast<size_t>(offset % rowBytes);
    std::vector<uint8_t> buf(stored ? 0 : rowBytes);
    for (size_t done = 0; done < out.size(); ++y) {
      const uint8_t* row = img.row(y);
      if (conv) {
        row = conv->row(y, buf.data());
      } else if (swap) {
        swap16Row(img, y, buf.data());
        row = buf.data();
      }
      const size_t k = std::min(rowBytes - skip, out.size() - done);
      std::memcpy(out.data() + done, row + skip, k);
      done += k;
      skip = 0;
    }
  };
  return deflater.runFilled(uint64_t{rowBytes} * static_cast<uint64_t>(h), fill, helpers);
}

// Every offset in the file is 32 bits; the directory and its values must stay below 4 GiB.
constexpr size_t kRoomForDirectory = 4096;
constexpr size_t kMaxStripBytes =
    std::numeric_limits<uint32_t>::max() - kStripOffset - kRoomForDirectory;

Status stripTooLarge() {
  return fail(ErrorKind::TooLarge, "tiff: image is too large to encode");
}

std::vector<Entry> entriesFor(const Image& img, uint32_t stripBytes) {
  const Layout l = layoutFor(img.model);
  const uint32_t w = static_cast<uint32_t>(img.width());
  const uint32_t h = static_cast<uint32_t>(img.height());
  std::vector<Entry> es;
  es.push_back(sizeEntry(kImageWidth, w));
  es.push_back(sizeEntry(kImageLength, h));
  es.push_back(shortsEntry(kBitsPerSample, std::vector<uint16_t>(l.samples, l.bits)));
  es.push_back(shortEntry(kCompression, 8));
  es.push_back(shortEntry(kPhotometric, l.photometric));
  es.push_back(longEntry(kStripOffsets, kStripOffset));
  es.push_back(shortEntry(kSamplesPerPixel, l.samples));
  es.push_back(sizeEntry(kRowsPerStrip, h));
  es.push_back(longEntry(kStripByteCounts, stripBytes));
  es.push_back(rationalEntry(kXResolution, 72, 1));
  es.push_back(rationalEntry(kYResolution, 72, 1));
  es.push_back(shortEntry(kResolutionUnit, 2));
  if (img.model == PixelModel::Indexed8) {
    // 256 reds, 256 greens, 256 blues; zero past the end of the palette.
    std::vector<uint16_t> map(768, 0);
    Color16 colors[256];
    paletteRow(img.palette, RowForm::Color16, reinterpret_cast<uint8_t*>(colors));
    for (size_t i = 0; i < 256; ++i) {
      map[i] = colors[i].r;
      map[256 + i] = colors[i].g;
      map[512 + i] = colors[i].b;
    }
    es.push_back(shortsEntry(kColorMap, map));
  }
  if (l.extraSamples != 0) es.push_back(shortEntry(kExtraSamples, l.extraSamples));
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  return es;
}

// The pad byte after an odd-length strip, the directory and the out-of-line values, which
// follow the strip at `ifdOffset` (rounded up to even).
std::vector<uint8_t> directoryTail(const Image& img, size_t stripLen) {
  const bool pad = (stripLen & 1) != 0;
  const uint32_t ifdOffset = kStripOffset + static_cast<uint32_t>(stripLen) + (pad ? 1 : 0);
  const std::vector<Entry> entries = entriesFor(img, static_cast<uint32_t>(stripLen));
  const size_t dirBytes = 2 + 12 * entries.size() + 4;
  size_t valueBytes = 0;
  for (const Entry& e : entries) valueBytes += e.outOfLine.size();
  std::vector<uint8_t> tail((pad ? 1 : 0) + dirBytes + valueBytes, 0);
  uint8_t* p = tail.data() + (pad ? 1 : 0);
  put16(p, static_cast<uint16_t>(entries.size()));
  p += 2;
  uint32_t valueOffset = ifdOffset + static_cast<uint32_t>(dirBytes);
  uint8_t* values = p + 12 * entries.size() + 4;
  for (const Entry& e : entries) {
    put16(p, e.tag);
    put16(p + 2, e.type);
    put32(p + 4, e.count);
    if (e.outOfLine.empty()) {
      std::memcpy(p + 8, e.inline4, 4);
    } else {
      put32(p + 8, valueOffset);
      std::memcpy(values, e.outOfLine.data(), e.outOfLine.size());
      values += e.outOfLine.size();
      valueOffset += static_cast<uint32_t>(e.outOfLine.size());
    }
    p += 12;
  }
  // The four bytes after the last entry stay zero: no further directory.
  return tail;
}

std::array<uint8_t, 4> ifdOffsetBytes(size_t stripLen) {
  std::array<uint8_t, 4> b;
  put32(b.data(), kStripOffset + static_cast<uint32_t>(stripLen) + (stripLen & 1));
  return b;
}

// A sink that can go back: the strip goes out as it is compressed, and the directory offset in
// the header is filled in once the strip's length is known.
Status writeStreamed(const Image& img, ByteSink& out, uint64_t start, HelperPool* helpers) {
  const uint8_t unknownOffset[4] = {};
  if (auto s = out.write(unknownOffset); !s) return s;
  size_t stripLen = 0;
  auto strip = deflateStrip(img, helpers, [&](std::span<const uint8_t> b) -> Status {
    if (b.size() > kMaxStripBytes - stripLen) return stripTooLarge();
    stripLen += b.size();
    return out.write(b);
  });
  if (!strip) return strip;
  if (auto s = out.write(directoryTail(img, stripLen)); !s) return s;
  return out.rewrite(start + 4, ifdOffsetBytes(stripLen));
}

// A forward-only sink: the strip is held, in the pieces the compressor emitted (never copied into
// a larger block), until its length has gone out in the header.
Status writeBuffered(const Image& img, ByteSink& out, HelperPool* helpers) {
  std::vector<std::vector<uint8_t>> pieces;
  size_t stripLen = 0;
  auto strip = deflateStrip(img, helpers, [&](std::span<const uint8_t> b) -> Status {
    if (pieces.empty() || pieces.back().size() + b.size() > kStripPiece) {
      pieces.emplace_back().reserve(std::max(kStripPiece, b.size()));
    }
    pieces.back().insert(pieces.back().end(), b.begin(), b.end());
    stripLen += b.size();
    return {};
  });
  if (!strip) return strip;
  if (stripLen > kMaxStripBytes) return stripTooLarge();
  if (auto s = out.write(ifdOffsetBytes(stripLen)); !s) return s;
  for (const std::vector<uint8_t>& piece : pieces) {
    if (auto s = out.write(piece); !s) return s;
  }
  pieces.clear();
  return out.write(directoryTail(img, stripLen));
}

}  // namespace

Status writeTiff(const Image& img, ByteSink& out, const CodecContext& ctx) {
  const std::optional<uint64_t> start = out.position();
  const uint8_t magic[4] = {'I', 'I', 42, 0};
  if (auto s = out.write(magic); !s) return s;
  return start ? writeStreamed(img, out, *start, ctx.helpers)
               : writeBuffered(img, out, ctx.helpers);
}

}  // namespace imgbatch
