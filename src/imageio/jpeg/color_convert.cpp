#include "imageio/jpeg/color_convert.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif

namespace imgbatch::jpeg {

void convertRowPlain(const uint8_t* px, uint8_t* y, int32_t* cbPair, int32_t* crPair) {
  auto top = [](int32_t v) { return v > 0xffffff ? 255 : v >> 16; };
  int32_t cb[16], cr[16];
  for (int i = 0; i < 16; ++i) {
    const int32_t r = px[4 * i], g = px[4 * i + 1], b = px[4 * i + 2];
    y[i] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    cb[i] = top(-11056 * r - 21712 * g + 32768 * b + 8421376);
    cr[i] = top(32768 * r - 27440 * g - 5328 * b + 8421376);
  }
  for (int c = 0; c < 8; ++c) {
    cbPair[c] = cb[2 * c] + cb[2 * c + 1];
    crPair[c] = cr[2 * c] + cr[2 * c + 1];
  }
}

#ifdef IMGBATCH_SIMD_SSE2
namespace {

inline __m128i pair16(int a, int b) {
  return _mm_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xffff)));
}

struct Ycc {
  __m128i y, cb, cr;  // four 32-bit values each
};

// Four pixels. madd works on 16-bit pairs, so each pixel is split into the pairs (R, B) and
// (G, unused); constants above 2^15 are made of two halves.
inline Ycc convert4(__m128i v) {
  const __m128i lowBytes = _mm_set1_epi32(0x00ff00ff);
  const __m128i rb = _mm_and_si128(v, lowBytes);
  const __m128i gx = _mm_and_si128(_mm_srli_epi32(v, 8), lowBytes);
  const __m128i r14 = _mm_srli_epi32(_mm_slli_epi32(rb, 16), 2);   // R << 14
  const __m128i b14 = _mm_slli_epi32(_mm_srli_epi32(rb, 16), 14);  // B << 14
  const __m128i chromaBias = _mm_set1_epi32(8421376);
  Ycc o;
  // 38470 G = 2 * 19235 G.
  o.y = _mm_add_epi32(_mm_madd_epi16(rb, pair16(19595, 7471)),
                      _mm_slli_epi32(_mm_madd_epi16(gx, pair16(19235, 0)), 1));
  o.y = _mm_srli_epi32(_mm_add_epi32(o.y, _mm_set1_epi32(32768)), 16);
  // 32768 B = 16384 B + (B << 14).
  o.cb = _mm_add_epi32(_mm_madd_epi16(rb, pair16(-11056, 16384)),
                       _mm_madd_epi16(gx, pair16(-21712, 0)));
  o.cb = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(o.cb, b14), chromaBias), 16);
  // 32768 R = 16384 R + (R << 14).
  o.cr = _mm_add_epi32(_mm_madd_epi16(rb, pair16(16384, -5328)),
                       _mm_madd_epi16(gx, pair16(-27440, 0)));
  o.cr = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(o.cr, r14), chromaBias), 16);
  return o;
}

// Eight chroma values (at most 256) to the four sums of neighbours, clamping each to 255.
inline __m128i pairSums(__m128i a, __m128i b) {
  const __m128i c = _mm_min_epi16(_mm_packs_epi32(a, b), _mm_set1_epi16(255));
  return _mm_madd_epi16(c, _mm_set1_epi16(1));
}

}  // namespace

void convertRowSse2(const uint8_t* px, uint8_t* y, int32_t* cbPair, int32_t* crPair) {
  Ycc q[4];
  for (int i = 0; i < 4; ++i) {
    q[i] = convert4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 16 * i)));
  }
  const __m128i y01 = _mm_packs_epi32(q[0].y, q[1].y), y23 = _mm_packs_epi32(q[2].y, q[3].y);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(y01, y23));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cbPair), pairSums(q[0].cb, q[1].cb));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cbPair + 4), pairSums(q[2].cb, q[3].cb));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(crPair), pairSums(q[0].cr, q[1].cr));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(crPair + 4), pairSums(q[2].cr, q[3].cr));
}
#endif

}  // namespace imgbatch::jpeg
