#include "platform/cmdline.h"

#include <csignal>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace imgbatch::platform {

HostCommandLine hostCommandLine(int argc, char** argv) {
  HostCommandLine cl;
  cl.args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) cl.args.emplace_back(argv[i]);
  return cl;
}

void exitProcess(int status) {
  std::_Exit(status);
}

void initProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // Blocks of 256 KiB and more (rasters, rows of pieces) are mapped on their own and go back to
  // the system when freed. Left alone, glibc raises this bound to the largest block freed so far,
  // and every worker's arena then keeps the memory of its largest image after the image is gone.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace imgbatch::platform
