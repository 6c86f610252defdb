#include "imageio/jpeg/fdct.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif
#ifdef IMGBATCH_SIMD_AVX2
#include <immintrin.h>
#endif

namespace imgbatch::jpeg {
namespace {

// Rotation constants, round(c * 2^13).
constexpr int32_t kF0298 = 2446;   // 0.298631336
constexpr int32_t kF0390 = 3196;   // 0.390180644
constexpr int32_t kF0541 = 4433;   // 0.541196100
constexpr int32_t kF0765 = 6270;   // 0.765366865
constexpr int32_t kF0899 = 7373;   // 0.899976223
constexpr int32_t kF1175 = 9633;   // 1.175875602
constexpr int32_t kF1501 = 12299;  // 1.501321110
constexpr int32_t kF1847 = 15137;  // 1.847759065
constexpr int32_t kF1961 = 16069;  // 1.961570560
constexpr int32_t kF2053 = 16819;  // 2.053119869
constexpr int32_t kF2562 = 20995;  // 2.562915447
constexpr int32_t kF3072 = 25172;  // 3.072711026

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

constexpr int32_t descale(int32_t x, int n) {
  return (x + (int32_t{1} << (n - 1))) >> n;
}

// One-dimensional transform of d[0], d[s], ..., d[7s] into o[0], o[s], ..., o[7s]. The first
// pass keeps kPass1Bits extra bits of precision, the second removes them.
template <bool First>
inline void dct1d(const int32_t* d, int s, int32_t* o) {
  const int32_t tmp0 = d[0] + d[7 * s], tmp7 = d[0] - d[7 * s];
  const int32_t tmp1 = d[s] + d[6 * s], tmp6 = d[s] - d[6 * s];
  const int32_t tmp2 = d[2 * s] + d[5 * s], tmp5 = d[2 * s] - d[5 * s];
  const int32_t tmp3 = d[3 * s] + d[4 * s], tmp4 = d[3 * s] - d[4 * s];

  const int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  const int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  constexpr int kShift = First ? kConstBits - kPass1Bits : kConstBits + kPass1Bits;
  if constexpr (First) {
    o[0] = (tmp10 + tmp11) * (1 << kPass1Bits);
    o[4 * s] = (tmp10 - tmp11) * (1 << kPass1Bits);
  } else {
    o[0] = descale(tmp10 + tmp11, kPass1Bits);
    o[4 * s] = descale(tmp10 - tmp11, kPass1Bits);
  }
  const int32_t z1 = (tmp12 + tmp13) * kF0541;
  o[2 * s] = descale(z1 + tmp13 * kF0765, kShift);
  o[6 * s] = descale(z1 - tmp12 * kF1847, kShift);

  // Odd part.
  const int32_t z5 = (tmp4 + tmp5 + tmp6 + tmp7) * kF1175;
  const int32_t za = -(tmp4 + tmp7) * kF0899;
  const int32_t zb = -(tmp5 + tmp6) * kF2562;
  const int32_t zc = -(tmp4 + tmp6) * kF1961 + z5;
  const int32_t zd = -(tmp5 + tmp7) * kF0390 + z5;
  o[7 * s] = descale(tmp4 * kF0298 + za + zc, kShift);
  o[5 * s] = descale(tmp5 * kF2053 + zb + zd, kShift);
  o[3 * s] = descale(tmp6 * kF3072 + zb + zc, kShift);
  o[s] = descale(tmp7 * kF1501 + za + zd, kShift);
}

inline int16_t quantizeOne(int32_t v, uint32_t div) {
  const uint32_t half = div / 2;
  if (v < 0) {
    return static_cast<int16_t>(-static_cast<int32_t>((static_cast<uint32_t>(-v) + half) / div));
  }
  return static_cast<int16_t>((static_cast<uint32_t>(v) + half) / div);
}

uint64_t fdctQuantizePlainOne(BlockRef in, const Divisors& div, int16_t* out) {
  int32_t coef[64];
  fdctPlain(in, coef);
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    out[i] = quantizeOne(coef[i], div.divisor[i]);
    mask |= uint64_t{out[i] != 0} << i;
  }
  return mask;
}

}  // namespace

void fdctPlain(BlockRef in, int32_t* out) {
  int32_t s[64], ws[64];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) s[8 * r + c] = in.p[r * in.stride + c] - 128;
  }
  for (int r = 0; r < 8; ++r) dct1d<true>(s + 8 * r, 1, ws + 8 * r);
  for (int c = 0; c < 8; ++c) dct1d<false>(ws + c, 8, out + c);
}

void fdctQuantizePairPlain(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA,
                           int16_t* outB, uint64_t* mask) {
  mask[0] = fdctQuantizePlainOne(a, div, outA);
  mask[1] = fdctQuantizePlainOne(b, div, outB);
}

