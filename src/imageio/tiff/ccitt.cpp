#include "imageio/tiff/ccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace imgbatch::tiff {

namespace {

constexpr int64_t kMaxRun = int64_t{1} << 20;

struct Code {
  std::string_view bits;
  uint16_t run;
};

// Modified Huffman codes of ITU-T T.4, tables 2 and 3.
constexpr Code kWhiteTerminating[] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},
    {"1100", 5},      {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},
    {"00111", 10},    {"01000", 11},    {"001000", 12},   {"000011", 13},   {"110100", 14},
    {"110101", 15},   {"101010", 16},   {"101011", 17},   {"0100111", 18},  {"0001100", 19},
    {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},  {"0101000", 24},
    {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34},
    {"00010100", 35}, {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39},
    {"00101001", 40}, {"00101010", 41}, {"00101011", 42}, {"00101100", 43}, {"00101101", 44},
    {"00000100", 45}, {"00000101", 46}, {"00001010", 47}, {"00001011", 48}, {"01010010", 49},
    {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53}, {"00100101", 54},
    {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};
constexpr Code kWhiteMakeUp[] = {
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};
constexpr Code kBlackTerminating[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
};
constexpr Code kBlackMakeUp[] = {
    {"0000001111", 64},      {"000011001000", 128},   {"000011001001", 192},
    {"000001011011", 256},   {"000000110011", 320},   {"000000110100", 384},
    {"000000110101", 448},   {"0000001101100", 512},  {"0000001101101", 576},
    {"0000001001010", 640},  {"0000001001011", 704},  {"0000001001100", 768},
    {"0000001001101", 832},  {"0000001110010", 896},  {"0000001110011", 960},
    {"0000001110100", 1024}, {"0000001110101", 1088}, {"0000001110110", 1152},
    {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};
// Shared by both colours.
constexpr Code kExtendedMakeUp[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// A lookup on the next kRunBits bits: the code's length (0 for no code) and run.
constexpr unsigned kRunBits = 13;
struct RunEntry {
  uint16_t run = 0;
  uint8_t len = 0;
  bool terminating = false;
};
using RunTable = std::array<RunEntry, 1u << kRunBits>;

constexpr void addCodes(RunTable& t, std::span<const Code> codes, bool terminating) {
  for (const Code& c : codes) {
    unsigned v = 0;
    for (char ch : c.bits) v = v << 1 | (ch == '1' ? 1u : 0u);
    const unsigned len = static_cast<unsigned>(c.bits.size());
    const unsigned shift = kRunBits - len;
    for (unsigned low = 0; low < (1u << shift); ++low) {
      t[v << shift | low] = RunEntry{c.run, static_cast<uint8_t>(len), terminating};
    }
  }
}

constexpr RunTable makeRunTable(bool black) {
  RunTable t{};
  addCodes(t, black ? std::span<const Code>(kBlackTerminating) : std::span(kWhiteTerminating),
           true);
  addCodes(t, black ? std::span<const Code>(kBlackMakeUp) : std::span(kWhiteMakeUp), false);
  addCodes(t, kExtendedMakeUp, false);
  return t;
}

constexpr RunTable kRunTables[2] = {makeRunTable(false), makeRunTable(true)};

// Two-dimensional mode codes of ITU-T T.4 table 4, looked up on the next 7 bits.
enum class ModeKind : uint8_t { Invalid, Pass, Horizontal, Vertical, Extension };
struct ModeEntry {
  ModeKind kind = ModeKind::Invalid;
  uint8_t len = 0;
  int8_t delta = 0;
};
constexpr std::array<ModeEntry, 128> makeModeTable() {
  std::array<ModeEntry, 128> t{};
  auto add = [&t](unsigned v, unsigned len, ModeKind k, int d) {
    const unsigned shift = 7 - len;
    for (unsigned low = 0; low < (1u << shift); ++low) {
      t[v << shift | low] = ModeEntry{k, static_cast<uint8_t>(len), static_cast<int8_t>(d)};
    }
  };
  add(0b1, 1, ModeKind::Vertical, 0);
  add(0b011, 3, ModeKind::Vertical, 1);
  add(0b010, 3, ModeKind::Vertical, -1);
  add(0b001, 3, ModeKind::Horizontal, 0);
  add(0b0001, 4, ModeKind::Pass, 0);
  add(0b000011, 6, ModeKind::Vertical, 2);
  add(0b000010, 6, ModeKind::Vertical, -2);
  add(0b0000011, 7, ModeKind::Vertical, 3);
  add(0b0000010, 7, ModeKind::Vertical, -3);
  add(0b0000001, 7, ModeKind::Extension, 0);
  return t;
}
constexpr auto kModeTable = makeModeTable();

constexpr unsigned kEol = 1;  // 000000000001
constexpr unsigned kEolBits = 12;

// Sets bits [s, e) of out (bit 0 is the most significant bit of out[0]) to ones or zeros.
void setBits(uint8_t* out, size_t s, size_t e, bool ones) {
  if (s >= e) return;
  const size_t sb = s >> 3, eb = e >> 3;
  const uint8_t headMask = static_cast<uint8_t>(0xff >> (s & 7));
  const uint8_t tailMask = static_cast<uint8_t>(~(0xff >> (e & 7)));
  auto apply = [ones](uint8_t& b, uint8_t m) { b = ones ? (b | m) : (b & ~m); };
  if (sb == eb) {
    apply(out[sb], headMask & tailMask);
    return;
  }
  apply(out[sb], headMask);
  if (eb > sb + 1) std::memset(out + sb + 1, ones ? 0xff : 0x00, eb - sb - 1);
  if ((e & 7) != 0) apply(out[eb], tailMask);
}

}  // namespace

Status CcittDecoder::checkWidth(uint64_t width) {
  if (width > kMaxWidth) return fail(ErrorKind::Unsupported, "ccitt: unsupported width");
  return {};
}

void CcittDecoder::reset(std::span<const uint8_t> in, Coding coding, uint32_t width, bool lsbFirst,
                         bool whiteIsOne) {
  in_ = in.data();
  end_ = in.data() + in.size();
  bits_ = 0;
  nbits_ = 0;
  coding_ = coding;
  lsbFirst_ = lsbFirst;
  whiteIsOne_ = whiteIsOne;
  ended_ = false;
  width_ = width;
  rowBytes_ = (size_t{width} + 7) / 8;
  pos_ = rowBytes_;
  runCursor_ = 0;
  cur_.clear();
  ref_.clear();
  ref_.insert(ref_.end(), 3, width_);
}

std::expected<size_t, Error> CcittDecoder::produce(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (pos_ == rowBytes_) {
      if (ended_ || rowBytes_ == 0) break;
      auto row = coding_ == Coding::Group4 ? decodeRowTwoD() : decodeRowOneD();
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        ended_ = true;
        break;
      }
      pos_ = 0;
      runCursor_ = 0;
    }
    const size_t k = std::min(n - done, rowBytes_ - pos_);
    if (out != nullptr) render(out + done, pos_, k);
    pos_ += k;
    done += k;
  }
  return done;
}

