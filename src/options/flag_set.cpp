#include "options/flag_set.h"

#include <algorithm>
#include <limits>

#include "base/quote.h"

namespace imgbatch::options {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Every "_" must stand between two digits, or between the base prefix and a digit.
bool underscoresOk(std::string_view rest) {
  size_t i = 0;
  bool hex = false;
  enum { Start, Digit, Underscore, Other } prev = Start;
  if (rest.size() >= 3 && rest[0] == '0') {
    const char p = static_cast<char>(rest[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      prev = Digit;
      hex = p == 'x';
    }
  }
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      prev = Digit;
    } else if (c == '_') {
      if (prev != Digit) return false;
      prev = Underscore;
    } else {
      if (prev == Underscore) return false;
      prev = Other;
    }
  }
  return prev != Underscore;
}

}  // namespace

std::expected<int64_t, Error> parseInt64(std::string_view s) {
  const Error syntax{"parse error"}, range{"value out of range"};
  if (s.empty()) return std::unexpected(syntax);
  bool negative = false;
  std::string_view rest = s;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
    if (rest.empty()) return std::unexpected(syntax);
  }
  const std::string_view withPrefix = rest;
  unsigned base = 10;
  if (rest[0] == '0') {
    const char p = rest.size() >= 3 ? static_cast<char>(rest[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      rest.remove_prefix(2);
    } else {
      base = 8;
      rest.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : rest) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) return std::unexpected(syntax);
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      return std::unexpected(range);
    }
    n = n * base + static_cast<uint64_t>(d);
  }
  if (underscores && !underscoresOk(withPrefix)) return std::unexpected(syntax);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return std::unexpected(range);
    return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n >= kLimit) return std::unexpected(range);
  return static_cast<int64_t>(n);
}

void FlagSet::declareString(std::string name, std::string defaultValue, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defaultText = defaultValue;
  f.text = std::move(defaultValue);
  flags_.push_back(std::move(f));
}

void FlagSet::declareInt(std::string name, int64_t defaultValue, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.isInt = true;
  f.defaultText = std::to_string(defaultValue);
  f.number = defaultValue;
  flags_.push_back(std::move(f));
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  return const_cast<FlagSet*>(this)->find(name);
}

const std::string& FlagSet::stringValue(std::string_view name) const {
  static const std::string kEmpty;
  const Flag* f = find(name);
  return f != nullptr ? f->text : kEmpty;
}

int64_t FlagSet::intValue(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr ? f->number : 0;
}

std::string FlagSet::helpListing() const {
  std::string out = "Usage of " + invocation_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " " + (f->isInt ? "int" : "string") + "\n    \t" + f->usage;
    if (f->isInt ? f->defaultText != "0" : !f->defaultText.empty()) {
      out += " (default " + (f->isInt ? f->defaultText : quote(f->defaultText)) + ")";
    }
    out += "\n";
  }
  return out;
}

std::expected<FlagSet::Outcome, Error> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Outcome::Help;
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f->isInt) {
      auto v = parseInt64(value);
      if (!v)
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + v.error().text);
      f->number = *v;
    } else {
      f->text = value;
    }
  }
  return Outcome::Run;
}

}  // namespace imgbatch::options
