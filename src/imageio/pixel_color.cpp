#include "imageio/pixel_color.h"

#include <algorithm>

namespace imgbatch {

Color16 paletteEntryColor(PaletteForm form, const PaletteEntry& e) {
  switch (form) {
    case PaletteForm::Straight8: {
      const uint32_t a = e.a;
      auto f = [&](uint32_t c) { return static_cast<uint16_t>(c * 257 * a / 255); };
      return Color16{f(e.r), f(e.g), f(e.b), static_cast<uint16_t>(a * 257)};
    }
    case PaletteForm::Premul8: {
      auto f = [&](uint16_t c) { return static_cast<uint16_t>(std::min(c, e.a) * 257); };
      return Color16{f(e.r), f(e.g), f(e.b), static_cast<uint16_t>(e.a * 257)};
    }
    case PaletteForm::Straight16: {
      const uint32_t a = e.a;
      auto f = [&](uint32_t c) { return static_cast<uint16_t>(c * a / 0xffff); };
      return Color16{f(e.r), f(e.g), f(e.b), e.a};
    }
    case PaletteForm::Premul16:
      return Color16{std::min(e.r, e.a), std::min(e.g, e.a), std::min(e.b, e.a), e.a};
  }
  return Color16{0, 0, 0, 0};
}

Color16 paletteColor(const Palette& p, uint8_t index) {
  if (index >= p.entries.size()) return Color16{0, 0, 0, 0};
  return paletteEntryColor(p.form, p.entries[index]);
}

Color16 pixelColor(const Image& img, int32_t x, int32_t y) {
  const int32_t cx = x - img.bounds.x0;
  const int32_t cy = y - img.bounds.y0;
  switch (img.model) {
    case PixelModel::Gray8: {
      const uint16_t v = img.row(cy)[cx] * 257;
      return Color16{v, v, v, 0xffff};
    }
    case PixelModel::Gray16: {
      const uint16_t v = img.row16(cy)[cx];
      return Color16{v, v, v, 0xffff};
    }
    case PixelModel::Indexed8:
      return paletteColor(img.palette, img.row(cy)[cx]);
    case PixelModel::PremulRGBA8: {
      const uint8_t* p = img.row(cy) + 4 * static_cast<size_t>(cx);
      auto f = [&](uint8_t c) { return static_cast<uint16_t>(std::min(c, p[3]) * 257); };
      return Color16{f(p[0]), f(p[1]), f(p[2]), static_cast<uint16_t>(p[3] * 257)};
    }
    case PixelModel::StraightRGBA8: {
      const uint8_t* p = img.row(cy) + 4 * static_cast<size_t>(cx);
      const uint32_t a = p[3];
      auto f = [&](uint32_t c) { return static_cast<uint16_t>(c * 257 * a / 255); };
      return Color16{f(p[0]), f(p[1]), f(p[2]), static_cast<uint16_t>(a * 257)};
    }
    case PixelModel::PremulRGBA16: {
      const uint16_t* p = img.row16(cy) + 4 * static_cast<size_t>(cx);
      return Color16{std::min(p[0], p[3]), std::min(p[1], p[3]), std::min(p[2], p[3]), p[3]};
    }
    case PixelModel::StraightRGBA16: {
      const uint16_t* p = img.row16(cy) + 4 * static_cast<size_t>(cx);
      const uint32_t a = p[3];
      auto f = [&](uint32_t c) { return static_cast<uint16_t>(c * a / 0xffff); };
      return Color16{f(p[0]), f(p[1]), f(p[2]), p[3]};
    }
    case PixelModel::YCbCr: {
      const Image::ChromaRow c = img.chromaRow(cy);
      return yCbCrColor(img.row(cy)[cx], c.cb[cx >> c.shift], c.cr[cx >> c.shift]);
    }
    case PixelModel::CMYK8: {
      const uint8_t* p = img.row(cy) + 4 * static_cast<size_t>(cx);
      const uint32_t w = 0xffff - uint32_t{p[3]} * 257;
      auto f = [&](uint32_t c) { return static_cast<uint16_t>((0xffff - c * 257) * w / 0xffff); };
      return Color16{f(p[0]), f(p[1]), f(p[2]), 0xffff};
    }
  }
  return Color16{0, 0, 0, 0};
}

bool isOpaque(const Image& img) {
  if (img.bounds.empty()) return true;
  const int32_t w = img.width(), h = img.height();
  switch (img.model) {
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = img.row(y);
        for (int32_t x = 0; x < w; ++x) {
          if (p[4 * x + 3] != 0xff) return false;
        }
      }
      return true;
    case PixelModel::PremulRGBA16:
    case PixelModel::StraightRGBA16:
      for (int32_t y = 0; y < h; ++y) {
        const uint16_t* p = img.row16(y);
        for (int32_t x = 0; x < w; ++x) {
          if (p[4 * x + 3] != 0xffff) return false;
        }
      }
      return true;
    case PixelModel::Indexed8:
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = img.row(y);
        for (int32_t x = 0; x < w; ++x) {
          if (paletteColor(img.palette, p[x]).a != 0xffff) return false;
        }
      }
      return true;
    default:
      return true;
  }
}

}  // namespace imgbatch
