// Huffman coding of quantised blocks into entropy-coded JPEG data.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <span>

#include "base/byte_sink.h"
#include "imageio/jpeg/tables.h"

namespace imgbatch::jpeg {

// The code of every symbol of one table (T.81 Annex C); length 0 marks a symbol without code.
struct HuffmanCode {
  uint16_t code = 0;
  uint8_t length = 0;
};
using HuffmanCodes = std::array<HuffmanCode, 256>;

constexpr HuffmanCodes makeCodes(const HuffmanTable& table) {
  HuffmanCodes t{};
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < table.counts[len - 1]; ++i, ++k) {
      t[table.symbols[k]] = {static_cast<uint16_t>(code++), static_cast<uint8_t>(len)};
    }
    code <<= 1;
  }
  return t;
}

inline constexpr std::array<HuffmanCodes, 2> kDcCodes = {makeCodes(kDcLuma), makeCodes(kDcChroma)};
inline constexpr std::array<HuffmanCodes, 2> kAcCodes = {makeCodes(kAcLuma), makeCodes(kAcChroma)};

// Turns a mask over natural positions into the mask over zig-zag positions, one byte (one row
// of the block) at a time: kZigzagMask[r][b] has bit k set when bit j of b marks natural
// position 8r + j and kZigzag[k] == 8r + j.
struct ZigzagMaskTable {
  std::array<std::array<uint64_t, 256>, 8> t{};
};
constexpr ZigzagMaskTable makeZigzagMask() {
  std::array<int, 64> pos{};
  for (int k = 0; k < 64; ++k) pos[kZigzag[k]] = k;
  ZigzagMaskTable z{};
  for (int r = 0; r < 8; ++r) {
    for (int b = 0; b < 256; ++b) {
      uint64_t m = 0;
      for (int j = 0; j < 8; ++j) {
        if (b & (1 << j)) m |= uint64_t{1} << pos[8 * r + j];
      }
      z.t[r][b] = m;
    }
  }
  return z;
}
inline constexpr ZigzagMaskTable kZigzagMask = makeZigzagMask();

inline uint64_t zigzagMask(uint64_t natural) {
  uint64_t m = 0;
  for (int r = 0; r < 8; ++r) m |= kZigzagMask.t[r][(natural >> (8 * r)) & 0xff];
  return m;
}

// Writes Huffman-coded blocks into a BufferedWriter. The codes are packed without stuffing into
// a local buffer, eight bytes at a time and without branches; the zero byte after every 0xFF is
// inserted when the buffer is handed on.
//
// A writer can instead gather the bits of one band of the scan in memory, unstuffed, for another
// writer to append() behind what it has written: stuffing then happens once, on the joined
// stream, so that a 0xFF made of the end of one band and the start of the next is followed by a
// zero byte as well.
class EntropyWriter {
 public:
  // Where a band writer's bytes go.
  class BandBytes {
   public:
    // Appends n bytes; false when there is no memory for them.
    virtual bool append(const uint8_t* p, size_t n) = 0;

   protected:
    ~BandBytes() = default;
  };

  explicit EntropyWriter(BufferedWriter& out) : out_(&out) {}
  // Gathers whole bytes into `band`, never stuffed; endBand() gives the bits left. drain() and
  // endBand() fail when the band refuses bytes.
  explicit EntropyWriter(BandBytes& band) : band_(&band) {}

  // coef: 64 quantised coefficients in natural order; nonzero: bit i set when coef[i] != 0.
  // lastDc is the previous DC value of the block's component and is updated. table: 0 for
  // luminance, 1 for chrominance.
  void encodeBlock(const int16_t* coef, uint64_t nonzero, int& lastDc, int table);

  // Hands the bytes gathered so far on when enough have piled up. Called after each unit of at
  // most six blocks.
  Status drain() {
    if (n_ < kDrainAt) return {};
    return pass();
  }
  // Fills the last byte with 1 bits and hands everything on.
  Status finish();

  // The bits of a band after its whole bytes: `count` (0..7) bits at the top of `bits`.
  struct Tail {
    uint8_t bits = 0;
    int count = 0;
  };
  // A band writer: moves every whole byte into the band and gives the bits that remain.
  std::expected<Tail, Error> endBand();
  // Appends the bits of a band, its whole bytes and then its tail, as if they had been coded
  // here. The band's bytes are stuffed on the way out like this writer's own.
  Status append(std::span<const uint8_t> bytes, Tail tail);

 private:
  static constexpr size_t kDrainAt = 4096;
  // Room for six blocks at worst (64 codes of at most 27 bits each) and one spare word.
  static constexpr size_t kSlack = 6 * 220 + 16;

  Status pass();
  Status stuffed(const uint8_t* p, const uint8_t* end);

  BufferedWriter* out_ = nullptr;
  BandBytes* band_ = nullptr;
  uint64_t acc_ = 0;  // pending bits, left-aligned
  int count_ = 0;     // number of pending bits, 0..7 between blocks
  size_t n_ = 0;
  uint8_t buf_[kDrainAt + kSlack];
};

}  // namespace imgbatch::jpeg