#ifdef IMGBATCH_SIMD_SSE2
namespace sse2 {

struct V {
  using T = __m128i;
  static T add16(T a, T b) { return _mm_add_epi16(a, b); }
  static T sub16(T a, T b) { return _mm_sub_epi16(a, b); }
  static T add32(T a, T b) { return _mm_add_epi32(a, b); }
  static T bxor(T a, T b) { return _mm_xor_si128(a, b); }
  template <int N>
  static T slli16(T a) {
    return _mm_slli_epi16(a, N);
  }
  template <int N>
  static T srai16(T a) {
    return _mm_srai_epi16(a, N);
  }
  template <int N>
  static T srai32(T a) {
    return _mm_srai_epi32(a, N);
  }
  static T madd(T a, T b) { return _mm_madd_epi16(a, b); }
  static T mulhi_epu16(T a, T b) { return _mm_mulhi_epu16(a, b); }
  static T packs32(T a, T b) { return _mm_packs_epi32(a, b); }
  static T unpacklo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
  static T unpackhi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
  static T unpacklo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
  static T unpackhi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
  static T unpacklo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
  static T unpackhi64(T a, T b) { return _mm_unpackhi_epi64(a, b); }
  static T set1_16(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  static T set1_32(int v) { return _mm_set1_epi32(v); }
  static T row(const uint16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
};

#include "imageio/jpeg/fdct_kernel.inc"

uint64_t one(BlockRef in, const Divisors& div, int16_t* out) {
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
  __m128i v[8];
  for (int i = 0; i < 8; ++i) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.p + i * in.stride));
    v[i] = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), bias);
  }
  transformQuantize(v, div);
  uint64_t zeros = 0;
  for (int i = 0; i < 8; i += 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), v[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i + 8), v[i + 1]);
    const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(v[i], zero), _mm_cmpeq_epi16(v[i + 1], zero));
    zeros |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(z))} << (8 * i);
  }
  return ~zeros;
}

}  // namespace sse2

void fdctQuantizePairSse2(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA, int16_t* outB,
                          uint64_t* mask) {
  mask[0] = sse2::one(a, div, outA);
  mask[1] = sse2::one(b, div, outB);
}
#endif

#ifdef IMGBATCH_SIMD_AVX2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {

struct V {
  using T = __m256i;
  static T add16(T a, T b) { return _mm256_add_epi16(a, b); }
  static T sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
  static T add32(T a, T b) { return _mm256_add_epi32(a, b); }
  static T bxor(T a, T b) { return _mm256_xor_si256(a, b); }
  template <int N>
  static T slli16(T a) {
    return _mm256_slli_epi16(a, N);
  }
  template <int N>
  static T srai16(T a) {
    return _mm256_srai_epi16(a, N);
  }
  template <int N>
  static T srai32(T a) {
    return _mm256_srai_epi32(a, N);
  }
  static T madd(T a, T b) { return _mm256_madd_epi16(a, b); }
  static T mulhi_epu16(T a, T b) { return _mm256_mulhi_epu16(a, b); }
  static T packs32(T a, T b) { return _mm256_packs_epi32(a, b); }
  static T unpacklo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
  static T unpackhi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }
  static T unpacklo32(T a, T b) { return _mm256_unpacklo_epi32(a, b); }
  static T unpackhi32(T a, T b) { return _mm256_unpackhi_epi32(a, b); }
  static T unpacklo64(T a, T b) { return _mm256_unpacklo_epi64(a, b); }
  static T unpackhi64(T a, T b) { return _mm256_unpackhi_epi64(a, b); }
  static T set1_16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  static T set1_32(int v) { return _mm256_set1_epi32(v); }
  // The same eight constants for both blocks.
  static T row(const uint16_t* p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
  }
};

#include "imageio/jpeg/fdct_kernel.inc"

void pair(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA, int16_t* outB,
          uint64_t* mask) {
  const __m256i bias = _mm256_set1_epi16(128), zero = _mm256_setzero_si256();
  __m256i v[8];
  for (int i = 0; i < 8; ++i) {
    const __m128i ra = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.p + i * a.stride));
    const __m128i rb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.p + i * b.stride));
    v[i] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(ra, rb)), bias);
  }
  transformQuantize(v, div);
  uint64_t za = 0, zb = 0;
  for (int i = 0; i < 8; i += 2) {
    const __m256i z =
        _mm256_packs_epi16(_mm256_cmpeq_epi16(v[i], zero), _mm256_cmpeq_epi16(v[i + 1], zero));
    const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(z));
    za |= uint64_t{m & 0xffff} << (8 * i);
    zb |= uint64_t{m >> 16} << (8 * i);
  }
  // Row i of block a sits in the low half of v[i], that of block b in the high half.
  for (int i = 0; i < 8; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outA + 8 * i), _mm256_castsi256_si128(v[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outB + 8 * i), _mm256_extracti128_si256(v[i], 1));
  }
  mask[0] = ~za;
  mask[1] = ~zb;
}

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void fdctQuantizePairAvx2(BlockRef a, BlockRef b, const Divisors& div, int16_t* outA, int16_t* outB,
                          uint64_t* mask) {
  avx2::pair(a, b, div, outA, outB, mask);
}
#endif

PairKernel bestPairKernel() {
#ifdef IMGBATCH_SIMD_AVX2
  static const bool avx2 = cpuHasAvx2();
  if (avx2) return fdctQuantizePairAvx2;
#endif
#ifdef IMGBATCH_SIMD_SSE2
  return fdctQuantizePairSse2;
#else
  return fdctQuantizePairPlain;
#endif
}

}  // namespace imgbatch::jpeg
