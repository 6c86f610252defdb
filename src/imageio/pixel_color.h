// The colour of one pixel as the writers see it, and the opacity test.
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace imgbatch {

// Red, green and blue premultiplied by alpha; each in 0..a.
struct Color16 {
  uint16_t r, g, b, a;
  bool operator==(const Color16&) const = default;
};

// (x, y) in the image's own coordinates, inside its bounds. A premultiplied colour stored above its
// alpha (malformed data, such as a TIFF with associated alpha can hold) is taken as its alpha, so
// every writer saturates it alike: full intensity once un-premultiplied.
Color16 pixelColor(const Image& img, int32_t x, int32_t y);

// A palette entry in 16-bit premultiplied form; a premultiplied colour above its alpha is taken as
// its alpha, as in pixelColor.
Color16 paletteColor(const Palette& p, uint8_t index);
Color16 paletteEntryColor(PaletteForm form, const PaletteEntry& e);

// YCbCr to 16-bit premultiplied RGB by the JFIF integer conversion.
inline Color16 yCbCrColor(uint8_t y, uint8_t cb, uint8_t cr) {
  const int32_t yy = static_cast<int32_t>(y) * 0x10101;
  const int32_t cbb = static_cast<int32_t>(cb) - 128;
  const int32_t crr = static_cast<int32_t>(cr) - 128;
  auto clamp = [](int32_t v) -> uint16_t {
    if (static_cast<uint32_t>(v) & 0xff000000u) return v < 0 ? 0 : 0xffff;
    return static_cast<uint16_t>(v >> 8);
  };
  return Color16{clamp(yy + 91881 * crr), clamp(yy - 22554 * cbb - 46802 * crr),
                 clamp(yy + 116130 * cbb), 0xffff};
}

// Straight colour from a premultiplied one: alpha 65535 keeps it, alpha 0 gives zeros,
// otherwise c * 65535 / a.
inline Color16 unpremultiply(Color16 c) {
  if (c.a == 0xffff) return c;
  if (c.a == 0) return Color16{0, 0, 0, 0};
  // A colour above its alpha (only hand-made values can hold one; pixelColor never gives one)
  // saturates instead of wrapping.
  auto f = [&](uint16_t v) {
    const uint32_t u = uint32_t{v} * 0xffff / c.a;
    return static_cast<uint16_t>(u > 0xffff ? 0xffff : u);
  };
  return Color16{f(c.r), f(c.g), f(c.b), c.a};
}

// True when every pixel inside the bounds has the largest alpha. Never asked of Indexed8.
bool isOpaque(const Image& img);

}  // namespace imgbatch
