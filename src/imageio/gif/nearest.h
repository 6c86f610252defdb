// The entry of the fixed palette nearest to a 16-bit colour, fast enough for error diffusion.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "base/simd.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif
#ifdef IMGBATCH_SIMD_AVX2
#include <immintrin.h>
#endif

namespace imgbatch::gif {

// The distance is the sum over red, green and blue of (d * d) / 4, d * d taken in unsigned 32-bit
// arithmetic (exact, since |d| < 65536); on a tie the lowest index wins.
//
// Error diffusion calls the search once per pixel and cannot start on the next pixel before it
// knows the chosen colour, so what counts is how soon a colour is known, not how many are tried.
// The search therefore guesses first and checks afterwards:
//  - the guess is the nearest entry to the centre of the colour's cell in a 64^3 grid (one byte
//    a cell), right for about 90 % of the pixels of a photograph;
//  - the check compares the guess with every entry that can be nearest anywhere in the colour's
//    cell of a 32^3 grid (at most 8, about 2 on average), all at once in eight SIMD lanes; only
//    when one of them is nearer, or as near with a lower index, is the nearest of them taken.
// Nothing that the guess leads to waits for the check, so the processor goes on with the next
// pixel while the check of this one is still running and rarely has to go back.
class NearestTable {
 public:
  // An entry as the diffusion uses it: 8-bit components times 257, and its index.
  struct Candidate {
    uint16_t r, g, b;
    uint8_t index;
  };

  // The candidates of one cell of the 32^3 grid, channel by channel, in index order; when there
  // are fewer than 8 the last one fills the remaining lanes.
  struct alignas(64) Lanes {
    uint16_t r[8], g[8], b[8];
    uint8_t index[8];
    uint8_t count;  // of candidates, 1 to 8
  };

  // The same candidates in 32-bit lanes, for the AVX2 search.
  struct alignas(32) Lanes32 {
    uint32_t r[8], g[8], b[8];
  };

  NearestTable();

  // The SIMD search where the build has it, else the plain one; both give the same entry.
  const Candidate& nearest(uint32_t r, uint32_t g, uint32_t b) const {
    return resolve(r, g, b, guess(r, g, b));
  }
  const Candidate& resolve(uint32_t r, uint32_t g, uint32_t b, const Candidate& guess) const {
#ifdef IMGBATCH_SIMD_SSE2
    return resolveSse2(r, g, b, guess);
#else
    return resolvePlain(r, g, b, guess);
#endif
  }

  const Candidate& nearestPlain(uint32_t r, uint32_t g, uint32_t b) const {
    return resolvePlain(r, g, b, guess(r, g, b));
  }
  // The nearest entry, starting from any guess (the searches above start from guess()).
  const Candidate& resolvePlain(uint32_t r, uint32_t g, uint32_t b, const Candidate& guess) const;
#ifdef IMGBATCH_SIMD_SSE2
  const Candidate& nearestSse2(uint32_t r, uint32_t g, uint32_t b) const {
    return resolveSse2(r, g, b, guess(r, g, b));
  }
  const Candidate& resolveSse2(uint32_t r, uint32_t g, uint32_t b, const Candidate& guess) const;
#endif

#ifdef IMGBATCH_SIMD_AVX2
  // Where cpuHasAvx2(): the distances of all eight lanes at once, the nearest the first lane
  // of the smallest one.
  [[gnu::target("avx2")]] const Candidate& nearestAvx2(uint32_t r, uint32_t g, uint32_t b) const {
    return resolveAvx2(r, g, b, guess(r, g, b));
  }
  [[gnu::target("avx2")]] const Candidate& resolveAvx2(uint32_t r, uint32_t g, uint32_t b,
                                                       const Candidate& guess) const;
#endif

  const Candidate& entry(int index) const {
    return entry_[index];
  }
  const Candidate& guess(uint32_t r, uint32_t g, uint32_t b) const {
    constexpr int s = 16 - kGuessBits;
    return entry_[guess_[((r >> s) << kGuessBits | (g >> s)) << kGuessBits | (b >> s)]];
  }
  const Lanes& lanes(uint32_t r, uint32_t g, uint32_t b) const {
    return lanes_[cell_[cell(r, g, b)]];
  }
  // The most candidates any cell has before they are spread over the lanes (at most 8 fit).
  int largestCell() const {
    return largestCell_;
  }

  static uint32_t distance(uint32_t r, uint32_t g, uint32_t b, uint32_t er, uint32_t eg,
                           uint32_t eb) {
    const uint32_t dr = r - er, dg = g - eg, db = b - eb;
    return ((dr * dr) >> 2) + ((dg * dg) >> 2) + ((db * db) >> 2);
  }

 private:
  static constexpr int kBits = 5;       // the grid of candidate lists
  static constexpr int kGuessBits = 6;  // the grid of guesses

  static uint32_t cell(uint32_t r, uint32_t g, uint32_t b) {
    constexpr int s = 16 - kBits;
    return ((r >> s) << kBits | (g >> s)) << kBits | (b >> s);
  }

  // Keeps the compiler from merging the path of a confirmed guess with the path that searches
  // (the result is the same entry either way); merged, every pixel would wait for the search.
  static const Candidate& confirmed(const Candidate* guess) {
#if defined(__GNUC__)
    asm("" : "+r"(guess));
#endif
    return *guess;
  }
  // Marks the branch taken on a wrong guess as one the compiler must not turn into a select.
  static void onWrongGuess() {
#if defined(__GNUC__)
    asm volatile("");
#endif
  }

