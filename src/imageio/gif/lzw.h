// GIF's variable-length-code LZW, least significant bit first, carried in data sub-blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_sink.h"
#include "base/error.h"
#include "imageio/byte_reader.h"

namespace imgbatch::gif {

inline constexpr int kMaxCodeWidth = 12;
inline constexpr uint32_t kMaxCodes = 1u << kMaxCodeWidth;

// Reads the image data that follows the minimum code size byte: exactly out.size() indices, then
// the rest of the sub-block sequence up to and including its terminator. A missing
// end-of-information code is accepted, and so are unused bytes left in the current sub-block
// after the last code, or one more sub-block of a single byte when the codes ended exactly at a
// sub-block's end. Error texts are the reader's own ("gif: not enough image data" and so on).
Status decodeImageData(Reader& r, int litWidth, std::span<uint8_t> out);

// Encodes index bytes (each below 2^litWidth) into data sub-blocks. The stream starts with a clear
// code, codes widen when the next code to assign reaches a power of two, a clear code is sent in
// place of assigning code 4095, and finish() ends it with the end-of-information code, the last
// sub-block and the block terminator.
class LzwEncoder {
 public:
  LzwEncoder(BufferedWriter& out, int litWidth);
  LzwEncoder(const LzwEncoder&) = delete;
  LzwEncoder& operator=(const LzwEncoder&) = delete;

  Status write(std::span<const uint8_t> bytes);
  Status finish();

 private:
  static constexpr int kHashBits = 14;
  static constexpr uint32_t kHashSize = 1u << kHashBits;
  static constexpr uint32_t kEmpty = 0xffffffffu;
  static constexpr uint32_t kNoCode = 0xffffffffu;

  void emit(uint32_t code) {
    bits_ |= static_cast<uint64_t>(code) << nbits_;
    nbits_ += width_;
    while (nbits_ >= 8) {
      block_[blockLen_++] = static_cast<uint8_t>(bits_);
      bits_ >>= 8;
      nbits_ -= 8;
      if (blockLen_ == 255) flushBlock();
    }
  }
  void flushBlock();
  void resetTable();
  // Counts one more assigned code after a code was emitted; false when that would have been
  // code 4095 and a clear code went out instead.
  bool nextCode();

  BufferedWriter& out_;
  uint32_t litWidth_;
  uint32_t clear_;
  uint32_t width_;
  uint32_t hi_;  // highest assigned code
  uint32_t overflow_;
  uint32_t code_ = kNoCode;  // the code of the string matched so far
  uint64_t bits_ = 0;
  uint32_t nbits_ = 0;
  uint32_t blockLen_ = 0;
  uint8_t block_[256];
  // Open addressing: (prefix << 8 | byte) << 12 | code, or kEmpty.
  std::vector<uint32_t> table_;
};

}  // namespace imgbatch::gif
