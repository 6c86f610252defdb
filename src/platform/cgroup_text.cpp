#include <charconv>

#include "platform/memory.h"

namespace imgbatch::platform::cgroup {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<uint64_t> parseLimit(std::string_view text) {
  text = trim(text);
  if (text.empty() || text == "max") return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // cgroup v1 writes "no limit" as the largest page-aligned signed value.
  if (v >= (uint64_t{1} << 62)) return std::nullopt;
  return v;
}

std::optional<std::string_view> groupPath(std::string_view procCgroup, bool v2) {
  while (!procCgroup.empty()) {
    const size_t nl = procCgroup.find('\n');
    std::string_view line = procCgroup.substr(0, nl);
    procCgroup = nl == std::string_view::npos ? std::string_view() : procCgroup.substr(nl + 1);
    // hierarchy-ID:controller-list:path
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (v2) {
      if (id == "0" && controllers.empty()) return path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const size_t c = rest.find(',');
      if (rest.substr(0, c) == "memory") return path;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> availableFromMeminfo(std::string_view meminfo) {
  const std::string_view key = "MemAvailable:";
  const size_t at = meminfo.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = meminfo.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return kib * 1024;
}

}  // namespace imgbatch::platform::cgroup
