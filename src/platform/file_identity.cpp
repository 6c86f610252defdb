#include "platform/fs.h"

#include "base/path_rules.h"

namespace imgbatch::platform {

namespace {

bool isHostSeparator(char c) {
#ifdef _WIN32
  return isSeparator(c);
#else
  return c == '/';
#endif
}

size_t hostPrefixLength(std::string_view path) {
#ifdef _WIN32
  return volumePrefixLength(path);
#else
  (void)path;
  return 0;
#endif
}

}  // namespace

std::string FileIdentity::key(const std::string& path) {
  const size_t prefix = hostPrefixLength(path);
  size_t end = path.size();
  while (end > prefix && isHostSeparator(path[end - 1])) --end;
  size_t cut = end;
  while (cut > prefix && !isHostSeparator(path[cut - 1])) --cut;
  std::string name = path.substr(cut, end - cut);
#ifdef _WIN32
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
#endif
  std::string folder = cut == 0 ? std::string(1, '.') : path.substr(0, cut);
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    std::string resolved = canonicalDir(folder).value_or(folder);
    if (resolved.empty() || !isHostSeparator(resolved.back())) resolved += '/';
    it = folders_.emplace(std::move(folder), std::move(resolved)).first;
  }
  return pathIdentityKey(it->second + name);
}

}  // namespace imgbatch::platform
