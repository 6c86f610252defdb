#include "imageio/gif/dither.h"

#include <algorithm>
#include <array>
#include <cstdlib>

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

inline uint32_t sqDiff(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  return (d * d) >> 2;
}

// For every cell of a 32 x 32 x 32 grid over the 16-bit colour cube, the entries that can be the
// nearest one somewhere in the cell: those whose smallest possible distance over the cell does not
// exceed the smallest largest distance of any entry. The others are farther than that entry
// everywhere in the cell. Candidates are listed in index order, so the first of equal distances
// is still the lowest index.
class NearestTable {
 public:
  static constexpr int kBits = 5;
  static constexpr int kShift = 16 - kBits;
  static constexpr int kCells = 1 << kBits;

  struct Candidate {
    uint16_t r, g, b;
    uint8_t index;
  };

  NearestTable() {
    for (int i = 0; i < 256; ++i) {
      entry_[i] =
          Candidate{static_cast<uint16_t>(kFixedColors[i].r * 257),
                    static_cast<uint16_t>(kFixedColors[i].g * 257),
                    static_cast<uint16_t>(kFixedColors[i].b * 257), static_cast<uint8_t>(i)};
    }
    // Grid by grid, each with twice as many cells a side as the one before: a cell's candidates
    // are among those of the cell that holds it in the coarser grid.
    std::vector<uint8_t> list(256);
    for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
    std::vector<uint32_t> cells(1, 256);  // one cell, the whole cube, with every entry
    for (int bits = 1; bits <= kBits; ++bits) {
      const int n = 1 << bits, pn = n / 2;
      std::vector<uint8_t> nextList;
      std::vector<uint32_t> nextCells(static_cast<size_t>(n) * n * n);
      for (int r = 0; r < n; ++r) {
        for (int g = 0; g < n; ++g) {
          for (int b = 0; b < n; ++b) {
            const uint32_t p = cells[((r / 2) * pn + g / 2) * pn + b / 2];
            nextCells[(r * n + g) * n + b] =
                collect(r, g, b, 16 - bits, list.data() + (p >> 9), p & 0x1ff, nextList);
          }
        }
      }
      list.swap(nextList);
      cells.swap(nextCells);
    }
    for (uint8_t i : list) list_.push_back(entry_[i]);
    for (size_t i = 0; i < cells.size(); ++i) cell_[i] = cells[i];
  }

  const Candidate& nearest(uint32_t r, uint32_t g, uint32_t b) const {
    const uint32_t packed =
        cell_[((r >> kShift) * kCells + (g >> kShift)) * kCells + (b >> kShift)];
    const Candidate* c = list_.data() + (packed >> 9);
    const Candidate* const end = c + (packed & 0x1ff);
    const Candidate* best = c;
    uint32_t bestDistance = distance(*c, r, g, b);
    for (++c; c != end; ++c) {
      const uint32_t d = distance(*c, r, g, b);
      if (d < bestDistance) {
        bestDistance = d;
        best = c;
      }
    }
    return *best;
  }

 private:
  static uint32_t distance(const Candidate& c, uint32_t r, uint32_t g, uint32_t b) {
    return sqDiff(r, c.r) + sqDiff(g, c.g) + sqDiff(b, c.b);
  }

  // Appends the candidates of the cell (r, g, b) of size 2^shift, chosen from `from`, to `list`;
  // returns the start in `list` shifted left by 9 with the count in the low 9 bits.
  uint32_t collect(int r, int g, int b, int shift, const uint8_t* from, uint32_t count,
                   std::vector<uint8_t>& list) const {
    const int cell[3] = {r, g, b};
    uint32_t lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
      lo[c] = static_cast<uint32_t>(cell[c]) << shift;
      hi[c] = lo[c] + (1u << shift) - 1;
    }
    uint32_t least[256];
    uint32_t bound = 0xffffffffu;
    for (uint32_t k = 0; k < count; ++k) {
      const Candidate& e = entry_[from[k]];
      const uint32_t v[3] = {e.r, e.g, e.b};
      uint32_t mn = 0, mx = 0;
      for (int c = 0; c < 3; ++c) {
        const uint32_t near = std::clamp(v[c], lo[c], hi[c]);
        // The end of the cell farther from the entry.
        const uint32_t far = 2 * v[c] > lo[c] + hi[c] ? lo[c] : hi[c];
        mn += sqDiff(v[c], near);
        mx += sqDiff(v[c], far);
      }
      least[k] = mn;
      bound = std::min(bound, mx);
    }
    const auto start = static_cast<uint32_t>(list.size());
    for (uint32_t k = 0; k < count; ++k) {
      if (least[k] <= bound) list.push_back(from[k]);
    }
    return start << 9 | (static_cast<uint32_t>(list.size()) - start);
  }

  Candidate entry_[256];
  uint32_t cell_[kCells * kCells * kCells];
  std::vector<Candidate> list_;
};

const NearestTable& nearestTable() {
  static const NearestTable table;
  return table;
}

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

