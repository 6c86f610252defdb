#include "imageio/memory_budget.h"

#include <algorithm>

namespace imgbatch {

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    account_ = o.account_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
    o.account_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

void MemoryBudget::Reservation::reset() {
  if (budget_ != nullptr && bytes_ != 0) budget_->release(account_, bytes_);
  budget_ = nullptr;
  account_ = nullptr;
  bytes_ = 0;
}

void MemoryBudget::Reservation::disown() {
  if (budget_ != nullptr && account_ != nullptr) budget_->move(*this, nullptr);
}

void MemoryBudget::Reservation::adopt(Account& a) {
  if (budget_ != nullptr && account_ == nullptr) budget_->move(*this, &a);
}

void MemoryBudget::addKeeper(Keeper* k) {
  std::lock_guard lock(keepersMu_);
  keepers_.push_back(k);
}

void MemoryBudget::removeKeeper(Keeper* k) {
  std::lock_guard lock(keepersMu_);
  std::erase(keepers_, k);
}

void MemoryBudget::giveBackKept() {
  std::lock_guard lock(keepersMu_);
  for (Keeper* k : keepers_) k->giveBack();
}

void MemoryBudget::move(Reservation& r, Account* to) {
  std::lock_guard lock(mu_);
  if (r.account_ != nullptr) {
    const State before = stateOf(*r.account_);
    r.account_->held_ -= r.bytes_;
    recount(*r.account_, before);
  } else {
    kept_ -= r.bytes_;
  }
  if (to != nullptr) {
    const State before = stateOf(*to);
    to->held_ += r.bytes_;
    recount(*to, before);
  } else {
    kept_ += r.bytes_;
  }
  r.account_ = to;
  cv_.notify_all();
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
  const uint64_t margin =
      std::min(std::max<uint64_t>(hostLimit / 8, uint64_t{64} << 20), hostLimit / 2);
  return hostLimit - margin;
}

void MemoryBudget::recount(const Account& a, State before) {
  const State now = stateOf(a);
  if (now == before) return;
  running_ += (now == State::Running) - (before == State::Running);
  waitingHolders_ += (now == State::WaitingForMemory) - (before == State::WaitingForMemory);
  cv_.notify_all();
}

MemoryBudget::Reservation MemoryBudget::grant(Account& a, uint64_t bytes) {
  const State before = stateOf(a);
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  a.held_ += bytes;
  recount(a, before);
  return Reservation(this, &a, bytes);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::reserve(Account& a, uint64_t bytes) {
  if (bytes > total_) return std::nullopt;
  if (bytes == 0) return Reservation();
  std::unique_lock lock(mu_);
  while (used_ + bytes > total_) {
    // Blocks that keepers hold count on no account, so no waiter would wait for them: have them
    // freed first, whenever some are kept (a worker may have kept one since this task last
    // looked), before waiting or going over the budget.
    if (kept_ != 0) {
      const uint64_t kept = kept_;
      lock.unlock();
      giveBackKept();
      lock.lock();
      if (kept_ < kept) continue;
    }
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
  return grant(a, bytes);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::tryReserve(Account& a, uint64_t bytes) {
  if (bytes > total_) return std::nullopt;
  if (bytes == 0) return Reservation();
  std::unique_lock lock(mu_);
  if (used_ + bytes > total_) {
    lock.unlock();
    giveBackKept();
    lock.lock();
    if (used_ + bytes > total_) return std::nullopt;
  }
  return grant(a, bytes);
}

void MemoryBudget::release(Account* a, uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= bytes;
  if (a != nullptr) {
    const State before = stateOf(*a);
    a->held_ -= bytes;
    recount(*a, before);
  } else {
    kept_ -= bytes;
  }
  cv_.notify_all();
}

void MemoryBudget::block(Account& a, int delta) {
  std::lock_guard lock(mu_);
  const State before = stateOf(a);
  a.blocked_ += delta;
  recount(a, before);
}

}  // namespace imgbatch
