// The parts of block decoding that sequential and progressive scans share: the zigzag order,
// symbol and DC decoding on the bits kept in registers, the failures of a block and their texts,
// restart intervals, and the writing of a block's samples.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "imageio/byte_reader.h"
#include "imageio/jpeg/decoder_scan.h"
#include "imageio/jpeg/huffman_decode.h"
#include "imageio/jpeg/idct.h"

namespace imgbatch::jpeg {

#define IMGBATCH_ALWAYS_INLINE inline __attribute__((always_inline))

constexpr std::array<uint8_t, 80> makeZigzagTable() {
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
inline constexpr std::array<uint8_t, 80> kZigzagTable = makeZigzagTable();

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
static inline __attribute__((noinline)) int slowLookup(const HuffTable& t, uint64_t acc) {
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

inline void fillBlock(uint8_t* dst, size_t stride, uint8_t v, int w, int h) {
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

// The error of a block that failed with `e`.
Error blockError(const BitReader& br, int e);

// Counts MCUs down to the next restart marker.
struct RestartState {
  int interval;
  int left;
  int next = 0;  // number of the expected RSTm marker

  IMGBATCH_ALWAYS_INLINE bool due() const { return interval > 0 && left == 0; }
};

// Reads the restart marker and resets the prediction state; the bit state passes by value so that
// the scan loops can keep it in registers.
static inline __attribute__((noinline)) std::expected<Bits, Error> restartNow(BitReader& br, Bits b,
                                                                              RestartState& rs,
                                                                              int32_t* pred,
                                                                              uint32_t* eobrun) {
  auto next = br.restart(b, rs.next);
  if (!next) return next;
  rs.next = (rs.next + 1) & 7;
  rs.left = rs.interval;
  for (int i = 0; i < 4; ++i) pred[i] = 0;
  *eobrun = 0;
  return next;
}

class ScanGate;

// The entropy-coded data of one scan, by the kind of frame. A progressive scan decoded beside
// others has a gate that it passes row by row.
Status decodeSequential(Reader& r, Frame& f, const Scan& s, const Tables& t, int restartInterval,
                        const CodecContext& ctx);
Status decodeProgressive(Reader& r, Frame& f, const Scan& s, const Tables& t, int restartInterval,
                         ScanGate* gate = nullptr);
// Units [first, last) of a sequential scan with restart intervals, `first` the start of an
// interval and `r` at the data that follows the restart marker in front of it (or at the scan's
// data when first is 0); the samples are written as each unit is decoded. Unless `last` ends the
// scan, the restart marker after it is read as well, as the next unit would have read it.
Status decodeSequentialPart(Reader& r, Frame& f, const Scan& s, const Tables& t,
                            int restartInterval, int64_t first, int64_t last);

}  // namespace imgbatch::jpeg
