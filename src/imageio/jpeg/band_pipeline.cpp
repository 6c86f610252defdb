#include "imageio/jpeg/band_pipeline.h"

#include <cstdlib>
#include <optional>

namespace imgbatch::jpeg {

struct BandPipeline::Slot {
  Buffer buffer;
  MemoryBudget::Reservation memory;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes;
};

BandPipeline::BandPipeline(size_t blocks, MemoryBudget::Account* memory, Reconstruct reconstruct)
    : blocks_(blocks), memory_(memory), reconstruct_(std::move(reconstruct)) {}

BandPipeline::~BandPipeline() = default;

// Adds a buffer; false when memory refuses it. Called with the lock held, which it releases
// while it reserves and allocates.
bool BandPipeline::grow(std::unique_lock<std::mutex>& g) {
  g.unlock();
  const size_t coefBytes = (blocks_ + 1) * 64 * sizeof(int16_t);
  const size_t bytes = coefBytes + blocks_;
  auto slot = std::make_unique<Slot>();
  bool ok = true;
  if (memory_ != nullptr) {
    std::optional<MemoryBudget::Reservation> r = memory_->reserve(bytes);
    if (r) {
      slot->memory = std::move(*r);
    } else {
      ok = false;
    }
  }
  if (ok) {
    slot->bytes.reset(static_cast<uint8_t*>(std::calloc(bytes, 1)));
    ok = slot->bytes != nullptr;
  }
  g.lock();
  if (!ok) {
    cannotGrow_ = true;
    return false;
  }
  slot->buffer.coefs = reinterpret_cast<int16_t*>(slot->bytes.get());
  slot->buffer.ends = slot->bytes.get() + coefBytes;
  free_.push_back(&slot->buffer);
  slots_.push_back(std::move(slot));
  return true;
}

void BandPipeline::reconstructHere(Buffer* b, std::unique_lock<std::mutex>& g) {
  g.unlock();
  reconstruct_(*b);
  g.lock();
  b->band = -1;
  free_.push_back(b);
}

BandPipeline::Buffer* BandPipeline::acquire() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    if (!free_.empty()) {
      Buffer* b = free_.back();
      free_.pop_back();
      return b;
    }
    if (!cannotGrow_ && slots_.size() < 1 + static_cast<size_t>(helpers_) && grow(g)) continue;
    if (slots_.empty()) return nullptr;
    if (!ready_.empty()) {
      // The helpers fall behind: take the oldest band in hand.
      Buffer* b = ready_.front();
      ready_.pop_front();
      reconstructHere(b, g);
      continue;
    }
    cv_.wait(g);
  }
}

void BandPipeline::publish(Buffer* b, int band) {
  std::unique_lock<std::mutex> g(m_);
  b->band = band;
  if (helpers_ == 0) {
    reconstructHere(b, g);
    return;
  }
  ready_.push_back(b);
  g.unlock();
  cv_.notify_all();
}

void BandPipeline::close() {
  std::unique_lock<std::mutex> g(m_);
  while (!ready_.empty()) {
    Buffer* b = ready_.front();
    ready_.pop_front();
    reconstructHere(b, g);
  }
  closed_ = true;
  g.unlock();
  cv_.notify_all();
}

void BandPipeline::abort() {
  std::unique_lock<std::mutex> g(m_);
  for (Buffer* b : ready_) free_.push_back(b);
  ready_.clear();
  closed_ = true;
  g.unlock();
  cv_.notify_all();
}

void BandPipeline::help() {
  std::unique_lock<std::mutex> g(m_);
  ++helpers_;
  cv_.notify_all();  // the reading thread may add a buffer for this helper
  for (;;) {
    if (!ready_.empty()) {
      Buffer* b = ready_.front();
      ready_.pop_front();
      reconstructHere(b, g);
      cv_.notify_all();
      continue;
    }
    if (closed_) break;
    cv_.wait(g);
  }
  --helpers_;
}

}  // namespace imgbatch::jpeg
