#include "cmd/main/run_driver.h"

int main(int argc, char** argv) {
  imgbatch::Handle(argc, argv);
  return 0;
}
