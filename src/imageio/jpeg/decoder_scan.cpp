#include "imageio/jpeg/decoder_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace imgbatch::jpeg {

namespace {

constexpr std::array<uint8_t, 80> makeZigzag() {
  std::array<uint8_t, 80> z{};
  int x = 0, y = 0;
  for (int k = 0; k < 64; ++k) {
    z[k] = static_cast<uint8_t>(8 * y + x);
    if ((x + y) % 2 == 0) {  // moving up and to the right
      if (x == 7) {
        ++y;
      } else if (y == 0) {
        ++x;
      } else {
        ++x;
        --y;
      }
    } else {  // moving down and to the left
      if (y == 7) {
        ++x;
      } else if (x == 0) {
        ++y;
      } else {
        --x;
        ++y;
      }
    }
  }
  for (int k = 64; k < 80; ++k) z[k] = 64;
  return z;
}

// Natural-order index of each zigzag position, padded with 16 entries that point at a spare 65th
// slot so that a run past the end of a block stays inside the block buffer.
constexpr std::array<uint8_t, 80> kZigzagTable = makeZigzag();

#define IMGBATCH_ALWAYS_INLINE inline __attribute__((always_inline))

// Failures found while decoding a block; the text is chosen once the block has ended.
enum BlockError : int {
  kOk = 0,
  kDataEnd = -1,  // the block needed bits beyond the end of the data
  kBadCode = -2,
  kUninitialized = -3,
  kExcessiveDc = -4,
  kTooMany = -5,
  kUnexpectedCode = -6,
  kNoMemory = -7,
  kWiden = 1,  // a value needs int16 storage (progressive first scans only)
};

// Codes longer than the lookahead. Returns (length << 8) | symbol, or an error.
__attribute__((noinline)) int slowLookup(const HuffTable& t, uint64_t acc) {
  if (!t.defined) return kUninitialized;
  for (int len = kLookBits + 1; len <= 16; ++len) {
    const int32_t code = static_cast<int32_t>(acc >> (64 - len));
    if (code <= t.maxcode[len]) return len << 8 | t.values[code + t.valOffset[len]];
  }
  return kBadCode;
}

// Next symbol; the caller has made sure of at least 16 bits unless the data has ended.
IMGBATCH_ALWAYS_INLINE int decodeSymbol(Bits& b, const HuffTable& t) {
  int e = t.look[b.acc >> (64 - kLookBits)];
  if (e == 0) {
    e = slowLookup(t, b.acc);
    if (e < 0) return e == kBadCode && b.n < 16 ? kDataEnd : e;
  }
  const int len = e >> 8;
  b.acc <<= len;
  b.n -= len;
  return e & 0xff;
}

IMGBATCH_ALWAYS_INLINE uint32_t takeBits(Bits& b, int s) {
  const uint32_t v = static_cast<uint32_t>(b.acc >> (64 - s));
  b.acc <<= s;
  b.n -= s;
  return v;
}

IMGBATCH_ALWAYS_INLINE void ensure(BitReader& br, Bits& b) {
  if (b.n < 32) br.refill(b);
}

// Reports the end of the data in preference to a fault that the missing bits may have caused.
IMGBATCH_ALWAYS_INLINE int failure(const Bits& b, int e) {
  return b.n < 0 ? kDataEnd : e;
}

// The DC difference of the next block.
IMGBATCH_ALWAYS_INLINE int decodeDc(Bits& b, const HuffTable& t, int32_t& diff) {
  const int32_t f = t.fast[b.acc >> (64 - kLookBits)];
  if (f != 0) {
    const int used = f & 0xff;
    b.acc <<= used;
    b.n -= used;
    diff = f >> 16;
    return kOk;
  }
  const int s = decodeSymbol(b, t);
  if (s < 0) return s;
  if (s > 16) return failure(b, kExcessiveDc);
  diff = s == 0 ? 0 : extend(takeBits(b, s), s);
  return kOk;
}

inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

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

void fillBlock(uint8_t* dst, size_t stride, uint8_t v, int w, int h) {
  for (int y = 0; y < h; ++y) std::memset(dst + static_cast<size_t>(y) * stride, v, w);
}

// Writes one block of samples into the component's plane, clipped to its size.
IMGBATCH_ALWAYS_INLINE void putBlock(const Component& c, IdctFn idct, int bx, int by,
                                     const int16_t* blk, bool dcOnly) {
  const int x = bx * 8, y = by * 8;
  if (x >= c.cw || y >= c.ch) return;
  uint8_t* dst = c.plane + static_cast<size_t>(y) * c.stride + x;
  if (x + 8 <= c.cw && y + 8 <= c.ch) {
    if (dcOnly) {
      fillBlock(dst, c.stride, dcOnlySample(blk[0], c.quant[0]), 8, 8);
    } else {
      idct(blk, c.quant, dst, c.stride);
    }
    return;
  }
  const int w = std::min(8, c.cw - x), h = std::min(8, c.ch - y);
  if (dcOnly) {
    fillBlock(dst, c.stride, dcOnlySample(blk[0], c.quant[0]), w, h);
    return;
  }
  uint8_t tmp[64];
  idct(blk, c.quant, tmp, 8);
  for (int r = 0; r < h; ++r) std::memcpy(dst + static_cast<size_t>(r) * c.stride, tmp + 8 * r, w);
}

Error blockError(const BitReader& br, int e) {
  switch (e) {
    case kBadCode:
      return Error{"invalid JPEG format: bad Huffman code"};
    case kUninitialized:
      return Error{"invalid JPEG format: uninitialized Huffman table"};
    case kExcessiveDc:
      return Error{"unsupported JPEG feature: excessive DC component", ErrorKind::Unsupported};
    case kTooMany:
      return Error{"invalid JPEG format: too many coefficients"};
    case kUnexpectedCode:
      return Error{"invalid JPEG format: unexpected Huffman code"};
    case kNoMemory:
      return Error{"jpeg: out of memory", ErrorKind::OutOfMemory};
    default:
      break;
  }
  return br.endError();
}

// Counts MCUs down to the next restart marker.
struct RestartState {
  int interval;
  int left;
  int next = 0;  // number of the expected RSTm marker

