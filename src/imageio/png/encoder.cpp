#include "imageio/png/encoder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "imageio/pixel_color.h"
#include "imageio/png/filter.h"
#include "imageio/row_convert.h"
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

// How the samples of a row are formed: the stored bytes, 16-bit grey turned big-endian, indices
// packed at the palette's depth, or colour through a row converter.
enum class Samples { Stored, Gray16, Index, Converted };

struct Layout {
  Samples samples;
  uint8_t colourType;
  uint8_t depth;
  size_t bpp;  // bytes per complete pixel, the filter distance
  RowForm form = RowForm::PremulRgb8;
  bool opaque = false;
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
      return {Samples::Stored, kGray, 8, 1};
    case PixelModel::Gray16:
      return {Samples::Gray16, kGray, 16, 2};
    case PixelModel::Indexed8: {
      const uint8_t depth = paletteDepth(img.palette.entries.size());
      return {depth == 8 ? Samples::Stored : Samples::Index, kPalette, depth, 1};
    }
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      if (isOpaque(img)) return {Samples::Converted, kTruecolour, 8, 3, RowForm::PremulRgb8, true};
      return {Samples::Converted, kTruecolourAlpha, 8, 4, RowForm::StraightRgba8};
    case PixelModel::PremulRGBA16:
    case PixelModel::StraightRGBA16:
      if (isOpaque(img)) {
        return {Samples::Converted, kTruecolour, 16, 6, RowForm::PremulRgb16Be, true};
      }
      return {Samples::Converted, kTruecolourAlpha, 16, 8, RowForm::StraightRgba16Be};
    case PixelModel::YCbCr:
    case PixelModel::CMYK8:
      return {Samples::Converted, kTruecolour, 16, 6, RowForm::PremulRgb16Be, true};
  }
  return {Samples::Stored, kGray, 8, 1};
}

// Indices packed from the most significant bit at `depth` bits each; the last byte is filled
// with zero bits.
void packIndices(const uint8_t* src, size_t w, unsigned depth, uint8_t* dst) {
  const unsigned perByte = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  size_t x = 0;
  for (; x + perByte <= w; x += perByte) {
    unsigned v = 0;
    for (unsigned k = 0; k < perByte; ++k) v = (v << depth) | (src[x + k] & mask);
    *dst++ = static_cast<uint8_t>(v);
  }
  if (x < w) {
    unsigned v = 0, k = 0;
    for (; x < w; ++x, ++k) v = (v << depth) | (src[x] & mask);
    *dst = static_cast<uint8_t>(v << (depth * (perByte - k)));
  }
}

// Forms row y of the file's samples. Returns the row, which is either the image's own stored
// row or `buf` (rowBytes long) filled from it.
const uint8_t* formRow(const Image& img, const Layout& lay, const RowConverter* conv, int32_t y,
                       size_t w, uint8_t* buf) {
  switch (lay.samples) {
    case Samples::Stored:
      return img.row(y);
    case Samples::Index:
      packIndices(img.row(y), w, lay.depth, buf);
      return buf;
    case Samples::Gray16: {
      const uint16_t* src = img.row16(y);
      for (size_t x = 0; x < w; ++x) {
        buf[2 * x] = static_cast<uint8_t>(src[x] >> 8);
        buf[2 * x + 1] = static_cast<uint8_t>(src[x]);
      }
      return buf;
    }
    case Samples::Converted:
      return conv->row(y, buf);
  }
  return buf;
}

// PLTE and, when an entry is translucent, tRNS up to the last translucent entry.
Status writePalette(ByteSink& out, const Palette& pal) {
  const size_t n = pal.entries.size();
  uint8_t rgba[4 * 256];
  paletteRow(pal, RowForm::StraightRgba8, rgba);
  uint8_t rgb[3 * 256];
  uint8_t alpha[256];
  size_t trns = 0;
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(rgb + 3 * i, rgba + 4 * i, 3);
    alpha[i] = rgba[4 * i + 3];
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

// Bytes [offset, offset + out.size()) of the image data: every row with bytes in the range is
// formed (with the row above it, which filtering reads), filtered, and its part in the range
// copied. Any thread may fill any range: the rows are made again from the image each time.
void fillRows(const Image& img, const Layout& lay, const RowConverter* cv, size_t w,
              size_t rowBytes, uint64_t offset, std::span<uint8_t> out) {
  const size_t lineBytes = rowBytes + 1;
  auto y = static_cast<int32_t>(offset / lineBytes);
  size_t skip = static_cast<size_t>(offset % lineBytes);
  uint8_t* dst = out.data();
  size_t left = out.size();

  if (lay.colourType == kPalette) {
    // Indexed rows are never filtered: one filter byte 0 and the packed indices.
    std::vector<uint8_t> line(lineBytes, 0);
    for (; left > 0; ++y) {
      const uint8_t* row = formRow(img, lay, cv, y, w, line.data() + 1);
      if (row != line.data() + 1) std::memcpy(line.data() + 1, row, rowBytes);
      const size_t k = std::min(lineBytes - skip, left);
      std::memcpy(dst, line.data() + skip, k);
      dst += k;
      left -= k;
      skip = 0;
    }
    return;
  }
  // Source rows: the row above (zeros above the first) and, unless the stored bytes serve as
  // they are, the current one.
  const bool stored = lay.samples == Samples::Stored || (cv != nullptr && cv->stored());
  std::vector<uint8_t> rows(stored ? rowBytes : 2 * rowBytes, 0);
  uint8_t* prevBuf = rows.data();
  uint8_t* curBuf = stored ? nullptr : rows.data() + rowBytes;
  std::vector<uint8_t> cand(kPngFilterCount * lineBytes);
  PngFilterRows f;
  for (size_t t = 0; t < kPngFilterCount; ++t) {
    cand[t * lineBytes] = static_cast<uint8_t>(t);
    f.out[t] = cand.data() + t * lineBytes + 1;
  }
  const uint8_t* prev = y == 0 ? prevBuf : formRow(img, lay, cv, y - 1, w, prevBuf);
  for (; left > 0; ++y) {
    const uint8_t* cur = formRow(img, lay, cv, y, w, curBuf);
    pngFilterRow(cur, prev, rowBytes, lay.bpp, f);
    const size_t t = static_cast<size_t>(choosePngFilter(f.score));
    const size_t k = std::min(lineBytes - skip, left);
    std::memcpy(dst, cand.data() + t * lineBytes + skip, k);
    dst += k;
    left -= k;
    skip = 0;
    if (stored) {
      prev = cur;
    } else {
      std::swap(prevBuf, curBuf);
      prev = prevBuf;
    }
  }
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

  Deflater deflater(
      kLevel, kIdatBuffer,
      [&out](std::span<const uint8_t> data) -> Status { return writeChunk(out, "IDAT", data); },
      lay.depth == 16 ? DeflateData::Samples16 : DeflateData::Plain);
  std::optional<RowConverter> conv;
  if (lay.samples == Samples::Converted) conv.emplace(img, lay.form, lay.opaque);
  const RowConverter* cv = conv ? &*conv : nullptr;
  // The threads that compress the pieces form and filter their rows too.
  const uint64_t total = uint64_t{rowBytes + 1} * static_cast<uint64_t>(height);
  if (auto s = deflater.runFilled(
          total,
          [&](uint64_t offset, std::span<uint8_t> part) {
            fillRows(img, lay, cv, w, rowBytes, offset, part);
          },
          ctx.helpers);
      !s) {
    return s;
  }
  return writeChunk(out, "IEND", {});
}

}  // namespace imgbatch
