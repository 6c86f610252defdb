#include "imageio/byte_reader.h"

#include <algorithm>

namespace imgbatch {

std::expected<size_t, Error> Reader::fill() {
  if (eof_) return 0;
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    base_ += pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == kBufferSize) return 0;
  auto got = src_.read(buf_ + end_, kBufferSize - end_);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) eof_ = true;
  end_ += *got;
  return *got;
}

Status Reader::readFullSlow(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = readSome(dst + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(endOfData(done));
    done += *got;
  }
  return {};
}

std::expected<uint8_t, Error> Reader::readByteSlow() {
  auto got = fill();
  if (!got) return std::unexpected(got.error());
  if (pos_ >= end_) return std::unexpected(kEof);
  return buf_[pos_++];
}

std::expected<size_t, Error> Reader::readSome(void* dst, size_t n) {
  if (n == 0) return 0;
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    if (n >= kBufferSize && !eof_) {
      base_ += end_;
      pos_ = end_ = 0;
      auto got = src_.read(static_cast<uint8_t*>(dst), n);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) eof_ = true;
      base_ += *got;
      return *got;
    }
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (pos_ == end_) return 0;
  }
  const size_t k = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_ + pos_, k);
  pos_ += k;
  return k;
}

std::expected<std::span<const uint8_t>, Error> Reader::peek(size_t n) {
  n = std::min(n, kBufferSize);
  while (end_ - pos_ < n) {
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (end_ - pos_ < n) return std::unexpected(endOfData(end_ - pos_));
    }
  }
  return std::span<const uint8_t>(buf_ + pos_, n);
}

std::expected<std::span<const uint8_t>, Error> Reader::buffered() {
  if (pos_ == end_) {
    auto got = fill();
    if (!got) return std::unexpected(got.error());
  }
  return std::span<const uint8_t>(buf_ + pos_, end_ - pos_);
}

Status Reader::skip(uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    if (pos_ == end_) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (pos_ == end_) return std::unexpected(endOfData(done));
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, end_ - pos_));
    pos_ += k;
    done += k;
  }
  return {};
}

}  // namespace imgbatch
