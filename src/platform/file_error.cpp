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

}  // namespace imgbatch::platform
