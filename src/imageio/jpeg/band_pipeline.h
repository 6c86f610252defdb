// Bands of decoded coefficients handed from the thread that reads the entropy-coded data to the
// threads that turn them into samples.
//
// The reading thread fills one band buffer after another and publishes each when it is full;
// helpers take published bands, oldest first, reconstruct them and give the buffer back. There
// are never more buffers than one for the reading thread and one for each helper taking part, each
// reserved on the task's memory budget. While no helper takes part, the reading thread
// reconstructs each band itself as soon as it is full, while its coefficients are still in cache.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "imageio/memory_budget.h"

namespace imgbatch::jpeg {

class BandPipeline {
 public:
  // One band's coefficients: 64 values a block, in the order the scan codes the blocks, with a
  // spare block at the end; and for each block the zigzag index after its last coefficient.
  // Buffers start zeroed, and the reconstruction leaves every block it used zero again except
  // for its DC value, which the next band overwrites.
  struct Buffer {
    int band = -1;
    int16_t* coefs = nullptr;
    uint8_t* ends = nullptr;
  };
  using Reconstruct = std::function<void(const Buffer&)>;

  // Bands of at most `blocks` blocks; `memory` may be null.
  BandPipeline(size_t blocks, MemoryBudget::Account* memory, Reconstruct reconstruct);
  ~BandPipeline();
  BandPipeline(const BandPipeline&) = delete;
  BandPipeline& operator=(const BandPipeline&) = delete;

  // The reading thread's side. A buffer to fill: a free one, a new one while helpers outnumber
  // the buffers, or the oldest published band after reconstructing it here. Null only when the
  // first buffer cannot be had (memory).
  Buffer* acquire();
  // The buffer is full with the coefficients of band `band`.
  void publish(Buffer* b, int band);
  // No more bands: reconstructs those still waiting, here, and lets the helpers leave.
  void close();
  // The scan failed: bands still waiting are dropped and the helpers leave.
  void abort();

  // A helper's side: reconstructs published bands until the reading thread has closed or aborted.
  void help();

 private:
  struct Slot;
  bool grow(std::unique_lock<std::mutex>& g);
  void reconstructHere(Buffer* b, std::unique_lock<std::mutex>& g);

  const size_t blocks_;
  MemoryBudget::Account* const memory_;
  const Reconstruct reconstruct_;

  std::mutex m_;
  std::condition_variable cv_;  // a band was published or a buffer freed, a helper came, the end
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Buffer*> free_;
  std::deque<Buffer*> ready_;
  int helpers_ = 0;  // helpers inside help()
  bool cannotGrow_ = false;
  bool closed_ = false;
};

}  // namespace imgbatch::jpeg
