#include "imageio/tiff/lzw.h"

#include <algorithm>
#include <cstring>

namespace imgbatch::tiff {

void LzwDecoder::reset(std::span<const uint8_t> in) {
  in_ = in.data();
  inEnd_ = in.data() + in.size();
  bits_ = 0;
  nbits_ = 0;
  done_ = false;
  pendingPos_ = pendingEnd_ = 0;
  resetTable();
  for (unsigned i = 0; i < 256; ++i) {
    suffix_[i] = first_[i] = static_cast<uint8_t>(i);
    length_[i] = 1;
  }
}

std::expected<size_t, Error> LzwDecoder::read(std::span<uint8_t> out) {
  uint8_t* dst = out.data();
  uint8_t* const end = out.data() + out.size();

  if (pendingPos_ < pendingEnd_) {
    const size_t k = std::min<size_t>(pendingEnd_ - pendingPos_, out.size());
    std::memcpy(dst, pending_ + pendingPos_, k);
    pendingPos_ += static_cast<unsigned>(k);
    dst += k;
  }

  // Local copies keep the hot state in registers.
  uint64_t bits = bits_;
  unsigned nbits = nbits_;
  const uint8_t* in = in_;
  unsigned width = width_, next = next_, prev = prev_;

  while (dst < end && !done_) {
    if (nbits < width) {
      if (inEnd_ - in >= 8) {
        // Take as many whole bytes as fit below the pending bits.
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = w << 8 | in[i];
        const unsigned take = (64 - nbits) >> 3;
        bits |= (take == 8 ? w : w >> (64 - 8 * take)) << (64 - nbits - 8 * take);
        in += take;
        nbits += 8 * take;
      } else {
        while (nbits <= 56 && in < inEnd_) {
          bits |= uint64_t{*in++} << (56 - nbits);
          nbits += 8;
        }
        if (nbits < width) {
          done_ = true;  // the input ends without an end-of-information code
          break;
        }
      }
    }
    const unsigned code = static_cast<unsigned>(bits >> (64 - width));
    bits <<= width;
    nbits -= width;

    if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = kNone;
      continue;
    }
    if (code == kEnd) {
      done_ = true;
      break;
    }

    unsigned len;
    uint8_t firstByte;
    if (code < next) {
      len = length_[code];
      firstByte = first_[code];
    } else if (code == next && prev != kNone) {
      len = length_[prev] + 1u;
      firstByte = first_[prev];
    } else {
      bits_ = bits, nbits_ = nbits, in_ = in, width_ = width, next_ = next, prev_ = prev;
      return fail("lzw: invalid code");
    }

    // Write the string backwards, into the caller's buffer when it fits, else into pending_.
    const size_t room = static_cast<size_t>(end - dst);
    uint8_t* base = len <= room ? dst : pending_;
    uint8_t* p = base + len - 1;
    unsigned c = code;
    if (code == next) {
      *p-- = firstByte;
      c = prev;
    }
    while (c >= kFirst) {
      *p-- = suffix_[c];
      c = prefix_[c];
    }
    *p = static_cast<uint8_t>(c);
    if (base == dst) {
      dst += len;
    } else {
      std::memcpy(dst, pending_, room);
      dst += room;
      pendingPos_ = static_cast<unsigned>(room);
      pendingEnd_ = len;
    }

    if (prev != kNone && next < kTableSize) {
      prefix_[next] = static_cast<uint16_t>(prev);
      suffix_[next] = firstByte;
      first_[next] = first_[prev];
      length_[next] = static_cast<uint16_t>(length_[prev] + 1);
      ++next;
      // The width grows one code before the table fills up its current width.
      if (next + 1 >= (1u << width) && width < 12) ++width;
    }
    prev = code;
  }

  bits_ = bits, nbits_ = nbits, in_ = in, width_ = width, next_ = next, prev_ = prev;
  return static_cast<size_t>(dst - out.data());
}

}  // namespace imgbatch::tiff
