#include "imageio/png/unfilter.h"

#include <cstdlib>
#include <cstring>

#include "base/simd.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif

namespace imgbatch::png {

namespace {

inline uint8_t paethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// The scalar filters, a pixel of B bytes at a time (n is a multiple of B), the left and
// upper-left pixels kept in locals: reading them back from out would stall on store forwarding
// once the compiler vectorises the channel loop.
template <size_t B>
void subPlain(const uint8_t* raw, uint8_t* out, size_t n) {
  uint8_t left[B] = {};
  for (size_t i = 0; i < n; i += B) {
    for (size_t k = 0; k < B; ++k)
      out[i + k] = left[k] = static_cast<uint8_t>(raw[i + k] + left[k]);
  }
}

void upPlain(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + prev[i]);
}

template <size_t B>
void averagePlain(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  uint8_t left[B] = {};
  for (size_t i = 0; i < n; i += B) {
    for (size_t k = 0; k < B; ++k) {
      out[i + k] = left[k] = static_cast<uint8_t>(raw[i + k] + ((left[k] + prev[i + k]) >> 1));
    }
  }
}

template <size_t B>
void paethPlain(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  uint8_t left[B] = {}, upLeft[B] = {};
  for (size_t i = 0; i < n; i += B) {
    for (size_t k = 0; k < B; ++k) {
      const uint8_t up = prev[i + k];
      out[i + k] = left[k] =
          static_cast<uint8_t>(raw[i + k] + paethPredictor(left[k], up, upLeft[k]));
      upLeft[k] = up;
    }
  }
}

void unfilterPlainAny(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
                      size_t bpp);

template <size_t B>
void unfilterPlainB(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  if (n % B != 0) return unfilterPlainAny(type, raw, prev, out, n, B);
  switch (type) {
    case kFilterNone:
      if (out != raw) std::memmove(out, raw, n);
      break;
    case kFilterSub:
      subPlain<B>(raw, out, n);
      break;
    case kFilterUp:
      upPlain(raw, prev, out, n);
      break;
    case kFilterAverage:
      averagePlain<B>(raw, prev, out, n);
      break;
    case kFilterPaeth:
      paethPlain<B>(raw, prev, out, n);
      break;
    default:
      break;
  }
}

// Any other distance (it does not arise from a valid header, but stays correct).
void unfilterPlainAny(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
                      size_t bpp) {
  const size_t head = n < bpp ? n : bpp;
  switch (type) {
    case kFilterNone:
      if (out != raw) std::memmove(out, raw, n);
      break;
    case kFilterSub:
      for (size_t i = 0; i < head; ++i) out[i] = raw[i];
      for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + out[i - bpp]);
      break;
    case kFilterUp:
      upPlain(raw, prev, out, n);
      break;
    case kFilterAverage:
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(raw[i] + (prev[i] >> 1));
      for (size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(raw[i] + ((out[i - bpp] + prev[i]) >> 1));
      }
      break;
    case kFilterPaeth:
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(raw[i] + prev[i]);
      for (size_t i = bpp; i < n; ++i) {
        out[i] =
            static_cast<uint8_t>(raw[i] + paethPredictor(out[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
    default:
      break;
  }
}

#ifdef IMGBATCH_SIMD_SSE2

// One pixel of B bytes in the low lanes of a vector; the other lanes are zero. Six bytes are put
// together in registers: going through a stack slot would stall on store forwarding.
template <size_t B>
inline __m128i loadPixel(const uint8_t* p) {
  if constexpr (B == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (B == 6) {
    uint32_t lo;
    uint16_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 2);
    return _mm_cvtsi64_si128(static_cast<long long>(uint64_t{hi} << 32 | lo));
  } else {
    static_assert(B == 4);
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  }
}

template <size_t B>
inline void storePixel(uint8_t* p, __m128i v) {
  if constexpr (B == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  } else if constexpr (B == 6) {
    const auto x = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    const auto lo = static_cast<uint32_t>(x);
    const auto hi = static_cast<uint16_t>(x >> 32);
    std::memcpy(p, &lo, 4);
    std::memcpy(p + 4, &hi, 2);
  } else {
    static_assert(B == 4);
    const auto x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &x, 4);
  }
}

inline __m128i abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// A pixel at a time, its channels side by side in 16-bit lanes. n is a multiple of B.
template <size_t B>
void paethSse2(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowByte = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;
  for (size_t i = 0; i < n; i += B) {
    const __m128i b = _mm_unpacklo_epi8(loadPixel<B>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(loadPixel<B>(raw + i), zero);
    const __m128i dbc = _mm_sub_epi16(b, c);  // p - a
    const __m128i dac = _mm_sub_epi16(a, c);  // p - b
    __m128i pa = abs16(dbc);
    const __m128i pb = abs16(dac);
    const __m128i pc = abs16(_mm_add_epi16(dbc, dac));  // p - c
    // Ties go to a, then b, as in the scalar predictor.
    const __m128i takeB = _mm_cmplt_epi16(pb, pa);
    __m128i pred = select(takeB, b, a);
    pa = _mm_min_epi16(pa, pb);
    pred = select(_mm_cmplt_epi16(pc, pa), c, pred);
    // Sums modulo 256 kept in 16-bit lanes; the store takes the low bytes.
    a = _mm_and_si128(_mm_add_epi16(pred, x), lowByte);
    storePixel<B>(out + i, _mm_packus_epi16(a, a));
    c = b;
  }
}

template <size_t B>
void averageSse2(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (size_t i = 0; i < n; i += B) {
    const __m128i b = loadPixel<B>(prev + i);
    const __m128i x = loadPixel<B>(raw + i);
    // avg_epu8 rounds up; take the carry back to get the floor.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(x, avg);
    storePixel<B>(out + i, a);
  }
}

// Measured per pixel size (bench/png_decode_bench.cpp, PngUnfilter): the vector code wins for
// Paeth at 4, 6 and 8 bytes and for Average at 6 and 8; with 3 bytes, and for Average at 4, the
// scalar code's independent channels are as fast or faster.
template <size_t B>
void unfilterSse2B(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  if (n % B == 0) {
    if constexpr (B >= 4) {
      if (type == kFilterPaeth) return paethSse2<B>(raw, prev, out, n);
    }
    if constexpr (B >= 6) {
      if (type == kFilterAverage) return averageSse2<B>(raw, prev, out, n);
    }
  }
  unfilterPlainB<B>(type, raw, prev, out, n);
}

#endif

}  // namespace

void unfilterRowPlain(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
                      size_t bpp) {
  switch (bpp) {
    case 1:
      return unfilterPlainB<1>(type, raw, prev, out, n);
    case 2:
      return unfilterPlainB<2>(type, raw, prev, out, n);
    case 3:
      return unfilterPlainB<3>(type, raw, prev, out, n);
    case 4:
      return unfilterPlainB<4>(type, raw, prev, out, n);
    case 6:
      return unfilterPlainB<6>(type, raw, prev, out, n);
    case 8:
      return unfilterPlainB<8>(type, raw, prev, out, n);
    default:
      return unfilterPlainAny(type, raw, prev, out, n, bpp == 0 ? 1 : bpp);
  }
}

void unfilterRow(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
                 size_t bpp) {
#ifdef IMGBATCH_SIMD_SSE2
  switch (bpp) {
    case 4:
      return unfilterSse2B<4>(type, raw, prev, out, n);
    case 6:
      return unfilterSse2B<6>(type, raw, prev, out, n);
    case 8:
      return unfilterSse2B<8>(type, raw, prev, out, n);
    default:
      break;
  }
#endif
  unfilterRowPlain(type, raw, prev, out, n, bpp);
}

}  // namespace imgbatch::png
