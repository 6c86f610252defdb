// Inverse DCT of the JPEG reader: the accurate integer method with 13-bit fixed-point constants
// (two 1-D passes, 2 extra bits of precision between them).
//
// Every variant computes exactly the same function: coefficients are dequantised into 16 bits
// (low 16 bits of the product), the column pass keeps 32-bit sums that wrap and stores its
// results saturated to 16 bits, the row pass descales and saturates the samples to 0..255.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/simd.h"

namespace imgbatch::jpeg {

// coef: 64 coefficients in natural (row-major) order; quant: the quantisation table in the same
// order; out: 8 rows of 8 samples, `stride` bytes apart.
using IdctFn = void (*)(const int16_t* coef, const uint16_t* quant, uint8_t* out, size_t stride);

void idctPlain(const int16_t* coef, const uint16_t* quant, uint8_t* out, size_t stride);
#ifdef IMGBATCH_SIMD_SSE2
void idctSse2(const int16_t* coef, const uint16_t* quant, uint8_t* out, size_t stride);
#endif

// The fastest variant this machine runs.
IdctFn bestIdct();

// The sample value of a block whose only non-zero coefficient is the DC one (same result as the
// full transform).
uint8_t dcOnlySample(int16_t dc, uint16_t quant);

}  // namespace imgbatch::jpeg
