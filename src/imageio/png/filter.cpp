#include "imageio/png/filter.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif

namespace imgbatch {

namespace {

constexpr size_t kNone = static_cast<size_t>(PngFilter::None);
constexpr size_t kSub = static_cast<size_t>(PngFilter::Sub);
constexpr size_t kUp = static_cast<size_t>(PngFilter::Up);
constexpr size_t kAverage = static_cast<size_t>(PngFilter::Average);
constexpr size_t kPaeth = static_cast<size_t>(PngFilter::Paeth);

inline uint32_t byteScore(uint8_t b) {
  return b < 128 ? b : 256u - b;
}

inline uint8_t paethPredict(int a, int b, int c) {
  const int pa = b > c ? b - c : c - b;
  const int pb = a > c ? a - c : c - a;
  const int s = a + b - 2 * c;
  const int pc = s < 0 ? -s : s;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Filters bytes [from, to) of the row one at a time, adding to the scores.
void filterBytes(const uint8_t* cur, const uint8_t* prev, size_t from, size_t to, size_t bpp,
                 PngFilterRows& rows) {
  uint8_t* const none = rows.out[kNone];
  uint8_t* const sub = rows.out[kSub];
  uint8_t* const up = rows.out[kUp];
  uint8_t* const avg = rows.out[kAverage];
  uint8_t* const pae = rows.out[kPaeth];
  uint64_t sNone = 0, sSub = 0, sUp = 0, sAvg = 0, sPae = 0;
  for (size_t i = from; i < to; ++i) {
    const uint8_t x = cur[i];
    const uint8_t b = prev[i];
    const uint8_t a = i >= bpp ? cur[i - bpp] : 0;
    const uint8_t c = i >= bpp ? prev[i - bpp] : 0;
    const uint8_t vNone = x;
    const uint8_t vSub = static_cast<uint8_t>(x - a);
    const uint8_t vUp = static_cast<uint8_t>(x - b);
    const uint8_t vAvg = static_cast<uint8_t>(x - ((a + b) >> 1));
    const uint8_t vPae = static_cast<uint8_t>(x - paethPredict(a, b, c));
    none[i] = vNone;
    sub[i] = vSub;
    up[i] = vUp;
    avg[i] = vAvg;
    pae[i] = vPae;
    sNone += byteScore(vNone);
    sSub += byteScore(vSub);
    sUp += byteScore(vUp);
    sAvg += byteScore(vAvg);
    sPae += byteScore(vPae);
  }
  rows.score[kNone] += sNone;
  rows.score[kSub] += sSub;
  rows.score[kUp] += sUp;
  rows.score[kAverage] += sAvg;
  rows.score[kPaeth] += sPae;
}

#ifdef IMGBATCH_SIMD_SSE2

// Per byte: b for b below 128, 256 - b otherwise, which is the smaller of b and -b.
inline __m128i scoreBytes(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i absDiff16(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// Paeth predictions for 16 bytes. The distances need 9 bits, so they are formed in 16-bit lanes;
// the selection masks are narrowed back to bytes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i aLo = _mm_unpacklo_epi8(a, z), aHi = _mm_unpackhi_epi8(a, z);
  const __m128i bLo = _mm_unpacklo_epi8(b, z), bHi = _mm_unpackhi_epi8(b, z);
  const __m128i cLo = _mm_unpacklo_epi8(c, z), cHi = _mm_unpackhi_epi8(c, z);
  const __m128i bcLo = _mm_sub_epi16(bLo, cLo), bcHi = _mm_sub_epi16(bHi, cHi);
  const __m128i acLo = _mm_sub_epi16(aLo, cLo), acHi = _mm_sub_epi16(aHi, cHi);
  const __m128i paLo = absDiff16(bcLo), paHi = absDiff16(bcHi);
  const __m128i pbLo = absDiff16(acLo), pbHi = absDiff16(acHi);
  const __m128i pcLo = absDiff16(_mm_add_epi16(bcLo, acLo));
  const __m128i pcHi = absDiff16(_mm_add_epi16(bcHi, acHi));
  // a loses when pa > pb or pa > pc; then b loses when pb > pc.
  const __m128i notALo = _mm_or_si128(_mm_cmpgt_epi16(paLo, pbLo), _mm_cmpgt_epi16(paLo, pcLo));
  const __m128i notAHi = _mm_or_si128(_mm_cmpgt_epi16(paHi, pbHi), _mm_cmpgt_epi16(paHi, pcHi));
  const __m128i notBLo = _mm_cmpgt_epi16(pbLo, pcLo);
  const __m128i notBHi = _mm_cmpgt_epi16(pbHi, pcHi);
  const __m128i notA = _mm_packs_epi16(notALo, notAHi);
  const __m128i notB = _mm_packs_epi16(notBLo, notBHi);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

#endif

}  // namespace

void pngFilterRowPlain(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                       PngFilterRows& rows) {
  rows.score = {};
  filterBytes(cur, prev, 0, n, bpp, rows);
}

#ifdef IMGBATCH_SIMD_SSE2

void pngFilterRowSse2(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                      PngFilterRows& rows) {
  rows.score = {};
  // The first pixel has no left neighbour; it and the tail shorter than a vector go byte-wise.
  const size_t head = bpp < n ? bpp : n;
  filterBytes(cur, prev, 0, head, bpp, rows);
  size_t i = head;
  if (n >= 16) {
    const __m128i z = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i sNone = z, sSub = z, sUp = z, sAvg = z, sPae = z;
    uint8_t* const none = rows.out[kNone];
    uint8_t* const sub = rows.out[kSub];
    uint8_t* const up = rows.out[kUp];
    uint8_t* const avg = rows.out[kAverage];
    uint8_t* const pae = rows.out[kPaeth];
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - bpp));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - bpp));
      const __m128i vSub = _mm_sub_epi8(x, a);
      const __m128i vUp = _mm_sub_epi8(x, b);
      // (a + b) >> 1 from the rounding-up average.
      const __m128i mean =
          _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
      const __m128i vAvg = _mm_sub_epi8(x, mean);
      const __m128i vPae = _mm_sub_epi8(x, paeth16(a, b, c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(none + i), x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sub + i), vSub);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(up + i), vUp);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(avg + i), vAvg);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pae + i), vPae);
      sNone = _mm_add_epi64(sNone, _mm_sad_epu8(scoreBytes(x), z));
      sSub = _mm_add_epi64(sSub, _mm_sad_epu8(scoreBytes(vSub), z));
      sUp = _mm_add_epi64(sUp, _mm_sad_epu8(scoreBytes(vUp), z));
      sAvg = _mm_add_epi64(sAvg, _mm_sad_epu8(scoreBytes(vAvg), z));
      sPae = _mm_add_epi64(sPae, _mm_sad_epu8(scoreBytes(vPae), z));
    }
    auto total = [](__m128i v) {
      return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    };
    rows.score[kNone] += total(sNone);
    rows.score[kSub] += total(sSub);
    rows.score[kUp] += total(sUp);
    rows.score[kAverage] += total(sAvg);
    rows.score[kPaeth] += total(sPae);
  }
  filterBytes(cur, prev, i, n, bpp, rows);
}

void pngFilterRow(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                  PngFilterRows& rows) {
  pngFilterRowSse2(cur, prev, n, bpp, rows);
}

#else

void pngFilterRow(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                  PngFilterRows& rows) {
  pngFilterRowPlain(cur, prev, n, bpp, rows);
}

#endif

PngFilter choosePngFilter(const std::array<uint64_t, kPngFilterCount>& score) {
  static constexpr PngFilter kOrder[] = {PngFilter::Up, PngFilter::Paeth, PngFilter::None,
                                         PngFilter::Sub, PngFilter::Average};
  PngFilter best = kOrder[0];
  for (PngFilter f : kOrder) {
    if (score[static_cast<size_t>(f)] < score[static_cast<size_t>(best)]) best = f;
  }
  return best;
}

}  // namespace imgbatch
