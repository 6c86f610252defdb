#include "platform/wait.h"

namespace imgbatch::platform {

// On Linux the standard library's address wait is the futex, which checks and sleeps in one step.
void waitWhileEqual(const std::atomic<int>& value, int old) {
  value.wait(old, std::memory_order_acquire);
}

void wakeAll(std::atomic<int>& value) {
  value.notify_all();
}

}  // namespace imgbatch::platform
