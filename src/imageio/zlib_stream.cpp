#include "imageio/zlib_stream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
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

bool Inflater::dataComplete() const {
  return s_->lastBlockDone;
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

std::optional<size_t> inflateWhole(std::span<const uint8_t> in, std::span<uint8_t> out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return std::nullopt;
  size_t produced = 0;
  const libdeflate_result rc =
      libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &produced);
  libdeflate_free_decompressor(d);
  if (rc != LIBDEFLATE_SUCCESS) return std::nullopt;
  return produced;
}

bool inflateExact(std::span<const uint8_t> in, std::span<uint8_t> out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  size_t used = 0, produced = 0;
  const libdeflate_result rc = libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out.data(),
                                                             out.size(), &used, &produced);
  libdeflate_free_decompressor(d);
  return rc == LIBDEFLATE_SUCCESS && used == in.size() && produced == out.size();
}

struct Deflater::Piece {
  std::vector<uint8_t> in;
  // Input the fill function makes when the piece is compressed: `fillLen` bytes from `offset`.
  uint64_t offset = 0;
  size_t fillLen = 0;
  bool last = false;
  enum class Stage : uint8_t { Queued, Working, Done } stage = Stage::Queued;
  // Raw deflate data. Left uninitialised so that only the pages written become resident.
  std::unique_ptr<uint8_t[]> out;
  size_t outCap = 0;
  size_t outLen = 0;
  uint32_t adler = 1;  // of the piece's own bytes
  size_t bytes = 0;    // of the piece's own bytes, once compressed
  std::optional<Error> fault;
};

namespace {
constexpr size_t kSpares = 2 * Deflater::kDeflateHelpers + 4;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;
}  // namespace

struct Deflater::State {
  int level = 6;
  DeflateData data = DeflateData::Plain;
  Emit emit;
  const Fill* fill = nullptr;  // makes each piece's input, in runFilled
  std::vector<uint8_t> buf;    // compressed bytes not yet emitted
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
  // Pieces in flight at least: in runFilled a queued piece holds nothing yet, so there is room
  // for every helper that may come before the first has joined.
  size_t window = 1;
  // Buffers of pieces already done, for the next pieces: their pages are resident already.
  std::vector<std::vector<uint8_t>> spareIn;
  std::vector<std::pair<std::unique_ptr<uint8_t[]>, size_t>> spareOut;
  // Compressors not in use now, with their levels: one costs more to set up than a small piece
  // takes to compress, in fresh pages mostly.
  std::vector<std::pair<Compressor, int>> spareCompressors;

  Compressor takeCompressor(int wanted) {
    {
      std::lock_guard<std::mutex> g(m);
      for (size_t i = 0; i < spareCompressors.size(); ++i) {
        if (spareCompressors[i].second != wanted) continue;
        Compressor got = std::move(spareCompressors[i].first);
        spareCompressors[i] = std::move(spareCompressors.back());
        spareCompressors.pop_back();
        return got;
      }
    }
    return Compressor(libdeflate_alloc_compressor(wanted));
  }

