#include "imageio/jpeg/idct.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif

namespace imgbatch::jpeg {

namespace {

// cos-derived constants scaled by 2^13.
constexpr int32_t kC0298 = 2446;   // 0.298631336
constexpr int32_t kC0390 = 3196;   // 0.390180644
constexpr int32_t kC0541 = 4433;   // 0.541196100
constexpr int32_t kC0765 = 6270;   // 0.765366865
constexpr int32_t kC0899 = 7373;   // 0.899976223
constexpr int32_t kC1175 = 9633;   // 1.175875602
constexpr int32_t kC1501 = 12299;  // 1.501321110
constexpr int32_t kC1847 = 15137;  // 1.847759065
constexpr int32_t kC1961 = 16069;  // 1.961570560
constexpr int32_t kC2053 = 16819;  // 2.053119869
constexpr int32_t kC2562 = 20995;  // 2.562915447
constexpr int32_t kC3072 = 25172;  // 3.072711026

// The rotations are written as pairs of products so that each output is one multiply-add of two
// 16-bit inputs (the form the SIMD variants compute); the integer results are the same as those of
// the textbook flow graph.
constexpr int32_t kEvenA2 = kC0541 + kC0765, kEvenA6 = kC0541;  // tmp3
constexpr int32_t kEvenB2 = kC0541, kEvenB6 = kC0541 - kC1847;  // tmp2
constexpr int32_t kZ3a = kC1175 - kC1961, kZ3b = kC1175;        // z3 rotated
constexpr int32_t kZ4a = kC1175, kZ4b = kC1175 - kC0390;        // z4 rotated
constexpr int32_t kO0a = kC0298 - kC0899, kO0b = -kC0899;       // (x7, x1) -> o0
constexpr int32_t kO3a = -kC0899, kO3b = kC1501 - kC0899;       // (x7, x1) -> o3
constexpr int32_t kO1a = kC2053 - kC2562, kO1b = -kC2562;       // (x5, x3) -> o1
constexpr int32_t kO2a = -kC2562, kO2b = kC3072 - kC2562;       // (x5, x3) -> o2
constexpr int kPass1Shift = 13 - 2;
constexpr int kPass2Shift = 13 + 2 + 3;

inline int32_t wadd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// a*ca + b*cb; cannot overflow for 16-bit inputs and the constants above.
inline int32_t madd(int32_t a, int32_t b, int32_t ca, int32_t cb) {
  return a * ca + b * cb;
}
inline int16_t sat16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
inline int16_t wrap16(int32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// One 1-D pass over x[0], x[s], ..., x[7s]; writes y[0], y[d], ..., y[7d] saturated to 16 bits.
template <int kShift>
inline void pass1d(const int16_t* x, int s, int16_t* y, int d) {
  constexpr int32_t kRound = int32_t{1} << (kShift - 1);
  const int32_t x0 = x[0], x1 = x[s], x2 = x[2 * s], x3 = x[3 * s];
  const int32_t x4 = x[4 * s], x5 = x[5 * s], x6 = x[6 * s], x7 = x[7 * s];
  const int32_t tmp3 = madd(x2, x6, kEvenA2, kEvenA6);
  const int32_t tmp2 = madd(x2, x6, kEvenB2, kEvenB6);
  const int32_t t0 = madd(x0, x4, 8192, 8192) + kRound;
  const int32_t t1 = madd(x0, x4, 8192, -8192) + kRound;
  const int32_t tmp10 = wadd(t0, tmp3), tmp13 = wsub(t0, tmp3);
  const int32_t tmp11 = wadd(t1, tmp2), tmp12 = wsub(t1, tmp2);
  const int32_t z3 = wrap16(x7 + x3), z4 = wrap16(x5 + x1);
  const int32_t z3r = madd(z3, z4, kZ3a, kZ3b);
  const int32_t z4r = madd(z3, z4, kZ4a, kZ4b);
  const int32_t o0 = wadd(madd(x7, x1, kO0a, kO0b), z3r);
  const int32_t o3 = wadd(madd(x7, x1, kO3a, kO3b), z4r);
  const int32_t o1 = wadd(madd(x5, x3, kO1a, kO1b), z4r);
  const int32_t o2 = wadd(madd(x5, x3, kO2a, kO2b), z3r);
  y[0] = sat16(wadd(tmp10, o3) >> kShift);
  y[7 * d] = sat16(wsub(tmp10, o3) >> kShift);
  y[1 * d] = sat16(wadd(tmp11, o2) >> kShift);
  y[6 * d] = sat16(wsub(tmp11, o2) >> kShift);
  y[2 * d] = sat16(wadd(tmp12, o1) >> kShift);
  y[5 * d] = sat16(wsub(tmp12, o1) >> kShift);
  y[3 * d] = sat16(wadd(tmp13, o0) >> kShift);
  y[4 * d] = sat16(wsub(tmp13, o0) >> kShift);
}

inline uint8_t toSample(int16_t v) {
  return static_cast<uint8_t>((v < -128 ? -128 : (v > 127 ? 127 : v)) + 128);
}

}  // namespace

void idctPlain(const int16_t* coef, const uint16_t* quant, uint8_t* out, size_t stride) {
  int16_t in[64], ws[64], res[64];
  for (int i = 0; i < 64; ++i) in[i] = wrap16(coef[i] * static_cast<int32_t>(quant[i]));
  for (int c = 0; c < 8; ++c) pass1d<kPass1Shift>(in + c, 8, ws + c, 8);
  for (int r = 0; r < 8; ++r) pass1d<kPass2Shift>(ws + 8 * r, 1, res + 8 * r, 1);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) out[r * stride + c] = toSample(res[8 * r + c]);
  }
}

