#include "imageio/png/encoder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "imageio/pixel_color.h"
#include "imageio/png/filter.h"
#include "imageio/zlib_stream.h"

namespace imgbatch {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int kLevel = 6;
constexpr size_t kIdatBuffer = 32768;

constexpr uint8_t kGray = 0, kTruecolour = 2, kPalette = 3, kTruecolourAlpha = 6;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One chunk: length, type, data and the CRC of type and data. The data is handed to the sink
// as it lies, so IDAT chunks need no copy of the compressor's buffer.
Status writeChunk(ByteSink& out, const char (&type)[5], std::span<const uint8_t> data) {
  uint8_t head[8];
  put32(head, static_cast<uint32_t>(data.size()));
  std::memcpy(head + 4, type, 4);
  uint32_t crc = crc32Update(0, std::span<const uint8_t>(head + 4, 4));
  crc = crc32Update(crc, data);
  uint8_t tail[4];
  put32(tail, crc);
  if (auto s = out.write(head); !s) return s;
  if (!data.empty()) {
    if (auto s = out.write(data); !s) return s;
  }
  return out.write(tail);
}

// How the samples of a row are formed.
enum class RowForm {
  Gray8,             // stored bytes
  Gray16,            // stored values, big-endian
  Index,             // indices packed at the palette's depth
  Rgb8,              // stored red, green, blue of an opaque 8-bit RGBA image
  Rgba8,             // stored bytes of a StraightRGBA8 image
  Rgba8FromPremul,   // PremulRGBA8 un-premultiplied
  Rgb16Stored,       // stored red, green, blue of an opaque 16-bit RGBA image, big-endian
  Rgb16FromYCbCr,    // pixelColor of a YCbCr image
  Rgb16FromCmyk,     // pixelColor of a CMYK8 image
  Rgba16,            // stored values of a StraightRGBA16 image, big-endian
  Rgba16FromPremul,  // PremulRGBA16 un-premultiplied, big-endian
};

struct Layout {
  RowForm form;
  uint8_t colourType;
  uint8_t depth;
  size_t bpp;  // bytes per complete pixel, the filter distance
};

uint8_t paletteDepth(size_t entries) {
  if (entries <= 2) return 1;
  if (entries <= 4) return 2;
  if (entries <= 16) return 4;
  return 8;
}

Layout chooseLayout(const Image& img) {
  switch (img.model) {
    case PixelModel::Gray8:
      return {RowForm::Gray8, kGray, 8, 1};
    case PixelModel::Gray16:
      return {RowForm::Gray16, kGray, 16, 2};
    case PixelModel::Indexed8:
      return {RowForm::Index, kPalette, paletteDepth(img.palette.entries.size()), 1};
    case PixelModel::PremulRGBA8:
      if (isOpaque(img)) return {RowForm::Rgb8, kTruecolour, 8, 3};
      return {RowForm::Rgba8FromPremul, kTruecolourAlpha, 8, 4};
    case PixelModel::StraightRGBA8:
      if (isOpaque(img)) return {RowForm::Rgb8, kTruecolour, 8, 3};
      return {RowForm::Rgba8, kTruecolourAlpha, 8, 4};
    case PixelModel::PremulRGBA16:
      if (isOpaque(img)) return {RowForm::Rgb16Stored, kTruecolour, 16, 6};
      return {RowForm::Rgba16FromPremul, kTruecolourAlpha, 16, 8};
    case PixelModel::StraightRGBA16:
      if (isOpaque(img)) return {RowForm::Rgb16Stored, kTruecolour, 16, 6};
      return {RowForm::Rgba16, kTruecolourAlpha, 16, 8};
    case PixelModel::YCbCr:
      return {RowForm::Rgb16FromYCbCr, kTruecolour, 16, 6};
    case PixelModel::CMYK8:
      return {RowForm::Rgb16FromCmyk, kTruecolour, 16, 6};
  }
  return {RowForm::Gray8, kGray, 8, 1};
}

// Straight colour from premultiplied 16-bit values. A colour above its alpha, which only
// malformed premultiplied data has, gives the largest value instead of wrapping around.
Color16 straightColour(Color16 c) {
  if (c.a == 0xffff) return c;
  if (c.a == 0) return Color16{0, 0, 0, 0};
  auto f = [&](uint16_t v) {
    const uint32_t q = uint32_t{v} * 0xffff / c.a;
    return static_cast<uint16_t>(q > 0xffff ? 0xffff : q);
  };
  return Color16{f(c.r), f(c.g), f(c.b), c.a};
}

// For an 8-bit premultiplied colour c under alpha a in 1..254 the stored straight byte is the
// high byte of c * 65535 / a. With m = ceil(2^40 / a) and c * 65535 below 2^24, the product
// (c * 65535 * m) >> 48 is exactly that byte: the rounding error stays below 2^-24 while the
// quotient's distance to the next integer is at least 1 / (256 * a).
constexpr std::array<uint64_t, 256> kUnpremulFactor = [] {
  std::array<uint64_t, 256> t{};
  for (uint64_t a = 1; a < 256; ++a) t[a] = ((uint64_t{1} << 40) + a - 1) / a;
  return t;
}();

inline uint8_t unpremulByte(uint32_t c, uint32_t a) {
  const uint64_t q = (uint64_t{c} * 0xffff * kUnpremulFactor[a]) >> 48;
  return static_cast<uint8_t>(q > 255 ? 255 : q);
}

inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Forms row y of the file's samples. Returns the row, which is either the image's own stored
// row or `buf` (rowBytes long) filled from it.
const uint8_t* formRow(const Image& img, const Layout& lay, int32_t y, size_t w, uint8_t* buf) {
  switch (lay.form) {
    case RowForm::Gray8:
    case RowForm::Rgba8:
      return img.row(y);
    case RowForm::Index: {
      const uint8_t* src = img.row(y);
      if (lay.depth == 8) return src;
      const unsigned d = lay.depth;
      const unsigned perByte = 8 / d;
      const unsigned mask = (1u << d) - 1;
      size_t x = 0;
      uint8_t* dst = buf;
      for (; x + perByte <= w; x += perByte) {
        unsigned v = 0;
        for (unsigned k = 0; k < perByte; ++k) v = (v << d) | (src[x + k] & mask);
        *dst++ = static_cast<uint8_t>(v);
      }
      if (x < w) {
        unsigned v = 0, k = 0;
        for (; x < w; ++x, ++k) v = (v << d) | (src[x] & mask);
        *dst = static_cast<uint8_t>(v << (d * (perByte - k)));
      }
      return buf;
    }
    case RowForm::Gray16: {
      const uint16_t* src = img.row16(y);
      for (size_t x = 0; x < w; ++x) putBe16(buf + 2 * x, src[x]);
      return buf;
    }
    case RowForm::Rgb8: {
      const uint8_t* src = img.row(y);
      for (size_t x = 0; x < w; ++x) {
        buf[3 * x] = src[4 * x];
        buf[3 * x + 1] = src[4 * x + 1];
        buf[3 * x + 2] = src[4 * x + 2];
      }
      return buf;
    }
    case RowForm::Rgba8FromPremul: {
      const uint8_t* src = img.row(y);
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = src + 4 * x;
        uint8_t* q = buf + 4 * x;
        const uint32_t a = p[3];
        if (a == 255) {
          std::memcpy(q, p, 4);
        } else {
          q[0] = unpremulByte(p[0], a);
          q[1] = unpremulByte(p[1], a);
          q[2] = unpremulByte(p[2], a);
          q[3] = static_cast<uint8_t>(a);
        }
      }
      return buf;
    }
    case RowForm::Rgb16Stored: {
      const uint16_t* src = img.row16(y);
      for (size_t x = 0; x < w; ++x) {
        putBe16(buf + 6 * x, src[4 * x]);
        putBe16(buf + 6 * x + 2, src[4 * x + 1]);
        putBe16(buf + 6 * x + 4, src[4 * x + 2]);
      }
      return buf;
    }
    case RowForm::Rgb16FromYCbCr: {
      const auto f = ratioFactors(img.ratio);
      const unsigned shift = f.a == 4 ? 2 : f.a == 2 ? 1 : 0;  // horizontal factors 1, 2, 4
      const uint8_t* ys = img.row(y);
      const uint8_t* cb = img.cbRow(y / f.b);
      const uint8_t* cr = img.crRow(y / f.b);
      for (size_t x = 0; x < w; ++x) {
        const size_t cx = x >> shift;
        const Color16 c = yCbCrColor(ys[x], cb[cx], cr[cx]);
        putBe16(buf + 6 * x, c.r);
        putBe16(buf + 6 * x + 2, c.g);
        putBe16(buf + 6 * x + 4, c.b);
      }
      return buf;
    }
    case RowForm::Rgb16FromCmyk: {
      const uint8_t* src = img.row(y);
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = src + 4 * x;
        const uint32_t k = 0xffff - uint32_t{p[3]} * 257;
        for (int i = 0; i < 3; ++i) {
          putBe16(buf + 6 * x + 2 * i,
                  static_cast<uint16_t>((0xffff - uint32_t{p[i]} * 257) * k / 0xffff));
        }
      }
      return buf;
    }
    case RowForm::Rgba16: {
      const uint16_t* src = img.row16(y);
      for (size_t i = 0; i < 4 * w; ++i) putBe16(buf + 2 * i, src[i]);
      return buf;
    }
    case RowForm::Rgba16FromPremul: {
      const uint16_t* src = img.row16(y);
      for (size_t x = 0; x < w; ++x) {
        const uint16_t* p = src + 4 * x;
        const Color16 c = straightColour(Color16{p[0], p[1], p[2], p[3]});
        putBe16(buf + 8 * x, c.r);
        putBe16(buf + 8 * x + 2, c.g);
        putBe16(buf + 8 * x + 4, c.b);
        putBe16(buf + 8 * x + 6, c.a);
      }
      return buf;
    }
  }
  return buf;
}

