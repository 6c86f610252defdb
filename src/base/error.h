// Error values shared by every module: the text is exactly what reaches the log, the kind is what
// code decides by.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace imgbatch {

enum class ErrorKind : uint8_t {
  Format,       // the data breaks its format's rules (the default)
  EndOfData,    // the data ended where none of the requested bytes was there
  Truncated,    // the data ended inside a read, or inside a stream that marks its end
  Host,         // the operating system refused (open, read, write, close, directory)
  Unsupported,  // valid data using a feature this program does not decode
  TooLarge,     // dimensions or sizes beyond what this program handles
  OutOfMemory,  // an allocation failed
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Format;
};

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

// Puts a prefix in front of an error's text, keeping its kind.
inline Error prefixed(std::string_view prefix, const Error& e) {
  std::string s(prefix);
  s += e.text;
  return Error{std::move(s), e.kind};
}

}  // namespace imgbatch
