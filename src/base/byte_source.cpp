#include "base/byte_source.h"

#include <algorithm>
#include <cstring>

namespace imgbatch {

std::expected<size_t, Error> MemorySource::read(uint8_t* dst, size_t n) {
  const size_t k = std::min(n, data_.size() - pos_);
  if (k != 0) std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace imgbatch