bool formIsStored(const Layout& lay) {
  return lay.form == RowForm::Gray8 || lay.form == RowForm::Rgba8 ||
         (lay.form == RowForm::Index && lay.depth == 8);
}

// PLTE and, when an entry is translucent, tRNS up to the last translucent entry.
Status writePalette(ByteSink& out, const Palette& pal) {
  const size_t n = pal.entries.size();
  uint8_t rgb[3 * 256];
  uint8_t alpha[256];
  size_t trns = 0;
  for (size_t i = 0; i < n; ++i) {
    const PaletteEntry& e = pal.entries[i];
    uint8_t* p = rgb + 3 * i;
    if (pal.form == PaletteForm::Straight8) {
      p[0] = static_cast<uint8_t>(e.r);
      p[1] = static_cast<uint8_t>(e.g);
      p[2] = static_cast<uint8_t>(e.b);
      alpha[i] = static_cast<uint8_t>(e.a);
    } else {
      const Color16 c = straightColour(paletteEntryColor(pal.form, e));
      p[0] = static_cast<uint8_t>(c.r >> 8);
      p[1] = static_cast<uint8_t>(c.g >> 8);
      p[2] = static_cast<uint8_t>(c.b >> 8);
      alpha[i] = static_cast<uint8_t>(c.a >> 8);
    }
    if (alpha[i] != 255) trns = i + 1;
  }
  if (auto s = writeChunk(out, "PLTE", std::span<const uint8_t>(rgb, 3 * n)); !s) return s;
  if (trns == 0) return {};
  return writeChunk(out, "tRNS", std::span<const uint8_t>(alpha, trns));
}

