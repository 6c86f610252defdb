// Hand-built GIF byte sequences for decoder tests, and a reader of the code stream our writer
// makes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace imgbatch::test::gifbytes {

// Packs codes least significant bit first. The width follows the code count as a GIF decoder
// counts it: every code other than clear and end-of-information makes one more table entry,
// the width grows when the entry count reaches a power of two and stays at 12 bits at the top.
class CodePacker {
 public:
  explicit CodePacker(int litWidth) : lit_(litWidth) { reset(); }

  uint32_t clear() const { return 1u << lit_; }
  uint32_t eoi() const { return clear() + 1; }
  uint32_t width() const { return width_; }

  CodePacker& put(uint32_t code) {
    acc_ |= static_cast<uint64_t>(code) << n_;
    n_ += width_;
    while (n_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      n_ -= 8;
    }
    if (code == clear()) {
      reset();
    } else if (code != eoi()) {
      if (++hi_ >= (1u << width_)) {
        if (width_ == 12) {
          --hi_;
        } else {
          ++width_;
        }
      }
    }
    return *this;
  }
  CodePacker& put(std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes) put(c);
    return *this;
  }

  // The packed bytes, the last one padded with zero bits.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b = bytes_;
    if (n_ > 0) b.push_back(static_cast<uint8_t>(acc_));
    return b;
  }

 private:
  void reset() {
    width_ = lit_ + 1;
    hi_ = eoi();
  }
  int lit_;
  uint32_t width_ = 0, hi_ = 0;
  uint64_t acc_ = 0;
  uint32_t n_ = 0;
  std::vector<uint8_t> bytes_;
};

class Builder {
 public:
  Builder& raw(std::initializer_list<uint8_t> b) {
    out.insert(out.end(), b);
    return *this;
  }
  Builder& raw(const std::vector<uint8_t>& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Builder& u16(uint32_t v) { return raw({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  // Signature and logical screen descriptor, with a global table of 2^(size+1) entries when
  // size >= 0 (entry i is (i, 2i, 3i)).
  Builder& header(uint32_t w, uint32_t h, int size = 1, std::string_view sig = "GIF89a") {
    out.insert(out.end(), sig.begin(), sig.end());
    u16(w).u16(h);
    raw({static_cast<uint8_t>(size >= 0 ? 0x80 | size : 0), 0, 0});
    if (size >= 0) table(size);
    return *this;
  }
  Builder& table(int size) {
    for (int i = 0; i < (2 << size); ++i) {
      raw({static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i)});
    }
    return *this;
  }
  Builder& gce(int transparent) {
    return raw({0x21, 0xF9, 4, static_cast<uint8_t>(transparent >= 0 ? 1 : 0), 0, 0,
                static_cast<uint8_t>(transparent >= 0 ? transparent : 0), 0});
  }
  Builder& descriptor(uint32_t left, uint32_t top, uint32_t w, uint32_t h, uint8_t flags = 0) {
    raw({0x2C});
    return u16(left).u16(top).u16(w).u16(h).raw({flags});
  }
  // The data in sub-blocks of the given sizes (the last one takes the rest), without terminator.
  Builder& blocks(const std::vector<uint8_t>& data, std::initializer_list<size_t> sizes = {}) {
    size_t pos = 0;
    auto it = sizes.begin();
    while (pos < data.size()) {
      size_t n = it != sizes.end() ? *it++ : 255;
      if (n > data.size() - pos) n = data.size() - pos;
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(pos),
                 data.begin() + static_cast<ptrdiff_t>(pos + n));
      pos += n;
    }
    return *this;
  }
  std::vector<uint8_t> out;
};

}  // namespace imgbatch::test::gifbytes
