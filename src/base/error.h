// Error values shared by every module: the text is exactly what reaches the log.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace imgbatch {

struct Error {
  std::string text;
};

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

// Puts a prefix in front of an error's text, keeping the value category.
inline Error prefixed(std::string_view prefix, const Error& e) {
  std::string s(prefix);
  s += e.text;
  return Error{std::move(s)};
}

}  // namespace imgbatch
