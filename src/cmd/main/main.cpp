#include "cmd/main/run_driver.h"
#include "platform/cmdline.h"

int main(int argc, char** argv) {
  imgbatch::platform::initProcess();
  imgbatch::Handle(argc, argv);
  return 0;
}
