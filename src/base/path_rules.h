// Text rules for paths, the same on every host: both '/' and '\' separate elements.
#pragma once

#include <string>
#include <string_view>

namespace imgbatch {

inline bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// Length of the volume prefix: a drive ("D:"), a share ("\\host\share"), or a device path
// ("\\.\X", "\\?\UNC\host\share").
size_t volumePrefixLength(std::string_view path);

// Two leading separators, or a drive directly followed by a separator.
bool isAbsolutePath(std::string_view path);

// The last element: "." for the empty path, "\" when nothing is left.
std::string lastElement(std::string_view path);

// From the last '.' to the end, unless a separator comes after it; empty otherwise.
std::string extensionOf(std::string_view path);

}  // namespace imgbatch
