// Red, green and blue to Y, Cb and Cr for the JPEG writer, by the JFIF conversion in 16-bit
// fixed point:
//   Y  = (19595 R + 38470 G + 7471 B + 32768) >> 16
//   Cb = (-11056 R - 21712 G + 32768 B + 8421376) >> 16, at most 255
//   Cr = (32768 R - 27440 G - 5328 B + 8421376) >> 16, at most 255
// (The Cb and Cr sums never fall below 2^16, so only the top needs clamping.)
#pragma once

#include <cstdint>

#include "base/simd.h"

namespace imgbatch::jpeg {

// px: 16 pixels of 4 bytes (red, green, blue, unused). Writes the 16 Y values, and in cbPair
// and crPair the sums of the Cb and of the Cr values of pixels 2i and 2i + 1.
void convertRowPlain(const uint8_t* px, uint8_t* y, int32_t* cbPair, int32_t* crPair);
#ifdef IMGBATCH_SIMD_SSE2
void convertRowSse2(const uint8_t* px, uint8_t* y, int32_t* cbPair, int32_t* crPair);
#endif

inline void convertRow(const uint8_t* px, uint8_t* y, int32_t* cbPair, int32_t* crPair) {
#ifdef IMGBATCH_SIMD_SSE2
  convertRowSse2(px, y, cbPair, crPair);
#else
  convertRowPlain(px, y, cbPair, crPair);
#endif
}

}  // namespace imgbatch::jpeg
