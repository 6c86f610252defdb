// Huffman coding of quantised blocks into entropy-coded JPEG data.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "imageio/byte_sink.h"
#include "imageio/jpeg/tables.h"

namespace imgbatch::jpeg {

// The code of every symbol of one table (T.81 Annex C); length 0 marks a symbol without code.
struct HuffmanCodes {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
};

constexpr HuffmanCodes makeCodes(const HuffmanSpec& spec) {
  HuffmanCodes t{};
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < spec.counts[len - 1]; ++i, ++k) {
      t.code[spec.symbols[k]] = static_cast<uint16_t>(code++);
      t.length[spec.symbols[k]] = static_cast<uint8_t>(len);
    }
    code <<= 1;
  }
  return t;
}

inline constexpr std::array<HuffmanCodes, 2> kDcCodes = {makeCodes(kDcLuma), makeCodes(kDcChroma)};
inline constexpr std::array<HuffmanCodes, 2> kAcCodes = {makeCodes(kAcLuma), makeCodes(kAcChroma)};

// Bit k is set when zz[k] is not zero.
uint64_t nonzeroMaskPlain(const int16_t* zz);
#if defined(__SSE2__) || defined(_M_X64)
uint64_t nonzeroMaskSimd(const int16_t* zz);
#endif

// Writes Huffman-coded blocks, stuffing a zero byte after every 0xFF, into a BufferedWriter.
// Bits gather in a 64-bit word that goes out eight bytes at a time.
class EntropyWriter {
 public:
  explicit EntropyWriter(BufferedWriter& out) : out_(out) {}

  // coef: 64 quantised coefficients in natural order. lastDc is the previous DC value of the
  // block's component and is updated. table: 0 luminance, 1 chrominance.
  void encodeBlock(const int16_t* coef, int& lastDc, int table);

  // Hands the bytes gathered so far to the writer when enough have piled up.
  Status drain() {
    if (n_ < kDrainAt) return {};
    return pass();
  }
  // Fills the last byte with 1 bits and hands everything to the writer.
  Status finish();

 private:
  static constexpr size_t kDrainAt = 4096;
  // Room for the worst case of one block (64 coefficients of 27 bits, every byte stuffed).
  static constexpr size_t kSlack = 1024;

  void put(uint64_t bits, int len) {  // len <= 32, bits < 2^len
    if (len < free_) {
      acc_ = (acc_ << len) | bits;
      free_ -= len;
      return;
    }
    // The word fills up: send it, and keep bits in acc_. Its top len - rest bits have been sent
    // already; 64 - rest more bits push them out before the next word goes.
    const int rest = len - free_;
    emitWord((acc_ << free_) | (bits >> rest));
    acc_ = bits;
    free_ = 64 - rest;
  }
  void emitWord(uint64_t w) {
    const uint64_t v = ~w;  // a zero byte here is a 0xFF byte in w
    if (((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) == 0) {
      uint8_t bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(w >> (56 - 8 * i));
      std::memcpy(buf_ + n_, bytes, 8);
      n_ += 8;
      return;
    }
    for (int i = 56; i >= 0; i -= 8) emitByte(static_cast<uint8_t>(w >> i));
  }
  void emitByte(uint8_t b) {
    buf_[n_++] = b;
    if (b == 0xff) buf_[n_++] = 0;
  }
  Status pass();

  BufferedWriter& out_;
  uint64_t acc_ = 0;
  int free_ = 64;
  size_t n_ = 0;
  uint8_t buf_[kDrainAt + kSlack];
};

}  // namespace imgbatch::jpeg
