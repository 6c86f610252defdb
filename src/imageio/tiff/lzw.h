// TIFF's LZW: codes most significant bit first, 8-bit literals, code width 9 to 12 bits, each
// width change one code earlier than in GIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "imageio/error.h"

namespace imgbatch::tiff {

class LzwDecoder {
 public:
  LzwDecoder() = default;
  LzwDecoder(const LzwDecoder&) = delete;
  LzwDecoder& operator=(const LzwDecoder&) = delete;

  // Starts a new stream. The bytes must stay valid while the stream is read.
  void reset(std::span<const uint8_t> in);

  // Fills out as far as the data goes: fewer bytes only at the end of the data (the
  // end-of-information code or the end of the input). Faults read "lzw: invalid code".
  std::expected<size_t, Error> read(std::span<uint8_t> out);

 private:
  static constexpr unsigned kClear = 256;
  static constexpr unsigned kEnd = 257;
  static constexpr unsigned kFirst = 258;
  static constexpr unsigned kTableSize = 4096;

  void resetTable() {
    next_ = kFirst;
    width_ = 9;
    prev_ = kNone;
  }
  static constexpr unsigned kNone = 0xffff;

  const uint8_t* in_ = nullptr;
  const uint8_t* inEnd_ = nullptr;
  uint64_t bits_ = 0;  // pending input bits, left-aligned
  unsigned nbits_ = 0;
  unsigned width_ = 9;
  unsigned next_ = kFirst;
  unsigned prev_ = kNone;
  bool done_ = false;

  // The string of code c is the string of prefix_[c] followed by suffix_[c]; first_[c] is its
  // first byte and length_[c] its length. Codes below 256 are the literals.
  uint16_t prefix_[kTableSize];
  uint16_t length_[kTableSize];
  uint8_t suffix_[kTableSize];
  uint8_t first_[kTableSize];

  // The tail of a string that did not fit the caller's buffer.
  uint8_t pending_[kTableSize];
  unsigned pendingPos_ = 0, pendingEnd_ = 0;
};

}  // namespace imgbatch::tiff
