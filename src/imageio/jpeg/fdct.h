// Forward DCT and quantisation of 8x8 blocks for the JPEG writer.
//
// The transform is the accurate integer method of the IJG library (two one-dimensional passes,
// rows then columns, with 13-bit fixed-point constants); its output is eight times the
// orthonormal DCT. Quantisation divides by eight times the quantiser and rounds half away from
// zero. There is a plain and, on x86-64, an SSE2 version of each step; both give the same bits.
#pragma once

#include <array>
#include <cstdint>

namespace imgbatch::jpeg {

#if defined(__SSE2__) || defined(_M_X64)
inline constexpr bool kHaveSimdDct = true;
#else
inline constexpr bool kHaveSimdDct = false;
#endif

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

// samples: 64 values of sample - 128, natural order. out: quantised coefficients, natural order.
// in and out may be the same array.
void fdctQuantizePlain(const int16_t* samples, const Divisors& div, int16_t* out);
#if defined(__SSE2__) || defined(_M_X64)
void fdctQuantizeSimd(const int16_t* samples, const Divisors& div, int16_t* out);
#endif

// The faster of the two.
inline void fdctQuantize(const int16_t* samples, const Divisors& div, int16_t* out) {
#if defined(__SSE2__) || defined(_M_X64)
  fdctQuantizeSimd(samples, div, out);
#else
  fdctQuantizePlain(samples, div, out);
#endif
}

// The transform alone (no quantisation), for tests: out holds 8 times the DCT coefficients.
void fdctPlain(const int16_t* samples, int32_t* out);

}  // namespace imgbatch::jpeg
