#include "imageio/memory_budget.h"

#include <algorithm>

namespace imgbatch {

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    reset();
    account_ = o.account_;
    bytes_ = o.bytes_;
    o.account_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

void MemoryBudget::Reservation::reset() {
  if (account_ != nullptr && bytes_ != 0) account_->budget_->release(*account_, bytes_);
  account_ = nullptr;
  bytes_ = 0;
}

uint64_t MemoryBudget::Account::held() const {
  std::lock_guard lock(budget_->mu_);
  return held_;
}

uint64_t MemoryBudget::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

uint64_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

uint64_t MemoryBudget::forHostLimit(uint64_t hostLimit) {
  const uint64_t margin = std::max<uint64_t>(hostLimit / 8, uint64_t{64} << 20);
  return hostLimit > margin ? hostLimit - margin : 0;
}

void MemoryBudget::recount(const Account& a, State before) {
  const State now = stateOf(a);
  if (now == before) return;
  running_ += (now == State::Running) - (before == State::Running);
  waitingHolders_ += (now == State::WaitingForMemory) - (before == State::WaitingForMemory);
  cv_.notify_all();
}

std::optional<MemoryBudget::Reservation> MemoryBudget::reserve(Account& a, uint64_t bytes) {
  if (bytes > total_) return std::nullopt;
  if (bytes == 0) return Reservation();
  std::unique_lock lock(mu_);
  while (used_ + bytes > total_) {
    const int othersRunning = running_ - (stateOf(a) == State::Running ? 1 : 0);
    if (othersRunning == 0 && (a.held_ != 0 || waitingHolders_ == 0)) break;
    State before = stateOf(a);
    ++a.memoryWaiters_;
    recount(a, before);
    cv_.wait(lock);
    before = stateOf(a);
    --a.memoryWaiters_;
    recount(a, before);
  }
  const State before = stateOf(a);
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  a.held_ += bytes;
  recount(a, before);
  return Reservation(&a, bytes);
}

void MemoryBudget::release(Account& a, uint64_t bytes) {
  std::lock_guard lock(mu_);
  const State before = stateOf(a);
  used_ -= bytes;
  a.held_ -= bytes;
  recount(a, before);
  cv_.notify_all();
}

void MemoryBudget::block(Account& a, int delta) {
  std::lock_guard lock(mu_);
  const State before = stateOf(a);
  a.blocked_ += delta;
  recount(a, before);
}

}  // namespace imgbatch
