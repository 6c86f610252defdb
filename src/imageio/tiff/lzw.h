// TIFF's LZW: codes most significant bit first, 8-bit literals, code width 9 to 12 bits, each
// width change one code earlier than in GIF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/error.h"

namespace imgbatch::tiff {

class LzwDecoder {
 public:
  LzwDecoder();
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
  static constexpr unsigned kNone = 0xffff;
  static constexpr size_t kMaxString = kTableSize - kFirst + 1;
  static constexpr size_t kSlack = 8;  // room for a whole-word store past a string's end
  static constexpr size_t kWindowSize = size_t{1} << 18;

  // Decodes codes into the window until `want` bytes wait there, the window is nearly full,
  // or the data ends.
  Status decode(size_t want);
  void rebuild(uint8_t* dst, unsigned code, unsigned len) const;

  const uint8_t* in_ = nullptr;
  const uint8_t* inEnd_ = nullptr;
  uint64_t bits_ = 0;  // pending input bits, left-aligned
  unsigned nbits_ = 0;
  unsigned width_ = 9;
  unsigned next_ = kFirst;
  unsigned prev_ = kNone;
  bool done_ = false;

  // Decoded bytes: window_[0] is byte winStart_ of the stream; [delivered_, winLen_) are not yet
  // handed out.
  std::unique_ptr<uint8_t[]> window_;
  uint64_t winStart_ = 0;
  size_t winLen_ = 0, delivered_ = 0;
  uint64_t prevAt_ = 0;  // stream offset of the previous code's string
  uint64_t prevHead_ = 0;

  // The string of code c has length_[c] bytes; its first eight (or all, when fewer) are head_[c]
  // in memory order. Strings of codes from kFirst on are the string of prefix_[c] followed by
  // suffix_[c], written at stream offset at_[c]: longer strings are copied from there while it
  // lies in the window, else rebuilt along the chain of prefixes.
  uint64_t head_[kTableSize];
  uint64_t at_[kTableSize];
  uint16_t prefix_[kTableSize];
  uint16_t length_[kTableSize];
  uint8_t suffix_[kTableSize];
};

}  // namespace imgbatch::tiff
