#include "imageio/bmp/encoder.h"

#include <vector>

#include "imageio/pixel_color.h"

namespace imgbatch {

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

enum class RowKind { Stored8, Stored24, Unpremul32, Stored32, YCbCr24, Color24 };

}  // namespace

Status writeBmp(const Image& img, ByteSink& out) {
  const uint32_t w = static_cast<uint32_t>(img.width());
  const uint32_t h = static_cast<uint32_t>(img.height());
  RowKind kind;
  uint16_t bpp;
  switch (img.model) {
    case PixelModel::Gray8:
    case PixelModel::Indexed8:
      kind = RowKind::Stored8;
      bpp = 8;
      break;
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      if (isOpaque(img)) {
        kind = RowKind::Stored24;
        bpp = 24;
      } else {
        kind = img.model == PixelModel::PremulRGBA8 ? RowKind::Unpremul32 : RowKind::Stored32;
        bpp = 32;
      }
      break;
    case PixelModel::YCbCr:
      kind = RowKind::YCbCr24;
      bpp = 24;
      break;
    default:
      kind = RowKind::Color24;
      bpp = 24;
      break;
  }
  const uint64_t rowSize64 = bpp == 8    ? (uint64_t{w} + 3) & ~uint64_t{3}
                             : bpp == 24 ? (3 * uint64_t{w} + 3) & ~uint64_t{3}
                                         : 4 * uint64_t{w};
  const uint32_t tableSize = bpp == 8 ? 1024 : 0;
  // The header's 32-bit sizes must hold the file; a larger one would be written with wrong sizes.
  if (54 + tableSize + rowSize64 * h > UINT32_MAX)
    return fail(ErrorKind::TooLarge, "bmp: image is too large to encode");
  const uint32_t rowSize = static_cast<uint32_t>(rowSize64);
  const uint32_t imageSize = rowSize * h;

  uint8_t head[54] = {'B', 'M'};
  put32(head + 2, 54 + tableSize + imageSize);
  put32(head + 10, 54 + tableSize);
  put32(head + 14, 40);
  put32(head + 18, w);
  put32(head + 22, h);
  head[26] = 1;
  head[28] = static_cast<uint8_t>(bpp);
  put32(head + 34, imageSize);
  if (auto s = out.write(head); !s) return s;

  if (bpp == 8) {
    uint8_t table[1024] = {};
    for (uint32_t i = 0; i < 256; ++i) {
      uint8_t* e = table + 4 * i;
      if (img.model == PixelModel::Gray8) {
        e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
        e[3] = 255;
      } else if (i < img.palette.entries.size()) {
        const Color16 c = paletteColor(img.palette, static_cast<uint8_t>(i));
        e[0] = static_cast<uint8_t>(c.b >> 8);
        e[1] = static_cast<uint8_t>(c.g >> 8);
        e[2] = static_cast<uint8_t>(c.r >> 8);
        e[3] = 255;
      }
    }
    if (auto s = out.write(table); !s) return s;
  }
  if (w == 0 || h == 0) return {};

  std::vector<uint8_t> row(rowSize, 0);
  for (uint32_t i = 0; i < h; ++i) {
    const int32_t y = static_cast<int32_t>(h - 1 - i);
    const uint8_t* src = img.row(y);
    uint8_t* d = row.data();
    switch (kind) {
      case RowKind::Stored8:
        std::copy(src, src + w, d);
        break;
      case RowKind::Stored24:
        for (uint32_t x = 0; x < w; ++x, src += 4, d += 3) {
          d[0] = src[2];
          d[1] = src[1];
          d[2] = src[0];
        }
        break;
      case RowKind::Stored32:
        for (uint32_t x = 0; x < w; ++x, src += 4, d += 4) {
          d[0] = src[2];
          d[1] = src[1];
          d[2] = src[0];
          d[3] = src[3];
        }
        break;
      case RowKind::Unpremul32:
        for (uint32_t x = 0; x < w; ++x, src += 4, d += 4) {
          const uint32_t a = src[3];
          if (a == 0) {
            d[0] = d[1] = d[2] = d[3] = 0;
          } else if (a == 255) {
            d[0] = src[2];
            d[1] = src[1];
            d[2] = src[0];
            d[3] = 255;
          } else {
            auto f = [&](uint32_t c) { return static_cast<uint8_t>((c * 0xffff / a) >> 8); };
            d[0] = f(src[2]);
            d[1] = f(src[1]);
            d[2] = f(src[0]);
            d[3] = static_cast<uint8_t>(a);
          }
        }
        break;
      case RowKind::YCbCr24: {
        // Straight from the planes; the same values as pixelColor.
        const auto f = ratioFactors(img.ratio);
        const int sa = f.a == 4 ? 2 : f.a == 2 ? 1 : 0;
        const uint8_t* cb = img.cbRow(y / f.b);
        const uint8_t* cr = img.crRow(y / f.b);
        for (uint32_t x = 0; x < w; ++x, d += 3) {
          const Color16 c = yCbCrColor(src[x], cb[x >> sa], cr[x >> sa]);
          d[0] = static_cast<uint8_t>(c.b >> 8);
          d[1] = static_cast<uint8_t>(c.g >> 8);
          d[2] = static_cast<uint8_t>(c.r >> 8);
        }
        break;
      }
      case RowKind::Color24:
        for (uint32_t x = 0; x < w; ++x, d += 3) {
          const Color16 c =
              pixelColor(img, img.bounds.x0 + static_cast<int32_t>(x), img.bounds.y0 + y);
          d[0] = static_cast<uint8_t>(c.b >> 8);
          d[1] = static_cast<uint8_t>(c.g >> 8);
          d[2] = static_cast<uint8_t>(c.r >> 8);
        }
        break;
    }
    if (auto s = out.write(row); !s) return s;
  }
  return {};
}

}  // namespace imgbatch