  IMGBATCH_ALWAYS_INLINE bool due() const { return interval > 0 && left == 0; }
};

// Reads the restart marker and resets the prediction state; the bit state passes by value so that
// the scan loops can keep it in registers.
__attribute__((noinline)) std::expected<Bits, Error> restartNow(BitReader& br, Bits b,
                                                                RestartState& rs, int32_t* pred,
                                                                uint32_t* eobrun) {
  auto next = br.restart(b, rs.next);
  if (!next) return next;
  rs.next = (rs.next + 1) & 7;
  rs.left = rs.interval;
  for (int i = 0; i < 4; ++i) pred[i] = 0;
  *eobrun = 0;
  return next;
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

// The byte slots hold -127..127.
constexpr int kNarrowMax = 127;

// The first scan of a band of AC coefficients, from zigzag position k on; the mask gains the
// positions of the non-zero values stored. Into a byte slot (T = int8_t) it stops at the first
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

// A refinement scan of one block, in a byte slot only when every value stays in range. `mask`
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

int16_t* dcAt(const Component& c, int bx, int by) {
  return c.coef.dcRows[static_cast<size_t>(by)] + bx;
}

uint64_t* maskAt(const Component& c, int bx, int by) {
  return c.coef.maskRows[static_cast<size_t>(by)] + bx;
}

int8_t* slotAt(const Component& c, int bx, int by) {
  return c.coef.acRows[static_cast<size_t>(by)] + static_cast<size_t>(bx) * 64;
}

// The wide block of a widened byte slot.
int16_t* wideOf(const Component& c, const int8_t* slot) {
  uint32_t i;
  std::memcpy(&i, slot + 4, sizeof i);
  return c.coef.wide[i / kWideChunk].get() + static_cast<size_t>(i % kWideChunk) * 64;
}

// Moves the values of a byte slot into a new wide block; nullptr when memory runs out.
__attribute__((noinline)) int16_t* widen(Component& c, int8_t* slot) {
  CoefBands& cb = c.coef;
  const uint32_t i = cb.wideUsed;
  if (i % kWideChunk == 0) {
    // Owned before the list grows, so a failure to grow it frees the chunk.
    std::unique_ptr<int16_t, FreeCoef> p(
        static_cast<int16_t*>(std::calloc(size_t{kWideChunk} * 64, sizeof(int16_t))));
    if (p == nullptr) return nullptr;
    cb.wide.push_back(std::move(p));
  }
  ++cb.wideUsed;
  int16_t* w = cb.wide[i / kWideChunk].get() + static_cast<size_t>(i % kWideChunk) * 64;
  for (int j = 1; j < 64; ++j) w[j] = slot[j];
  slot[0] = 1;
  std::memcpy(slot + 4, &i, sizeof i);
  return w;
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
      int16_t* v = dcAt(c, bx, by);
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
            int16_t* v = dcAt(c, mx * c.h + x, my * c.v + y);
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
      int8_t* slot = slotAt(c, bx, by);
      uint64_t* mp = maskAt(c, bx, by);
      uint64_t m = *mp;
      int wideK = 0;
      int16_t wideV = 0;
      if (slot[0] == 0) {
        e = acFirst(br, b, ac, slot, m, s.ss, s.se, s.al, eobrun, wideK, wideV);
        if (e == kWiden) {
          int16_t* w = widen(c, slot);
          if (w == nullptr) {
            e = kNoMemory;
          } else {
            w[kZigzagTable[wideK]] = wideV;
            m |= uint64_t{1} << wideK;
            e = acFirst(br, b, ac, w, m, wideK + 1, s.se, s.al, eobrun, wideK, wideV);
          }
        }
      } else {
        e = acFirst(br, b, ac, wideOf(c, slot), m, s.ss, s.se, s.al, eobrun, wideK, wideV);
      }
      *mp = m;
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
    if (eobrun > 0 && narrowFits) {
      // Blocks inside an end-of-band run gain no coefficients: only their non-zero values in the
      // band take a correction bit each, and blocks without any are passed over.
      int64_t step = std::min<int64_t>(eobrun, last - i);
      eobrun -= static_cast<uint32_t>(step);
      i += step;
      while (step > 0) {
        const int n = static_cast<int>(std::min<int64_t>(step, c.vbw - bx));
        const uint64_t* m = maskAt(c, bx, by);
        for (int j = 0; j < n; ++j) {
          const uint64_t bits = m[j] & band;
          if (bits == 0) continue;
          Corrections cb;
          takeCorrections(br, b, cb, countBits(bits));
          int8_t* slot = slotAt(c, bx + j, by);
          if (slot[0] == 0) {
            applyCorrections(slot, bits, cb, p1);
          } else {
            applyCorrections(wideOf(c, slot), bits, cb, p1);
          }
        }
        step -= n;
        bx += n;
        if (bx == c.vbw) {
          bx = 0;
          ++by;
        }
      }
      if (b.n < 0) e = kDataEnd;
      continue;
    }
    int8_t* slot = slotAt(c, bx, by);
    uint64_t& m = *maskAt(c, bx, by);
    if (slot[0] == 0 && narrowFits) {
      e = acRefine(br, b, ac, slot, m, s.ss, s.se, s.al, eobrun);
    } else {
      int16_t* w = slot[0] == 0 ? widen(c, slot) : wideOf(c, slot);
      e = w == nullptr ? kNoMemory : acRefine(br, b, ac, w, m, s.ss, s.se, s.al, eobrun);
    }
    ++i;
    if (++bx == c.vbw) {
      bx = 0;
      ++by;
    }
  }
  state = b;
  return e;
}

// AC scans read a block's mask and byte slot before they write them. Calloc'd pages that are
// read before they are written are first mapped to the shared zero page, and the write that
// follows then replaces that page and flushes every core's TLB, which stalls the other workers.
// So the masks and byte slots of a band are written over with zeros once, just before the first
// AC scan reaches the band (only AC scans write them). Returns the end of the band that holds
// block i of the single-component scan.
int64_t prepareSlots(Component& c, int64_t i) {
  CoefBands& cb = c.coef;
  const auto by = static_cast<int>(i / c.vbw);
  const int band = by / cb.bandRows;
  const int first = band * cb.bandRows;
  const int rows = std::min(cb.bandRows, c.bh - first);
  if (cb.slotsWritten[static_cast<size_t>(band)] == 0) {
    const size_t blocks = static_cast<size_t>(rows) * static_cast<size_t>(c.bw);
    std::memset(cb.maskRows[static_cast<size_t>(first)], 0, blocks * sizeof(uint64_t));
    std::memset(cb.acRows[static_cast<size_t>(first)], 0, blocks * 64);
    cb.slotsWritten[static_cast<size_t>(band)] = 1;
  }
  return static_cast<int64_t>(std::min(first + rows, c.vbh)) * c.vbw;
}

Status decodeProgressive(Reader& r, Frame& f, const Scan& s, const Tables& t, int ri) {
  BitReader br(r);
  Bits b = br.start();
  int32_t pred[4] = {};
  uint32_t eobrun = 0;
  RestartState rs{ri, ri};
  Component& c0 = f.comp[s.c[0].ci];
  // Restart intervals count MCUs: single blocks in a one-component scan.
  const int64_t total =
      s.n == 1 ? static_cast<int64_t>(c0.vbw) * c0.vbh : static_cast<int64_t>(f.mcusX) * f.mcusY;
  for (int64_t i = 0; i < total;) {
    if (rs.due()) {
      auto nb = restartNow(br, b, rs, pred, &eobrun);
      if (!nb) return std::unexpected(nb.error());
      b = *nb;
    }
    int64_t last = rs.interval > 0 ? std::min<int64_t>(total, i + rs.left) : total;
    if (s.ss != 0) last = std::min(last, prepareSlots(c0, i));
    const int e = s.ss == 0   ? dcRun(br, b, f, s, t, i, last, pred)
                  : s.ah == 0 ? acFirstRun(br, b, c0, t.acTable(s.c[0].ta), s, i, last, eobrun)
                              : acRefineRun(br, b, c0, t.acTable(s.c[0].ta), s, i, last, eobrun);
    if (e != kOk) return std::unexpected(blockError(br, e));
    rs.left -= static_cast<int>(last - i);
    i = last;
  }
  br.commit(b);
  return {};
}

}  // namespace

