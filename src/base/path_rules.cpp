#include "base/path_rules.h"

namespace imgbatch {

namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits off the element up to the next separator; false when no separator follows.
bool cutElement(std::string_view& rest, std::string_view& element) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (isSeparator(rest[i])) {
      element = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return true;
    }
  }
  element = rest;
  rest = {};
  return false;
}

}  // namespace

size_t volumePrefixLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  std::string_view rest = path.substr(2), first, second;
  cutElement(rest, first);
  if (!cutElement(rest, second)) return path.size();
  if (first == "." || first == "?") {
    // A device path; through a UNC host and share when the device is "UNC".
    if (second.size() == 3 && (second[0] | 0x20) == 'u' && (second[1] | 0x20) == 'n' &&
        (second[2] | 0x20) == 'c') {
      std::string_view host, share;
      cutElement(rest, host);
      if (!cutElement(rest, share)) return path.size();
    }
  }
  return path.size() - rest.size() - 1;
}

bool isAbsolutePath(std::string_view path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && isLetter(path[0]) && isSeparator(path[2]);
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumePrefixLength(path));
  for (size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i])) {
      path.remove_prefix(i + 1);
      break;
    }
  }
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string extensionOf(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i])) break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return {};
}

}  // namespace imgbatch
