#include "imageio/jpeg/fdct.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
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
template <bool First, typename In>
inline void dct1d(const In* d, int s, int32_t* o) {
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
  if (v < 0)
    return static_cast<int16_t>(-static_cast<int32_t>((static_cast<uint32_t>(-v) + half) / div));
  return static_cast<int16_t>((static_cast<uint32_t>(v) + half) / div);
}

}  // namespace

void fdctPlain(const int16_t* samples, int32_t* out) {
  int32_t ws[64];
  for (int r = 0; r < 8; ++r) dct1d<true>(samples + 8 * r, 1, ws + 8 * r);
  for (int c = 0; c < 8; ++c) dct1d<false>(ws + c, 8, out + c);
}

void fdctQuantizePlain(const int16_t* samples, const Divisors& div, int16_t* out) {
  int32_t coef[64];
  fdctPlain(samples, coef);
  for (int i = 0; i < 64; ++i) out[i] = quantizeOne(coef[i], div.divisor[i]);
}

#if defined(__SSE2__) || defined(_M_X64)
namespace {

// Two 16-bit constants for _mm_madd_epi16 on interleaved pairs (a in even lanes, b in odd).
inline __m128i pair(int32_t a, int32_t b) {
  return _mm_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xffff)));
}

inline void transpose(__m128i* r) {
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

template <int Shift>
inline __m128i round32(__m128i lo, __m128i hi) {
  const __m128i bias = _mm_set1_epi32(1 << (Shift - 1));
  lo = _mm_srai_epi32(_mm_add_epi32(lo, bias), Shift);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, bias), Shift);
  return _mm_packs_epi32(lo, hi);
}

// a * k.a + b * k.b per lane, rounded and shifted by Shift.
template <int Shift>
inline __m128i dot2(__m128i a, __m128i b, __m128i k) {
  return round32<Shift>(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k),
                        _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k));
}

// The odd outputs are linear in tmp4..tmp7; each is formed from two pairs of products, with the
// shared terms of the scalar form folded into the constants.
template <int Shift>
inline __m128i dot4(__m128i p45lo, __m128i p45hi, __m128i p67lo, __m128i p67hi, __m128i k45,
                    __m128i k67) {
  const __m128i lo = _mm_add_epi32(_mm_madd_epi16(p45lo, k45), _mm_madd_epi16(p67lo, k67));
  const __m128i hi = _mm_add_epi32(_mm_madd_epi16(p45hi, k45), _mm_madd_epi16(p67hi, k67));
  return round32<Shift>(lo, hi);
}

// Lane-wise one-dimensional transform of v[0..7] (v[i] holds input i of eight transforms).
template <bool First>
inline void dct8(__m128i* v) {
  constexpr int kShift = First ? kConstBits - kPass1Bits : kConstBits + kPass1Bits;
  const __m128i tmp0 = _mm_add_epi16(v[0], v[7]), tmp7 = _mm_sub_epi16(v[0], v[7]);
  const __m128i tmp1 = _mm_add_epi16(v[1], v[6]), tmp6 = _mm_sub_epi16(v[1], v[6]);
  const __m128i tmp2 = _mm_add_epi16(v[2], v[5]), tmp5 = _mm_sub_epi16(v[2], v[5]);
  const __m128i tmp3 = _mm_add_epi16(v[3], v[4]), tmp4 = _mm_sub_epi16(v[3], v[4]);
  const __m128i tmp10 = _mm_add_epi16(tmp0, tmp3), tmp13 = _mm_sub_epi16(tmp0, tmp3);
  const __m128i tmp11 = _mm_add_epi16(tmp1, tmp2), tmp12 = _mm_sub_epi16(tmp1, tmp2);

  if constexpr (First) {
    v[0] = _mm_slli_epi16(_mm_add_epi16(tmp10, tmp11), kPass1Bits);
    v[4] = _mm_slli_epi16(_mm_sub_epi16(tmp10, tmp11), kPass1Bits);
  } else {
    const __m128i bias = _mm_set1_epi16(1 << (kPass1Bits - 1));
    v[0] = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(tmp10, tmp11), bias), kPass1Bits);
    v[4] = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(tmp10, tmp11), bias), kPass1Bits);
  }
  v[2] = dot2<kShift>(tmp13, tmp12, pair(kF0541 + kF0765, kF0541));
  v[6] = dot2<kShift>(tmp13, tmp12, pair(kF0541, kF0541 - kF1847));

  const __m128i p45lo = _mm_unpacklo_epi16(tmp4, tmp5), p45hi = _mm_unpackhi_epi16(tmp4, tmp5);
  const __m128i p67lo = _mm_unpacklo_epi16(tmp6, tmp7), p67hi = _mm_unpackhi_epi16(tmp6, tmp7);
  v[1] = dot4<kShift>(p45lo, p45hi, p67lo, p67hi, pair(kF1175 - kF0899, kF1175 - kF0390),
                      pair(kF1175, kF1501 - kF0899 - kF0390 + kF1175));
  v[3] = dot4<kShift>(p45lo, p45hi, p67lo, p67hi, pair(kF1175 - kF1961, kF1175 - kF2562),
                      pair(kF3072 - kF2562 - kF1961 + kF1175, kF1175));
  v[5] = dot4<kShift>(p45lo, p45hi, p67lo, p67hi, pair(kF1175, kF2053 - kF2562 - kF0390 + kF1175),
                      pair(kF1175 - kF2562, kF1175 - kF0390));
  v[7] = dot4<kShift>(p45lo, p45hi, p67lo, p67hi, pair(kF0298 - kF0899 - kF1961 + kF1175, kF1175),
                      pair(kF1175 - kF1961, kF1175 - kF0899));
}

}  // namespace

void fdctQuantizeSimd(const int16_t* samples, const Divisors& div, int16_t* out) {
  __m128i v[8];
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 8 * i));
  }
  // v[i] is row i; after the transpose v[j] holds column j of every row, so the first pass
  // transforms the eight rows side by side. The second transpose turns the row results back
  // so that the second pass transforms the columns and leaves output row u in v[u].
  transpose(v);
  dct8<true>(v);
  transpose(v);
  dct8<false>(v);

  for (int i = 0; i < 8; ++i) {
    const __m128i x = v[i];
    const __m128i sign = _mm_srai_epi16(x, 15);
    __m128i n = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    n = _mm_add_epi16(n, _mm_load_si128(reinterpret_cast<const __m128i*>(div.half.data() + 8 * i)));
    n = _mm_mulhi_epu16(n,
                        _mm_load_si128(reinterpret_cast<const __m128i*>(div.recip.data() + 8 * i)));
    n = _mm_mulhi_epu16(n,
                        _mm_load_si128(reinterpret_cast<const __m128i*>(div.scale.data() + 8 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i),
                     _mm_sub_epi16(_mm_xor_si128(n, sign), sign));
  }
}
#endif

}  // namespace imgbatch::jpeg
