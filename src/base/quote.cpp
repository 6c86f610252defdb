#include "base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace imgbatch {

namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "base/unicode_print_table.inc"
};

// Decodes one UTF-8 sequence at s; returns its length, or 0 when the byte starts no valid one.
size_t decodeUtf8(std::string_view s, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t n;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = c << 6 | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return n;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool isPrintable(char32_t c) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return c <= it->hi;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c;
    const size_t n = decodeUtf8(text, c);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(c), 2);
        } else if (isPrintable(c)) {
          out.append(text.substr(0, n));
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(c), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(c), 8);
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace imgbatch
