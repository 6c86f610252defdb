// Huffman decoding of JPEG entropy-coded data: lookup tables and the bit reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "imageio/byte_reader.h"

namespace imgbatch::jpeg {

inline constexpr int kLookBits = 11;

// One decoding table, built from the 16 code counts and the symbol values of a DHT entry.
struct HuffTable {
  bool defined = false;
  // Indexed by the next kLookBits bits: (code length << 8) | symbol, or 0 when the code is longer.
  uint16_t look[1 << kLookBits];
  // Indexed the same way: a whole coefficient whose code and extra bits fit in kLookBits bits,
  // as (value << 16) | (zero run << 8) | bits used; 0 when it does not fit (or for EOB and ZRL).
  // For DC tables the run is 0 and the value is the difference.
  int32_t fast[1 << kLookBits];
  // Codes longer than kLookBits: the largest code of each length (-1 when none) and the offset
  // from a code to its symbol's index.
  int32_t maxcode[18];
  int32_t valOffset[18];
  uint8_t values[256];

  void build(bool dcTable, const uint8_t counts[16], const uint8_t* symbols);
};

// A table that no DHT segment has defined: every lookup falls through to the slow path, which
// reports it.
const HuffTable& undefinedHuffTable();

// Sign extension of an s-bit magnitude category value (T.81 F.2.2.1).
inline int32_t extend(uint32_t v, int s) {
  return v < (uint32_t{1} << (s - 1)) ? static_cast<int32_t>(v) - ((int32_t{1} << s) - 1)
                                      : static_cast<int32_t>(v);
}

// The hot part of the bit reader, kept in registers by the scan loops. `acc` holds the next bits
// from its most significant end; `n` counts the real ones. Past the end of the data the reader
// supplies zero bits and `n` goes negative, which the callers check after each block.
struct Bits {
  uint64_t acc;
  const uint8_t* p;
  int n;
};

// Reads the entropy-coded bytes of a scan from the Reader's buffer, removing stuffed zero bytes,
// and stops in front of any marker.
class BitReader {
 public:
  enum class End : uint8_t { None, Marker, Eof, HostError };

  explicit BitReader(Reader& r);

  Bits start();
  // Hands the bytes used so far back to the Reader.
  void commit(Bits b) {
    r_.consume(static_cast<size_t>(b.p - base_));
    base_ = b.p;
  }

  // Tops the bit buffer up to at least 57 bits, or to the end of the data.
  __attribute__((always_inline)) inline void refill(Bits& b) {
    if (end_ - b.p >= 8) {
      uint64_t w;
      std::memcpy(&w, b.p, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      w = __builtin_bswap64(w);
#endif
      // No 0xff among the eight bytes: take as many whole bytes as fit.
      const uint64_t nw = ~w;
      if (((nw - 0x0101010101010101ull) & w & 0x8080808080808080ull) == 0) {
        b.acc |= w >> b.n;
        b.p += (63 - b.n) >> 3;
        b.n |= 56;
        return;
      }
    }
    b = refillSlow(b);
  }

  // After a restart interval: drops the buffered bits and expects the marker RSTm.
  std::expected<Bits, Error> restart(Bits b, int m);

  // The error text for a block that needed bits beyond the end of the data.
  Error endError() const;
  bool ended() const {
    return end != End::None;
  }

  End end = End::None;

 private:
  Bits refillSlow(Bits b);
  // Makes the next bytes available; false at the end of the data (or on a host error).
  bool more(const uint8_t* p);
  bool moreTwo(const uint8_t* p);
  void setEnd(End e) {
    if (end == End::None) end = e;
  }

  Reader& r_;
  const uint8_t* base_ = nullptr;
  const uint8_t* end_ = nullptr;
  Error hostError_;
};

}  // namespace imgbatch::jpeg
