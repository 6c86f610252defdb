// Reduction of any image to the 256 colours of the fixed palette by Floyd–Steinberg diffusion.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/image.h"
#include "imageio/pixel_color.h"

namespace imgbatch::gif {

// 256 opaque entries, Straight8: for r, g, b, v in 0..3 the entry at
// 64r + 16v + ((v - r + 4g + b) mod 16) has the colour (17v, 17v, 17v) when r = g = b = 0, and
// otherwise (r, g, b) * 17(4d + v) / d with d = max(r, g, b), each component rounded down.
const Palette& fixedPalette();

// The entry of fixedPalette nearest to a 16-bit colour: the smallest sum over the channels of
// (d * d) / 4, d * d taken in unsigned 32-bit arithmetic, the lowest index on a tie. Only a few
// entries are compared: those that can be nearest anywhere in the colour's cell of a 32^3 grid.
uint8_t nearestFixed(uint32_t r, uint32_t g, uint32_t b);

// The colours of row y (counted from the top of the bounds) of a non-indexed image, equal to
// pixelColor of each pixel, written to out[0..width).
void colorRow(const Image& img, int32_t y, Color16* out);

// Error diffusion over rows taken top to bottom, each left to right. The diffused error of a
// channel goes 7/16 to the right, 3/16 below left, 5/16 below and 1/16 below right, the sixteenth
// taken when the error is added to a pixel and rounded toward zero. Alpha never changes the choice
// (every entry is opaque), so only red, green and blue are carried.
class FloydSteinberg {
 public:
  explicit FloydSteinberg(int32_t width);
  void row(const Color16* colors, uint8_t* indices);

 private:
  int32_t width_;
  std::vector<int32_t> cur_, next_;  // (width + 2) cells of red, green, blue
};

}  // namespace imgbatch::gif