uint8_t naturalIndex(int k) {
  return kZigzagTable[k];
}

Status decodeScan(Reader& r, Frame& f, const Scan& s, const Tables& t, int restartInterval) {
  if (f.progressive) return decodeProgressive(r, f, s, t, restartInterval);
  return decodeSequential(r, f, s, t, restartInterval);
}

namespace {

// The 64 coefficients of a byte slot as int16, with its DC value in front; whether any AC value
// is non-zero. The first row is put together before it is stored whole: a narrower store into a
// row that the transform then loads whole would stall the load.
IMGBATCH_ALWAYS_INLINE bool expandSlot(const int8_t* slot, int16_t dc, int16_t* blk) {
  uint64_t any = 0;  // slot 0 is zero in a byte slot
  for (int r = 0; r < 8; ++r) {
    uint64_t bits;
    std::memcpy(&bits, slot + 8 * r, sizeof bits);
    any |= bits;
  }
  int16_t first[8];
  for (int i = 0; i < 8; ++i) first[i] = slot[i];
  first[0] = dc;
  std::memcpy(blk, first, sizeof first);
  for (int i = 8; i < 64; ++i) blk[i] = slot[i];
  return any != 0;
}

}  // namespace

int coefBandRows(int blocksPerRow) {
  // Well above the 256 KiB from which the allocator maps blocks on their own.
  constexpr size_t kBandBytes = size_t{512} << 10;
  const size_t rowBytes =
      static_cast<size_t>(std::max(blocksPerRow, 1)) * (64 + sizeof(int16_t) + sizeof(uint64_t));
  return static_cast<int>(std::max<size_t>(1, (kBandBytes + rowBytes - 1) / rowBytes));
}

