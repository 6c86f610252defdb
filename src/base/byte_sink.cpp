#include "base/byte_sink.h"

#include <cstring>

namespace imgbatch {

Status ByteSink::rewrite(uint64_t, std::span<const uint8_t>) {
  return fail(ErrorKind::Host, "rewrite: the output cannot seek");
}

Status MemorySink::rewrite(uint64_t at, std::span<const uint8_t> bytes) {
  if (at > data.size() || bytes.size() > data.size() - at) {
    return fail("rewrite: beyond the bytes written");
  }
  if (!bytes.empty()) std::memcpy(data.data() + at, bytes.data(), bytes.size());
  return {};
}

Status BufferedWriter::write(std::span<const uint8_t> bytes) {
  if (failed()) return std::unexpected(err_);
  while (!bytes.empty()) {
    if (n_ == buf_.size()) {
      if (auto s = flush(); !s) return s;
    }
    const size_t k = std::min(bytes.size(), buf_.size() - n_);
    std::memcpy(buf_.data() + n_, bytes.data(), k);
    n_ += k;
    bytes = bytes.subspan(k);
  }
  return {};
}

Status BufferedWriter::flush() {
  if (failed()) return std::unexpected(err_);
  if (n_ == 0) return {};
  auto s = sink_.write(std::span<const uint8_t>(buf_.data(), n_));
  if (!s) {
    err_ = s.error();
    if (err_.text.empty()) err_.text = "write error";
    return s;
  }
  n_ = 0;
  return {};
}

}  // namespace imgbatch
