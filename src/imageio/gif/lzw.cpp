#include "imageio/gif/lzw.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace imgbatch::gif {

namespace {

// x == y ? a : b, as a conditional move: the compiler would branch on it.
inline uint32_t selectIfEqual(uint32_t x, uint32_t y, uint32_t a, uint32_t b) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm("cmpl %[y], %[x]\n\tcmovel %[a], %[b]"
      : [b] "+r"(b)
      : [x] "r"(x), [y] "ri"(y), [a] "r"(a)
      : "cc");
  return b;
#else
  return x == y ? a : b;
#endif
}

// The value as it is, hidden from the compiler: a condition combined from two goes in one branch,
// not in two that the processor would mispredict.
inline uint32_t opaque(uint32_t v) {
#if defined(__GNUC__)
  asm("" : "+r"(v));
#endif
  return v;
}

constexpr const char* kNotEnough = "gif: not enough image data";
constexpr const char* kTooMuch = "gif: too much image data";
constexpr const char* kDataPrefix = "gif: reading image data: ";

// The sub-block sequence as a stream of codes.
class BlockBits {
 public:
  enum class State : uint8_t { Open, Terminated, Failed };

  explicit BlockBits(Reader& r) : r_(r) {}

  // The next code of `width` bits, or -1 when the sub-blocks ended (terminator or fault) first.
  int32_t code(uint32_t width) {
    while (nbits_ < width) {
      const uint32_t left = len_ - pos_;
      if (left >= 8) {
        // Whole bytes of the word are counted; the bits of the partly taken byte above them are
        // already the right ones, so taking that byte again later changes nothing.
        uint64_t word;
        std::memcpy(&word, block_ + pos_, 8);
        bits_ |= word << nbits_;
        const uint32_t k = (63 - nbits_) >> 3;
        pos_ += k;
        nbits_ += 8 * k;
      } else if (left > 0) {
        bits_ |= static_cast<uint64_t>(block_[pos_++]) << nbits_;
        nbits_ += 8;
      } else if (!fill()) {
        return -1;
      }
    }
    const auto c = static_cast<int32_t>(bits_ & ((uint64_t{1} << width) - 1));
    bits_ >>= width;
    nbits_ -= width;
    return c;
  }

  // Reads the next sub-block; false at the terminator or on a fault (see state()).
  bool fill() {
    if (state_ != State::Open) return false;
    auto n = r_.readByte();
    if (!n) return failWith(n.error());
    if (*n == 0) {
      state_ = State::Terminated;
      return false;
    }
    pos_ = len_ = 0;
    bits_ &= (uint64_t{1} << nbits_) - 1;
    if (auto s = r_.readFull(block_, *n); !s) return failWith(s.error());
    len_ = *n;
    return true;
  }

  // After the last code: the rest of the current sub-block may go unused; when the codes ended
  // exactly at a sub-block's end, one more sub-block of one byte may come; then the terminator.
  Status close() {
    if (state_ == State::Terminated) return {};
    if (state_ == State::Failed) return std::unexpected(prefixed(kDataPrefix, error_));
    // Whole bytes still held in the bit buffer were never used by a code.
    if (pos_ - nbits_ / 8 == len_) {
      if (!fill()) return closedState();
      if (len_ > 1) return fail(kTooMuch);
    }
    if (!fill()) return closedState();
    return fail(kTooMuch);
  }

  State state() const { return state_; }
  const Error& error() const { return error_; }

 private:
  bool failWith(const Error& e) {
    state_ = State::Failed;
    error_ = truncated(e);
    pos_ = len_ = 0;
    return false;
  }
  Status closedState() const {
    if (state_ == State::Terminated) return {};
    return std::unexpected(prefixed(kDataPrefix, error_));
  }

  Reader& r_;
  State state_ = State::Open;
  Error error_;
  uint64_t bits_ = 0;
  uint32_t nbits_ = 0;
  uint32_t pos_ = 0, len_ = 0;
  uint8_t block_[255 + 8] = {};
};

}  // namespace

