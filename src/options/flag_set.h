// Declared options, the command-line parser and the help listing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace imgbatch::options {

// Reads a signed 64-bit integer with base prefixes (0b, 0o, 0x, leading 0 for octal) and "_"
// separators; the error is the reason text, "parse error" or "value out of range".
std::expected<int64_t, std::string> parseInt64(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string invocationName) : invocation_(std::move(invocationName)) {}

  void declareString(std::string name, std::string defaultValue, std::string usage);
  void declareInt(std::string name, int64_t defaultValue, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    // What goes to standard error: the message line and the listing, or the listing alone.
    std::string errorText;
  };
  // Parses the arguments after the invocation name; stops at the first non-option.
  ParseResult parse(const std::vector<std::string>& args);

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
