#include "platform/console.h"

#include <unistd.h>
#include <cerrno>
#include <mutex>

namespace imgbatch::platform {

namespace {

std::mutex outLock, errLock;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t k = ::write(fd, text.data(), text.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return;  // a failed progress or log line is ignored
    }
    text.remove_prefix(static_cast<size_t>(k));
  }
}

}  // namespace

void writeStdout(std::string_view text) {
  std::lock_guard<std::mutex> g(outLock);
  writeAll(1, text);
}

void writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> g(errLock);
  writeAll(2, text);
}

}  // namespace imgbatch::platform