  void giveBack(Compressor c, int level) {
    std::lock_guard<std::mutex> g(m);
    if (spareCompressors.size() < spareCompressors.capacity()) {
      spareCompressors.emplace_back(std::move(c), level);
    }
  }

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
      // What libdeflate writes: deflate with a 32 KiB window, the level's class, check bits.
      const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level < 8 ? 2 : 3;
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

Deflater::Deflater(int level, size_t bufferSize, Emit emit, DeflateData data)
    : s_(std::make_unique<State>()) {
  s_->level = std::clamp(level, 0, 9);
  s_->data = data;
  s_->buf.resize(std::clamp<size_t>(bufferSize, 64, kMaxZ));
  s_->emit = std::move(emit);
  // Room for the buffers of every piece that can be in flight at once, so that handing one back
  // never allocates.
  s_->spareIn.reserve(kSpares);
  s_->spareOut.reserve(kSpares);
  s_->spareCompressors.reserve(kSpares);
}

Deflater::~Deflater() = default;

Status Deflater::write(std::span<const uint8_t> in) {
  State& s = *s_;
  if (s.fault) return std::unexpected(*s.fault);
  if (s.finished) return fail("zlib: compression failed");
  while (!in.empty()) {
    if (!s.filling) {
      s.filling = std::make_unique<Piece>();
      {
        std::lock_guard<std::mutex> g(s.m);
        if (!s.spareIn.empty()) {
          s.filling->in = std::move(s.spareIn.back());
          s.spareIn.pop_back();
        }
      }
      s.filling->in.reserve(kDeflatePiece);
    }
    Piece& p = *s.filling;
    if (p.in.size() == kDeflatePiece) {
      // More input follows this piece, so it is not the last.
      if (auto st = queue(false); !st) return st;
      continue;
    }
    const size_t k = std::min(in.size(), kDeflatePiece - p.in.size());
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
  return endStream();
}

// After the last piece: the checksum, and the rest of the buffer to emit.
Status Deflater::endStream() {
  State& s = *s_;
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

// Hands the filling piece to the compressing threads.
Status Deflater::queue(bool last) {
  State& s = *s_;
  std::unique_ptr<Piece> p = std::move(s.filling);
  p->last = last;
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
      g.lock();
      if (p->out && s.spareOut.size() < s.spareOut.capacity()) {
        s.spareOut.emplace_back(std::move(p->out), p->outCap);
      }
      p.reset();
      if (!st) {
        s.fault = st.error();
        s.stop = true;
        s.cv.notify_all();
        return st;
      }
    }
    // Alone, the writing thread compresses each piece as soon as it is full. With helpers, two
    // pieces for each of them: input is formed ahead while every thread has a piece to compress.
    // Filled pieces are queued empty, as many as the helpers that may come could take.
    const size_t window = std::max(s.window, 1 + 2 * static_cast<size_t>(s.helpers));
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
  if (!s.spareOut.empty()) {
    q->out = std::move(s.spareOut.back().first);
    q->outCap = s.spareOut.back().second;
    s.spareOut.pop_back();
  }
  if (s.fill != nullptr && q->in.capacity() == 0 && !s.spareIn.empty()) {
    q->in = std::move(s.spareIn.back());
    s.spareIn.pop_back();
  }
  g.unlock();
  compress(*q);
  g.lock();
  if (q->in.capacity() != 0 && s.spareIn.size() < s.spareIn.capacity()) {
    q->in.clear();
    s.spareIn.push_back(std::move(q->in));
  } else {
    std::vector<uint8_t>().swap(q->in);  // the piece's input is no longer needed
  }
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

// After a fault on the writing thread: no more input comes, and the helpers leave.
void Deflater::abandon() {
  State& s = *s_;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.stop = true;
    s.inputEnded = true;
  }
  s.cv.notify_all();
}

Status Deflater::run(const std::function<Status()>& produce, HelperPool* pool, int maxHelpers) {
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
        if (!result || thrown) abandon();
      },
      [this] { help(); }, maxHelpers);
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

Status Deflater::runFilled(uint64_t total, const Fill& fill, HelperPool* pool, int maxHelpers) {
  State& s = *s_;
  if (s.fault) return std::unexpected(*s.fault);
  if (s.finished || s.filling || s.started) return fail("zlib: compression failed");
  s.fill = &fill;
  if (pool != nullptr) s.window = 1 + 2 * static_cast<size_t>(std::max(maxHelpers, 0));
  // The pieces write() would cut: whole ones and the rest, or one empty piece for no input.
  const uint64_t pieces = total == 0 ? 1 : (total + kDeflatePiece - 1) / kDeflatePiece;
  Status result;
  shareWork(
      pool,
      [&] {
        for (uint64_t k = 0; k < pieces && result; ++k) {
          s.filling = std::make_unique<Piece>();
          s.filling->offset = k * kDeflatePiece;
          s.filling->fillLen =
              static_cast<size_t>(std::min<uint64_t>(kDeflatePiece, total - k * kDeflatePiece));
          result = queue(k + 1 == pieces);
        }
        if (result) result = endStream();
        if (!result) abandon();
      },
      [this] { help(); }, maxHelpers);
  s.fill = nullptr;
  s.window = 1;
  return result;
}

namespace {

// Reads a deflate stream bit by bit, least significant bit of each byte first. Past the end it
// reads zero bits and counts them.
class BitWalker {
 public:
  explicit BitWalker(std::span<const uint8_t> s)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}

