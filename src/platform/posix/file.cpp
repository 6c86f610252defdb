#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // Without O_NONBLOCK a FIFO would hold the open until some writer came.
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ErrorKind::Host, fileErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::Host, fileErrorText("open", path, err));
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::Host, notRegularFileText("open", path));
  }
  if (S_ISFIFO(st.st_mode)) {
    // Reads wait for a writer that is there and end at once when there is none.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Host, fileErrorText("open", path, err));
    }
  }
  return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  o.handle_ = -1;
}

InputFile::~InputFile() {
  (void)close();
}

std::expected<size_t, Error> InputFile::read(uint8_t* dst, size_t n) {
  if (handle_ < 0) return fail(ErrorKind::Host, fileErrorText("read", path_, EBADF));
  for (;;) {
    const ssize_t k = ::read(static_cast<int>(handle_), dst, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fail(ErrorKind::Host, fileErrorText("read", path_, errno));
  }
}

Status InputFile::close() {
  if (handle_ < 0) return {};
  const int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (rc != 0) return fail(ErrorKind::Host, fileErrorText("close", path_, errno));
  return {};
}

std::expected<OutputFile, Error> OutputFile::create(const std::string& path) {
  int fd;
  // O_NONBLOCK keeps the open of a FIFO or a device from waiting; the FIFO is then refused.
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ErrorKind::Host, fileErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::Host, fileErrorText("open", path, err));
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::Host, notRegularFileText("open", path));
  }
  const bool seekable = S_ISREG(st.st_mode);
  if (!seekable) {
    // A device is written as it always was, each write waiting until it is taken.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Host, fileErrorText("open", path, err));
    }
  }
  return OutputFile(fd, path, seekable);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : handle_(o.handle_), path_(std::move(o.path_)), seekable_(o.seekable_), written_(o.written_) {
  o.handle_ = -1;
}

OutputFile::~OutputFile() {
  (void)close();
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  if (handle_ < 0) return fail(ErrorKind::Host, fileErrorText("write", path_, EBADF));
  while (!bytes.empty()) {
    const ssize_t k = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Host, fileErrorText("write", path_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(k));
    written_ += static_cast<uint64_t>(k);
  }
  return {};
}

std::optional<uint64_t> OutputFile::position() const {
  if (!seekable_) return std::nullopt;
  return written_;
}

Status OutputFile::rewrite(uint64_t at, std::span<const uint8_t> bytes) {
  if (handle_ < 0) return fail(ErrorKind::Host, fileErrorText("write", path_, EBADF));
  if (!seekable_) return fail(ErrorKind::Host, fileErrorText("write", path_, ESPIPE));
  if (at > written_ || bytes.size() > written_ - at) {
    return fail(ErrorKind::Host, fileErrorText("write", path_, EINVAL));
  }
  // pwrite leaves the file offset alone, so later writes still go to the end.
  while (!bytes.empty()) {
    const ssize_t k =
        ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Host, fileErrorText("write", path_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(k));
    at += static_cast<uint64_t>(k);
  }
  return {};
}

Status OutputFile::close() {
  if (handle_ < 0) return {};
  const int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (rc != 0) return fail(ErrorKind::Host, fileErrorText("close", path_, errno));
  return {};
}

}  // namespace imgbatch::platform
