#include "imageio/tiff/lzw.h"

#include <algorithm>
#include <cstring>

namespace imgbatch::tiff {

LzwDecoder::LzwDecoder() : window_(new uint8_t[kWindowSize + kSlack]) {
  for (unsigned i = 0; i < 256; ++i) {
    head_[i] = i;
    length_[i] = 1;
  }
}

void LzwDecoder::reset(std::span<const uint8_t> in) {
  in_ = in.data();
  inEnd_ = in.data() + in.size();
  bits_ = 0;
  nbits_ = 0;
  done_ = false;
  next_ = kFirst;
  width_ = 9;
  prev_ = kNone;
  winStart_ = 0;
  winLen_ = delivered_ = 0;
  prevAt_ = 0;
  prevHead_ = 0;
}

std::expected<size_t, Error> LzwDecoder::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (delivered_ < winLen_) {
      const size_t k = std::min(out.size() - done, winLen_ - delivered_);
      std::memcpy(out.data() + done, window_.get() + delivered_, k);
      delivered_ += k;
      done += k;
      continue;
    }
    if (done_) break;
    if (kWindowSize - winLen_ < kMaxString) {
      // Everything was handed out: start the window afresh further on in the stream.
      winStart_ += winLen_;
      winLen_ = delivered_ = 0;
    }
    if (auto s = decode(out.size() - done); !s) return std::unexpected(s.error());
  }
  return done;
}

// Writes the string of code c (of length len) backwards along its chain of prefixes.
inline void LzwDecoder::rebuild(uint8_t* dst, unsigned c, unsigned len) const {
  uint8_t* p = dst + len - 1;
  while (c >= kFirst) {
    *p-- = suffix_[c];
    c = prefix_[c];
  }
  *p = static_cast<uint8_t>(c);
}

Status LzwDecoder::decode(size_t want) {
  // Local copies keep the hot state in registers.
  uint64_t bits = bits_;
  unsigned nbits = nbits_;
  const uint8_t* in = in_;
  unsigned width = width_, next = next_, prev = prev_;
  uint64_t prevAt = prevAt_, prevHead = prevHead_;
  uint8_t* const win = window_.get();
  const uint64_t winStart = winStart_;
  size_t len0 = winLen_;
  const size_t stopAt = delivered_ + want;
  Status status;

  while (len0 < stopAt && kWindowSize - len0 >= kMaxString) {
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

    uint8_t* dst = win + len0;
    unsigned len;
    uint64_t head;
    if (code < next && code - kClear >= 2) [[likely]] {
      // A literal or a string seen before.
      len = length_[code];
      head = head_[code];
      if (len <= 8) [[likely]] {
        std::memcpy(dst, &head, 8);
      } else if (at_[code] >= winStart) {
        std::memcpy(dst, win + (at_[code] - winStart), len);
      } else {
        rebuild(dst, code, len);
      }
    } else if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = kNone;
      continue;
    } else if (code == kEnd) {
      done_ = true;
      break;
    } else if (code == next && prev != kNone) {
      // The string being defined: the previous string and its own first byte.
      const unsigned plen = length_[prev];
      const uint8_t first = static_cast<uint8_t>(prevHead);
      if (plen < 8) {
        head = prevHead | uint64_t{first} << (8 * plen);
        std::memcpy(dst, &head, 8);
      } else {
        head = prevHead;
        if (prevAt >= winStart) {
          std::memcpy(dst, win + (prevAt - winStart), plen);
        } else {
          rebuild(dst, prev, plen);
        }
        dst[plen] = first;
      }
      len = plen + 1;
    } else {
      status = fail("lzw: invalid code");
      break;
    }

    if (prev != kNone && next < kTableSize) {
      // The new entry: the previous string and the first byte of this one.
      const unsigned plen = length_[prev];
      const uint8_t first = static_cast<uint8_t>(head);
      prefix_[next] = static_cast<uint16_t>(prev);
      suffix_[next] = first;
      length_[next] = static_cast<uint16_t>(plen + 1);
      head_[next] = plen < 8 ? prevHead | uint64_t{first} << (8 * plen) : prevHead;
      at_[next] = prevAt;
      ++next;
      // The width grows one code before the table fills up its current width.
      if (next + 1 >= (1u << width) && width < 12) ++width;
    }
    prev = code;
    prevHead = head;
    prevAt = winStart + len0;
    len0 += len;
  }

  bits_ = bits, nbits_ = nbits, in_ = in, width_ = width, next_ = next, prev_ = prev;
  prevAt_ = prevAt;
  prevHead_ = prevHead;
  winLen_ = len0;
  return status;
}

}  // namespace imgbatch::tiff
