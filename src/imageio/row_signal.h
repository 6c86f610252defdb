// The rows of an image that a reader is still producing, as a writer running beside it sees them.
//
// The reader publishes how many rows from the top are final, rising only, and ends with the
// image's height or with a failure; a writer waits for the rows it needs next. Waiting blocks
// the thread rather than spinning, so writers that wait take no processor time from the reader.
#pragma once

#include <atomic>
#include <climits>

#include "platform/wait.h"

namespace imgbatch {

class RowSignal {
 public:
  // Rows final from the top; 0 once the reading has failed.
  int ready() const {
    const int r = state_.load(std::memory_order_acquire);
    return r == kFailed ? 0 : r;
  }
  bool failed() const { return state_.load(std::memory_order_acquire) == kFailed; }

  // Waits until more than `rows` rows are final; false when the reading failed instead.
  bool waitBeyond(int rows) const {
    for (;;) {
      const int r = state_.load(std::memory_order_acquire);
      if (r == kFailed) return false;
      if (r > rows) return true;
      platform::waitWhileEqual(state_, r);
    }
  }

  // The reader's side: the first `rows` rows are final (never fewer than before).
  void publish(int rows) {
    int seen = state_.load(std::memory_order_relaxed);
    while (seen != kFailed && seen < rows &&
           !state_.compare_exchange_weak(seen, rows, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
    platform::wakeAll(state_);
  }
  // The reading failed: the rows will never all be there.
  void fail() {
    state_.store(kFailed, std::memory_order_release);
    platform::wakeAll(state_);
  }

 private:
  static constexpr int kFailed = INT_MIN;
  std::atomic<int> state_{0};
};

}  // namespace imgbatch