  // Makes at least 56 bits available.
  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, 8);
      if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
      buf_ |= v << n_;
      p_ += (63 - n_) >> 3;
      n_ |= 56;
      return;
    }
    while (n_ <= 56) {
      uint64_t b = 0;
      if (p_ < end_) {
        b = *p_++;
      } else {
        ++padded_;
      }
      buf_ |= b << n_;
      n_ += 8;
    }
  }
  unsigned available() const { return n_; }
  uint32_t peek(unsigned k) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << k) - 1)); }
  void drop(unsigned k) {
    buf_ >>= k;
    n_ -= k;
  }
  uint32_t take(unsigned k) {
    const uint32_t v = peek(k);
    drop(k);
    return v;
  }
  uint64_t position() const { return (static_cast<uint64_t>(p_ - begin_) + padded_) * 8 - n_; }
  uint64_t size() const { return static_cast<uint64_t>(end_ - begin_) * 8; }
  bool overrun() const { return position() > size(); }
  // Bits read past the end, consumed or not.
  uint64_t padded() const { return padded_ * 8; }

  // Moves to the next byte boundary, then `bytes` further on; false when that is past the end.
  bool skipToByteAnd(uint64_t bytes) {
    const uint64_t at = (position() + 7) / 8 + bytes;
    if (at > static_cast<uint64_t>(end_ - begin_)) return false;
    p_ = begin_ + at;
    buf_ = 0;
    n_ = 0;
    padded_ = 0;
    return true;
  }

 private:
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  unsigned n_ = 0;
  uint64_t padded_ = 0;  // in bytes
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6, 6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};

// Bits of a byte in reverse order: Huffman codes are packed starting from their last bit.
constexpr std::array<uint8_t, 256> kReversedByte = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    t[b] = static_cast<uint8_t>(r);
  }
  return t;
}();

// The layout of a code table's entries: the symbol, the code's length and, for walking past a
// symbol without its value, the code's length plus the symbol's extra bits.
struct HuffmanEntry {
  enum class Alphabet : uint8_t { Plain, LiteralLength, Distance };

  // Set in the entries of literals, so that one test tells them.
  static constexpr uint32_t kLiteral = uint32_t{1} << 31;

  static unsigned symbolOf(uint32_t entry) { return (entry >> 11) & 0x1ff; }
  static unsigned codeBits(uint32_t entry) { return entry & 31; }
  static unsigned walkBits(uint32_t entry) { return (entry >> 5) & 63; }

  static unsigned extraBits(Alphabet a, unsigned sym) {
    if (a == Alphabet::LiteralLength) return sym > 256 && sym < 286 ? kLengthExtra[sym - 257] : 0;
    if (a == Alphabet::Distance) return sym < 32 ? kDistanceExtra[sym] : 0;
    return 0;
  }
};

// A canonical Huffman code: codes of up to FastBits bits through a table, longer ones bit by bit.
// Every block brings codes of its own, so the tables are kept as small as their alphabets allow.
template <unsigned FastBits>
class HuffmanCode : public HuffmanEntry {
 public:
  static constexpr unsigned kFastBits = FastBits;

