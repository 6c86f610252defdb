#include "platform/cmdline.h"

#include <csignal>
#include <cstdlib>

namespace imgbatch::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void exitProcess(int status) {
  std::_Exit(status);
}

void initProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace imgbatch::platform
