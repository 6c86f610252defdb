#include "imageio/gif/nearest.h"

#include <algorithm>
#include <cassert>
#include <unordered_map>

#include "imageio/gif/dither.h"

namespace imgbatch::gif {

namespace {

using Candidate = NearestTable::Candidate;

// A cell of a grid over the 16-bit colour cube, given by its smallest and largest colour.
struct Box {
  uint32_t lo[3], hi[3];
};

Box cellBox(int r, int g, int b, int shift) {
  const int cell[3] = {r, g, b};
  Box box;
  for (int c = 0; c < 3; ++c) {
    box.lo[c] = static_cast<uint32_t>(cell[c]) << shift;
    box.hi[c] = box.lo[c] + (1u << shift) - 1;
  }
  return box;
}

uint32_t channel(const Candidate& e, int c) {
  return c == 0 ? e.r : c == 1 ? e.g : e.b;
}

// Appends to `out` the entries of from[0..count) whose smallest distance over the box does not
// exceed the smallest largest distance of any of them; the others are farther than that one
// everywhere. Returns the start in `out` shifted left by 9 with the count in the low 9 bits.
uint32_t keepReachable(const Candidate* entry, const Box& box, const uint8_t* from, uint32_t count,
                       std::vector<uint8_t>& out) {
  uint32_t least[256];
  uint32_t bound = 0xffffffffu;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t mn = 0, mx = 0;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = channel(entry[from[k]], c);
      const uint32_t near = std::clamp(v, box.lo[c], box.hi[c]);
      const uint32_t far = 2 * v > box.lo[c] + box.hi[c] ? box.lo[c] : box.hi[c];
      mn += ((v - near) * (v - near)) >> 2;
      mx += ((v - far) * (v - far)) >> 2;
    }
    least[k] = mn;
    bound = std::min(bound, mx);
  }
  const auto start = static_cast<uint32_t>(out.size());
  for (uint32_t k = 0; k < count; ++k) {
    if (least[k] <= bound) out.push_back(from[k]);
  }
  return start << 9 | (static_cast<uint32_t>(out.size()) - start);
}

// Whether f wins over e at every colour of the box: nearer, or as near with a lower index.
// Channel by channel (p - e)^2 - (p - f)^2 = (f - e) * (2p - e - f), so their sum L(p) is linear in
// p and least at a corner of the box. Since x * x / 4 drops x mod 2, 4 * (distance to e - distance
// to f) is L(p) - c with |c| <= 3, and being a multiple of 4 it is positive wherever L >= 4 and not
// negative wherever L >= 3.
bool outranks(const Candidate& f, const Candidate& e, const Box& box) {
  int64_t least = 0;
  for (int c = 0; c < 3; ++c) {
    const int64_t ev = channel(e, c), fv = channel(f, c);
    const int64_t p = fv > ev ? box.lo[c] : box.hi[c];
    least += (fv - ev) * (2 * p - ev - fv);
  }
  return least >= 4 || (least >= 3 && f.index < e.index);
}

}  // namespace

NearestTable::NearestTable() {
  const Palette& palette = fixedPalette();
  for (int i = 0; i < 256; ++i) {
    const PaletteEntry& e = palette.entries[i];
    entry_[i] = Candidate{static_cast<uint16_t>(e.r * 257), static_cast<uint16_t>(e.g * 257),
                          static_cast<uint16_t>(e.b * 257), static_cast<uint8_t>(i)};
  }

  // Grid by grid, each with twice as many cells a side as the one before: a cell's candidates are
  // among those of the cell that holds it in the coarser grid.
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
          nextCells[(r * n + g) * n + b] = keepReachable(
              entry_, cellBox(r, g, b, 16 - bits), list.data() + (p >> 9), p & 0x1ff, nextList);
        }
      }
    }
    list.swap(nextList);
    cells.swap(nextCells);
  }

  // In the finest grid, drop the candidates that another one outranks throughout the cell, then
  // spread each list over the lanes; cells with the same list share one set of lanes.
  constexpr int n = 1 << kBits;
  std::unordered_map<uint64_t, uint16_t> known;
  for (int r = 0; r < n; ++r) {
    for (int g = 0; g < n; ++g) {
      for (int b = 0; b < n; ++b) {
        const int at = (r * n + g) * n + b;
        const Box box = cellBox(r, g, b, 16 - kBits);
        const uint8_t* from = list.data() + (cells[at] >> 9);
        const uint32_t count = cells[at] & 0x1ff;
        uint8_t kept[8];
        uint32_t size = 0;
        for (uint32_t k = 0; k < count; ++k) {
          bool beaten = false;
          for (uint32_t j = 0; j < count && !beaten; ++j) {
            beaten = j != k && outranks(entry_[from[j]], entry_[from[k]], box);
          }
          if (beaten) continue;
          if (size < 8) kept[size] = from[k];
          ++size;
        }
        largestCell_ = std::max(largestCell_, static_cast<int>(size));
        assert(size >= 1 && size <= 8);
        size = std::min<uint32_t>(size, 8);
        uint64_t key = 0;
        for (uint32_t k = 0; k < 8; ++k) key = key << 8 | kept[std::min(k, size - 1)];
        const auto [it, added] = known.try_emplace(key, static_cast<uint16_t>(lanes_.size()));
        if (added) {
          Lanes l{};
          for (uint32_t k = 0; k < 8; ++k) {
            const Candidate& e = entry_[kept[std::min(k, size - 1)]];
            l.r[k] = e.r;
            l.g[k] = e.g;
            l.b[k] = e.b;
            l.index[k] = e.index;
          }
          l.count = static_cast<uint8_t>(size);
          lanes_.push_back(l);
          Lanes32 wide;
          for (uint32_t k = 0; k < 8; ++k) {
            wide.r[k] = l.r[k];
            wide.g[k] = l.g[k];
            wide.b[k] = l.b[k];
          }
          lanes32_.push_back(wide);
        }
        cell_[at] = it->second;
      }
    }
  }

  // The guess for a cell of the finer grid: the nearest entry to its centre.
  constexpr int gn = 1 << kGuessBits, gs = 16 - kGuessBits;
  for (uint32_t r = 0; r < gn; ++r) {
    for (uint32_t g = 0; g < gn; ++g) {
      for (uint32_t b = 0; b < gn; ++b) {
        const uint32_t pr = (r << gs) + (1u << gs) / 2, pg = (g << gs) + (1u << gs) / 2,
                       pb = (b << gs) + (1u << gs) / 2;
        // Any first guess ends at the nearest entry; the first candidate often is it.
        const Candidate& first = entry_[lanes(pr, pg, pb).index[0]];
        guess_[(r * gn + g) * gn + b] = resolve(pr, pg, pb, first).index;
      }
    }
  }
}

const NearestTable& nearestTable() {
  static const NearestTable table;
  return table;
}

}  // namespace imgbatch::gif