  // False for a set of lengths that over-subscribes the code space.
  bool build(const uint8_t* lengths, size_t n, Alphabet alphabet) {
    std::fill(std::begin(count_), std::end(count_), uint16_t{0});
    for (size_t i = 0; i < n; ++i) ++count_[lengths[i]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = 2 * left - count_[len];
      if (left < 0) return false;
    }
    uint16_t offset[16];
    uint16_t next[16];
    offset[1] = 0;
    next[1] = 0;
    for (int len = 1; len < 15; ++len) {
      offset[len + 1] = static_cast<uint16_t>(offset[len] + count_[len]);
      next[len + 1] = static_cast<uint16_t>((next[len] + count_[len]) << 1);
    }
    std::fill(std::begin(fast_), std::end(fast_), uint32_t{0});
    for (size_t sym = 0; sym < n; ++sym) {
      const unsigned len = lengths[sym];
      if (len == 0) continue;
      symbols_[offset[len]++] = static_cast<uint16_t>(sym);
      const unsigned code = next[len]++;
      if (len > kFastBits) continue;
      const unsigned reversed =
          (unsigned{kReversedByte[code & 0xff]} << 8 | kReversedByte[code >> 8]) >> (16 - len);
      const uint32_t literal = alphabet == Alphabet::LiteralLength && sym < 256 ? kLiteral : 0;
      const uint32_t entry = literal | static_cast<uint32_t>(sym) << 11 |
                             (len + extraBits(alphabet, static_cast<unsigned>(sym))) << 5 | len;
      for (unsigned r = reversed; r < (1u << kFastBits); r += 1u << len) fast_[r] = entry;
    }
    return true;
  }

  // The table entry for the next bits; 0 when the code is longer than the table covers.
  uint32_t entry(const BitWalker& w) const { return fast_[w.peek(kFastBits)]; }

  // The next symbol; -1 for bits that are no code. Needs 15 bits available.
  [[gnu::always_inline]] int decode(BitWalker& w) const {
    const uint32_t e = entry(w);
    if (e != 0) {
      w.drop(codeBits(e));
      return static_cast<int>(symbolOf(e));
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= static_cast<int>(w.take(1));
      const int c = count_[len];
      if (code - c < first) return symbols_[index + (code - first)];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return -1;
  }

  // Walks past the next symbol and its extra bits; returns the symbol, -1 for bits that are no
  // code. Needs 28 bits available.
  [[gnu::always_inline]] int skip(BitWalker& w, Alphabet alphabet) const {
    const uint32_t e = entry(w);
    if (e != 0) {
      w.drop(walkBits(e));
      return static_cast<int>(symbolOf(e));
    }
    const int sym = decode(w);
    if (sym >= 0) w.drop(extraBits(alphabet, static_cast<unsigned>(sym)));
    return sym;
  }

 private:
  uint32_t fast_[1u << kFastBits];  // see above; 0 for longer codes
  uint16_t count_[16];
  uint16_t symbols_[288];  // by length, then by value
};

// Table sizes: literal and length codes of noisy data run up to about eleven bits, distance codes
// are fewer, and code length codes have at most seven bits.
using LiteralCode = HuffmanCode<11>;
using DistanceCode = HuffmanCode<8>;
using PreCode = HuffmanCode<7>;

struct FixedCodes {
  LiteralCode literal;
  DistanceCode distance;
  FixedCodes() {
    uint8_t l[288];
    std::fill(l, l + 144, uint8_t{8});
    std::fill(l + 144, l + 256, uint8_t{9});
    std::fill(l + 256, l + 280, uint8_t{7});
    std::fill(l + 280, l + 288, uint8_t{8});
    literal.build(l, 288, HuffmanEntry::Alphabet::LiteralLength);
    uint8_t d[32];
    std::fill(d, d + 32, uint8_t{5});
    distance.build(d, 32, HuffmanEntry::Alphabet::Distance);
  }
};

// Reads the code lengths of a dynamic block and builds its two codes.
bool readDynamicCodes(BitWalker& w, LiteralCode& literal, DistanceCode& distance) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  w.refill();
  const unsigned nLiteral = w.take(5) + 257;
  const unsigned nDistance = w.take(5) + 1;
  const unsigned nPre = w.take(4) + 4;
  if (nLiteral > 286 || nDistance > 30) return false;
  uint8_t pre[19] = {};
  for (unsigned i = 0; i < nPre; ++i) {
    if (w.available() < 3) w.refill();
    pre[kOrder[i]] = static_cast<uint8_t>(w.take(3));
  }
  PreCode preCode;
  if (!preCode.build(pre, 19, HuffmanEntry::Alphabet::Plain)) return false;
  uint8_t lengths[286 + 30];
  unsigned at = 0;
  while (at < nLiteral + nDistance) {
    w.refill();
    if (w.padded() > 64) return false;
    const int sym = preCode.decode(w);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[at++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (at == 0) return false;
      value = lengths[at - 1];
      repeat = 3 + w.take(2);
    } else if (sym == 17) {
      repeat = 3 + w.take(3);
    } else {
      repeat = 11 + w.take(7);
    }
    if (at + repeat > nLiteral + nDistance) return false;
    std::fill(lengths + at, lengths + at + repeat, value);
    at += repeat;
  }
  if (lengths[256] == 0) return false;
  return literal.build(lengths, nLiteral, HuffmanEntry::Alphabet::LiteralLength) &&
         distance.build(lengths + nLiteral, nDistance, HuffmanEntry::Alphabet::Distance);
}

}  // namespace

