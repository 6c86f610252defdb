#include "platform/file.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/host_codes.h"
#include "platform/windows/wide_text.h"

namespace imgbatch::platform {

namespace {

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

HANDLE asHandle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}
intptr_t fromHandle(HANDLE h) {
  return reinterpret_cast<intptr_t>(h);
}
const intptr_t kClosed = fromHandle(INVALID_HANDLE_VALUE);

std::wstring formatSystemMessage(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  return text;
}

}  // namespace

std::string hostMessage(uint32_t code) {
  std::wstring text = formatSystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatSystemMessage(code, 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return win::toUtf8(text);
}

std::expected<InputFile, Error> InputFile::open(const std::string& path) {
  const auto wide = win::widePath(path);
  if (!wide) return fail(ErrorKind::Host, fileErrorText("open", path, win::kInvalidNameCode));
  // Backup semantics let a directory open like the POSIX host does; its reads then fail.
  const HANDLE h =
      CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(ErrorKind::Host, fileErrorText("open", path, GetLastError()));
  // A pipe is read like a file, waiting for what its server writes; a console, a serial line or
  // another device could wait for input without end.
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    CloseHandle(h);
    return fail(ErrorKind::Host, notRegularFileText("open", path));
  }
  return InputFile(fromHandle(h), path);
}

InputFile::InputFile(InputFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  o.handle_ = kClosed;
}

InputFile::~InputFile() {
  (void)close();
}

std::expected<size_t, Error> InputFile::read(uint8_t* dst, size_t n) {
  if (handle_ == kClosed)
    return fail(ErrorKind::Host, fileErrorText("read", path_, ERROR_INVALID_HANDLE));
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), dst, static_cast<DWORD>(std::min(n, kMaxChunk)), &got,
                nullptr)) {
    const DWORD err = GetLastError();
    // A pipe whose server closed it, or disconnected after its last byte was read, has ended.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF) {
      return 0;
    }
    return fail(ErrorKind::Host, fileErrorText("read", path_, err));
  }
  return static_cast<size_t>(got);
}

Status InputFile::close() {
  if (handle_ == kClosed) return {};
  const HANDLE h = asHandle(handle_);
  handle_ = kClosed;
  if (!CloseHandle(h)) return fail(ErrorKind::Host, fileErrorText("close", path_, GetLastError()));
  return {};
}

std::expected<OutputFile, Error> OutputFile::create(const std::string& path) {
  const auto wide = win::widePath(path);
  if (!wide) return fail(ErrorKind::Host, fileErrorText("open", path, win::kInvalidNameCode));
  const HANDLE h =
      CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(ErrorKind::Host, fileErrorText("open", path, GetLastError()));
  // A pipe's writes would wait for a reader that may never read.
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_PIPE) {
    CloseHandle(h);
    return fail(ErrorKind::Host, notRegularFileText("open", path));
  }
  return OutputFile(fromHandle(h), path, type == FILE_TYPE_DISK);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : handle_(o.handle_), path_(std::move(o.path_)), seekable_(o.seekable_), written_(o.written_) {
  o.handle_ = kClosed;
}

OutputFile::~OutputFile() {
  (void)close();
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  if (handle_ == kClosed)
    return fail(ErrorKind::Host, fileErrorText("write", path_, ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!WriteFile(asHandle(handle_), bytes.data(),
                   static_cast<DWORD>(std::min(bytes.size(), kMaxChunk)), &put, nullptr)) {
      return fail(ErrorKind::Host, fileErrorText("write", path_, GetLastError()));
    }
    if (put == 0) return fail(ErrorKind::Host, fileErrorText("write", path_, ERROR_WRITE_FAULT));
    bytes = bytes.subspan(put);
    written_ += put;
  }
  return {};
}

std::optional<uint64_t> OutputFile::position() const {
  if (!seekable_) return std::nullopt;
  return written_;
}

Status OutputFile::rewrite(uint64_t at, std::span<const uint8_t> bytes) {
  if (handle_ == kClosed)
    return fail(ErrorKind::Host, fileErrorText("write", path_, ERROR_INVALID_HANDLE));
  if (!seekable_) return fail(ErrorKind::Host, fileErrorText("write", path_, ERROR_SEEK_ON_DEVICE));
  if (at > written_ || bytes.size() > written_ - at) {
    return fail(ErrorKind::Host, fileErrorText("write", path_, ERROR_INVALID_PARAMETER));
  }
  const HANDLE h = asHandle(handle_);
  auto seekTo = [h](uint64_t pos) {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(pos);
    return SetFilePointerEx(h, li, nullptr, FILE_BEGIN) != 0;
  };
  if (!seekTo(at)) return fail(ErrorKind::Host, fileErrorText("write", path_, GetLastError()));
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxChunk)), &put,
                   nullptr)) {
      const DWORD err = GetLastError();
      (void)seekTo(written_);
      return fail(ErrorKind::Host, fileErrorText("write", path_, err));
    }
    if (put == 0) {
      (void)seekTo(written_);
      return fail(ErrorKind::Host, fileErrorText("write", path_, ERROR_WRITE_FAULT));
    }
    bytes = bytes.subspan(put);
  }
  // Later writes go on at the end.
  if (!seekTo(written_))
    return fail(ErrorKind::Host, fileErrorText("write", path_, GetLastError()));
  return {};
}

Status OutputFile::close() {
  if (handle_ == kClosed) return {};
  const HANDLE h = asHandle(handle_);
  handle_ = kClosed;
  if (!CloseHandle(h)) return fail(ErrorKind::Host, fileErrorText("close", path_, GetLastError()));
  return {};
}

}  // namespace imgbatch::platform