void CcittDecoder::finishRow() {
  ref_.swap(cur_);
  ref_.insert(ref_.end(), 3, width_);
  cur_.clear();
}

std::expected<int64_t, Error> CcittDecoder::decodeRun(unsigned colour) {
  const RunTable& table = kRunTables[colour];
  int64_t run = 0;
  for (;;) {
    refill();
    const RunEntry& e = table[peek(kRunBits)];
    if (e.len == 0) {
      if (nbits_ < kRunBits) return -1;  // the data ends inside a code
      return fail("ccitt: invalid code");
    }
    if (e.len > nbits_) return -1;
    consume(e.len);
    run += e.run;
    if (run > kMaxRun) return fail("ccitt: run length too long");
    if (e.terminating) return run;
  }
}

std::expected<bool, Error> CcittDecoder::decodeRowOneD() {
  // Every row follows an EOL code: at least 11 zero bits (more are fill) and a one bit.
  unsigned zeros = 0;
  for (;;) {
    refill();
    if (nbits_ == 0) return false;
    if (bits_ == 0) {
      zeros += nbits_;
      bits_ = 0;
      nbits_ = 0;
      continue;
    }
    const unsigned lz = static_cast<unsigned>(std::countl_zero(bits_));
    zeros += lz;
    // In two steps: after 63 zeros the one bit is the last of a full word, and a shift by 64
    // is undefined.
    consume(lz);
    consume(1);
    break;
  }
  if (zeros < 11) return fail("ccitt: missing End-of-Line");
  refill();
  // A second EOL right away belongs to the return to control that ends the data.
  if (nbits_ >= kEolBits && peek(kEolBits) == kEol) return false;

  int64_t a0 = 0;
  unsigned colour = 0;
  while (a0 < width_) {
    auto run = decodeRun(colour);
    if (!run) return std::unexpected(run.error());
    if (*run < 0) return false;
    if (a0 + *run > width_) return fail("ccitt: run length overflows width");
    a0 += *run;
    if (a0 < width_) pushChange(static_cast<uint32_t>(a0));
    colour ^= 1;
  }
  finishRow();
  return true;
}

