// Where encoded bytes go: the output file, or memory in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace imgbatch {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all bytes or fails with the host's write error text.
  virtual Status write(std::span<const uint8_t> bytes) = 0;

  // Sinks that can go back over what they hold (a regular file, memory) tell where the next
  // byte goes, counted in bytes from where the sink started; forward-only sinks (a pipe) give
  // nothing, and writers that need to go back then keep the bytes in memory instead.
  virtual std::optional<uint64_t> position() const { return std::nullopt; }

  // Overwrites bytes already written, from `at` (a value position() gave) on, and leaves the
  // write position where it was. Fails on a forward-only sink or when the bytes would run past
  // what was written.
  virtual Status rewrite(uint64_t at, std::span<const uint8_t> bytes);
};

class MemorySink final : public ByteSink {
 public:
  Status write(std::span<const uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::optional<uint64_t> position() const override { return data.size(); }
  Status rewrite(uint64_t at, std::span<const uint8_t> bytes) override;
  std::vector<uint8_t> data;
};

// A fixed-size output buffer in front of a sink. After a failed write it keeps the error and
// never writes to the sink again.
class BufferedWriter {
 public:
  BufferedWriter(ByteSink& sink, size_t capacity) : sink_(sink), buf_(capacity) {}

  Status write(std::span<const uint8_t> bytes);
  Status writeByte(uint8_t b) {
    if (!err_.text.empty()) return std::unexpected(err_);
    if (n_ == buf_.size()) {
      if (auto s = flush(); !s) return s;
    }
    buf_[n_++] = b;
    return {};
  }
  Status flush();
  bool failed() const { return !err_.text.empty(); }

 private:
  ByteSink& sink_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  Error err_;
};

}  // namespace imgbatch
