#include "imageio/png/unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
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

// The scalar filters, with the pixel distance known to the compiler.
template <size_t B>
void subPlain(const uint8_t* raw, uint8_t* out, size_t n) {
  const size_t head = n < B ? n : B;
  for (size_t i = 0; i < head; ++i) out[i] = raw[i];
  for (size_t i = B; i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + out[i - B]);
}

void upPlain(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + prev[i]);
}

template <size_t B>
void averagePlain(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  const size_t head = n < B ? n : B;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(raw[i] + (prev[i] >> 1));
  for (size_t i = B; i < n; ++i) {
    out[i] = static_cast<uint8_t>(raw[i] + ((out[i - B] + prev[i]) >> 1));
  }
}

template <size_t B>
void paethPlain(const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  // With a and c zero the predictor is b.
  const size_t head = n < B ? n : B;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(raw[i] + prev[i]);
  for (size_t i = B; i < n; ++i) {
    out[i] = static_cast<uint8_t>(raw[i] + paethPredictor(out[i - B], prev[i], prev[i - B]));
  }
}

template <size_t B>
void unfilterPlainB(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  switch (type) {
    case kFilterNone:
      if (out != raw) std::memcpy(out, raw, n);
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
      if (out != raw) std::memcpy(out, raw, n);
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

#if defined(__SSE2__)

// One pixel of B bytes in the low lanes of a vector; the other lanes are zero.
template <size_t B>
inline __m128i loadPixel(const uint8_t* p) {
  if constexpr (B == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (B == 6) {
    uint64_t v = 0;
    std::memcpy(&v, p, 6);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
  } else {
    uint32_t v = 0;
    std::memcpy(&v, p, B);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  }
}

template <size_t B>
inline void storePixel(uint8_t* p, __m128i v) {
  if constexpr (B == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  } else if constexpr (B == 6) {
    const auto x = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    std::memcpy(p, &x, 6);
  } else {
    const auto x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &x, B);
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
  __m128i a = zero, c = zero;
  for (size_t i = 0; i < n; i += B) {
    const __m128i b = _mm_unpacklo_epi8(loadPixel<B>(prev + i), zero);
    const __m128i x = loadPixel<B>(raw + i);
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
    const __m128i res = _mm_add_epi8(_mm_packus_epi16(pred, pred), x);
    storePixel<B>(out + i, res);
    a = _mm_unpacklo_epi8(res, zero);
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

template <size_t B>
void unfilterSse2B(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n) {
  if (n % B != 0) return unfilterPlainB<B>(type, raw, prev, out, n);
  switch (type) {
    case kFilterAverage:
      averageSse2<B>(raw, prev, out, n);
      break;
    case kFilterPaeth:
      paethSse2<B>(raw, prev, out, n);
      break;
    default:
      unfilterPlainB<B>(type, raw, prev, out, n);
      break;
  }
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
#if defined(__SSE2__)
  switch (bpp) {
    case 3:
      return unfilterSse2B<3>(type, raw, prev, out, n);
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
