// Where a decoder's bytes come from: a source file, or memory for tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/error.h"

namespace imgbatch {

// read() returns 0 only at the end of the data; a host read failure is an error whose text is
// the host's read error text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<size_t, Error> read(uint8_t* dst, size_t n) = 0;
  // The bytes the source holds in all, counted from where it started, when it knows them without
  // reading (a regular file, memory); a pipe gives nothing. A source that tells its size also
  // reads at any offset through readAt(), so a decoder whose headers point anywhere in the file
  // (TIFF) fetches what they point at instead of holding everything before it.
  virtual std::optional<uint64_t> size() const { return std::nullopt; }
  // Up to n bytes at `offset` (counted as size() counts); 0 only at or past the end. Called only
  // on a source whose size() gives a value, by a caller that then reads no more through read().
  virtual std::expected<size_t, Error> readAt(uint64_t offset, uint8_t* dst, size_t n);
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override;
  std::optional<uint64_t> size() const override { return data_.size(); }
  std::expected<size_t, Error> readAt(uint64_t offset, uint8_t* dst, size_t n) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Bytes held in memory, then the end of the data or, when `end` names one, the read error that
// ended them: what a source that failed after these bytes gives. `end` outlives the source.
class HeldSource final : public ByteSource {
 public:
  explicit HeldSource(std::span<const uint8_t> data, const Error* end = nullptr)
      : data_(data), end_(end) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override;

 private:
  std::span<const uint8_t> data_;
  const Error* end_;
  size_t pos_ = 0;
};

}  // namespace imgbatch
