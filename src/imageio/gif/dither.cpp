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

  NearestTable() {
    for (int i = 0; i < 256; ++i) {
      entry_[i][0] = kFixedColors[i].r * 257u;
      entry_[i][1] = kFixedColors[i].g * 257u;
      entry_[i][2] = kFixedColors[i].b * 257u;
    }
    // Candidates of a coarser grid first: a cell's candidates are among those of its parent.
    constexpr int kParentCells = kCells / 2;
    std::vector<uint8_t> parentList;
    std::vector<uint32_t> parentCell(kParentCells * kParentCells * kParentCells);
    uint8_t all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    for (int r = 0; r < kParentCells; ++r) {
      for (int g = 0; g < kParentCells; ++g) {
        for (int b = 0; b < kParentCells; ++b) {
          parentCell[(r * kParentCells + g) * kParentCells + b] =
              collect(r, g, b, kShift + 1, all, 256, parentList);
        }
      }
    }
    for (int r = 0; r < kCells; ++r) {
      for (int g = 0; g < kCells; ++g) {
        for (int b = 0; b < kCells; ++b) {
          const uint32_t p = parentCell[((r / 2) * kParentCells + g / 2) * kParentCells + b / 2];
          cell_[(r * kCells + g) * kCells + b] =
              collect(r, g, b, kShift, parentList.data() + (p >> 8), p & 0xff, list_);
        }
      }
    }
  }

  uint8_t nearest(uint32_t r, uint32_t g, uint32_t b) const {
    const uint32_t packed =
        cell_[((r >> kShift) * kCells + (g >> kShift)) * kCells + (b >> kShift)];
    const uint8_t* c = list_.data() + (packed >> 8);
    const uint32_t n = packed & 0xff;
    uint32_t best = 0xffffffffu;
    uint8_t bestIndex = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t i = c[k];
      const uint32_t d =
          sqDiff(r, entry_[i][0]) + sqDiff(g, entry_[i][1]) + sqDiff(b, entry_[i][2]);
      if (d < best) {
        best = d;
        bestIndex = i;
      }
    }
    return bestIndex;
  }

  const uint32_t* entry(uint8_t i) const { return entry_[i]; }

 private:
  // Appends the candidates of the cell (r, g, b) of size 2^shift, chosen from `from`, to `list`;
  // returns the start in `list` shifted left by 8 with the count in the low byte.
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
      const uint32_t* e = entry_[from[k]];
      uint32_t mn = 0, mx = 0;
      for (int c = 0; c < 3; ++c) {
        const uint32_t near = std::clamp(e[c], lo[c], hi[c]);
        // The end of the cell farther from the entry.
        const uint32_t far = 2 * e[c] > lo[c] + hi[c] ? lo[c] : hi[c];
        mn += sqDiff(e[c], near);
        mx += sqDiff(e[c], far);
      }
      least[k] = mn;
      bound = std::min(bound, mx);
    }
    const auto start = static_cast<uint32_t>(list.size());
    for (uint32_t k = 0; k < count; ++k) {
      if (least[k] <= bound) list.push_back(from[k]);
    }
    return start << 8 | (static_cast<uint32_t>(list.size()) - start);
  }

  uint32_t entry_[256][3];
  uint32_t cell_[kCells * kCells * kCells];
  std::vector<uint8_t> list_;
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
  return nearestTable().nearest(r, g, b);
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

void FloydSteinberg::row(const Color16* colors, uint8_t* indices) {
  const NearestTable& table = nearestTable();
  int32_t* cur = cur_.data();
  int32_t* next = next_.data();
  for (int32_t x = 0; x < width_; ++x) {
    int32_t* e = cur + 3 * x;  // cells x, x + 1 and x + 2 of the current row
    int32_t* n = next + 3 * x;
    const int32_t r = clamp16(colors[x].r + e[3] / 16);
    const int32_t g = clamp16(colors[x].g + e[4] / 16);
    const int32_t b = clamp16(colors[x].b + e[5] / 16);
    const uint8_t i =
        table.nearest(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b));
    indices[x] = i;
    const uint32_t* p = table.entry(i);
    const int32_t er = r - static_cast<int32_t>(p[0]);
    const int32_t eg = g - static_cast<int32_t>(p[1]);
    const int32_t eb = b - static_cast<int32_t>(p[2]);
    e[6] += 7 * er;
    e[7] += 7 * eg;
    e[8] += 7 * eb;
    n[0] += 3 * er;
    n[1] += 3 * eg;
    n[2] += 3 * eb;
    n[3] += 5 * er;
    n[4] += 5 * eg;
    n[5] += 5 * eb;
    n[6] += er;
    n[7] += eg;
    n[8] += eb;
  }
  cur_.swap(next_);
  std::fill(next_.begin(), next_.end(), 0);
}

}  // namespace imgbatch::gif
