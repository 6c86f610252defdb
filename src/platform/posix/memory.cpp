#include "platform/memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace imgbatch::platform {

namespace {

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The smallest limit in `file` from the group's own folder up to the hierarchy's root. Inside a
// container the group's path may not exist under the mount; its root then holds the limit.
std::optional<uint64_t> limitAlong(const std::string& mount, std::string path, const char* file) {
  std::optional<uint64_t> best;
  for (;;) {
    if (auto text = readText(mount + path + "/" + file)) {
      if (auto v = cgroup::parseLimit(*text)) best = best ? std::min(*best, *v) : *v;
    }
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return best;
}

}  // namespace

uint64_t hostMemoryLimit() {
  std::optional<uint64_t> limit;
  if (auto self = readText("/proc/self/cgroup")) {
    if (auto p = cgroup::groupPath(*self, false))
      limit = limitAlong("/sys/fs/cgroup/memory", std::string(*p), "memory.limit_in_bytes");
    if (!limit) {
      if (auto p = cgroup::groupPath(*self, true)) {
        limit = limitAlong("/sys/fs/cgroup", std::string(*p), "memory.max");
        if (!limit) limit = limitAlong("/sys/fs/cgroup/unified", std::string(*p), "memory.max");
      }
    }
  }
  std::optional<uint64_t> available;
  if (auto info = readText("/proc/meminfo")) available = cgroup::availableFromMeminfo(*info);
  if (!available) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0)
      available = static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
  }
  if (limit && available) return std::min(*limit, *available);
  return limit.value_or(available.value_or(0));
}

}  // namespace imgbatch::platform