std::optional<DeflateBlockSpan> findLastDeflateBlock(std::span<const uint8_t> stream) {
  static const FixedCodes fixed;
  BitWalker w(stream);
  auto dynamic = std::make_unique<std::pair<LiteralCode, DistanceCode>>();
  for (;;) {
    w.refill();
    const uint64_t header = w.position();
    const bool final = w.take(1) != 0;
    const unsigned type = w.take(2);
    if (type == 0) {
      if (!w.skipToByteAnd(0)) return std::nullopt;
      w.refill();
      const uint32_t len = w.take(16);
      const uint32_t nlen = w.take(16);
      if (len != (~nlen & 0xffffu) || !w.skipToByteAnd(len)) return std::nullopt;
    } else if (type == 1 || type == 2) {
      const LiteralCode* literal = &fixed.literal;
      const DistanceCode* distance = &fixed.distance;
      if (type == 2) {
        if (!readDynamicCodes(w, dynamic->first, dynamic->second)) return std::nullopt;
        literal = &dynamic->first;
        distance = &dynamic->second;
      }
      using A = HuffmanEntry::Alphabet;
      // The walk goes on a copy that never leaves this loop, so that its state stays in
      // registers.
      BitWalker v = w;
      for (;;) {
        BitWalker& w = v;
        w.refill();
        if (w.padded() > 64) return std::nullopt;
        // Literals come in runs: up to three of them (at most 45 bits) on one refill.
        uint32_t e = literal->entry(w);
        if (e & HuffmanEntry::kLiteral) {
          w.drop(HuffmanEntry::codeBits(e));
          e = literal->entry(w);
          if (e & HuffmanEntry::kLiteral) {
            w.drop(HuffmanEntry::codeBits(e));
            e = literal->entry(w);
            if (e & HuffmanEntry::kLiteral) {
              w.drop(HuffmanEntry::codeBits(e));
              continue;
            }
          }
          // A length and its distance take up to 48 bits.
          if (w.available() < 48) continue;
        }
        const int sym = literal->skip(w, A::LiteralLength);
        if (sym < 256) {
          if (sym < 0) return std::nullopt;
          continue;
        }
        if (sym == 256) break;
        if (sym > 285) return std::nullopt;
        const int d = distance->skip(w, A::Distance);
        if (d < 0 || d >= 30) return std::nullopt;
      }
      w = v;
    } else {
      return std::nullopt;
    }
    if (w.overrun()) return std::nullopt;
    if (final) return DeflateBlockSpan{header, w.position()};
  }
}

namespace {}  // namespace

