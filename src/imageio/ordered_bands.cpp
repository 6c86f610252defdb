#include "imageio/ordered_bands.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "imageio/helper_pool.h"

namespace imgbatch {

namespace {

class Run {
 public:
  Run(const OrderedBands& job, int slots, uint8_t* buffers)
      : job_(job), slots_(slots), buffers_(buffers), made_(static_cast<size_t>(job.count), 0) {}

  Status write() {
    for (int b = 0; b < job_.count; ++b) {
      std::unique_lock g(m_);
      if (next_ == b) {
        ++next_;
        g.unlock();
        job_.make(b, buffer(b));
      } else {
        cv_.wait(g, [&] { return made_[static_cast<size_t>(b)] != 0; });
        g.unlock();
      }
      Status st = job_.take(b, buffer(b));
      g.lock();
      taken_ = b + 1;
      if (!st) stop_ = true;
      g.unlock();
      cv_.notify_all();
      if (!st) return st;
    }
    return {};
  }

  void help() {
    std::unique_lock g(m_);
    for (;;) {
      if (stop_ || next_ >= job_.count) return;
      if (next_ >= taken_ + slots_) {
        // The ring is full: the writing thread frees a buffer as it hands a band on.
        cv_.wait(g);
        continue;
      }
      const int b = next_++;
      g.unlock();
      job_.make(b, buffer(b));
      g.lock();
      made_[static_cast<size_t>(b)] = 1;
      cv_.notify_all();
    }
  }

 private:
  uint8_t* buffer(int b) const { return buffers_ + static_cast<size_t>(b % slots_) * job_.bytes; }

  const OrderedBands& job_;
  const int slots_;
  uint8_t* const buffers_;
  std::mutex m_;
  std::condition_variable cv_;  // a band made or handed on, or the run stopped
  std::vector<uint8_t> made_;
  int next_ = 0;   // bands taken to make
  int taken_ = 0;  // bands handed on
  bool stop_ = false;
};

}  // namespace

Status runOrderedBands(const OrderedBands& job, const CodecContext& ctx) {
  const int helpers = ctx.helpers != nullptr && job.count > 1 ? job.maxHelpers : 0;
  int slots = 1 + 2 * helpers;
  std::optional<MemoryBudget::Reservation> reserved;
  if (slots > 1 && ctx.memory != nullptr) {
    reserved = ctx.memory->tryReserve(static_cast<uint64_t>(slots) * job.bytes);
    if (!reserved) slots = 1;
  }
  std::unique_ptr<uint8_t[]> buffers(new uint8_t[static_cast<size_t>(slots) * job.bytes]);
  Run run(job, slots, buffers.get());
  if (slots == 1) return run.write();
  Status result;
  const auto own = [&] { result = run.write(); };
  const auto work = [&] { run.help(); };
  ctx.helpers->share(own, work, helpers);
  return result;
}

}  // namespace imgbatch
