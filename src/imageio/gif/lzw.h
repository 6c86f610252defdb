// GIF's variable-length-code LZW, least significant bit first, carried in data sub-blocks.
#pragma once

#include <array>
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
//
// The bytes go in pieces through two loops. The first matches strings and lists the codes that
// go out, deciding without a branch whether a string goes on (a dithered photograph ends one
// every two or three pixels, too irregularly for the processor to guess); its table stays in the
// first-level cache. The second packs the listed codes at their widths, which follow from their
// count alone.
class LzwEncoder {
 public:
  LzwEncoder(BufferedWriter& out, int litWidth);
  LzwEncoder(const LzwEncoder&) = delete;
  LzwEncoder& operator=(const LzwEncoder&) = delete;

  Status write(std::span<const uint8_t> bytes);
  Status finish();

 private:
  // Open addressing with linear probing over kSlots slots; at most 4093 strings are ever held.
  // A string's first slot is twice its prefix's code plus its byte's salt: the look-up of the
  // next byte then needs no arithmetic between the code just found and the load (the address is
  // the salted base plus the code scaled by the processor), and with salts of 14 bits the
  // strings that extend the 256 single bytes, a dithered photograph's most common prefixes, still
  // spread over the whole table. The table (96 KiB) outgrows the first-level cache; denser
  // layouts that fit it measured slower.
  static constexpr uint32_t kSaltBits = 14;
  static constexpr uint32_t kSlots = 2 * kMaxCodes + (1u << kSaltBits);
  static constexpr uint32_t kSaltAt = kSlots;
  static constexpr uint32_t kEmpty = 0xffffffffu;
  static constexpr uint32_t kNoCode = 0xffffffffu;
  // Bytes matched per piece. A piece lists at most one code per byte and a clear code, and
  // packs each into at most two bytes beside the fewer than 255 left from the piece before (a
  // code stores eight bytes at once, hence the margin).
  static constexpr uint32_t kPiece = 4096;
  static constexpr uint32_t kCodesSize = kPiece + 1;
  static constexpr uint32_t kPackedSize = 254 + 2 * kCodesSize + 8;

  static constexpr std::array<uint16_t, 256> kSalt = [] {
    std::array<uint16_t, 256> salt{};
    uint64_t x = 88172645463325252u;
    for (uint16_t& s : salt) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      s = static_cast<uint16_t>(x & ((1u << kSaltBits) - 1));
    }
    return salt;
  }();

  // Matches bytes [p, end) on from code_, listing the codes that go out; returns their count.
  uint32_t match(const uint8_t* p, const uint8_t* end);
  // Packs the first n listed codes and writes out the whole sub-blocks they complete.
  void pack(uint32_t n);
  void put(uint32_t code);
  // Writes the packed bytes out in sub-blocks of 255, keeping fewer than 255 unless `all`.
  void flushPacked(bool all);
  void resetTable();

  BufferedWriter& out_;
  const uint32_t litWidth_;
  const uint32_t clear_;
  // Matching: the code of the string matched so far and the highest assigned code.
  uint32_t code_ = kNoCode;
  uint32_t hi_;
  // Slots of (prefix << 8 | byte) << 12 | code, or kEmpty; then the salts.
  std::vector<uint32_t> table_;
  std::vector<uint16_t> codes_;
  // Packing: the width of the next code, the highest code assigned before it, and the value of
  // that at which the width grows.
  uint32_t width_;
  uint32_t packedHi_;
  uint32_t overflow_;
  uint64_t bits_ = 0;
  uint32_t nbits_ = 0;
  uint32_t packedLen_ = 0;
  std::vector<uint8_t> packed_;
};

}  // namespace imgbatch::gif
