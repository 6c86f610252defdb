#include "cmd/main/duration_text.h"

namespace imgbatch {

namespace {

// Appends v / 10^digits with its fraction, trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, frac /= 10)
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string durationText(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(nanos);
  if (nanos < 0) {
    out += '-';
    u = ~u + 1;
  }
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFixed(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    appendFixed(out, u, 6);
    out += "ms";
  } else {
    const uint64_t secs = u / 1000000000;
    const uint64_t hours = secs / 3600;
    const uint64_t minutes = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (secs >= 60) out += std::to_string(minutes) + "m";
    appendFixed(out, u % 60000000000, 9);
    out += "s";
  }
  return out;
}

}  // namespace imgbatch
