#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "imageio/helper_pool.h"

#include "imageio/jpeg/coefficient_store.h"
#include "imageio/jpeg/scan_common.h"
#include "imageio/jpeg/scan_pipeline.h"

namespace imgbatch::jpeg {

namespace {

// Progressive scans (T.81 G.1.2). Coefficients are kept quantised; al is the point transform.

IMGBATCH_ALWAYS_INLINE int dcFirst(BitReader& br, Bits& b, const HuffTable& t, int32_t& pred,
                                   int16_t* dc, int al) {
  ensure(br, b);
  int32_t diff;
  if (int e = decodeDc(b, t, diff); e != kOk) return e;
  pred = wrapAdd(pred, diff);
  *dc = static_cast<int16_t>(static_cast<uint32_t>(pred) << al);
  return b.n < 0 ? kDataEnd : kOk;
}

IMGBATCH_ALWAYS_INLINE int dcRefine(BitReader& br, Bits& b, int16_t* dc, int al) {
  ensure(br, b);
  if (takeBits(b, 1) != 0) *dc = static_cast<int16_t>(*dc | (1 << al));
  return b.n < 0 ? kDataEnd : kOk;
}

constexpr int kNarrowMax = BlockSlot::kNarrowMax;

// The first scan of a band of AC coefficients, from zigzag position k on; the mask gains the
// positions of the non-zero values stored. Into a narrow block (T = int8_t) it stops at the first
// value that does not fit, returning kWiden with that value and its position; the caller widens
// the block, stores the value and goes on from k + 1.
template <typename T>
IMGBATCH_ALWAYS_INLINE int acFirst(BitReader& br, Bits& b, const HuffTable& t, T* blk,
                                   uint64_t& mask, int k, int se, int al, uint32_t& eobrun,
                                   int& wideK, int16_t& wideV) {
  while (k <= se) {
    ensure(br, b);
    int32_t v;
    const int32_t f = t.fast[b.acc >> (64 - kLookBits)];
    if (f != 0 && k + ((f >> 8) & 0xff) <= se) {
      // Code and extra bits at once; a run past the band takes the path below, which reports it.
      k += (f >> 8) & 0xff;
      const int used = f & 0xff;
      b.acc <<= used;
      b.n -= used;
      v = f >> 16;
    } else {
      const int sym = decodeSymbol(b, t);
      if (sym < 0) return sym;
      const int r = sym >> 4, s = sym & 15;
      if (s == 0) {
        if (r != 15) {
          eobrun = (1u << r) - 1;
          if (r != 0) eobrun += takeBits(b, r);
          break;
        }
        k += 16;
        continue;
      }
      k += r;
      if (k > se) return failure(b, kTooMany);
      v = extend(takeBits(b, s), s);
    }
    const int16_t c = static_cast<int16_t>(static_cast<uint32_t>(v) << al);
    if constexpr (sizeof(T) == 1) {
      if (c > kNarrowMax || c < -kNarrowMax) {
        wideK = k;
        wideV = c;
        return kWiden;
      }
    }
    blk[kZigzagTable[k]] = static_cast<T>(c);
    // The shift can leave nothing of a large value.
    mask |= uint64_t{c != 0} << k;
    ++k;
  }
  return b.n < 0 ? kDataEnd : kOk;
}

// Zigzag positions lo..hi as mask bits (lo <= hi <= 63).
IMGBATCH_ALWAYS_INLINE uint64_t positions(int lo, int hi) {
  return (~uint64_t{0} << lo) & (~uint64_t{0} >> (63 - hi));
}

// The index of the lowest set bit of x != 0.
IMGBATCH_ALWAYS_INLINE int lowestBit(uint64_t x) {
  return __builtin_ctzll(x);
}

// The number of set bits, without a call into the runtime library.
IMGBATCH_ALWAYS_INLINE int countBits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// The correction bits of a refinement, collected while a block is read: `bits` holds `n` of them
// from its top, in the order they were read.
struct Corrections {
  uint64_t bits = 0;
  int n = 0;
};

// Appends the next `count` bits of the data (count + cb.n <= 63).
IMGBATCH_ALWAYS_INLINE void takeCorrections(BitReader& br, Bits& b, Corrections& cb, int count) {
  if (count > 32) {
    ensure(br, b);
    cb.bits |= (b.acc & ~(~uint64_t{0} >> 32)) >> cb.n;
    b.acc <<= 32;
    b.n -= 32;
    cb.n += 32;
    count -= 32;
  }
  if (b.n < count) br.refill(b);  // at least 56 bits unless the data has ended
  cb.bits |= (b.acc & ~(~uint64_t{0} >> count)) >> cb.n;
  b.acc <<= count;
  b.n -= count;
  cb.n += count;
}

// Adds the collected correction bits to the non-zero coefficients of `q` (zigzag positions, in
// ascending order), the first bit to the first of them, below the bits each already has. Each
// value is a multiple of 2 p1 (every position of the band ended its last scan at bit al + 1), so
// a set bit moves it p1 away from zero. Positions beyond the bits collected (after a failure)
// take zeros.
template <typename T>
IMGBATCH_ALWAYS_INLINE void applyCorrections(T* blk, uint64_t q, Corrections cb, int p1) {
  auto w = static_cast<int64_t>(cb.bits);
  for (; q != 0; q &= q - 1) {
    T* c = blk + kZigzagTable[static_cast<unsigned>(lowestBit(q))];
    const int v = *c;
    const int sign = v >> 31;
    *c = static_cast<T>(v + (((p1 ^ sign) - sign) & static_cast<int>(w >> 63)));
    w = static_cast<int64_t>(static_cast<uint64_t>(w) << 1);
  }
}

// A refinement scan of one block, in a narrow block only when every value stays in range. `mask`
// holds the block's non-zero positions and gains those of the new coefficients.
//
// The values that were non-zero before the scan each take one correction bit, in zigzag order,
// whichever symbols the bits come between; new coefficients take none. So the bits are gathered
// as the symbols are read and added once the block has ended.
template <typename T>
IMGBATCH_ALWAYS_INLINE int acRefine(BitReader& br, Bits& b, const HuffTable& t, T* blk,
                                    uint64_t& mask, int ss, int se, int al, uint32_t& eobrun) {
  const int p1 = 1 << al;
  const uint64_t old = mask;
  const uint64_t refined = old & positions(ss, se);
  uint64_t m = old;
  Corrections cb;
  int k = ss;
  int e = kOk;
  if (eobrun == 0) {
    uint64_t zeroAhead = ~old & positions(ss, se);  // the zero-history positions from k on
    while (k <= se) {
      ensure(br, b);
      int r;
      int z = 0;
      const int32_t f = t.fast[b.acc >> (64 - kLookBits)];
      if ((((f >> 16) + 1) & ~2) == 0) {
        // A new coefficient of magnitude 1 (the only size a refinement codes): code and sign
        // bit at once.
        const int used = f & 0xff;
        b.acc <<= used;
        b.n -= used;
        r = (f >> 8) & 0xff;
        z = f >> 16 > 0 ? p1 : -p1;
      } else {
        const int sym = decodeSymbol(b, t);
        if (sym < 0) {
          e = sym;
          break;
        }
        r = sym >> 4;
        const int s = sym & 15;
        if (s == 0) {
          if (r != 15) {
            eobrun = 1u << r;
            if (r != 0) eobrun += takeBits(b, r);
            break;
          }
        } else {
          if (s != 1) {
            e = failure(b, kUnexpectedCode);
            break;
          }
          z = takeBits(b, 1) != 0 ? p1 : -p1;
        }
      }
      // Skip r zero-history coefficients, taking the correction bits of the non-zero ones passed
      // on the way; the new coefficient (if any) goes into the zero-history position after them.
      uint64_t zeros = zeroAhead;
      zeros &= zeros - static_cast<uint64_t>(r > 0);
      zeros &= zeros - static_cast<uint64_t>(r > 1);
      for (int i = 2; i < r; ++i) zeros &= zeros - 1;
      const uint64_t target = zeros & (0 - zeros);
      if (target == 0) {  // the run leaves the band: every value left is passed
        takeCorrections(br, b, cb, countBits(refined) - cb.n);
        if (z != 0) e = failure(b, kTooMany);
        break;
      }
      // The positions passed are the r zero-history ones and the non-zero ones.
      const int next = lowestBit(target);
      takeCorrections(br, b, cb, next - k - r);
      zeroAhead = zeros ^ target;
      if (__builtin_expect(z != 0, 1)) {
        blk[kZigzagTable[static_cast<unsigned>(next)]] = static_cast<T>(z);
        m |= target;
      }
      k = next + 1;
    }
  }
  if (eobrun > 0 && e == kOk) {
    // The rest of the band: the values not passed yet.
    takeCorrections(br, b, cb, countBits(refined) - cb.n);
    --eobrun;
  }
  applyCorrections(blk, refined, cb, p1);
  mask = m;
  if (e != kOk) return e;
  return b.n < 0 ? kDataEnd : kOk;
}

// DC scans over MCUs [first, last) (single blocks when the scan has one component).
__attribute__((noinline)) int dcRun(BitReader& br, Bits& state, const Frame& f, const Scan& s,
                                    const Tables& t, int64_t first, int64_t last, int32_t* pred) {
  Bits b = state;
  int e = kOk;
  if (s.n == 1) {
    const Component& c = f.comp[s.c[0].ci];
    const HuffTable& dc = t.dcTable(s.c[0].td);
    int bx = static_cast<int>(first % c.vbw), by = static_cast<int>(first / c.vbw);
    for (int64_t i = first; i < last && e == kOk; ++i) {
      int16_t* v = c.coef.dc(bx, by);
      e = s.ah == 0 ? dcFirst(br, b, dc, pred[0], v, s.al) : dcRefine(br, b, v, s.al);
      if (++bx == c.vbw) {
        bx = 0;
        ++by;
      }
    }
  } else {
    int mx = static_cast<int>(first % f.mcusX), my = static_cast<int>(first / f.mcusX);
    for (int64_t m = first; m < last && e == kOk; ++m) {
      for (int i = 0; i < s.n && e == kOk; ++i) {
        const Component& c = f.comp[s.c[i].ci];
        const HuffTable& dc = t.dcTable(s.c[i].td);
        for (int y = 0; y < c.v && e == kOk; ++y) {
          for (int x = 0; x < c.h && e == kOk; ++x) {
            int16_t* v = c.coef.dc(mx * c.h + x, my * c.v + y);
            e = s.ah == 0 ? dcFirst(br, b, dc, pred[i], v, s.al) : dcRefine(br, b, v, s.al);
          }
        }
      }
      if (++mx == f.mcusX) {
        mx = 0;
        ++my;
      }
    }
  }
  state = b;
  return e;
}

// Steps a raster position over the blocks of a component.
IMGBATCH_ALWAYS_INLINE void advance(const Component& c, int64_t step, int& bx, int& by) {
  bx += static_cast<int>(step % c.vbw);
  by += static_cast<int>(step / c.vbw);
  if (bx >= c.vbw) {
    bx -= c.vbw;
    ++by;
  }
}

// First AC scans (always one component) over blocks [first, last) in raster order.
__attribute__((noinline)) int acFirstRun(BitReader& br, Bits& state, Component& c,
                                         const HuffTable& ac, const Scan& s, int64_t first,
                                         int64_t last, uint32_t& eobrun) {
  Bits b = state;
  int e = kOk;
  int bx = static_cast<int>(first % c.vbw), by = static_cast<int>(first / c.vbw);
  for (int64_t i = first; i < last && e == kOk;) {
    int64_t step = 1;
    if (eobrun > 0) {
      // Blocks inside an end-of-band run keep their coefficients: skip them together.
      step = std::min<int64_t>(eobrun, last - i);
      eobrun -= static_cast<uint32_t>(step);
    } else {
      c.coef.prepareBand(by);
      const BlockSlot slot = c.coef.slot(bx, by);
      uint64_t* mp = c.coef.mask(bx, by);
      uint64_t m = *mp;
      int wideK = 0;
      int16_t wideV = 0;
      if (!slot.wide()) {
        e = acFirst(br, b, ac, slot.narrow(), m, s.ss, s.se, s.al, eobrun, wideK, wideV);
        if (e == kWiden) {
          int16_t* w = c.coef.widen(slot);
          if (w == nullptr) {
            e = kNoMemory;
          } else {
            w[kZigzagTable[wideK]] = wideV;
            m |= uint64_t{1} << wideK;
            e = acFirst(br, b, ac, w, m, wideK + 1, s.se, s.al, eobrun, wideK, wideV);
          }
        }
      } else {
        e = acFirst(br, b, ac, c.coef.wide(slot), m, s.ss, s.se, s.al, eobrun, wideK, wideV);
      }
      *mp = m;
      c.coef.rowMask(by) |= m;
    }
    i += step;
    advance(c, step, bx, by);
  }
  state = b;
  return e;
}

// AC refinement scans (always one component) over blocks [first, last) in raster order.
__attribute__((noinline)) int acRefineRun(BitReader& br, Bits& state, Component& c,
                                          const HuffTable& ac, const Scan& s, int64_t first,
                                          int64_t last, uint32_t& eobrun) {
  Bits b = state;
  int e = kOk;
  // Every value that a refinement with bit p1 meets is a multiple of 2 p1 (each position's
  // earlier scans ended at bit al + 1), so one of magnitude 127 or less is at most 128 - 2 p1 and
  // stays in range when the bit is added. Only a new value of p1 itself can be too large.
  const bool narrowFits = (1 << s.al) <= kNarrowMax;
  const int p1 = 1 << s.al;
  const uint64_t band = positions(s.ss, s.se);
  int bx = static_cast<int>(first % c.vbw), by = static_cast<int>(first / c.vbw);
  for (int64_t i = first; i < last && e == kOk;) {
    if (eobrun > 0) {
      // Blocks inside an end-of-band run gain no coefficients: only their non-zero values in the
      // band take a correction bit each, and blocks without any are passed over, whole block
      // rows at a time when none of the row has any.
      int64_t step = std::min<int64_t>(eobrun, last - i);
      eobrun -= static_cast<uint32_t>(step);
      i += step;
      while (step > 0 && e == kOk) {
        const int n = static_cast<int>(std::min<int64_t>(step, c.vbw - bx));
        const uint64_t* m = (c.coef.rowMask(by) & band) != 0 ? c.coef.mask(bx, by) : nullptr;
        for (int j = 0; m != nullptr && j < n; ++j) {
          const uint64_t bits = m[j] & band;
          if (bits == 0) continue;
          Corrections cb;
          takeCorrections(br, b, cb, countBits(bits));
          const BlockSlot slot = c.coef.slot(bx + j, by);
          if (slot.wide()) {
            applyCorrections(c.coef.wide(slot), bits, cb, p1);
          } else if (narrowFits) {
            applyCorrections(slot.narrow(), bits, cb, p1);
          } else if (int16_t* w = c.coef.widen(slot); w != nullptr) {
            applyCorrections(w, bits, cb, p1);
          } else {
            e = kNoMemory;
            break;
          }
        }
        step -= n;
        bx += n;
        if (bx == c.vbw) {
          bx = 0;
          ++by;
        }
      }
      if (e == kOk && b.n < 0) e = kDataEnd;
      continue;
    }
    c.coef.prepareBand(by);
    const BlockSlot slot = c.coef.slot(bx, by);
    uint64_t& m = *c.coef.mask(bx, by);
    if (!slot.wide() && narrowFits) {
      e = acRefine(br, b, ac, slot.narrow(), m, s.ss, s.se, s.al, eobrun);
    } else {
      int16_t* w = !slot.wide() ? c.coef.widen(slot) : c.coef.wide(slot);
      e = w == nullptr ? kNoMemory : acRefine(br, b, ac, w, m, s.ss, s.se, s.al, eobrun);
    }
    c.coef.rowMask(by) |= m;
    ++i;
    if (++bx == c.vbw) {
      bx = 0;
      ++by;
    }
  }
  state = b;
  return e;
}

// The end of the coefficient band that holds block i of a single-component scan.
int64_t bandEnd(const Component& c, int64_t i) {
  const int end = c.coef.bandEnd(static_cast<int>(i / c.vbw));
  return static_cast<int64_t>(std::min(end, c.vbh)) * c.vbw;
}

}  // namespace

Status decodeProgressive(Reader& r, Frame& f, const Scan& s, const Tables& t, int ri,
                         ScanGate* gate) {
  BitReader br(r);
  Bits b = br.start();
  int32_t pred[4] = {};
  uint32_t eobrun = 0;
  RestartState rs{ri, ri};
  Component& c0 = f.comp[s.c[0].ci];
  // Restart intervals count MCUs: single blocks in a one-component scan.
  const int64_t rowLength = s.n == 1 ? c0.vbw : f.mcusX;
  const int64_t total = rowLength * (s.n == 1 ? c0.vbh : f.mcusY);
  for (int64_t i = 0; i < total;) {
    if (rs.due()) {
      auto nb = restartNow(br, b, rs, pred, &eobrun);
      if (!nb) return std::unexpected(nb.error());
      b = *nb;
    }
    int64_t last = rs.interval > 0 ? std::min<int64_t>(total, i + rs.left) : total;
    if (s.ss != 0) last = std::min(last, bandEnd(c0, i));
    if (gate != nullptr) {
      // One row at a time, each once the scans before this one are done with it.
      const int64_t row = i / rowLength;
      last = std::min(last, (row + 1) * rowLength);
      if (!gate->wait(static_cast<int>(row + 1))) return fail("jpeg: an earlier scan failed");
    }
    const int e = s.ss == 0   ? dcRun(br, b, f, s, t, i, last, pred)
                  : s.ah == 0 ? acFirstRun(br, b, c0, t.acTable(s.c[0].ta), s, i, last, eobrun)
                              : acRefineRun(br, b, c0, t.acTable(s.c[0].ta), s, i, last, eobrun);
    if (e != kOk) return std::unexpected(blockError(br, e));
    rs.left -= static_cast<int>(last - i);
    i = last;
    if (gate != nullptr && i % rowLength == 0) gate->passed(static_cast<int>(i / rowLength));
  }
  br.commit(b);
  return {};
}

void reconstructBand(Component& c, IdctFn idct, size_t band) {
  CoefficientStore& store = c.coef;
  alignas(32) int16_t blk[64];
  const int by0 = static_cast<int>(band) * store.bandRows();
  const int by1 = std::min(by0 + store.bandRows(), c.vbh);
  if (!store.prepared(band)) {
    // No block of the band was decoded past its DC value: its pages stay untouched.
    for (int by = by0; by < by1; ++by) {
      for (int bx = 0; bx < c.vbw; ++bx) {
        blk[0] = *store.dc(bx, by);
        putBlock(c, idct, bx, by, blk, true);
      }
    }
  } else {
    for (int by = by0; by < by1; ++by) {
      for (int bx = 0; bx < c.vbw; ++bx) {
        bool acZero;
        const int16_t* values = store.block(bx, by, blk, acZero);
        putBlock(c, idct, bx, by, values, acZero);
      }
    }
  }
  // These rows are final: their coefficients are no longer needed.
  store.release(band);
}

namespace {

// The bands are independent: they go to as many helpers as there are to take them.
constexpr int kReconstructHelpers = 7;

}  // namespace

void reconstructProgressive(Frame& f, HelperPool* pool) {
  const IdctFn idct = bestIdct();
  struct Item {
    int ci;
    uint32_t band;
  };
  std::vector<Item> list;
  for (int ci = 0; ci < f.nComp; ++ci) {
    for (size_t band = 0; band < f.comp[ci].coef.bands(); ++band) {
      list.push_back(Item{ci, static_cast<uint32_t>(band)});
    }
  }
  const size_t n = list.size();
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      reconstructBand(f.comp[list[i].ci], idct, list[i].band);
    }
  };
  shareWork(n > 1 ? pool : nullptr, work, work, kReconstructHelpers);
  for (int ci = 0; ci < f.nComp; ++ci) f.comp[ci].coef.clear();
}

}  // namespace imgbatch::jpeg
