// The memory that the workers' rasters and large working buffers may take together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace imgbatch {

// Every large block is reserved here before it is allocated and released after it is freed. A
// reservation that does not fit waits until others release theirs; one larger than the whole
// budget is refused at once, so that a file fails the same way with any number of workers.
//
// No arrangement deadlocks: what a task holds is counted on its Account, and a reservation waits
// only while some other task that holds memory is still running: not waiting for memory itself,
// nor for another task (a worker says so with Account::Blocked). When no task that holds memory
// runs, the memory a waiting task needs can come only from one of the waiting ones finishing, so
// they go ahead over the budget: first those that hold some, then those that hold none.
class MemoryBudget {
 public:
  class Account;

  // Bytes reserved on an account, or kept by a Keeper on none; released when destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept
        : budget_(o.budget_), account_(o.account_), bytes_(o.bytes_) {
      o.budget_ = nullptr;
      o.account_ = nullptr;
      o.bytes_ = 0;
    }
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { reset(); }

    uint64_t bytes() const { return bytes_; }
    void reset();

    // Takes the bytes off the account they were reserved on: a Keeper holds them now, and no
    // task waits on them (the keeper gives them back when a reservation does not fit).
    void disown();
    // Puts kept bytes on a task's account, without waiting: they are reserved already.
    void adopt(Account& a);

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* b, Account* a, uint64_t bytes)
        : budget_(b), account_(a), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    Account* account_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Holds freed blocks for reuse (a worker's raster cache), counted on no account; frees them
  // when a reservation does not fit.
  class Keeper {
   public:
    virtual void giveBack() = 0;

   protected:
    ~Keeper() = default;
  };
  void addKeeper(Keeper* k);
  void removeKeeper(Keeper* k);

  // What one task holds, whichever threads reserve for it.
  class Account {
   public:
    explicit Account(MemoryBudget& budget) : budget_(&budget) {}
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // The bytes, or nothing when they exceed the whole budget.
    std::optional<Reservation> reserve(uint64_t bytes) { return budget_->reserve(*this, bytes); }
    // The bytes when they fit into the budget now, without waiting and never over the budget;
    // nothing otherwise. For buffers that only speed a task up, which can do without them.
    std::optional<Reservation> tryReserve(uint64_t bytes) {
      return budget_->tryReserve(*this, bytes);
    }
    uint64_t held() const;

    // Marks the task as waiting for another task (not for memory) while it lives.
    class Blocked {
     public:
      explicit Blocked(Account& a) : a_(a) { a_.budget_->block(a_, +1); }
      ~Blocked() { a_.budget_->block(a_, -1); }
      Blocked(const Blocked&) = delete;
      Blocked& operator=(const Blocked&) = delete;

     private:
      Account& a_;
    };

   private:
    friend class MemoryBudget;
    MemoryBudget* budget_;
    // Guarded by the budget's lock.
    uint64_t held_ = 0;
    int memoryWaiters_ = 0;  // threads of this task waiting for memory
    int blocked_ = 0;        // threads of this task waiting for another task
  };

  explicit MemoryBudget(uint64_t bytes) : total_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t total() const { return total_; }
  uint64_t inUse() const;
  // The most that was in use at once, for tests and measurements.
  uint64_t peak() const;

  // The budget for this process: the host's limit less a margin for what is not counted (code,
  // stacks, small buffers, the allocator's own overhead): an eighth, and at least 64 MiB but no
  // more than half.
  static uint64_t forHostLimit(uint64_t hostLimit);

 private:
  enum class State { Free, Running, WaitingForMemory, Blocked };
  static State stateOf(const Account& a) {
    if (a.held_ == 0) return State::Free;
    if (a.memoryWaiters_ != 0) return State::WaitingForMemory;
    return a.blocked_ != 0 ? State::Blocked : State::Running;
  }
  // Moves the counts from the account's state `before` to its state now; wakes the waiting when
  // it changed.
  void recount(const Account& a, State before);
  std::optional<Reservation> reserve(Account& a, uint64_t bytes);
  // Puts the bytes on the account, under the lock, whether they fit or not.
  Reservation grant(Account& a, uint64_t bytes);
  std::optional<Reservation> tryReserve(Account& a, uint64_t bytes);
  void release(Account* a, uint64_t bytes);
  void block(Account& a, int delta);
  void move(Reservation& r, Account* to);
  void giveBackKept();

  const uint64_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0, peak_ = 0;
  uint64_t kept_ = 0;       // bytes of used_ that keepers hold, on no account
  int running_ = 0;         // accounts in State::Running
  int waitingHolders_ = 0;  // accounts in State::WaitingForMemory

  std::mutex keepersMu_;  // taken before mu_, never after it
  std::vector<Keeper*> keepers_;
};

}  // namespace imgbatch
