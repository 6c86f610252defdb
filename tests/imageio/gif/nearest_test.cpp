#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "base/simd.h"
#include "imageio/gif/dither.h"
#include "imageio/gif/nearest.h"

namespace imgbatch {
namespace {

using Colour = std::array<uint32_t, 3>;
using Candidate = gif::NearestTable::Candidate;

uint32_t distanceTo(const Colour& c, int index) {
  const PaletteEntry& e = gif::fixedPalette().entries[index];
  const uint32_t v[3] = {e.r * 257u, e.g * 257u, e.b * 257u};
  uint32_t sum = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t d = c[k] - v[k];
    sum += (d * d) >> 2;
  }
  return sum;
}

// Every one of the 256 entries tried, the first of equal distances kept.
int bruteNearest(const Colour& c) {
  int best = 0;
  for (int i = 1; i < 256; ++i) {
    if (distanceTo(c, i) < distanceTo(c, best)) best = i;
  }
  return best;
}

// Channel values where mistakes would show: the extremes, both sides of every cell border of the
// grids of candidates (32 a side) and of guesses (64 a side), the entries' own values and the
// points halfway between neighbouring ones.
std::vector<uint32_t> edgeValues() {
  std::set<uint32_t> v = {0, 1, 2, 65533, 65534, 65535};
  for (uint32_t k = 1; k < 64; ++k) {
    for (int d : {-1, 0, 1}) v.insert(k * 1024 + d);
  }
  std::set<uint32_t> levels;
  for (const PaletteEntry& e : gif::fixedPalette().entries) levels.insert({e.r, e.g, e.b});
  for (auto it = levels.begin(); it != levels.end(); ++it) {
    for (int d : {-1, 0, 1}) v.insert(std::clamp<int>(*it * 257 + d, 0, 65535));
    if (auto next = std::next(it); next != levels.end()) {
      const uint32_t mid = (*it + *next) * 257 / 2;
      for (int d : {-1, 0, 1}) v.insert(mid + d);
    }
  }
  return {v.begin(), v.end()};
}

// Random colours, colours built from the edge values, the corners of the cube and the entries.
std::vector<Colour> testColours(int count) {
  std::vector<Colour> out;
  for (uint32_t r : {0u, 65535u}) {
    for (uint32_t g : {0u, 65535u}) {
      for (uint32_t b : {0u, 65535u}) out.push_back({r, g, b});
    }
  }
  for (const PaletteEntry& e : gif::fixedPalette().entries) {
    out.push_back({e.r * 257u, e.g * 257u, e.b * 257u});
  }
  const std::vector<uint32_t> edges = edgeValues();
  std::mt19937 rng(7);
  for (int n = 0; n < count; ++n) {
    Colour c;
    for (uint32_t& v : c) v = n % 2 == 0 ? rng() & 0xffff : edges[rng() % edges.size()];
    out.push_back(c);
  }
  return out;
}

void expectEntry(const Candidate& got, int want, const Colour& c, const char* which) {
  const PaletteEntry& e = gif::fixedPalette().entries[want];
  ASSERT_EQ(got.index, want) << which << " at " << c[0] << " " << c[1] << " " << c[2];
  ASSERT_EQ((Colour{got.r, got.g, got.b}), (Colour{e.r * 257u, e.g * 257u, e.b * 257u}))
      << which << " at " << c[0] << " " << c[1] << " " << c[2];
}

TEST(GifNearest, EveryCellFitsItsLanes) {
  const int largest = gif::nearestTable().largestCell();
  EXPECT_GE(largest, 1);
  EXPECT_LE(largest, 8);
}

TEST(GifNearest, EverySearchEqualsTryingEveryEntry) {
  const gif::NearestTable& table = gif::nearestTable();
  for (const Colour& c : testColours(300000)) {
    const int want = bruteNearest(c);
    expectEntry(table.nearest(c[0], c[1], c[2]), want, c, "nearest");
    expectEntry(table.nearestPlain(c[0], c[1], c[2]), want, c, "plain");
#ifdef IMGBATCH_SIMD_SSE2
    expectEntry(table.nearestSse2(c[0], c[1], c[2]), want, c, "sse2");
#endif
#ifdef IMGBATCH_SIMD_AVX2
    if (cpuHasAvx2()) expectEntry(table.nearestAvx2(c[0], c[1], c[2]), want, c, "avx2");
#endif
  }
}

// The search from a wrong guess, a guess among the cell's candidates and the right guess.
TEST(GifNearest, AnyGuessEndsAtTheNearest) {
  const gif::NearestTable& table = gif::nearestTable();
  std::mt19937 rng(11);
  for (const Colour& c : testColours(20000)) {
    const int want = bruteNearest(c);
    const auto& lanes = table.lanes(c[0], c[1], c[2]);
    const int guesses[] = {static_cast<int>(rng() % 256), lanes.index[rng() % lanes.count],
                           lanes.index[0], want};
    for (int g : guesses) {
      SCOPED_TRACE(testing::Message() << "guess " << g);
      expectEntry(table.resolvePlain(c[0], c[1], c[2], table.entry(g)), want, c, "plain");
#ifdef IMGBATCH_SIMD_SSE2
      expectEntry(table.resolveSse2(c[0], c[1], c[2], table.entry(g)), want, c, "sse2");
#endif
#ifdef IMGBATCH_SIMD_AVX2
      if (cpuHasAvx2()) {
        expectEntry(table.resolveAvx2(c[0], c[1], c[2], table.entry(g)), want, c, "avx2");
      }
#endif
    }
  }
}

// Colours exactly as near to two entries as to the nearest of all: the lower index must win,
// whichever of the two is guessed. They are looked for, cell by cell of the search grid and pair
// by pair of its candidates (so in every lane), around the point of the plane halfway between
// the two that is closest to the cell's centre.
TEST(GifNearest, TiesGoToTheLowerIndex) {
  const gif::NearestTable& table = gif::nearestTable();
  int ties = 0, inHighLanes = 0;
  for (uint32_t r = 0; r < 65536; r += 2048) {
    for (uint32_t g = 0; g < 65536; g += 2048) {
      for (uint32_t b = 0; b < 65536; b += 2048) {
        const auto& l = table.lanes(r, g, b);
        const double centre[3] = {r + 1023.5, g + 1023.5, b + 1023.5};
        for (int k = 0; k < l.count; ++k) {
          for (int m = k + 1; m < l.count; ++m) {
            const double e[3] = {double(l.r[k]), double(l.g[k]), double(l.b[k])};
            const double f[3] = {double(l.r[m]), double(l.g[m]), double(l.b[m])};
            double nn = 0, along = 0;
            for (int q = 0; q < 3; ++q) {
              nn += (f[q] - e[q]) * (f[q] - e[q]);
              along += (f[q] - e[q]) * (centre[q] - (e[q] + f[q]) / 2);
            }
            Colour at;
            for (int q = 0; q < 3; ++q) {
              at[q] = static_cast<uint32_t>(std::lround(centre[q] - along / nn * (f[q] - e[q])));
            }
            for (int d = 0; d < 125; ++d) {
              const Colour c = {at[0] + d % 5 - 2, at[1] + d / 5 % 5 - 2, at[2] + d / 25 - 2};
              const Colour cell = {r, g, b};
              bool inside = true;
              for (int q = 0; q < 3; ++q) inside &= c[q] - cell[q] < 2048;
              if (!inside || distanceTo(c, l.index[k]) != distanceTo(c, l.index[m]) ||
                  bruteNearest(c) != l.index[k]) {
                continue;
              }
              ++ties;
              inHighLanes += k >= 4;
              for (int guess : {l.index[k], l.index[m]}) {
                expectEntry(table.resolvePlain(c[0], c[1], c[2], table.entry(guess)), l.index[k], c,
                            "plain");
#ifdef IMGBATCH_SIMD_SSE2
                expectEntry(table.resolveSse2(c[0], c[1], c[2], table.entry(guess)), l.index[k], c,
                            "sse2");
#endif
#ifdef IMGBATCH_SIMD_AVX2
                if (cpuHasAvx2()) {
                  expectEntry(table.resolveAvx2(c[0], c[1], c[2], table.entry(guess)), l.index[k],
                              c, "avx2");
                }
#endif
              }
              expectEntry(table.nearest(c[0], c[1], c[2]), l.index[k], c, "nearest");
            }
          }
        }
      }
    }
  }
  EXPECT_GT(ties, 1000);
  EXPECT_GT(inHighLanes, 10);
}

}  // namespace
}  // namespace imgbatch
