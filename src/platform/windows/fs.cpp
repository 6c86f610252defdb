#include "platform/fs.h"

#include <windows.h>

#include "base/path_rules.h"
#include "platform/file.h"
#include "platform/windows/host_codes.h"
#include "platform/windows/wide_text.h"

namespace imgbatch::platform {

namespace {

PathStatus failedStatus(DWORD code) {
  PathStatus r;
  r.absent = win::isAbsenceCode(code);
  return r;
}

PathStatus foundStatus(DWORD attributes) {
  PathStatus r;
  r.ok = true;
  r.isDir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return r;
}

// A symbolic link or a junction, as a directory listing or an attribute query reports it.
bool isLinkTag(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace

PathStatus statPath(const std::string& path) {
  const auto wide = win::widePath(path);
  if (!wide) return failedStatus(win::kInvalidNameCode);
  WIN32_FILE_ATTRIBUTE_DATA fa;
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &fa)) {
    return failedStatus(GetLastError());
  }
  if ((fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return foundStatus(fa.dwFileAttributes);
  }
  // A link or junction: open what it leads to and ask that.
  const HANDLE h = CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A file held without sharing cannot be opened; its own attributes are the best answer.
    if (err == ERROR_SHARING_VIOLATION) return foundStatus(fa.dwFileAttributes);
    return failedStatus(err);
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = GetFileInformationByHandle(h, &info) != 0;
  const DWORD err = got ? 0 : GetLastError();
  CloseHandle(h);
  if (!got) return failedStatus(err);
  return foundStatus(info.dwFileAttributes);
}

std::expected<std::string, Error> workingDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return fail(ErrorKind::Host, "getwd: " + hostMessage(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win::toUtf8(buf);
    }
    buf.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

std::expected<std::vector<DirEntry>, Error> listDir(const std::string& path) {
  const auto wide = win::widePath(path);
  if (!wide) return fail(ErrorKind::Host, fileErrorText("open", path, win::kInvalidNameCode));
  std::wstring pattern = *wide;
  // "D:" and "D:\" name directories by themselves; anything else gets a separator first.
  const bool bareDrive = pattern.size() == 2 && pattern[1] == L':';
  if (!pattern.empty() && !bareDrive && pattern.back() != L'\\' && pattern.back() != L'/') {
    pattern += L'\\';
  }
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  const HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                    nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A directory without even "." and ".." (a drive's root) is empty, not missing.
    if (err == ERROR_FILE_NOT_FOUND) {
      const PathStatus st = statPath(path);
      if (st.ok && st.isDir) return out;
    }
    return fail(ErrorKind::Host, fileErrorText("open", path, err));
  }
  for (;;) {
    const std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") {
      const bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         !isLinkTag(fd.dwFileAttributes, fd.dwReserved0);
      out.push_back(DirEntry{win::toUtf8(name), isDir});
    }
    if (!FindNextFileW(h, &fd)) {
      const DWORD err = GetLastError();
      FindClose(h);
      if (err == ERROR_NO_MORE_FILES) return out;
      return fail(ErrorKind::Host, fileErrorText("readdirent", path, err));
    }
  }
}

Status makeDir(const std::string& path) {
  const auto wide = win::widePath(path);
  if (!wide) return fail(ErrorKind::Host, fileErrorText("mkdir", path, win::kInvalidNameCode));
  if (!CreateDirectoryW(wide->c_str(), nullptr)) {
    return fail(ErrorKind::Host, fileErrorText("mkdir", path, GetLastError()));
  }
  return {};
}

bool isHostAbsolutePath(std::string_view path) {
  return isAbsolutePath(path);
}

std::optional<std::string> canonicalDir(const std::string& path) {
  const auto wide = win::widePath(path);
  if (!wide) return std::nullopt;
  std::wstring out;
  // The final path follows links and junctions and gives every element its long form.
  const HANDLE h = CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) break;
      if (n < buf.size()) {
        buf.resize(n);
        out = std::move(buf);
        break;
      }
      buf.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
    CloseHandle(h);
  }
  if (out.empty()) {
    // Without a handle the full path resolves "." and ".." and the separators by the text alone.
    DWORD n = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    n = GetFullPathNameW(wide->c_str(), n, buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    out = std::move(buf);
  }
  // Both forms without the "\\?\" prefix the final path carries.
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return win::toUtf8(out);
}

}  // namespace imgbatch::platform