void colorRow(const Image& img, int32_t y, Color16* out) {
  const int32_t w = img.width();
  switch (img.model) {
    case PixelModel::Gray8: {
      const uint8_t* p = img.row(y);
      for (int32_t x = 0; x < w; ++x) {
        const auto v = static_cast<uint16_t>(p[x] * 257);
        out[x] = Color16{v, v, v, 0xffff};
      }
      return;
    }
    case PixelModel::Gray16: {
      const uint16_t* p = img.row16(y);
      for (int32_t x = 0; x < w; ++x) out[x] = Color16{p[x], p[x], p[x], 0xffff};
      return;
    }
    case PixelModel::PremulRGBA8: {
      const uint8_t* p = img.row(y);
      for (int32_t x = 0; x < w; ++x, p += 4) {
        out[x] = Color16{static_cast<uint16_t>(p[0] * 257), static_cast<uint16_t>(p[1] * 257),
                         static_cast<uint16_t>(p[2] * 257), static_cast<uint16_t>(p[3] * 257)};
      }
      return;
    }
    case PixelModel::StraightRGBA8: {
      const uint8_t* p = img.row(y);
      for (int32_t x = 0; x < w; ++x, p += 4) {
        const uint32_t a = p[3];
        out[x] =
            Color16{static_cast<uint16_t>(p[0] * 257u * a / 255),
                    static_cast<uint16_t>(p[1] * 257u * a / 255),
                    static_cast<uint16_t>(p[2] * 257u * a / 255), static_cast<uint16_t>(a * 257)};
      }
      return;
    }
    case PixelModel::PremulRGBA16: {
      const uint16_t* p = img.row16(y);
      for (int32_t x = 0; x < w; ++x, p += 4) out[x] = Color16{p[0], p[1], p[2], p[3]};
      return;
    }
    case PixelModel::StraightRGBA16: {
      const uint16_t* p = img.row16(y);
      for (int32_t x = 0; x < w; ++x, p += 4) {
        const uint32_t a = p[3];
        out[x] = Color16{static_cast<uint16_t>(p[0] * a / 0xffff),
                         static_cast<uint16_t>(p[1] * a / 0xffff),
                         static_cast<uint16_t>(p[2] * a / 0xffff), p[3]};
      }
      return;
    }
    case PixelModel::YCbCr: {
      const auto f = ratioFactors(img.ratio);
      const int shift = f.a == 4 ? 2 : f.a == 2 ? 1 : 0;
      const uint8_t* yp = img.row(y);
      const uint8_t* cb = img.cbRow(y / f.b);
      const uint8_t* cr = img.crRow(y / f.b);
      for (int32_t x = 0; x < w; ++x) out[x] = yCbCrColor(yp[x], cb[x >> shift], cr[x >> shift]);
      return;
    }
    case PixelModel::CMYK8: {
      const uint8_t* p = img.row(y);
      for (int32_t x = 0; x < w; ++x, p += 4) {
        const uint32_t k = 0xffff - uint32_t{p[3]} * 257;
        out[x] = Color16{static_cast<uint16_t>((0xffff - p[0] * 257u) * k / 0xffff),
                         static_cast<uint16_t>((0xffff - p[1] * 257u) * k / 0xffff),
                         static_cast<uint16_t>((0xffff - p[2] * 257u) * k / 0xffff), 0xffff};
      }
      return;
    }
    case PixelModel::Indexed8: {
      const uint8_t* p = img.row(y);
      for (int32_t x = 0; x < w; ++x) out[x] = paletteColor(img.palette, p[x]);
      return;
    }
  }
}

FloydSteinberg::FloydSteinberg(int32_t width)
    : width_(width),
      cur_(3 * (static_cast<size_t>(width) + 2)),
      next_(3 * (static_cast<size_t>(width) + 2)) {}

void FloydSteinberg::span(Carry& carry, const Color16* colors, const int32_t* cur, int32_t* next,
                          uint8_t* indices, int32_t x0, int32_t x1) {
  const NearestTable& table = nearestTable();
  // The error pushed right (7/16) stays in registers; each cell of the next row is written once
  // with the sum of what its three upper neighbours send it.
  int32_t rightR = carry.rightR, rightG = carry.rightG, rightB = carry.rightB;
  int32_t e1R = carry.e1R, e1G = carry.e1G, e1B = carry.e1B;
  int32_t e2R = carry.e2R, e2G = carry.e2G, e2B = carry.e2B;
  for (int32_t x = x0; x < x1; ++x) {
    const int32_t* e = cur + 3 * (x + 1);
    const int32_t r = clamp16(colors[x].r + (e[0] + rightR) / 16);
    const int32_t g = clamp16(colors[x].g + (e[1] + rightG) / 16);
    const int32_t b = clamp16(colors[x].b + (e[2] + rightB) / 16);
    const auto& c =
        table.nearest(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b));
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
  carry = Carry{rightR, rightG, rightB, e1R, e1G, e1B, e2R, e2G, e2B};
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
