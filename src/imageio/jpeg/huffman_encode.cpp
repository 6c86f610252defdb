#include "imageio/jpeg/huffman_encode.h"

#include <cstring>

namespace imgbatch::jpeg {
namespace {

// The bit writer's state, held in locals while a block is coded so that the byte stores do
// not force it back to memory after every code.
struct Bits {
  uint64_t acc;
  int free;  // 1..64 bits still free in acc
  uint8_t* out;

  void byte(uint8_t b) {
    *out++ = b;
    if (b == 0xff) *out++ = 0;
  }
  void word(uint64_t w) {
    const uint64_t v = ~w;  // a zero byte here is a 0xFF byte in w
    if (((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) == 0) {
      uint8_t bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(w >> (56 - 8 * i));
      std::memcpy(out, bytes, 8);
      out += 8;
      return;
    }
    for (int i = 56; i >= 0; i -= 8) byte(static_cast<uint8_t>(w >> i));
  }
  // len <= 32, bits < 2^len.
  void put(uint64_t bits, int len) {
    if (len < free) {
      acc = (acc << len) | bits;
      free -= len;
      return;
    }
    // The word fills up: send it and start the next with bits. Their top len - rest bits have
    // gone out already; the 64 - rest bits that follow push them out of acc before it is sent.
    const int rest = len - free;
    word((acc << free) | (bits >> rest));
    acc = bits;
    free = 64 - rest;
  }
};

// The size category of v (the bit length of |v|) and its extra bits: the low bits of v, or
// of v - 1 when v is negative.
inline int category(int v) {
  return std::bit_width(static_cast<unsigned>(v < 0 ? -v : v));
}
inline uint32_t extraBits(int v, int n) {
  return static_cast<uint32_t>(v + (v >> 31)) & ((1u << n) - 1);
}

}  // namespace

void EntropyWriter::encodeBlock(const int16_t* coef, uint64_t nonzero, int& lastDc, int table) {
  const HuffmanCodes& dc = kDcCodes[table];
  const HuffmanCodes& ac = kAcCodes[table];
  Bits b{acc_, free_, buf_ + n_};

  const int diff = coef[0] - lastDc;
  lastDc = coef[0];
  const int dn = category(diff);
  b.put((uint64_t{dc.code[dn]} << dn) | extraBits(diff, dn), dc.length[dn] + dn);

  uint64_t mask = zigzagMask(nonzero) & ~uint64_t{1};
  int last = 0;
  while (mask != 0) {
    const int k = std::countr_zero(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    last = k;
    while (run > 15) {
      b.put(ac.code[0xf0], ac.length[0xf0]);
      run -= 16;
    }
    const int v = coef[kZigzag[k]];
    const int n = category(v);
    const int sym = (run << 4) | n;
    b.put((uint64_t{ac.code[sym]} << n) | extraBits(v, n), ac.length[sym] + n);
  }
  if (last != 63) b.put(ac.code[0x00], ac.length[0x00]);

  acc_ = b.acc;
  free_ = b.free;
  n_ = static_cast<size_t>(b.out - buf_);
}

Status EntropyWriter::pass() {
  auto s = out_.write(std::span<const uint8_t>(buf_, n_));
  n_ = 0;
  return s;
}

Status EntropyWriter::finish() {
  Bits b{acc_, free_, buf_ + n_};
  if (const int pad = (8 - (64 - b.free) % 8) % 8; pad != 0) b.put((1u << pad) - 1, pad);
  for (int i = 64 - b.free - 8; i >= 0; i -= 8) b.byte(static_cast<uint8_t>(b.acc >> i));
  acc_ = 0;
  free_ = 64;
  n_ = static_cast<size_t>(b.out - buf_);
  return pass();
}

}  // namespace imgbatch::jpeg
