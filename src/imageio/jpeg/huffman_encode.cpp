#include "imageio/jpeg/huffman_encode.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace imgbatch::jpeg {
namespace {

// The bit writer's state, held in locals while a block is coded so that the byte stores do
// not force it back to memory after every code. acc holds count pending bits at its top.
struct Bits {
  uint64_t acc;
  int count;
  uint8_t* out;

  // len in 1..32, bits < 2^len, count + len <= 64.
  void put(uint64_t bits, int len) {
    count += len;
    acc |= bits << (64 - count);
  }
  // Stores the pending bits as eight bytes, most significant first, and moves past the whole
  // bytes among them; afterwards 0..7 bits are pending.
  void flush() {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(acc >> (56 - 8 * i));
    std::memcpy(out, bytes, 8);
    const int whole = count & ~7;
    out += whole >> 3;
    acc = whole == 64 ? 0 : acc << whole;
    count &= 7;
  }
};

// The size category of v (the bit length of |v|) and its extra bits: the low bits of v, or
// of v - 1 when v is negative.
inline int category(int v) {
  return std::bit_width(static_cast<unsigned>(v < 0 ? -v : v));
}
inline int categoryNonzero(int v) {
#if defined(__GNUC__)
  return 32 - __builtin_clz(static_cast<unsigned>(v < 0 ? -v : v));
#else
  return category(v);
#endif
}
uint64_t loadBigEndian(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}
void storeBigEndian(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
}

inline uint32_t extraBits(int v, int n) {
  return static_cast<uint32_t>(v + (v >> 31)) & ((1u << n) - 1);
}

}  // namespace

void EntropyWriter::encodeBlock(const int16_t* coef, uint64_t nonzero, int& lastDc, int table) {
  const HuffmanCode* dc = kDcCodes[table].data();
  const HuffmanCode* ac = kAcCodes[table].data();
  Bits b{acc_, count_, buf_ + n_};

  // At most 7 bits are pending between codes after a flush, and a code with its extra bits
  // takes at most 27, so flushing after the DC code and after every second AC code keeps the
  // word from overflowing.
  const int diff = coef[0] - lastDc;
  lastDc = coef[0];
  const int dn = category(diff);
  b.put((uint64_t{dc[dn].code} << dn) | extraBits(diff, dn), dc[dn].length + dn);
  b.flush();

  uint64_t mask = zigzagMask(nonzero) & ~uint64_t{1};
  int last = 0;
  bool odd = false;
  while (mask != 0) {
    const int k = std::countr_zero(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    last = k;
    while (run > 15) {
      b.put(ac[0xf0].code, ac[0xf0].length);
      b.flush();
      run -= 16;
    }
    const int v = coef[kZigzag[k]];
    const int n = categoryNonzero(v);
    const HuffmanCode c = ac[(run << 4) | n];
    b.put((uint64_t{c.code} << n) | extraBits(v, n), c.length + n);
    // Two codes add at most 54 bits to the 7 left by a flush.
    if (odd) b.flush();
    odd = !odd;
  }
  if (last != 63) b.put(ac[0x00].code, ac[0x00].length);
  b.flush();

  acc_ = b.acc;
  count_ = b.count;
  n_ = static_cast<size_t>(b.out - buf_);
}

Status EntropyWriter::stuffed(const uint8_t* p, const uint8_t* end) {
  // Every 0xFF byte of the coded data is followed by a zero byte.
  static constexpr uint8_t kZero[1] = {0};
  while (p < end) {
    const void* ff = std::memchr(p, 0xff, static_cast<size_t>(end - p));
    const uint8_t* stop = ff ? static_cast<const uint8_t*>(ff) + 1 : end;
    if (auto s = out_->write(std::span<const uint8_t>(p, stop)); !s) return s;
    if (ff) {
      if (auto s = out_->write(kZero); !s) return s;
    }
    p = stop;
  }
  return {};
}

Status EntropyWriter::pass() {
  const size_t n = n_;
  n_ = 0;
  if (band_ != nullptr) {
    if (!band_->append(buf_, n)) return fail(ErrorKind::OutOfMemory, "jpeg: no memory for a band");
    return {};
  }
  return stuffed(buf_, buf_ + n);
}

Status EntropyWriter::finish() {
  Bits b{acc_, count_, buf_ + n_};
  if (const int pad = (8 - b.count % 8) % 8; pad != 0) b.put((1u << pad) - 1, pad);
  b.flush();
  acc_ = 0;
  count_ = 0;
  n_ = static_cast<size_t>(b.out - buf_);
  return pass();
}

std::expected<EntropyWriter::Tail, Error> EntropyWriter::endBand() {
  if (auto s = pass(); !s) return std::unexpected(s.error());
  const Tail t{static_cast<uint8_t>(acc_ >> 56), count_};
  acc_ = 0;
  count_ = 0;
  return t;
}

Status EntropyWriter::append(std::span<const uint8_t> bytes, Tail tail) {
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  const int c = count_;
  if (c == 0) {
    // Byte-aligned: the band's bytes go out as they are.
    if (auto s = pass(); !s) return s;
    if (auto s = stuffed(p, end); !s) return s;
  } else {
    // Every byte of the band is split across two bytes of the stream: its top 8 - c bits end
    // the pending byte, its low c bits start the next one.
    unsigned carry = static_cast<unsigned>(acc_ >> 56);
    while (p < end) {
      const size_t room = kDrainAt - std::min(n_, kDrainAt);
      const uint8_t* stop = p + std::min(room, static_cast<size_t>(end - p));
      uint8_t* o = buf_ + n_;
      for (; stop - p >= 8; p += 8, o += 8) {
        const uint64_t w = loadBigEndian(p);
        storeBigEndian(o, (uint64_t{carry} << 56) | (w >> c));
        carry = static_cast<uint8_t>(w << (8 - c));
      }
      for (; p < stop; ++p) {
        *o++ = static_cast<uint8_t>(carry | (*p >> c));
        carry = (*p << (8 - c)) & 0xff;
      }
      n_ = static_cast<size_t>(o - buf_);
      if (n_ >= kDrainAt) {
        if (auto s = pass(); !s) return s;
      }
    }
    acc_ = uint64_t{carry} << 56;
  }
  if (tail.count != 0) {
    Bits b{acc_, count_, buf_ + n_};
    b.put(tail.bits >> (8 - tail.count), tail.count);
    b.flush();
    acc_ = b.acc;
    count_ = b.count;
    n_ = static_cast<size_t>(b.out - buf_);
  }
  return drain();
}

}  // namespace imgbatch::jpeg
