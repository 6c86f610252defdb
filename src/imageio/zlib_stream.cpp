#include "imageio/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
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
  bool lastBlockDone = false;  // the deflate data is complete; only the checksum is left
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

// Classifies a fault by zlib's return code and where in the stream it was met: the 2-byte header,
// the deflate data, or the checksum after it (`deflateEnded`: the last block was complete).
Error inflateFault(int rc, const z_stream& z, bool deflateEnded) {
  if (rc == Z_NEED_DICT) return Error{"zlib: invalid dictionary"};
  if (rc == Z_MEM_ERROR) return Error{"zlib: out of memory", ErrorKind::OutOfMemory};
  if (rc == Z_DATA_ERROR) {
    if (z.total_in <= 2) return Error{"zlib: invalid header"};
    if (deflateEnded) return Error{"zlib: invalid checksum"};
    const uLong off = z.total_in - 2;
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
  if (!s.ok) return fail(ErrorKind::OutOfMemory, "zlib: out of memory");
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
    // Z_BLOCK returns at the end of every block, the last one included (zlib then reports the
    // last block and an end-of-block code in data_type): a fault met later is the checksum's.
    const int rc = ::inflate(&z, Z_BLOCK);
    done += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      finished_ = true;
      step.streamEnd = true;
      break;
    }
    if (rc == Z_OK) {
      if ((z.data_type & 0xc0) == 0xc0) s.lastBlockDone = true;
      continue;  // out is full, the input is used up or a block ended; the loop decides
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
    s.fault = inflateFault(rc, z, s.lastBlockDone);
    break;
  }
  step.produced = done;
  if (s.fault && done == 0) return std::unexpected(*s.fault);
  return step;
}

struct Deflater::Piece {
  // The bytes before the piece (up to the window's 32 KiB), then the piece itself.
  std::vector<uint8_t> in;
  size_t dict = 0;
  bool last = false;
  enum class Stage : uint8_t { Queued, Working, Done } stage = Stage::Queued;
  // Raw deflate data. Left uninitialised so that only the pages written become resident.
  std::unique_ptr<uint8_t[]> out;
  size_t outLen = 0;
  uint32_t adler = 1;  // of the piece's own bytes
  size_t bytes = 0;    // of the piece's own bytes, once compressed
  std::optional<Error> fault;

  size_t length() const { return in.size() - dict; }
};

struct Deflater::State {
  int level = 6;
  Emit emit;
  std::vector<uint8_t> buf;  // compressed bytes not yet emitted
  size_t used = 0;
  bool started = false;  // the zlib header has been put
  uint32_t adler = 1;    // of the input emitted so far
  std::unique_ptr<Piece> filling;
  std::optional<Error> fault;  // final
  bool finished = false;

  std::mutex m;
  std::condition_variable cv;                 // a piece was queued or is done, or the input ended
  std::deque<std::unique_ptr<Piece>> flight;  // queued, being compressed or done, in stream order
  bool inputEnded = false;
  bool stop = false;  // a fault: helpers leave
  int helpers = 0;    // helpers taking part now

  Piece* oldestQueued() {
    for (auto& p : flight) {
      if (p->stage == Piece::Stage::Queued) return p.get();
    }
    return nullptr;
  }

  Status put(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t k = std::min(bytes.size(), buf.size() - used);
      std::memcpy(buf.data() + used, bytes.data(), k);
      used += k;
      bytes = bytes.subspan(k);
      if (used == buf.size()) {
        if (auto s = emit(buf); !s) return s;
        used = 0;
      }
    }
    return {};
  }

  Status putPiece(const Piece& p) {
    if (!started) {
      // What deflateInit writes: deflate with a 32 KiB window, the level's class, check bits.
      const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
      unsigned header = (0x78u << 8) | (levelFlags << 6);
      header += 31 - header % 31;
      const uint8_t h[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
      if (auto s = put(h); !s) return s;
      started = true;
    }
    adler = static_cast<uint32_t>(adler32_combine(adler, p.adler, static_cast<z_off_t>(p.bytes)));
    return put({p.out.get(), p.outLen});
  }
};

namespace {

constexpr size_t kWindow = size_t{1} << 15;

}  // namespace

Deflater::Deflater(int level, size_t bufferSize, Emit emit) : s_(std::make_unique<State>()) {
  s_->level = std::clamp(level, 0, 9);
  s_->buf.resize(std::clamp<size_t>(bufferSize, 64, kMaxZ));
  s_->emit = std::move(emit);
}

Deflater::~Deflater() = default;

Status Deflater::write(std::span<const uint8_t> in) {
  State& s = *s_;
  if (s.fault) return std::unexpected(*s.fault);
  if (s.finished) return fail("zlib: compression failed");
  while (!in.empty()) {
    if (!s.filling) {
      s.filling = std::make_unique<Piece>();
      s.filling->in.reserve(kDeflatePiece);
    }
    Piece& p = *s.filling;
    if (p.length() == kDeflatePiece) {
      // More input follows this piece, so it is not the last.
      if (auto st = queue(false); !st) return st;
      continue;
    }
    const size_t k = std::min(in.size(), kDeflatePiece - p.length());
    p.in.insert(p.in.end(), in.data(), in.data() + k);
    in = in.subspan(k);
  }
  return {};
}

