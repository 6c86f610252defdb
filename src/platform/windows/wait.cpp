#include "platform/wait.h"

#include <windows.h>

namespace imgbatch::platform {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// WaitOnAddress compares and sleeps in one step against WakeByAddressAll; it may also return
// without a change, hence the loop.
void waitWhileEqual(const std::atomic<int>& value, int old) {
  void* const address = const_cast<std::atomic<int>*>(&value);
  while (value.load(std::memory_order_acquire) == old) {
    WaitOnAddress(address, &old, sizeof old, INFINITE);
  }
}

void wakeAll(std::atomic<int>& value) {
  WakeByAddressAll(&value);
}

}  // namespace imgbatch::platform