bool allocateCoefficients(Component& c) {
  CoefBands& cb = c.coef;
  cb = CoefBands{};
  cb.bandRows = coefBandRows(c.bw);
  cb.dcRows.assign(static_cast<size_t>(c.bh), nullptr);
  cb.maskRows.assign(static_cast<size_t>(c.bh), nullptr);
  cb.acRows.assign(static_cast<size_t>(c.bh), nullptr);
  cb.slotsWritten.assign(static_cast<size_t>((c.bh + cb.bandRows - 1) / cb.bandRows), 0);
  const size_t bw = static_cast<size_t>(c.bw);
  for (int by = 0; by < c.bh; by += cb.bandRows) {
    const size_t n = static_cast<size_t>(std::min(cb.bandRows, c.bh - by));
    // The DC values, the masks from an 8-byte boundary, then the byte slots from a 64-byte one.
    const size_t masksAt = (n * bw * sizeof(int16_t) + 7) & ~size_t{7};
    const size_t slotsAt = (masksAt + n * bw * sizeof(uint64_t) + 63) & ~size_t{63};
    const size_t bytes = slotsAt + n * bw * 64;
    std::unique_ptr<uint8_t, FreeCoef> band(
        static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1)));
    if (band == nullptr) return false;
    uint8_t* const p = band.get();
    cb.bands.push_back(std::move(band));
    for (size_t r = 0; r < n; ++r) {
      cb.dcRows[by + r] = reinterpret_cast<int16_t*>(p) + r * bw;
      cb.maskRows[by + r] = reinterpret_cast<uint64_t*>(p + masksAt) + r * bw;
      cb.acRows[by + r] = reinterpret_cast<int8_t*>(p + slotsAt) + r * bw * 64;
    }
  }
  return true;
}