bool indicesInPalette(const Image& img) {
  const size_t n = img.palette.entries.size();
  if (n >= 256) return true;
  const size_t w = static_cast<size_t>(img.width());
  for (int32_t y = 0; y < img.height(); ++y) {
    const uint8_t* p = img.row(y);
    uint8_t top = 0;
    for (size_t x = 0; x < w; ++x) top = p[x] > top ? p[x] : top;
    if (top >= n) return false;
  }
  return true;
}

// The filtered rows, top to bottom, into the image data's stream.
Status deflateRows(const Image& img, const Layout& lay, size_t w, size_t rowBytes,
                   Deflater& deflater) {
  const int32_t h = img.height();
  const bool stored = formIsStored(lay);

  if (lay.colourType == kPalette) {
    // Indexed rows are never filtered: one filter byte 0 and the packed indices.
    std::vector<uint8_t> line(rowBytes + 1, 0);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row = formRow(img, lay, y, w, line.data() + 1);
      if (row != line.data() + 1) std::memcpy(line.data() + 1, row, rowBytes);
      if (auto s = deflater.write(line); !s) return s;
    }
  } else {
    // Source rows: the row above (zeros above the first) and, unless the stored bytes serve as
    // they are, the current one.
    std::vector<uint8_t> rows(stored ? rowBytes : 2 * rowBytes, 0);
    uint8_t* prevBuf = rows.data();
    uint8_t* curBuf = stored ? nullptr : rows.data() + rowBytes;
    std::vector<uint8_t> cand(kPngFilterCount * (rowBytes + 1));
    PngFilterRows f;
    for (size_t t = 0; t < kPngFilterCount; ++t) {
      cand[t * (rowBytes + 1)] = static_cast<uint8_t>(t);
      f.out[t] = cand.data() + t * (rowBytes + 1) + 1;
    }
    const uint8_t* prev = prevBuf;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* cur = formRow(img, lay, y, w, curBuf);
      pngFilterRow(cur, prev, rowBytes, lay.bpp, f);
      const size_t t = static_cast<size_t>(choosePngFilter(f.score));
      if (auto s = deflater.write(
              std::span<const uint8_t>(cand.data() + t * (rowBytes + 1), rowBytes + 1));
          !s) {
        return s;
      }
      if (stored) {
        prev = cur;
      } else {
        std::swap(prevBuf, curBuf);
        prev = prevBuf;
      }
    }
  }
  return {};
}

}  // namespace

