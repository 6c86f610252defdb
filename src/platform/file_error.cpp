#include "platform/file.h"

namespace imgbatch::platform {

std::string fileErrorText(std::string_view op, std::string_view path, uint32_t code) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += hostMessage(code);
  return s;
}

std::string notRegularFileText(std::string_view op, std::string_view path) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": not a regular file";
  return s;
}

}  // namespace imgbatch::platform
