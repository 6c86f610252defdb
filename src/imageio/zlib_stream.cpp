#include "imageio/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace imgbatch {

struct Inflater::State {
  z_stream z{};
  bool ok = false;
  // Input beyond what z holds (zlib counts in 32 bits).
  const uint8_t* more = nullptr;
  size_t moreLen = 0;
  std::optional<Error> fault;  // met after output was produced, or final
};

Inflater::Inflater() : s_(std::make_unique<State>()) {
  s_->ok = inflateInit(&s_->z) == Z_OK;
}

Inflater::~Inflater() {
  if (s_->ok) inflateEnd(&s_->z);
}

namespace {

constexpr size_t kMaxZ = std::numeric_limits<uInt>::max();

// Moves input from the overflow span into z as far as its 32-bit counter allows.
void topUp(z_stream& z, const uint8_t*& more, size_t& moreLen) {
  if (z.avail_in != 0 || moreLen == 0) return;
  const size_t k = std::min(moreLen, kMaxZ);
  z.next_in = const_cast<Bytef*>(more);
  z.avail_in = static_cast<uInt>(k);
  more += k;
  moreLen -= k;
}

Error inflateFault(int rc, const z_stream& z) {
  if (rc == Z_NEED_DICT) return Error{"zlib: invalid dictionary"};
  if (rc == Z_MEM_ERROR) return Error{"zlib: out of memory"};
  if (rc == Z_DATA_ERROR) {
    const char* msg = z.msg != nullptr ? z.msg : "";
    if (std::strcmp(msg, "incorrect header check") == 0 ||
        std::strcmp(msg, "unknown compression method") == 0 ||
        std::strcmp(msg, "invalid window size") == 0) {
      return Error{"zlib: invalid header"};
    }
    if (std::strcmp(msg, "incorrect data check") == 0) return Error{"zlib: invalid checksum"};
    const uLong off = z.total_in > 2 ? z.total_in - 2 : 0;
    return Error{"flate: corrupt input before offset " + std::to_string(off)};
  }
  return Error{"zlib: internal error " + std::to_string(rc)};
}

}  // namespace

void Inflater::setInput(std::span<const uint8_t> in) {
  State& s = *s_;
  const size_t k = std::min(in.size(), kMaxZ);
  s.z.next_in = const_cast<Bytef*>(in.data());
  s.z.avail_in = static_cast<uInt>(k);
  s.more = in.data() + k;
  s.moreLen = in.size() - k;
}

size_t Inflater::remainingInput() const {
  return s_->z.avail_in + s_->moreLen;
}

uint64_t Inflater::totalIn() const {
  return s_->z.total_in;
}

std::expected<Inflater::Step, Error> Inflater::inflate(std::span<uint8_t> out) {
  State& s = *s_;
  if (!s.ok) return fail("zlib: out of memory");
  if (s.fault) return std::unexpected(*s.fault);
  Step step;
  if (finished_) {
    step.streamEnd = true;
    return step;
  }
  z_stream& z = s.z;
  size_t done = 0;
  while (done < out.size()) {
    topUp(z, s.more, s.moreLen);
    if (z.avail_in == 0) break;  // needs input
    const size_t room = std::min(out.size() - done, kMaxZ);
    z.next_out = out.data() + done;
    z.avail_out = static_cast<uInt>(room);
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    done += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      finished_ = true;
      step.streamEnd = true;
      break;
    }
    if (rc == Z_OK) continue;      // out is full or the input is used up; the loop decides
    if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
    s.fault = inflateFault(rc, z);
    break;
  }
  step.produced = done;
  if (s.fault && done == 0) return std::unexpected(*s.fault);
  return step;
}

struct Deflater::State {
  z_stream z{};
  bool ok = false;
  std::vector<uint8_t> buf;
  Emit emit;
};

Deflater::Deflater(int level, size_t bufferSize, Emit emit) : s_(std::make_unique<State>()) {
  s_->ok = deflateInit(&s_->z, level) == Z_OK;
  s_->buf.resize(std::clamp<size_t>(bufferSize, 64, kMaxZ));
  s_->emit = std::move(emit);
  s_->z.next_out = s_->buf.data();
  s_->z.avail_out = static_cast<uInt>(bufferSize);
}

Deflater::~Deflater() {
  if (s_->ok) deflateEnd(&s_->z);
}

static Status runDeflate(z_stream& z, std::vector<uint8_t>& buf, const Deflater::Emit& emit,
                         int flush) {
  for (;;) {
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return fail("zlib: compression failed");
    if (z.avail_out == 0) {
      if (auto s = emit(std::span<const uint8_t>(buf.data(), buf.size())); !s) return s;
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      continue;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0) break;
  }
  return {};
}

Status Deflater::write(std::span<const uint8_t> in) {
  if (!s_->ok) return fail("zlib: out of memory");
  while (!in.empty()) {
    const size_t chunk = std::min<size_t>(in.size(), std::numeric_limits<uInt>::max());
    s_->z.next_in = const_cast<Bytef*>(in.data());
    s_->z.avail_in = static_cast<uInt>(chunk);
    if (auto s = runDeflate(s_->z, s_->buf, s_->emit, Z_NO_FLUSH); !s) return s;
    in = in.subspan(chunk);
  }
  return {};
}

Status Deflater::finish() {
  if (!s_->ok) return fail("zlib: out of memory");
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  if (auto s = runDeflate(s_->z, s_->buf, s_->emit, Z_FINISH); !s) return s;
  const size_t used = s_->buf.size() - s_->z.avail_out;
  if (used != 0) {
    if (auto s = s_->emit(std::span<const uint8_t>(s_->buf.data(), used)); !s) return s;
  }
  s_->z.next_out = s_->buf.data();
  s_->z.avail_out = static_cast<uInt>(s_->buf.size());
  return {};
}

std::expected<std::vector<uint8_t>, Error> zlibCompress(std::span<const uint8_t> in, int level) {
  std::vector<uint8_t> out;
  Deflater d(level, 1 << 16, [&](std::span<const uint8_t> b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  if (auto s = d.write(in); !s) return std::unexpected(s.error());
  if (auto s = d.finish(); !s) return std::unexpected(s.error());
  return out;
}

uint32_t crc32Update(uint32_t crc, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t chunk = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = static_cast<uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(chunk)));
    bytes = bytes.subspan(chunk);
  }
  return crc;
}

}  // namespace imgbatch