Status Deflater::finish() {
  State& s = *s_;
  if (s.fault) return std::unexpected(*s.fault);
  if (s.finished) return fail("zlib: compression failed");
  if (!s.filling) s.filling = std::make_unique<Piece>();
  if (auto st = queue(true); !st) return st;
  const uint8_t trailer[4] = {static_cast<uint8_t>(s.adler >> 24),
                              static_cast<uint8_t>(s.adler >> 16),
                              static_cast<uint8_t>(s.adler >> 8), static_cast<uint8_t>(s.adler)};
  Status st = s.put(trailer);
  if (st && s.used != 0) st = s.emit(std::span<const uint8_t>(s.buf.data(), s.used));
  s.used = 0;
  if (!st) {
    s.fault = st.error();
    return st;
  }
  s.finished = true;
  return {};
}

// Hands the filling piece to the compressing threads and starts the next one with its window.
Status Deflater::queue(bool last) {
  State& s = *s_;
  std::unique_ptr<Piece> p = std::move(s.filling);
  p->last = last;
  if (!last) {
    s.filling = std::make_unique<Piece>();
    const size_t k = std::min(kWindow, p->in.size());
    s.filling->in.reserve(k + kDeflatePiece);
    s.filling->in.assign(p->in.end() - static_cast<ptrdiff_t>(k), p->in.end());
    s.filling->dict = k;
  }
  {
    std::lock_guard<std::mutex> g(s.m);
    s.flight.push_back(std::move(p));
    if (last) s.inputEnded = true;
  }
  s.cv.notify_all();
  return drain(last);
}

// Emits the finished pieces at the head of the stream, compressing queued ones here or waiting
// for the helpers while more pieces are in flight than the window allows (all of them: none).
Status Deflater::drain(bool all) {
  State& s = *s_;
  std::unique_lock<std::mutex> g(s.m);
  for (;;) {
    while (!s.flight.empty() && s.flight.front()->stage == Piece::Stage::Done) {
      std::unique_ptr<Piece> p = std::move(s.flight.front());
      s.flight.pop_front();
      g.unlock();
      Status st = p->fault ? Status(std::unexpected(*p->fault)) : s.putPiece(*p);
      p.reset();
      g.lock();
      if (!st) {
        s.fault = st.error();
        s.stop = true;
        s.cv.notify_all();
        return st;
      }
    }
    // Alone, the writing thread compresses each piece as soon as it is full. With helpers, two
    // pieces for each of them: input is formed ahead while every thread has a piece to compress.
    const size_t window = 1 + 2 * static_cast<size_t>(s.helpers);
    if (all ? s.flight.empty() : s.flight.size() < window) return {};
    if (!compressOldest(g)) s.cv.wait(g);
  }
}

// Compresses the oldest queued piece, the lock released meanwhile; false when none is queued.
bool Deflater::compressOldest(std::unique_lock<std::mutex>& g) {
  State& s = *s_;
  Piece* q = s.oldestQueued();
  if (q == nullptr) return false;
  q->stage = Piece::Stage::Working;
  g.unlock();
  compress(*q, s.level);
  g.lock();
  q->stage = Piece::Stage::Done;
  s.cv.notify_all();
  return true;
}

void Deflater::help() {
  State& s = *s_;
  std::unique_lock<std::mutex> g(s.m);
  ++s.helpers;
  for (;;) {
    if (s.stop) break;
    if (compressOldest(g)) continue;
    if (s.inputEnded) break;
    s.cv.wait(g);
  }
  --s.helpers;
}

Status Deflater::run(const std::function<Status()>& produce, HelperPool* pool, int maxHelpers) {
  State& s = *s_;
  Status result;
  std::exception_ptr thrown;
  shareWork(
      pool,
      [&] {
        try {
          result = produce();
          if (result) result = finish();
        } catch (...) {
          thrown = std::current_exception();
        }
        if (!result || thrown) {
          {
            std::lock_guard<std::mutex> g(s.m);
            s.stop = true;
            s.inputEnded = true;
          }
          s.cv.notify_all();
        }
      },
      [this] { help(); }, maxHelpers);
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

void Deflater::compress(Piece& p, int level) {
  const size_t len = p.length();
  p.bytes = len;
  const uint8_t* data = p.in.data() + p.dict;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    p.fault = Error{"zlib: out of memory", ErrorKind::OutOfMemory};
    return;
  }
  try {
    if (p.dict != 0) deflateSetDictionary(&z, p.in.data(), static_cast<uInt>(p.dict));
    // Room for the worst case and the empty stored block that ends a piece.
    size_t cap = deflateBound(&z, static_cast<uLong>(len)) + 16;
    p.out.reset(new uint8_t[cap]);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(len);
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z.next_out = p.out.get() + p.outLen;
      z.avail_out = static_cast<uInt>(cap - p.outLen);
      const int rc = deflate(&z, flush);
      p.outLen = cap - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        p.fault = Error{"zlib: compression failed"};
        break;
      }
      if (p.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
      if (z.avail_out == 0) {
        std::unique_ptr<uint8_t[]> more(new uint8_t[cap + (size_t{1} << 16)]);
        std::memcpy(more.get(), p.out.get(), p.outLen);
        p.out = std::move(more);
        cap += size_t{1} << 16;
      }
    }
    p.adler = static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(len)));
  } catch (const std::bad_alloc&) {
    p.fault = Error{"zlib: out of memory", ErrorKind::OutOfMemory};
  }
  deflateEnd(&z);
  // The piece's input is no longer needed.
  std::vector<uint8_t>().swap(p.in);
  p.dict = 0;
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
