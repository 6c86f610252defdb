#include "imageio/gif/dither.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/simd.h"
#include "imageio/gif/nearest.h"

namespace imgbatch::gif {

namespace {

struct Rgb8 {
  uint8_t r, g, b;
};

constexpr std::array<Rgb8, 256> makeFixedColors() {
  std::array<Rgb8, 256> p{};
  for (int r = 0; r < 4; ++r) {
    for (int g = 0; g < 4; ++g) {
      for (int b = 0; b < 4; ++b) {
        for (int v = 0; v < 4; ++v) {
          const int index = 64 * r + 16 * v + (((v - r + 4 * g + b) % 16) + 16) % 16;
          const int d = std::max({r, g, b});
          Rgb8 c;
          if (d == 0) {
            c = Rgb8{static_cast<uint8_t>(17 * v), static_cast<uint8_t>(17 * v),
                     static_cast<uint8_t>(17 * v)};
          } else {
            const int n = 17 * (4 * d + v);
            c = Rgb8{static_cast<uint8_t>(r * n / d), static_cast<uint8_t>(g * n / d),
                     static_cast<uint8_t>(b * n / d)};
          }
          p[index] = c;
        }
      }
    }
  }
  return p;
}

constexpr std::array<Rgb8, 256> kFixedColors = makeFixedColors();

inline int32_t clamp16(int32_t v) {
  return v < 0 ? 0 : v > 0xffff ? 0xffff : v;
}

}  // namespace

const Palette& fixedPalette() {
  static const Palette palette = [] {
    Palette p;
    p.form = PaletteForm::Straight8;
    p.entries.resize(256);
    for (int i = 0; i < 256; ++i) {
      p.entries[i] = PaletteEntry{kFixedColors[i].r, kFixedColors[i].g, kFixedColors[i].b, 255};
    }
    return p;
  }();
  return palette;
}

uint8_t nearestFixed(uint32_t r, uint32_t g, uint32_t b) {
  return nearestTable().nearest(r, g, b).index;
}

FloydSteinberg::FloydSteinberg(int32_t width)
    : width_(width),
      cur_(3 * (static_cast<size_t>(width) + 2)),
      next_(3 * (static_cast<size_t>(width) + 2)) {}

namespace {

// The search for the nearest entry, in the form the build and the processor allow.
struct DefaultSearch {
  static const NearestTable::Candidate& find(const NearestTable& t, uint32_t r, uint32_t g,
                                             uint32_t b) {
    return t.nearest(r, g, b);
  }
};

// The error pushed right (7/16) stays in registers; each cell of the next row is written once
// with the sum of what its three upper neighbours send it.
template <class Search>
[[gnu::always_inline]] inline void spanWith(FloydSteinberg::Carry& carry, const Color16* colors,
                                            const int32_t* cur, int32_t* next, uint8_t* indices,
                                            int32_t x0, int32_t x1) {
  const NearestTable& table = nearestTable();
  int32_t rightR = carry.rightR, rightG = carry.rightG, rightB = carry.rightB;
  int32_t e1R = carry.e1R, e1G = carry.e1G, e1B = carry.e1B;
  int32_t e2R = carry.e2R, e2G = carry.e2G, e2B = carry.e2B;
  for (int32_t x = x0; x < x1; ++x) {
    const int32_t* e = cur + 3 * (x + 1);
    const int32_t r = clamp16(colors[x].r + (e[0] + rightR) / 16);
    const int32_t g = clamp16(colors[x].g + (e[1] + rightG) / 16);
    const int32_t b = clamp16(colors[x].b + (e[2] + rightB) / 16);
    const auto& c = Search::find(table, static_cast<uint32_t>(r), static_cast<uint32_t>(g),
                                 static_cast<uint32_t>(b));
    indices[x] = c.index;
    const int32_t er = r - c.r, eg = g - c.g, eb = b - c.b;
    rightR = 7 * er;
    rightG = 7 * eg;
    rightB = 7 * eb;
    int32_t* n = next + 3 * x;
    n[0] = 3 * er + 5 * e1R + e2R;
    n[1] = 3 * eg + 5 * e1G + e2G;
    n[2] = 3 * eb + 5 * e1B + e2B;
    e2R = e1R, e2G = e1G, e2B = e1B;
    e1R = er, e1G = eg, e1B = eb;
  }
  carry = FloydSteinberg::Carry{rightR, rightG, rightB, e1R, e1G, e1B, e2R, e2G, e2B};
}

#ifdef IMGBATCH_SIMD_AVX2
struct Avx2Search {
  [[gnu::target("avx2")]] static const NearestTable::Candidate& find(const NearestTable& t,
                                                                     uint32_t r, uint32_t g,
                                                                     uint32_t b) {
    return t.nearestAvx2(r, g, b);
  }
};

// Only the search is in vectors: the diffusion around it is quicker in scalar registers.
[[gnu::target("avx2"), gnu::optimize("no-tree-vectorize")]] void spanAvx2(
    FloydSteinberg::Carry& carry, const Color16* colors, const int32_t* cur, int32_t* next,
    uint8_t* indices, int32_t x0, int32_t x1) {
  spanWith<Avx2Search>(carry, colors, cur, next, indices, x0, x1);
}
#endif

}  // namespace

void FloydSteinberg::span(Carry& carry, const Color16* colors, const int32_t* cur, int32_t* next,
                          uint8_t* indices, int32_t x0, int32_t x1) {
#ifdef IMGBATCH_SIMD_AVX2
  static const bool avx2 = cpuHasAvx2();
  if (avx2) return spanAvx2(carry, colors, cur, next, indices, x0, x1);
#endif
  spanWith<DefaultSearch>(carry, colors, cur, next, indices, x0, x1);
}

void FloydSteinberg::endRow(const Carry& carry, int32_t* next, int32_t width) {
  int32_t* n = next + 3 * static_cast<size_t>(width);
  n[0] = 5 * carry.e1R + carry.e2R;
  n[1] = 5 * carry.e1G + carry.e2G;
  n[2] = 5 * carry.e1B + carry.e2B;
  n[3] = carry.e1R;
  n[4] = carry.e1G;
  n[5] = carry.e1B;
}

void FloydSteinberg::row(const Color16* colors, uint8_t* indices) {
  Carry carry;
  span(carry, colors, cur_.data(), next_.data(), indices, 0, width_);
  endRow(carry, next_.data(), width_);
  cur_.swap(next_);
}

}  // namespace imgbatch::gif
