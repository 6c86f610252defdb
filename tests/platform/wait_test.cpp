#include "platform/wait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace imgbatch {
namespace {

// Two threads hand a turn back and forth, each change followed by a wake: a wake lost between
// a waiter's check and its sleep leaves both threads asleep and the test never ends.
TEST(PlatformWait, EveryChangeWakesTheWaitingThread) {
  constexpr int kRounds = 100000;
  std::atomic<int> turn{0};
  std::thread odd([&] {
    for (int i = 1; i < 2 * kRounds; i += 2) {
      platform::waitWhileEqual(turn, i - 1);
      EXPECT_EQ(turn.load(), i);
      turn.store(i + 1);
      platform::wakeAll(turn);
    }
  });
  for (int i = 0; i < 2 * kRounds; i += 2) {
    turn.store(i + 1);
    platform::wakeAll(turn);
    platform::waitWhileEqual(turn, i + 1);
  }
  odd.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

// Waiters that start after the change return at once; the others are woken together.
TEST(PlatformWait, OneWakeReachesEveryWaiter) {
  std::atomic<int> gate{0};
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&] {
      platform::waitWhileEqual(gate, 0);
      through.fetch_add(1);
    });
  }
  std::this_thread::yield();
  gate.store(1);
  platform::wakeAll(gate);
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      platform::waitWhileEqual(gate, 0);
      through.fetch_add(1);
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(through.load(), 8);
}

}  // namespace
}  // namespace imgbatch