  Candidate entry_[256];
  uint8_t guess_[1 << (3 * kGuessBits)];
  uint16_t cell_[1 << (3 * kBits)];
  std::vector<Lanes> lanes_;
  std::vector<Lanes32> lanes32_;
  int largestCell_ = 0;
};

const NearestTable& nearestTable();

inline const NearestTable::Candidate& NearestTable::resolvePlain(uint32_t r, uint32_t g, uint32_t b,
                                                                 const Candidate& guess) const {
  const Lanes& l = lanes(r, g, b);
  const uint32_t dg = distance(r, g, b, guess.r, guess.g, guess.b);
  uint32_t d[8];
  bool beaten = false;
  for (int k = 0; k < l.count; ++k) {
    d[k] = distance(r, g, b, l.r[k], l.g[k], l.b[k]);
    beaten |= d[k] < dg || (d[k] == dg && l.index[k] < guess.index);
  }
  if (beaten) [[unlikely]] {
    onWrongGuess();
    int best = 0;
    for (int k = 1; k < l.count; ++k) best = d[k] < d[best] ? k : best;
    return entry_[l.index[best]];
  }
  return confirmed(&guess);
}

#ifdef IMGBATCH_SIMD_SSE2
inline const NearestTable::Candidate& NearestTable::resolveSse2(uint32_t r, uint32_t g, uint32_t b,
                                                                const Candidate& guess) const {
  const auto* v = reinterpret_cast<const __m128i*>(&lanes(r, g, b));
  // Distances of the eight lanes, 0..3 in lo and 4..7 in hi, each offset by 2^31 so that signed
  // comparisons order them as unsigned values. |d| comes from two saturating subtractions, d * d
  // from the low and high halves of the 16 x 16-bit products.
  const __m128i bias = _mm_set1_epi32(INT32_MIN);
  __m128i lo = bias, hi = bias;
  const uint32_t px[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    const __m128i p = _mm_set1_epi16(static_cast<int16_t>(px[c]));
    const __m128i e = _mm_load_si128(v + c);
    const __m128i d = _mm_or_si128(_mm_subs_epu16(p, e), _mm_subs_epu16(e, p));
    const __m128i dl = _mm_mullo_epi16(d, d), dh = _mm_mulhi_epu16(d, d);
    lo = _mm_add_epi32(lo, _mm_srli_epi32(_mm_unpacklo_epi16(dl, dh), 2));
    hi = _mm_add_epi32(hi, _mm_srli_epi32(_mm_unpackhi_epi16(dl, dh), 2));
  }
  // A lane beats the guess when its distance is below the guess's plus one for a lower index.
  const uint32_t dg = distance(r, g, b, guess.r, guess.g, guess.b) ^ 0x80000000u;
  const __m128i bar = _mm_set1_epi32(static_cast<int32_t>(dg));
  const __m128i index = _mm_unpacklo_epi8(_mm_loadl_epi64(v + 3), _mm_setzero_si128());
  const __m128i lower = _mm_cmplt_epi16(index, _mm_set1_epi16(guess.index));
  const __m128i beatLo = _mm_cmpgt_epi32(_mm_sub_epi32(bar, _mm_unpacklo_epi16(lower, lower)), lo);
  const __m128i beatHi = _mm_cmpgt_epi32(_mm_sub_epi32(bar, _mm_unpackhi_epi16(lower, lower)), hi);
  if (_mm_movemask_epi8(_mm_or_si128(beatLo, beatHi)) != 0) [[unlikely]] {
    onWrongGuess();
    const auto min = [](__m128i x, __m128i y) {
      const __m128i gt = _mm_cmpgt_epi32(x, y);
      return _mm_or_si128(_mm_and_si128(gt, y), _mm_andnot_si128(gt, x));
    };
    __m128i m = min(lo, hi);
    m = min(m, _mm_shuffle_epi32(m, 0x4e));
    m = min(m, _mm_shuffle_epi32(m, 0xb1));
    // The first lane holding the smallest distance: lanes are in index order.
    const int mask =
        _mm_movemask_epi8(_mm_packs_epi32(_mm_cmpeq_epi32(lo, m), _mm_cmpeq_epi32(hi, m)));
    const auto* indices = reinterpret_cast<const uint8_t*>(v + 3);
    return entry_[indices[std::countr_zero(static_cast<unsigned>(mask)) >> 1]];
  }
  return confirmed(&guess);
}
#endif

#ifdef IMGBATCH_SIMD_AVX2
[[gnu::target("avx2")]] inline const NearestTable::Candidate& NearestTable::resolveAvx2(
    uint32_t r, uint32_t g, uint32_t b, const Candidate& guess) const {
  const uint16_t at = cell_[cell(r, g, b)];
  const Lanes32& l = lanes32_[at];
  // Each square fits 32 bits unsigned, and so does the sum of the three quarters.
  const uint32_t px[3] = {r, g, b};
  const uint32_t* lane[3] = {l.r, l.g, l.b};
  __m256i d = _mm256_setzero_si256();
  for (int c = 0; c < 3; ++c) {
    const __m256i x =
        _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(px[c])),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(lane[c])));
    d = _mm256_add_epi32(d, _mm256_srli_epi32(_mm256_mullo_epi32(x, x), 2));
  }
  __m256i m = _mm256_min_epu32(d, _mm256_permute2x128_si256(d, d, 1));
  m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0x4e));
  m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0xb1));
  // The first lane holding the smallest distance: lanes are in index order.
  const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d, m)));
  const uint8_t index = lanes_[at].index[std::countr_zero(static_cast<unsigned>(mask))];
  if (index != guess.index) [[unlikely]] {
    onWrongGuess();
    return entry_[index];
  }
  return confirmed(&guess);
}
#endif

}  // namespace imgbatch::gif
