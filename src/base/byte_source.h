// Where a decoder's bytes come from: a source file, or memory for tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.h"

namespace imgbatch {

// read() returns 0 only at the end of the data; a host read failure is an error whose text is
// the host's read error text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<size_t, Error> read(uint8_t* dst, size_t n) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace imgbatch
