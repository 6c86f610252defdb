#include "cmd/main/run_driver.h"

namespace imgbatch {

void Handle(int, char**) {}

}  // namespace imgbatch
