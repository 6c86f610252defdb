#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/windows/wide_text.h"

namespace imgbatch::platform {

namespace {

std::mutex outLock, errLock;
constexpr size_t kConsoleChunk = 8192;

// The console takes UTF-16 through WriteConsoleW whatever its code page; a file or pipe gets
// the UTF-8 bytes unchanged. Neither path translates line ends.
void writeText(DWORD which, std::string_view text) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = win::toWide(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      // Older consoles refuse very large writes; pieces never split a surrogate pair.
      size_t n = std::min<size_t>(rest.size(), kConsoleChunk);
      if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
      DWORD put = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &put, nullptr) || put == 0) return;
      rest.remove_prefix(put);
    }
    return;
  }
  while (!text.empty()) {
    DWORD put = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), size_t{1} << 30));
    // A failed progress or log line is ignored.
    if (!WriteFile(h, text.data(), n, &put, nullptr) || put == 0) return;
    text.remove_prefix(put);
  }
}

}  // namespace

void writeStdout(std::string_view text) {
  std::lock_guard<std::mutex> g(outLock);
  writeText(STD_OUTPUT_HANDLE, text);
}

void writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> g(errLock);
  writeText(STD_ERROR_HANDLE, text);
}

}  // namespace imgbatch::platform
