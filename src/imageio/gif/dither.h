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

// Error diffusion over rows taken top to bottom, each left to right. The diffused error of a
// channel goes 7/16 to the right, 3/16 below left, 5/16 below and 1/16 below right, the sixteenth
// taken when the error is added to a pixel and rounded toward zero. Alpha never changes the choice
// (every entry is opaque), so only red, green and blue are carried.
class FloydSteinberg {
 public:
  explicit FloydSteinberg(int32_t width);
  void row(const Color16* colors, uint8_t* indices);

  // One row in pieces, for callers that hold the error rows themselves: `cur` is the error sent
  // to this row and `next` receives the error for the row below, each (width + 2) cells of red,
  // green and blue. span() takes pixels [x0, x1) in order, starting at 0 with a fresh Carry;
  // endRow() writes the last cells of `next` once the row's last pixel is taken. Cell j + 1 of
  // `next` is final once pixel j + 1 has been taken (or the row has ended).
  struct Carry {
    int32_t rightR = 0, rightG = 0, rightB = 0;  // 7/16 of the pixel before, times 16
    int32_t e1R = 0, e1G = 0, e1B = 0;           // errors of the pixel before
    int32_t e2R = 0, e2G = 0, e2B = 0;           // and of the one before that
  };
  static void span(Carry& carry, const Color16* colors, const int32_t* cur, int32_t* next,
                   uint8_t* indices, int32_t x0, int32_t x1);
  static void endRow(const Carry& carry, int32_t* next, int32_t width);

 private:
  int32_t width_;
  std::vector<int32_t> cur_, next_;  // (width + 2) cells of red, green, blue
};

}  // namespace imgbatch::gif
