// Blocking until an atomic counter moves on, and waking the threads that block so.
//
// std::atomic<int>::wait is not used directly: the Windows build's standard library has no
// address wait of the host and falls back to a condition variable that the notifying side signals
// without taking its lock, so a wake that falls between a waiter's check and its sleep is lost and
// the waiter sleeps for ever. Each host here uses a wait that has no such gap.
#pragma once

#include <atomic>

namespace imgbatch::platform {

// Returns once `value` holds something other than `old` (at once if it already does), with the
// ordering of an acquire load.
void waitWhileEqual(const std::atomic<int>& value, int old);

// Wakes every thread blocked in waitWhileEqual on `value`; called after each change to it.
void wakeAll(std::atomic<int>& value);

}  // namespace imgbatch::platform