Status decodeImageData(Reader& r, int litWidth, std::span<uint8_t> out) {
  BlockBits in(r);
  const uint32_t clear = 1u << litWidth;
  const uint32_t eoi = clear + 1;
  constexpr uint32_t kInvalid = 0xffffffffu;

  // A code's string is a copy of output already written: the entry made after code k starts
  // where code k-1's output started and is one byte longer.
  uint32_t start[kMaxCodes];
  uint16_t length[kMaxCodes];

  uint32_t width = litWidth + 1;
  uint32_t hi = eoi;  // the code the next entry gets
  uint32_t overflow = 1u << width;
  uint32_t last = kInvalid;
  uint32_t lastStart = 0, lastLen = 0;
  auto reset = [&] {
    width = litWidth + 1;
    hi = eoi;
    overflow = 1u << width;
    last = kInvalid;
  };

  uint8_t* const dst = out.data();
  const size_t n = out.size();
  size_t pos = 0;
  while (pos < n) {
    const int32_t got = in.code(width);
    if (got < 0) {
      // The data ended early, or the host failed to read it.
      if (in.state() == BlockBits::State::Failed && in.error().kind != ErrorKind::Truncated) {
        return std::unexpected(prefixed(kDataPrefix, in.error()));
      }
      return fail(kNotEnough);
    }
    const auto c = static_cast<uint32_t>(got);
    uint32_t len;
    if (c < clear) {
      dst[pos] = static_cast<uint8_t>(c);
      len = 1;
    } else if (c == clear) {
      reset();
      continue;
    } else if (c == eoi) {
      return fail(kNotEnough);
    } else if (c <= hi) {
      uint32_t from;
      if (c == hi && last != kInvalid) {
        // The entry being made: the previous string and its own first byte.
        from = lastStart;
        len = lastLen + 1;
      } else {
        from = start[c];
        len = length[c];
      }
      if (len > n - pos) return fail(kTooMuch);
      uint8_t* d = dst + pos;
      const uint8_t* s = dst + from;
      if (len <= 16 && n - pos >= 16) {
        // The source lies before the destination and may run into it; bytes written past the
        // string are overwritten by the codes that follow.
        uint8_t tmp[16];
        std::memcpy(tmp, s, 16);
        std::memcpy(d, tmp, 16);
        if (c == hi && last != kInvalid) d[len - 1] = s[0];
      } else if (c == hi && last != kInvalid) {
        std::memcpy(d, s, len - 1);
        d[len - 1] = s[0];
      } else {
        std::memcpy(d, s, len);
      }
    } else {
      return fail(std::string(kDataPrefix) + "lzw: invalid code");
    }
    if (last != kInvalid) {
      start[hi] = lastStart;
      length[hi] = static_cast<uint16_t>(lastLen + 1);
    }
    last = c;
    lastStart = static_cast<uint32_t>(pos);
    lastLen = len;
    pos += len;
    if (++hi >= overflow) {
      if (width == kMaxCodeWidth) {
        // The table is full: no more entries until a clear code.
        last = kInvalid;
        --hi;
      } else {
        ++width;
        overflow <<= 1;
      }
    }
  }

  // Only clear codes may stand between the last pixel and the end-of-information code.
  for (;;) {
    const int32_t got = in.code(width);
    if (got < 0) break;
    const auto c = static_cast<uint32_t>(got);
    if (c == clear) {
      reset();
      continue;
    }
    if (c == eoi) break;
    if (c <= hi) return fail(kTooMuch);
    return fail(std::string(kDataPrefix) + "lzw: invalid code");
  }
  return in.close();
}

LzwEncoder::LzwEncoder(BufferedWriter& out, int litWidth)
    : out_(out),
      litWidth_(static_cast<uint32_t>(litWidth)),
      clear_(1u << litWidth),
      hi_(clear_ + 1),
      table_(kSaltAt + 256, kEmpty),
      codes_(kCodesSize),
      width_(litWidth_ + 1),
      packedHi_(clear_ + 1),
      overflow_(1u << width_),
      packed_(kPackedSize) {
  std::copy(kSalt.begin(), kSalt.end(), table_.begin() + kSaltAt);
  put(clear_);
}

void LzwEncoder::put(uint32_t code) {
  bits_ |= static_cast<uint64_t>(code) << nbits_;
  nbits_ += width_;
  std::memcpy(packed_.data() + packedLen_, &bits_, 8);
  packedLen_ += nbits_ >> 3;
  bits_ >>= nbits_ & ~7u;
  nbits_ &= 7;
}

void LzwEncoder::flushPacked(bool all) {
  uint32_t at = 0;
  while (packedLen_ - at >= 255 || (all && packedLen_ > at)) {
    const uint32_t len = std::min<uint32_t>(255, packedLen_ - at);
    (void)out_.writeByte(static_cast<uint8_t>(len));
    (void)out_.write(std::span<const uint8_t>(packed_.data() + at, len));
    at += len;
  }
  packedLen_ -= at;
  std::memmove(packed_.data(), packed_.data() + at, packedLen_);
}

void LzwEncoder::resetTable() {
  std::fill(table_.begin(), table_.begin() + kSaltAt, kEmpty);
}

