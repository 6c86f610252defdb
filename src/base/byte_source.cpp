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

std::expected<size_t, Error> HeldSource::read(uint8_t* dst, size_t n) {
  if (pos_ == data_.size() && end_ != nullptr) return std::unexpected(*end_);
  const size_t k = std::min(n, data_.size() - pos_);
  if (k != 0) std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::expected<size_t, Error> ByteSource::readAt(uint64_t, uint8_t*, size_t) {
  return fail(ErrorKind::Unsupported, "read at an offset: not a file of known size");
}

std::expected<size_t, Error> MemorySource::readAt(uint64_t offset, uint8_t* dst, size_t n) {
  if (offset >= data_.size()) return 0;
  const size_t k = std::min<uint64_t>(n, data_.size() - offset);
  if (k != 0) std::memcpy(dst, data_.data() + offset, k);
  return k;
}

}  // namespace imgbatch
