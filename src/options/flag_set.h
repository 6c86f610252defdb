// Declared options, the command-line parser and the help listing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace imgbatch::options {

// Reads a signed 64-bit integer with base prefixes (0b, 0o, 0x, leading 0 for octal) and "_"
// separators; the error's text is the reason, "parse error" or "value out of range".
std::expected<int64_t, Error> parseInt64(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string invocationName) : invocation_(std::move(invocationName)) {}

  void declareString(std::string name, std::string defaultValue, std::string usage);
  void declareInt(std::string name, int64_t defaultValue, std::string usage);

  // Run with the values parsed, or show the listing: -h or -help was given, not being declared.
  enum class Outcome { Run, Help };
  // Parses the arguments after the invocation name; stops at the first non-option. The error's
  // text is the message line ("flag provided but not defined: -x", ...); standard error gets it,
  // a newline and the listing.
  std::expected<Outcome, Error> parse(const std::vector<std::string>& args);

  std::string helpListing() const;

  const std::string& stringValue(std::string_view name) const;
  int64_t intValue(std::string_view name) const;

 private:
  struct Flag {
    std::string name, usage, defaultText;
    bool isInt = false;
    std::string text;
    int64_t number = 0;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;

  std::string invocation_;
  std::vector<Flag> flags_;
};

}  // namespace imgbatch::options