std::expected<bool, Error> CcittDecoder::decodeRowTwoD() {
  refill();
  if (nbits_ == 0) return false;
  // An EOL at the start of a row begins the end-of-facsimile block.
  if (nbits_ >= kEolBits && peek(kEolBits) == kEol) return false;

  const uint32_t* ref = ref_.data();
  const int64_t width = width_;
  int64_t a0 = -1;
  unsigned colour = 0;
  size_t i = 0;  // search start in ref; its parity always equals colour
  while (a0 < width) {
    refill();
    const ModeEntry m = kModeTable[peek(7)];
    if (m.kind == ModeKind::Invalid || m.len > nbits_) {
      if (nbits_ < kEolBits) return false;  // the data ends inside the row
      return fail("ccitt: invalid mode");
    }
    if (m.kind == ModeKind::Extension)
      return fail(ErrorKind::Unsupported, "ccitt: unsupported mode");
    consume(m.len);

    // b1: the first change of the reference row right of a0 to the opposite colour of a0's;
    // b2: the change after it. Changes at even positions of ref turn white to black.
    while (ref[i] <= a0) i += 2;
    const int64_t b1 = ref[i];
    const int64_t b2 = ref[i + 1];
    switch (m.kind) {
      case ModeKind::Pass:
        a0 = b2;
        break;
      case ModeKind::Horizontal: {
        auto r1 = decodeRun(colour);
        if (!r1) return std::unexpected(r1.error());
        if (*r1 < 0) return false;
        auto r2 = decodeRun(colour ^ 1);
        if (!r2) return std::unexpected(r2.error());
        if (*r2 < 0) return false;
        const int64_t a1 = std::max<int64_t>(a0, 0) + *r1;
        const int64_t a2 = a1 + *r2;
        if (a2 > width) return fail("ccitt: run length overflows width");
        if (a1 < width) pushChange(static_cast<uint32_t>(a1));
        if (a2 < width) pushChange(static_cast<uint32_t>(a2));
        a0 = a2;
        break;
      }
      default: {  // vertical
        const int64_t a1 = b1 + m.delta;
        if (a1 < std::max<int64_t>(a0, 0) || a1 > width) return fail("ccitt: invalid offset");
        if (a1 < width) pushChange(static_cast<uint32_t>(a1));
        a0 = a1;
        colour ^= 1;
        i = i == 0 ? 1 : i - 1;
        break;
      }
    }
  }
  finishRow();
  return true;
}

void CcittDecoder::render(uint8_t* out, size_t firstByte, size_t n) {
  std::memset(out, whiteIsOne_ ? 0xff : 0x00, n);
  const bool blackOnes = !whiteIsOne_;
  const size_t px0 = firstByte * 8;
  const size_t px1 = std::min((firstByte + n) * 8, size_t{width_});
  // Black runs are [ref_[2k], ref_[2k + 1]); the sentinels close the last one at the width.
  const size_t real = ref_.size() - 3;
  size_t k = runCursor_;
  while (2 * k < real) {
    const size_t s = ref_[2 * k], e = ref_[2 * k + 1];
    if (e <= px0) {
      ++k;
      continue;
    }
    if (s >= px1) break;
    setBits(out, std::max(s, px0) - px0, std::min(e, px1) - px0, blackOnes);
    if (e > px1) break;
    ++k;
  }
  runCursor_ = k;
}

}  // namespace imgbatch::tiff
