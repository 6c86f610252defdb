// Buffered sequential reading of a byte source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "base/byte_source.h"
#include "base/error.h"

namespace imgbatch {

inline const Error kEof{"EOF", ErrorKind::EndOfData};
inline const Error kUnexpectedEof{"unexpected EOF", ErrorKind::Truncated};

// The end of the data after `got` of the requested bytes: "EOF" when none came, else
// "unexpected EOF".
inline const Error& endOfData(uint64_t got) {
  return got == 0 ? kEof : kUnexpectedEof;
}

// A read fault inside a stream that marks its own end: running out of data there is
// "unexpected EOF" even when none of the read came; any other error passes through.
inline Error truncated(const Error& e) {
  return e.kind == ErrorKind::EndOfData ? kUnexpectedEof : e;
}

// Whether the data ran out, with or without some of the requested bytes.
inline bool isEndOfData(const Error& e) {
  return e.kind == ErrorKind::EndOfData || e.kind == ErrorKind::Truncated;
}

// Reads through a 4096-byte buffer. End-of-data errors have two texts: "EOF" when none of the
// requested bytes was there, "unexpected EOF" when only some were.
class Reader {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit Reader(ByteSource& src) : src_(src) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Exactly n bytes, or an error.
  Status readFull(void* dst, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      std::memcpy(dst, buf_ + pos_, n);
      pos_ += n;
      return {};
    }
    return readFullSlow(static_cast<uint8_t*>(dst), n);
  }

  std::expected<uint8_t, Error> readByte() {
    if (pos_ < end_) return buf_[pos_++];
    return readByteSlow();
  }

  // Up to n bytes; 0 only at the end of the data.
  std::expected<size_t, Error> readSome(void* dst, size_t n);

  // Looks at the next n bytes (n <= kBufferSize) without consuming them.
  std::expected<std::span<const uint8_t>, Error> peek(size_t n);

  // The buffered bytes, refilling when empty; an empty span means the end of the data.
  std::expected<std::span<const uint8_t>, Error> buffered();
  void consume(size_t n) { pos_ += n; }

  Status skip(uint64_t n);

  // Bytes consumed so far.
  uint64_t offset() const { return base_ + pos_; }

 private:
  Status readFullSlow(uint8_t* dst, size_t n);
  std::expected<uint8_t, Error> readByteSlow();
  // Moves unread bytes to the front and reads more; returns bytes added (0 at the end).
  std::expected<size_t, Error> fill();

  ByteSource& src_;
  uint8_t buf_[kBufferSize];
  size_t pos_ = 0, end_ = 0;
  uint64_t base_ = 0;  // offset of buf_[0]
  bool eof_ = false;
};

}  // namespace imgbatch
