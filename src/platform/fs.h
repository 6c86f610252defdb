// File-system queries and changes used by the run driver and the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "imageio/error.h"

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
