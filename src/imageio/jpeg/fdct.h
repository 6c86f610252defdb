// Forward DCT and quantisation of 8x8 blocks for the JPEG writer.
//
// The transform is the accurate integer method of the IJG library (two one-dimensional passes,
// rows then columns, with 13-bit fixed-point constants); its output is eight times the
// orthonormal DCT. Quantisation divides by eight times the quantiser and rounds half away from
// zero. There is a plain version and, on x86-64, an SSE2 one and an AVX2 one that transforms two
// blocks at once; all of them give the same bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/simd.h"

namespace imgbatch::jpeg {

// Per-coefficient constants for dividing by d = 8 * quantiser, natural order. For |x| + d / 2
// below 2^15 (the transform's outputs stay below 2^14), ((|x| + d / 2) * recip >> 16) * scale >> 16
// equals (|x| + d / 2) / d exactly.
struct Divisors {
  alignas(16) std::array<uint16_t, 64> divisor;
  alignas(16) std::array<uint16_t, 64> half;
  alignas(16) std::array<uint16_t, 64> recip;
  alignas(16) std::array<uint16_t, 64> scale;
};

constexpr Divisors makeDivisors(const std::array<uint8_t, 64>& quant) {
  Divisors d{};
  for (int i = 0; i < 64; ++i) {
    const uint32_t div = 8u * quant[i];
    int s = 0;  // smallest s with div <= 2^s
    while ((1u << s) < div) ++s;
    d.divisor[i] = static_cast<uint16_t>(div);
    d.half[i] = static_cast<uint16_t>(div / 2);
    d.recip[i] = static_cast<uint16_t>(((uint64_t{1} << (15 + s)) + div - 1) / div);
    d.scale[i] = static_cast<uint16_t>(1u << (17 - s));
  }
  return d;
}

// An 8x8 block of samples: eight rows of eight bytes, `stride` bytes apart.
struct BlockRef {
  const uint8_t* p;
  ptrdiff_t stride;
};

// Transforms and quantises two blocks with one table. out[b] receives the coefficients of
// block b in natural order, mask[b] has bit i set when out[b][i] is not zero.
using PairKernel = void (*)(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA,
                            int16_t* outB, uint64_t* mask);

void fdctQuantizePairPlain(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA,
                           int16_t* outB, uint64_t* mask);
#ifdef IMGBATCH_SIMD_SSE2
void fdctQuantizePairSse2(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA, int16_t* outB,
                          uint64_t* mask);
#endif
#ifdef IMGBATCH_SIMD_AVX2
void fdctQuantizePairAvx2(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA, int16_t* outB,
                          uint64_t* mask);
#endif

// The fastest kernel this processor runs.
PairKernel bestPairKernel();

// The transform alone (no quantisation): out holds 8 times the DCT coefficients.
void fdctPlain(BlockRef in, int32_t* out);

}  // namespace imgbatch::jpeg