uint8_t dcOnlySample(int16_t dc, uint16_t quant) {
  const int32_t d = wrap16(dc * static_cast<int32_t>(quant));
  const int32_t w = sat16(d * 4);
  return toSample(sat16((w + 16) >> 5));
}

#ifdef IMGBATCH_SIMD_SSE2

namespace {

inline __m128i pairConst(int32_t a, int32_t b) {
  return _mm_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xffff)));
}

// One 1-D pass across the eight registers (lane i of each register is one independent line).
template <int kShift>
inline void passSse2(__m128i* x) {
  const __m128i round = _mm_set1_epi32(int32_t{1} << (kShift - 1));
  __m128i lo, hi;

  lo = _mm_unpacklo_epi16(x[2], x[6]);
  hi = _mm_unpackhi_epi16(x[2], x[6]);
  const __m128i kA = pairConst(kEvenA2, kEvenA6), kB = pairConst(kEvenB2, kEvenB6);
  const __m128i tmp3l = _mm_madd_epi16(lo, kA), tmp3h = _mm_madd_epi16(hi, kA);
  const __m128i tmp2l = _mm_madd_epi16(lo, kB), tmp2h = _mm_madd_epi16(hi, kB);

  lo = _mm_unpacklo_epi16(x[0], x[4]);
  hi = _mm_unpackhi_epi16(x[0], x[4]);
  const __m128i kP = pairConst(8192, 8192), kM = pairConst(8192, -8192);
  const __m128i t0l = _mm_add_epi32(_mm_madd_epi16(lo, kP), round);
  const __m128i t0h = _mm_add_epi32(_mm_madd_epi16(hi, kP), round);
  const __m128i t1l = _mm_add_epi32(_mm_madd_epi16(lo, kM), round);
  const __m128i t1h = _mm_add_epi32(_mm_madd_epi16(hi, kM), round);

  const __m128i tmp10l = _mm_add_epi32(t0l, tmp3l), tmp10h = _mm_add_epi32(t0h, tmp3h);
  const __m128i tmp13l = _mm_sub_epi32(t0l, tmp3l), tmp13h = _mm_sub_epi32(t0h, tmp3h);
  const __m128i tmp11l = _mm_add_epi32(t1l, tmp2l), tmp11h = _mm_add_epi32(t1h, tmp2h);
  const __m128i tmp12l = _mm_sub_epi32(t1l, tmp2l), tmp12h = _mm_sub_epi32(t1h, tmp2h);

  const __m128i z3 = _mm_add_epi16(x[7], x[3]);
  const __m128i z4 = _mm_add_epi16(x[5], x[1]);
  lo = _mm_unpacklo_epi16(z3, z4);
  hi = _mm_unpackhi_epi16(z3, z4);
  const __m128i kZ3 = pairConst(kZ3a, kZ3b), kZ4 = pairConst(kZ4a, kZ4b);
  const __m128i z3l = _mm_madd_epi16(lo, kZ3), z3h = _mm_madd_epi16(hi, kZ3);
  const __m128i z4l = _mm_madd_epi16(lo, kZ4), z4h = _mm_madd_epi16(hi, kZ4);

  lo = _mm_unpacklo_epi16(x[7], x[1]);
  hi = _mm_unpackhi_epi16(x[7], x[1]);
  const __m128i kO0 = pairConst(kO0a, kO0b), kO3 = pairConst(kO3a, kO3b);
  const __m128i o0l = _mm_add_epi32(_mm_madd_epi16(lo, kO0), z3l);
  const __m128i o0h = _mm_add_epi32(_mm_madd_epi16(hi, kO0), z3h);
  const __m128i o3l = _mm_add_epi32(_mm_madd_epi16(lo, kO3), z4l);
  const __m128i o3h = _mm_add_epi32(_mm_madd_epi16(hi, kO3), z4h);

  lo = _mm_unpacklo_epi16(x[5], x[3]);
  hi = _mm_unpackhi_epi16(x[5], x[3]);
  const __m128i kO1 = pairConst(kO1a, kO1b), kO2 = pairConst(kO2a, kO2b);
  const __m128i o1l = _mm_add_epi32(_mm_madd_epi16(lo, kO1), z4l);
  const __m128i o1h = _mm_add_epi32(_mm_madd_epi16(hi, kO1), z4h);
  const __m128i o2l = _mm_add_epi32(_mm_madd_epi16(lo, kO2), z3l);
  const __m128i o2h = _mm_add_epi32(_mm_madd_epi16(hi, kO2), z3h);

  auto out = [](__m128i l, __m128i h) {
    return _mm_packs_epi32(_mm_srai_epi32(l, kShift), _mm_srai_epi32(h, kShift));
  };
  x[0] = out(_mm_add_epi32(tmp10l, o3l), _mm_add_epi32(tmp10h, o3h));
  x[7] = out(_mm_sub_epi32(tmp10l, o3l), _mm_sub_epi32(tmp10h, o3h));
  x[1] = out(_mm_add_epi32(tmp11l, o2l), _mm_add_epi32(tmp11h, o2h));
  x[6] = out(_mm_sub_epi32(tmp11l, o2l), _mm_sub_epi32(tmp11h, o2h));
  x[2] = out(_mm_add_epi32(tmp12l, o1l), _mm_add_epi32(tmp12h, o1h));
  x[5] = out(_mm_sub_epi32(tmp12l, o1l), _mm_sub_epi32(tmp12h, o1h));
  x[3] = out(_mm_add_epi32(tmp13l, o0l), _mm_add_epi32(tmp13h, o0h));
  x[4] = out(_mm_sub_epi32(tmp13l, o0l), _mm_sub_epi32(tmp13h, o0h));
}

inline void transposeSse2(__m128i* r) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4);
  r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5);
  r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6);
  r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7);
  r[7] = _mm_unpackhi_epi64(u3, u7);
}

}  // namespace

void idctSse2(const int16_t* coef, const uint16_t* quant, uint8_t* out, size_t stride) {
  __m128i x[8];
  for (int i = 0; i < 8; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * i));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * i));
    x[i] = _mm_mullo_epi16(c, q);
  }
  passSse2<kPass1Shift>(x);
  transposeSse2(x);
  passSse2<kPass2Shift>(x);
  transposeSse2(x);
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  for (int i = 0; i < 8; i += 2) {
    const __m128i v = _mm_xor_si128(_mm_packs_epi16(x[i], x[i + 1]), bias);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * stride), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (i + 1) * stride), _mm_srli_si128(v, 8));
  }
}

#endif  // IMGBATCH_SIMD_SSE2

IdctFn bestIdct() {
#ifdef IMGBATCH_SIMD_SSE2
  return idctSse2;
#else
  return idctPlain;
#endif
}

}  // namespace imgbatch::jpeg
