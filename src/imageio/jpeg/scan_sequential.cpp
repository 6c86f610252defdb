#include <algorithm>
#include <cstring>

#include "imageio/jpeg/scan_common.h"

namespace imgbatch::jpeg {

namespace {

// A baseline or extended sequential block. Returns the zigzag index after the last coefficient
// (1 when only the DC coefficient is present), or an error.
IMGBATCH_ALWAYS_INLINE int decodeSequentialBlock(BitReader& br, Bits& b, const HuffTable& dc,
                                                 const HuffTable& ac, int32_t& pred, int16_t* blk) {
  ensure(br, b);
  int32_t diff;
  if (int e = decodeDc(b, dc, diff); e != kOk) return e;
  pred = wrapAdd(pred, diff);
  blk[0] = static_cast<int16_t>(pred);
  int k = 1;
  for (;;) {
    ensure(br, b);
    const uint32_t idx = static_cast<uint32_t>(b.acc >> (64 - kLookBits));
    const int32_t f = ac.fast[idx];
    if (f != 0) {
      k += (f >> 8) & 0xff;
      const int used = f & 0xff;
      b.acc <<= used;
      b.n -= used;
      blk[kZigzagTable[k]] = static_cast<int16_t>(f >> 16);
      if (++k >= 64) break;
      continue;
    }
    const int sym = decodeSymbol(b, ac);
    if (sym < 0) return sym;
    const int r = sym >> 4, s = sym & 15;
    if (s != 0) {
      k += r;
      blk[kZigzagTable[k]] = static_cast<int16_t>(extend(takeBits(b, s), s));
      if (++k >= 64) break;
    } else {
      if (r != 15) break;
      k += 16;  // a run of sixteen zeros; one that runs past the end simply ends the block
      if (k >= 64) {
        k = 64;
        break;
      }
    }
  }
  if (k > 64) return failure(b, kTooMany);
  if (b.n < 0) return kDataEnd;
  return k;
}

// One block of an MCU (or of a run of blocks of a non-interleaved scan).
struct BlockPlan {
  const HuffTable* dc;
  const HuffTable* ac;
  int pred;    // index of the DC predictor
  int ci;      // frame component
  int dx, dy;  // block offset inside the MCU
};

// The largest MCU has 10 blocks; non-interleaved runs use up to 8.
constexpr int kMaxPlan = 10;

// Decodes n blocks into consecutive 64-coefficient slots and records each block's end index. The
// bit state is copied into locals so that it stays in registers; the IDCT runs afterwards, outside
// this loop.
__attribute__((noinline)) int decodeBlocks(BitReader& br, Bits& state, const BlockPlan* plan, int n,
                                           int32_t* pred, int16_t* coefs, int* ends) {
  Bits b = state;
  for (int j = 0; j < n; ++j) {
    const int k =
        decodeSequentialBlock(br, b, *plan[j].dc, *plan[j].ac, pred[plan[j].pred], coefs + 64 * j);
    if (k < 0) {
      state = b;
      return k;
    }
    ends[j] = k;
  }
  state = b;
  return kOk;
}

// Writes the decoded blocks and clears their coefficients for the next MCU.
void putBlocks(const Frame& f, IdctFn idct, const BlockPlan* plan, int n, int bx0, int by0,
               bool interleaved, int16_t* coefs, const int* ends) {
  for (int j = 0; j < n; ++j) {
    const Component& c = f.comp[plan[j].ci];
    const int bx = interleaved ? bx0 * c.h + plan[j].dx : bx0 + plan[j].dx;
    const int by = interleaved ? by0 * c.v + plan[j].dy : by0 + plan[j].dy;
    int16_t* blk = coefs + 64 * j;
    putBlock(c, idct, bx, by, blk, ends[j] == 1);
    if (ends[j] > 1) std::memset(blk, 0, 64 * sizeof(int16_t));
  }
}

}  // namespace

Status decodeSequential(Reader& r, Frame& f, const Scan& s, const Tables& t, int ri) {
  BitReader br(r);
  Bits b = br.start();
  const IdctFn idct = bestIdct();
  // A spare block after the last slot absorbs a run past the end of the block.
  alignas(32) int16_t coefs[(kMaxPlan + 1) * 64] = {};
  int ends[kMaxPlan];
  int32_t pred[4] = {};
  uint32_t eobrun = 0;
  RestartState rs{ri, ri};
  BlockPlan plan[kMaxPlan];

  if (s.n == 1) {
    const Component& c = f.comp[s.c[0].ci];
    for (int j = 0; j < 8; ++j) {
      plan[j] = BlockPlan{&t.dcTable(s.c[0].td), &t.acTable(s.c[0].ta), 0, s.c[0].ci, j, 0};
    }
    for (int by = 0; by < c.vbh; ++by) {
      for (int bx = 0; bx < c.vbw;) {
        if (rs.due()) {
          auto nb = restartNow(br, b, rs, pred, &eobrun);
          if (!nb) return std::unexpected(nb.error());
          b = *nb;
        }
        int n = std::min(8, c.vbw - bx);
        if (rs.interval > 0) n = std::min(n, rs.left);
        rs.left -= n;
        if (int e = decodeBlocks(br, b, plan, n, pred, coefs, ends); e != kOk) {
          return std::unexpected(blockError(br, e));
        }
        putBlocks(f, idct, plan, n, bx, by, false, coefs, ends);
        bx += n;
      }
    }
    br.commit(b);
    return {};
  }

  int n = 0;
  for (int i = 0; i < s.n; ++i) {
    const Component& c = f.comp[s.c[i].ci];
    for (int y = 0; y < c.v; ++y) {
      for (int x = 0; x < c.h; ++x) {
        plan[n++] = BlockPlan{&t.dcTable(s.c[i].td), &t.acTable(s.c[i].ta), i, s.c[i].ci, x, y};
      }
    }
  }
  for (int my = 0; my < f.mcusY; ++my) {
    for (int mx = 0; mx < f.mcusX; ++mx) {
      if (rs.due()) {
        auto nb = restartNow(br, b, rs, pred, &eobrun);
        if (!nb) return std::unexpected(nb.error());
        b = *nb;
      }
      --rs.left;
      if (int e = decodeBlocks(br, b, plan, n, pred, coefs, ends); e != kOk) {
        return std::unexpected(blockError(br, e));
      }
      putBlocks(f, idct, plan, n, mx, my, true, coefs, ends);
    }
  }
  br.commit(b);
  return {};
}

}  // namespace imgbatch::jpeg
