// File-system queries and changes used by the run driver and the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace imgbatch::platform {

// The result of a status query that follows links and junctions.
struct PathStatus {
  bool ok = false;      // the query succeeded
  bool isDir = false;   // valid when ok
  bool absent = false;  // the query failed because the path does not exist
};
PathStatus statPath(const std::string& path);

// The working directory in the host's own form (D:\work on Windows).
std::expected<std::string, Error> workingDir();

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real directory; a link or junction counts as a file
};
// Every entry but "." and "..", in the host's order.
std::expected<std::vector<DirEntry>, Error> listDir(const std::string& path);

// Creates one directory (permission bits 0777 where the host has them).
Status makeDir(const std::string& path);

}  // namespace imgbatch::platform

namespace imgbatch::platform {

// The form in which two paths that name one file compare equal: unchanged on POSIX, ASCII
// letters folded to lower case on Windows, whose file names ignore case.
inline std::string pathIdentityKey(const std::string& path) {
#ifdef _WIN32
  std::string k = path;
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  return k;
#else
  return path;
#endif
}

// The host's own text for an existing directory, the same however the path to it is written:
// links followed, "." and ".." elements and doubled separators resolved, and on Windows the long
// form of every element. nullopt when the host cannot resolve it.
std::optional<std::string> canonicalDir(const std::string& path);

// Keys under which the paths of one file compare equal: the folder part as canonicalDir gives
// it (its text as written when it cannot be resolved), then the last element, with trailing
// separators ignored, all through pathIdentityKey; on Windows trailing dots and spaces of the
// last element go too, as the host drops them. Each folder is resolved once.
class FileIdentity {
 public:
  std::string key(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> folders_;
};

}  // namespace imgbatch::platform

namespace imgbatch::platform {

// Whether the host takes the path as absolute: the drive and share rules on Windows, a leading
// '/' on POSIX.
bool isHostAbsolutePath(std::string_view path);

}  // namespace imgbatch::platform
