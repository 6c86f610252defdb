#include "options/cmdline_split.h"

namespace imgbatch::options {

std::vector<std::string> splitCommandLine(std::string_view cmd, std::string_view programPath) {
  std::vector<std::string> args;
  if (cmd.empty()) {
    args.emplace_back(programPath);
    return args;
  }
  size_t i = 0;
  const size_t n = cmd.size();
  while (true) {
    while (i < n && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = cmd[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t k = 0;
        while (i < n && cmd[i] == '\\') ++k, ++i;
        if (i < n && cmd[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg += '"';
            ++i;
          }
          // With an even count the quote is handled by the next round.
        } else {
          arg.append(k, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && cmd[i + 1] == '"') {
          arg += '"';
          quoted = false;
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  if (args.empty()) args.emplace_back(programPath);
  return args;
}

}  // namespace imgbatch::options
