// CCITT bilevel decoding: Group 3 one-dimensional (modified Huffman, ITU-T T.4) with EOL codes,
// and Group 4 (ITU-T T.6). Output rows are packed one bit per pixel, most significant bit
// first, each row starting on a byte boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.h"

namespace imgbatch::tiff {

// Each byte with its bit order reversed.
inline constexpr std::array<uint8_t, 256> kBitReversed = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

class CcittDecoder {
 public:
  enum class Coding : uint8_t { Group3OneD, Group4 };

  // The widest row accepted; wider rows fail with "ccitt: unsupported width" (see checkWidth).
  static constexpr uint32_t kMaxWidth = uint32_t{1} << 20;
  static Status checkWidth(uint64_t width);

  // Starts a new strip or tile of rows `width` pixels wide (at most kMaxWidth). `lsbFirst`
  // takes the bits of each byte least significant first. White pixels become 1 bits when
  // `whiteIsOne`, else 0 bits. The bytes must stay valid while the data is read.
  void reset(std::span<const uint8_t> in, Coding coding, uint32_t width, bool lsbFirst,
             bool whiteIsOne);

  // Fills out with row bytes as far as the data goes; fewer bytes only at the end of the data
  // (end of the input, the end-of-facsimile block, or a return to control). Rows are only
  // delivered whole: data that ends inside a row ends the output before that row.
  std::expected<size_t, Error> read(std::span<uint8_t> out) {
    return produce(out.data(), out.size());
  }
  // Like read, but drops the bytes.
  std::expected<size_t, Error> skip(size_t n) { return produce(nullptr, n); }

 private:
  std::expected<size_t, Error> produce(uint8_t* out, size_t n);
  // Each returns false when the data ends before a whole row.
  std::expected<bool, Error> decodeRowOneD();
  std::expected<bool, Error> decodeRowTwoD();
  // One run of the colour (0 white, 1 black): make-up codes and a terminating code. Returns -1
  // when the data ends inside the run.
  std::expected<int64_t, Error> decodeRun(unsigned colour);
  void finishRow();
  void render(uint8_t* out, size_t firstByte, size_t n);

  void refill() {
    while (nbits_ <= 56 && in_ < end_) {
      const uint8_t b = lsbFirst_ ? kBitReversed[*in_] : *in_;
      ++in_;
      bits_ |= uint64_t{b} << (56 - nbits_);
      nbits_ += 8;
    }
  }
  // After refill(), nbits_ holds every remaining bit or more than any code needs.
  unsigned peek(unsigned n) const { return static_cast<unsigned>(bits_ >> (64 - n)); }
  void consume(unsigned n) {
    bits_ <<= n;
    nbits_ -= n;
  }
  void pushChange(uint32_t x) {
    // Two changes at one position cancel, which keeps the list strictly rising.
    if (!cur_.empty() && cur_.back() == x) {
      cur_.pop_back();
    } else {
      cur_.push_back(x);
    }
  }

  const uint8_t* in_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t bits_ = 0;
  unsigned nbits_ = 0;
  Coding coding_ = Coding::Group4;
  bool lsbFirst_ = false;
  bool whiteIsOne_ = false;
  bool ended_ = false;
  uint32_t width_ = 0;
  size_t rowBytes_ = 0;
  size_t pos_ = 0;        // bytes of the current row already delivered
  size_t runCursor_ = 0;  // first black run of the current row not yet rendered entirely

  // Colour changes of the last decoded row (the reference row of the next one), followed by
  // three sentinels at the width; and of the row being decoded.
  std::vector<uint32_t> ref_, cur_;
};

}  // namespace imgbatch::tiff
