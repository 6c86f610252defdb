#include "imageio/jpeg/huffman_decode.h"

#include <algorithm>
#include <string>

#include "imageio/jpeg/markers.h"

namespace imgbatch::jpeg {

void HuffTable::build(bool dcTable, const uint8_t counts[16], const uint8_t* symbols) {
  defined = true;
  std::memset(look, 0, sizeof look);
  std::memset(fast, 0, sizeof fast);
  int total = 0;
  for (int i = 0; i < 16; ++i) total += counts[i];
  std::memset(values, 0, sizeof values);
  std::memcpy(values, symbols, static_cast<size_t>(total));

  // Canonical codes, shortest first. A table that claims more codes of a length than there is
  // room for loses the codes that do not fit (they could never be read).
  int32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    const int count = counts[len - 1];
    int32_t usable = count;
    const int32_t room = (int32_t{1} << len) - code;
    if (usable > room) usable = room < 0 ? 0 : room;
    valOffset[len] = k - code;
    maxcode[len] = usable > 0 ? code + usable - 1 : -1;
    if (len <= kLookBits) {
      const int shift = kLookBits - len;
      for (int32_t i = 0; i < usable; ++i) {
        const int sym = values[k + i];
        const int32_t first = (code + i) << shift;
        std::fill_n(look + first, int32_t{1} << shift, static_cast<uint16_t>(len << 8 | sym));
        // Whole coefficients: every value of the extra bits that follow the code.
        const int run = dcTable ? 0 : sym >> 4;
        const int size = dcTable ? sym : sym & 15;
        if ((dcTable ? size > 16 : size == 0) || len + size > kLookBits) continue;
        const int32_t span = int32_t{1} << (shift - size);
        for (uint32_t bits = 0; bits < (1u << size); ++bits) {
          const int32_t value = size == 0 ? 0 : extend(bits, size);
          const int32_t entry = static_cast<int32_t>(static_cast<uint32_t>(value) << 16 |
                                                     static_cast<uint32_t>(run) << 8 |
                                                     static_cast<uint32_t>(len + size));
          std::fill_n(fast + first + static_cast<int32_t>(bits) * span, span, entry);
        }
      }
    }
    code = (code + count) << 1;
    k += count;
  }
  maxcode[0] = -1;
  maxcode[17] = INT32_MAX;
  valOffset[0] = valOffset[17] = 0;
}

const HuffTable& undefinedHuffTable() {
  static const HuffTable empty{};
  return empty;
}

BitReader::BitReader(Reader& r) : r_(r) {}

Bits BitReader::start() {
  Bits b{0, nullptr, 0};
  auto s = r_.buffered();
  if (!s) {
    hostError_ = s.error();
    setEnd(End::HostError);
    base_ = end_ = b.p = nullptr;
    return b;
  }
  base_ = b.p = s->data();
  end_ = s->data() + s->size();
  if (s->empty()) setEnd(End::Eof);
  return b;
}

bool BitReader::more(const uint8_t* p) {
  r_.consume(static_cast<size_t>(p - base_));
  auto s = r_.buffered();
  if (!s) {
    hostError_ = s.error();
    setEnd(End::HostError);
    base_ = end_ = nullptr;
    return false;
  }
  base_ = s->data();
  end_ = s->data() + s->size();
  if (s->empty()) {
    setEnd(End::Eof);
    return false;
  }
  return true;
}

bool BitReader::moreTwo(const uint8_t* p) {
  r_.consume(static_cast<size_t>(p - base_));
  base_ = end_ = nullptr;
  auto peeked = r_.peek(2);
  if (!peeked) {
    if (isEndOfData(peeked.error())) {
      setEnd(End::Eof);
    } else {
      hostError_ = peeked.error();
      setEnd(End::HostError);
    }
  }
  auto s = r_.buffered();
  if (!s) {
    hostError_ = s.error();
    setEnd(End::HostError);
    return false;
  }
  base_ = s->data();
  end_ = s->data() + s->size();
  return peeked.has_value();
}

Bits BitReader::refillSlow(Bits b) {
  if (end != End::None) return b;
  while (b.n <= 56) {
    if (b.p == end_) {
      if (!more(b.p)) return Bits{b.acc, base_, b.n};
      b.p = base_;
    }
    const uint8_t byte = *b.p;
    if (byte == marker::kPrefix) {
      if (end_ - b.p < 2) {
        if (!moreTwo(b.p)) return Bits{b.acc, base_, b.n};
        b.p = base_;
      }
      if (b.p[1] != marker::kStuffed) {
        setEnd(End::Marker);
        return b;
      }
      b.p += 2;
    } else {
      ++b.p;
    }
    b.acc |= static_cast<uint64_t>(byte) << (56 - b.n);
    b.n += 8;
  }
  return b;
}

std::expected<Bits, Error> BitReader::restart(Bits b, int m) {
  // The bits left over are padding; anything before the marker is skipped.
  b.acc = 0;
  b.n = 0;
  if (end == End::HostError) return std::unexpected(hostError_);
  end = End::None;
  for (;;) {
    if (b.p == end_) {
      if (!more(b.p)) {
        b.p = base_;
        if (end == End::HostError) return std::unexpected(hostError_);
        return std::unexpected(kUnexpectedEof);
      }
      b.p = base_;
    }
    if (*b.p != marker::kPrefix) {
      ++b.p;
      continue;
    }
    if (end_ - b.p < 2) {
      if (!moreTwo(b.p)) {
        b.p = base_;
        if (end == End::HostError) return std::unexpected(hostError_);
        return std::unexpected(kUnexpectedEof);
      }
      b.p = base_;
    }
    const uint8_t code = b.p[1];
    if (code == marker::kStuffed || code == marker::kPrefix) {
      // A stuffed byte, or a fill byte in front of the marker.
      b.p += code == marker::kStuffed ? 2 : 1;
      continue;
    }
    if (code != marker::kRst0 + m) return fail("invalid JPEG format: bad RST marker");
    b.p += 2;
    commit(b);
    return b;
  }
}

Error BitReader::endError() const {
  switch (end) {
    case End::HostError:
      return hostError_;
    case End::Marker:
      return Error{"invalid JPEG format: missing 0xff00 sequence"};
    case End::Eof:
    case End::None:
      break;
  }
  return Error{"invalid JPEG format: short Huffman data"};
}

}  // namespace imgbatch::jpeg