void reconstructProgressive(Frame& f) {
  const IdctFn idct = bestIdct();
  for (int ci = 0; ci < f.nComp; ++ci) {
    Component& c = f.comp[ci];
    CoefBands& cb = c.coef;
    alignas(32) int16_t blk[64];
    for (size_t band = 0; band < cb.bands.size(); ++band) {
      const int by0 = static_cast<int>(band) * cb.bandRows;
      const int by1 = std::min(by0 + cb.bandRows, c.vbh);
      for (int by = by0; by < by1; ++by) {
        const int16_t* dc = dcAt(c, 0, by);
        const int8_t* slot = slotAt(c, 0, by);
        for (int bx = 0; bx < c.vbw; ++bx, slot += 64) {
          const int16_t* values = blk;
          int acc = 0;
          if (slot[0] == 0) {
            acc = expandSlot(slot, dc[bx], blk) ? 1 : 0;
          } else {
            int16_t* w = wideOf(c, slot);
            w[0] = dc[bx];
            for (int i = 1; i < 64; ++i) acc |= w[i];
            values = w;
          }
          putBlock(c, idct, bx, by, values, acc == 0);
        }
      }
      // These rows are final: their coefficients are no longer needed.
      cb.bands[band].reset();
    }
    cb = CoefBands{};
  }
}

}  // namespace imgbatch::jpeg
