#include "platform/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "platform/file.h"

namespace imgbatch::platform {

PathStatus statPath(const std::string& path) {
  struct stat st;
  PathStatus r;
  if (::stat(path.c_str(), &st) == 0) {
    r.ok = true;
    r.isDir = S_ISDIR(st.st_mode);
    return r;
  }
  r.absent = errno == ENOENT || errno == ENOTDIR;
  return r;
}

std::expected<std::string, Error> workingDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return fail(ErrorKind::Host, "getwd: " + hostMessage(errno));
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::vector<DirEntry>, Error> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail(ErrorKind::Host, fileErrorText("open", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(ErrorKind::Host, fileErrorText("readdirent", path, err));
      return out;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir;
    if (e->d_type != DT_UNKNOWN) {
      isDir = e->d_type == DT_DIR;
    } else {
      struct stat st;
      const std::string full = path + "/" + name;
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{name, isDir});
  }
}

Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0)
    return fail(ErrorKind::Host, fileErrorText("mkdir", path, errno));
  return {};
}

}  // namespace imgbatch::platform

namespace imgbatch::platform {

bool isHostAbsolutePath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

}  // namespace imgbatch::platform

namespace imgbatch::platform {

std::optional<std::string> canonicalDir(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  ::free(resolved);
  return out;
}

}  // namespace imgbatch::platform