uint32_t LzwEncoder::match(const uint8_t* p, const uint8_t* const end) {
  // The salts sit past the slots, so one register reaches both.
  uint32_t* const table = table_.data();
  uint16_t* const codes = codes_.data();
  uint32_t code = code_, hi = hi_;
  uint16_t* out = codes;
  for (; p != end; ++p) {
    const uint32_t lit = *p;
    const uint32_t key = code << 8 | lit;
    const uint32_t salt = table[kSaltAt + lit];
    const uint32_t* const first = table + salt;
    uint32_t h = 2 * code + salt;
    // The string is in the first slot from h on that holds it, if that comes before an empty
    // one; the first two slots nearly always decide. It is in one slot at most.
    const uint32_t e0 = first[2 * size_t{code}], e1 = first[2 * size_t{code} + 1];
    uint32_t next = selectIfEqual(e0 >> 12, key, e0 & 0xfff, lit);
    next = selectIfEqual(e1 >> 12, key, e1 & 0xfff, next);
    // Where the string goes if it is absent, and what that slot holds (the string itself when
    // it is found: e0 is never empty then).
    uint32_t slot = selectIfEqual(e0, kEmpty, h, h + 1);
    uint32_t there = selectIfEqual(e0, kEmpty, e0, e1);
    if (opaque(static_cast<uint32_t>(next == lit) & static_cast<uint32_t>(there != kEmpty)))
        [[unlikely]] {
      uint32_t e;
      ++h;
      do {
        h = h + 1 == kSlots ? 0 : h + 1;
        e = table[h];
      } while ((e >> 12) != key && e != kEmpty);
      next = e == kEmpty ? lit : e & 0xfff;
      slot = h;
      there = e;
    }
    // Found, the string goes on with the entry's code (never a byte's own) and `slot` keeps what
    // it holds. Absent, the matched string's code goes out and the longer string gets the next
    // code in `slot`. A code that does not go out is listed past the end.
    const auto miss = static_cast<uint32_t>(next == lit);
    *out = static_cast<uint16_t>(code);
    out += miss;
    hi += miss;
    table[slot] = selectIfEqual(miss, 1, key << 12 | hi, there);
    code = next;
  }
  if (hi == kMaxCodes - 1) {
    // Code 4095 is not assigned: a clear code goes out and the table starts again.
    *out++ = static_cast<uint16_t>(clear_);
    hi = clear_ + 1;
    resetTable();
  }
  code_ = code;
  hi_ = hi;
  return static_cast<uint32_t>(out - codes);
}

void LzwEncoder::pack(uint32_t n) {
  uint8_t* const packed = packed_.data();
  uint64_t bits = bits_;
  uint32_t nbits = nbits_, width = width_, hi = packedHi_, overflow = overflow_, len = packedLen_;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t code = codes_[i];
    bits |= static_cast<uint64_t>(code) << nbits;
    nbits += width;
    std::memcpy(packed + len, &bits, 8);
    len += nbits >> 3;
    bits >>= nbits & ~7u;
    nbits &= 7;
    if (code == clear_) [[unlikely]] {
      width = litWidth_ + 1;
      hi = clear_ + 1;
      overflow = 1u << width;
    } else if (++hi == overflow) [[unlikely]] {
      ++width;
      overflow <<= 1;
    }
  }
  bits_ = bits, nbits_ = nbits, width_ = width, packedHi_ = hi, overflow_ = overflow;
  packedLen_ = len;
  flushPacked(false);
}

Status LzwEncoder::write(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  if (p != end && code_ == kNoCode) code_ = *p++;
  while (p != end) {
    // No piece goes past the string that would get code 4095.
    const size_t piece = std::min<size_t>(kPiece, kMaxCodes - 1 - hi_);
    const uint8_t* const to = p + std::min(piece, static_cast<size_t>(end - p));
    pack(match(p, to));
    p = to;
  }
  if (out_.failed()) return out_.flush();
  return {};
}

Status LzwEncoder::finish() {
  if (code_ != kNoCode) {
    uint32_t n = 0;
    codes_[n++] = static_cast<uint16_t>(code_);
    if (++hi_ == kMaxCodes - 1) codes_[n++] = static_cast<uint16_t>(clear_);
    pack(n);
  }
  put(clear_ + 1);
  if (nbits_ > 0) {
    packed_[packedLen_++] = static_cast<uint8_t>(bits_);
    bits_ = 0;
    nbits_ = 0;
  }
  flushPacked(true);
  return out_.writeByte(0);
}

}  // namespace imgbatch::gif