Status writePng(const Image& img, ByteSink& out, const CodecContext& ctx) {
  const int64_t width = img.width();
  const int64_t height = img.height();
  if (width <= 0 || height <= 0) {
    return fail("png: invalid format: invalid image size: " + std::to_string(width) + "x" +
                std::to_string(height));
  }
  const Layout lay = chooseLayout(img);
  const size_t w = static_cast<size_t>(width);
  const uint64_t rowBytes64 =
      lay.colourType == kPalette ? (uint64_t{w} * lay.depth + 7) / 8 : uint64_t{w} * lay.bpp;
  // Seven rows (the two source rows and the five candidates) must stay addressable; beyond that
  // the rows could not be allocated, which the writers report as "imageio: out of memory".
  if (rowBytes64 > std::numeric_limits<size_t>::max() / 8) {
    return fail(ErrorKind::OutOfMemory, "imageio: out of memory");
  }
  const size_t rowBytes = static_cast<size_t>(rowBytes64);

  if (auto s = out.write(kSignature); !s) return s;
  uint8_t ihdr[13];
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr + 4, static_cast<uint32_t>(height));
  ihdr[8] = lay.depth;
  ihdr[9] = lay.colourType;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  if (auto s = writeChunk(out, "IHDR", ihdr); !s) return s;

  if (lay.colourType == kPalette) {
    const size_t n = img.palette.entries.size();
    if (n == 0 || n > 256) {
      return fail("png: invalid format: bad palette length: " + std::to_string(n));
    }
    if (!indicesInPalette(img)) return fail("png: invalid format: invalid palette index");
    if (auto s = writePalette(out, img.palette); !s) return s;
  }

  Deflater deflater(kLevel, kIdatBuffer, [&out](std::span<const uint8_t> data) -> Status {
    return writeChunk(out, "IDAT", data);
  });
  if (auto s =
          deflater.run([&] { return deflateRows(img, lay, w, rowBytes, deflater); }, ctx.helpers);
      !s) {
    return s;
  }
  return writeChunk(out, "IEND", {});
}

}  // namespace imgbatch
