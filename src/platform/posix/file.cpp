#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace imgbatch::platform {

std::string hostMessage(uint32_t code) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in buf.
  const char* s = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return s;
}

std::expected<InputFile, Error> InputFile::open(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fileErrorText("open", path, errno));
  return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  o.handle_ = -1;
}

InputFile::~InputFile() {
  (void)close();
}

std::expected<size_t, Error> InputFile::read(uint8_t* dst, size_t n) {
  if (handle_ < 0) return fail(fileErrorText("read", path_, EBADF));
  for (;;) {
    const ssize_t k = ::read(static_cast<int>(handle_), dst, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fail(fileErrorText("read", path_, errno));
  }
}

Status InputFile::close() {
  if (handle_ < 0) return {};
  const int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (rc != 0) return fail(fileErrorText("close", path_, errno));
  return {};
}

std::expected<OutputFile, Error> OutputFile::create(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fileErrorText("open", path, errno));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(OutputFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  o.handle_ = -1;
}

OutputFile::~OutputFile() {
  (void)close();
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  if (handle_ < 0) return fail(fileErrorText("write", path_, EBADF));
  while (!bytes.empty()) {
    const ssize_t k = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(fileErrorText("write", path_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(k));
  }
  return {};
}

Status OutputFile::close() {
  if (handle_ < 0) return {};
  const int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (rc != 0) return fail(fileErrorText("close", path_, errno));
  return {};
}

}  // namespace imgbatch::platform