// Where the bytes spread over most values, as in 16-bit photographs whose low bytes are next to
// noise, a long search for matches finds little, so such a piece gets one or two levels less
// (which costs about half a percent in size there, against a fifth of the time; on 8-bit data
// that spreads, matches still count, so only 16-bit samples are judged so). The spread is read from
// every fifth byte as sum(count^2) / samples^2, the chance that two samples agree: below 1/16
// (more than four bits of collision entropy) one level less, below 1/45.25 (five and a half
// bits) two. Integers only, so every build chooses alike.
int deflatePieceLevel(std::span<const uint8_t> in, int level) {
  if (level < 6 || in.size() < 4096) return level;
  uint32_t count[4][256] = {};
  size_t i = 0;
  const size_t n = in.size();
  for (; i + 15 < n; i += 20) {
    ++count[0][in[i]];
    ++count[1][in[i + 5]];
    ++count[2][in[i + 10]];
    ++count[3][in[i + 15]];
  }
  for (; i < n; i += 5) ++count[0][in[i]];
  uint64_t samples = 0, squares = 0;
  for (size_t v = 0; v < 256; ++v) {
    const uint64_t c = uint64_t{count[0][v]} + count[1][v] + count[2][v] + count[3][v];
    samples += c;
    squares += c * c;
  }
  const uint64_t pairs = samples * samples;
  if (squares * 181 < pairs * 4) return level - 2;
  if (squares * 16 < pairs) return level - 1;
  return level;
}

namespace {

// Room after a piece's data for ending it on a byte boundary.
constexpr size_t kPieceEnd = 8;

// Turns the whole raw deflate stream out[0, len) into one that more data can follow: its last
// block loses the final mark and, unless it ends on a byte boundary already, an empty stored block
// follows it to reach one. Returns the new length; 0 when the stream is not deflate data.
size_t openEnd(uint8_t* out, size_t len) {
  const auto last = findLastDeflateBlock(std::span<const uint8_t>(out, len));
  if (!last || (last->end + 7) / 8 != len) return 0;
  out[last->header / 8] &= static_cast<uint8_t>(~(1u << (last->header % 8)));
  const uint64_t end = last->end;
  if (end % 8 == 0) return len;
  // The padding after the last block, then a stored block's header (three zero bits) and its own
  // padding, then the length 0 and its complement.
  out[end / 8] &= static_cast<uint8_t>((1u << (end % 8)) - 1);
  size_t n = static_cast<size_t>((end + 3 + 7) / 8);
  if (n > len) out[len] = 0;
  for (uint8_t b : {0x00, 0x00, 0xff, 0xff}) out[n++] = b;
  return n;
}

}  // namespace

void Deflater::compress(Piece& p) {
  State& s = *s_;
  try {
    if (s.fill != nullptr) {
      p.in.resize(p.fillLen);
      (*s.fill)(p.offset, p.in);
    }
  } catch (const std::bad_alloc&) {
    p.fault = Error{"zlib: out of memory", ErrorKind::OutOfMemory};
    return;
  }
  const size_t len = p.in.size();
  p.bytes = len;
  try {
    const int level = s.data == DeflateData::Samples16 ? deflatePieceLevel(p.in, s.level) : s.level;
    Compressor c = s.takeCompressor(level);
    if (!c) {
      p.fault = Error{"zlib: out of memory", ErrorKind::OutOfMemory};
    } else {
      const size_t cap = libdeflate_deflate_compress_bound(c.get(), len) + kPieceEnd;
      if (!p.out || p.outCap < cap) {
        p.out.reset(new uint8_t[cap]);
        p.outCap = cap;
      }
      size_t n =
          libdeflate_deflate_compress(c.get(), p.in.data(), len, p.out.get(), cap - kPieceEnd);
      if (n != 0 && !p.last) n = openEnd(p.out.get(), n);
      if (n == 0) p.fault = Error{"zlib: compression failed"};
      p.outLen = n;
      p.adler = libdeflate_adler32(1, p.in.data(), len);
      s.giveBack(std::move(c), level);
    }
  } catch (const std::bad_alloc&) {
    p.fault = Error{"zlib: out of memory", ErrorKind::OutOfMemory};
  }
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
  // libdeflate takes a null buffer for the start of a new checksum.
  if (bytes.empty()) return crc;
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace imgbatch
