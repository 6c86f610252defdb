// UTF-8 <-> UTF-16 for the wide Windows APIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imgbatch::platform::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

// A path for the wide file APIs; empty when it holds a NUL, which Windows would take as its end.
std::optional<std::wstring> widePath(std::string_view path);

}  // namespace imgbatch::platform::win
