#include "imageio/tiff/packbits.h"

#include <algorithm>
#include <cstring>

namespace imgbatch::tiff {

size_t PackBitsDecoder::read(std::span<uint8_t> out) {
  uint8_t* dst = out.data();
  size_t room = out.size();
  while (room != 0) {
    if (literal_ != 0) {
      const size_t k = std::min({literal_, room, static_cast<size_t>(end_ - in_)});
      if (k == 0) {
        literal_ = 0;  // the input ends inside the literal
        break;
      }
      std::memcpy(dst, in_, k);
      in_ += k, dst += k, room -= k, literal_ -= k;
      continue;
    }
    if (run_ != 0) {
      const size_t k = std::min(run_, room);
      std::memset(dst, runByte_, k);
      dst += k, room -= k, run_ -= k;
      continue;
    }
    if (in_ == end_) break;
    const uint8_t n = *in_++;
    if (n < 128) {
      literal_ = size_t{n} + 1;
    } else if (n > 128) {
      if (in_ == end_) break;
      runByte_ = *in_++;
      run_ = 257 - size_t{n};
    }
    // 128 is a no-op.
  }
  return out.size() - room;
}

}  // namespace imgbatch::tiff
