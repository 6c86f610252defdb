#include "platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

namespace imgbatch::platform::win {

std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX) return {};
  const int n = static_cast<int>(text.size());
  const int k = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  if (k <= 0) return {};
  std::wstring out(static_cast<size_t>(k), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), k);
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX) return {};
  const int n = static_cast<int>(text.size());
  const int k = WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
  if (k <= 0) return {};
  std::string out(static_cast<size_t>(k), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), n, out.data(), k, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> widePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return toWide(path);
}

}  // namespace imgbatch::platform::win
