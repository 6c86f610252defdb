#include "imageio/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace imgbatch {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, ReservesWhatFitsAndRefusesWhatNeverCan) {
  MemoryBudget budget(100);
  MemoryBudget::Account a(budget), b(budget);
  auto r1 = a.reserve(60);
  ASSERT_TRUE(r1);
  EXPECT_EQ(budget.inUse(), 60u);
  // Larger than the whole budget: refused at once, even while others hold memory.
  EXPECT_FALSE(b.reserve(101));
  auto r2 = b.reserve(40);
  ASSERT_TRUE(r2);
  EXPECT_EQ(budget.inUse(), 100u);
  r1->reset();
  EXPECT_EQ(budget.inUse(), 40u);
  EXPECT_EQ(a.held(), 0u);
  MemoryBudget::Reservation moved = std::move(*r2);
  EXPECT_EQ(budget.inUse(), 40u);
  moved = MemoryBudget::Reservation();
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_EQ(budget.peak(), 100u);
}

// A task that holds nothing waits for a running task's memory and gets it once that is freed.
TEST(MemoryBudget, WaitsForARunningHolderToRelease) {
  MemoryBudget budget(100);
  MemoryBudget::Account a(budget), b(budget);
  auto held = a.reserve(80);
  ASSERT_TRUE(held);
  std::atomic<bool> granted{false};
  std::thread t([&] {
    auto r = b.reserve(50);
    EXPECT_TRUE(r);
    granted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted.load());
  EXPECT_EQ(budget.inUse(), 80u);
  held->reset();
  t.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget.peak(), 80u);
}

// A keeper that holds one block for reuse, counted on no account.
class OneBlockKeeper final : public MemoryBudget::Keeper {
 public:
  explicit OneBlockKeeper(MemoryBudget& b) : budget_(b) { budget_.addKeeper(this); }
  ~OneBlockKeeper() { budget_.removeKeeper(this); }
  void keep(MemoryBudget::Reservation r) {
    std::lock_guard<std::mutex> g(m_);
    r.disown();
    block_ = std::move(r);
  }
  void giveBack() override {
    std::lock_guard<std::mutex> g(m_);
    block_.reset();
    ++givenBack;
  }
  std::atomic<int> givenBack{0};

 private:
  MemoryBudget& budget_;
  std::mutex m_;
  MemoryBudget::Reservation block_;
};

// A task waits for a running task's memory; that task ends and keeps its block for reuse instead
// of freeing it, so no task holding memory runs any more. The waiter has the kept block freed and
// takes its place, instead of going ahead over the budget beside it.
TEST(MemoryBudget, BlocksKeptAfterTheWaitStartedAreGivenBackFirst) {
  MemoryBudget budget(100);
  OneBlockKeeper keeper(budget);
  MemoryBudget::Account a(budget), b(budget);
  auto held = a.reserve(60);
  ASSERT_TRUE(held);
  std::atomic<bool> granted{false};
  std::thread t([&] {
    auto r = b.reserve(60);
    EXPECT_TRUE(r);
    granted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted.load());
  keeper.keep(std::move(*held));
  t.join();
  EXPECT_TRUE(granted.load());
  EXPECT_GE(keeper.givenBack.load(), 1);
  EXPECT_EQ(budget.peak(), 60u);
  EXPECT_EQ(budget.inUse(), 0u);
}

// Two tasks that each hold memory and both want more than is left: neither can free anything
// while it waits, so they go ahead instead of waiting for each other for ever.
TEST(MemoryBudget, HoldersThatAllWaitGoAhead) {
  MemoryBudget budget(100);
  MemoryBudget::Account a(budget), b(budget);
  std::atomic<int> holding{0};
  auto task = [&](MemoryBudget::Account& acct, uint64_t first) {
    auto r1 = acct.reserve(first);
    ASSERT_TRUE(r1);
    ++holding;
    while (holding.load() < 2) std::this_thread::yield();
    auto r2 = acct.reserve(50);  // 90 held between them: neither 50 fits
    EXPECT_TRUE(r2);
  };
  std::thread ta(task, std::ref(a), 60);
  std::thread tb(task, std::ref(b), 30);
  ta.join();
  tb.join();
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_GT(budget.peak(), 100u);
}

// A holder that waits while another runs goes ahead once the other finishes, and a task that
// holds nothing keeps waiting meanwhile rather than taking the memory first.
TEST(MemoryBudget, AWaitingHolderGoesAheadWhenTheRunningOneEnds) {
  MemoryBudget budget(100);
  MemoryBudget::Account a(budget), b(budget), c(budget);
  auto ra = a.reserve(50);
  auto rb = b.reserve(40);
  ASSERT_TRUE(ra && rb);
  std::atomic<int> order{0};
  int aAt = 0, cAt = 0;
  std::thread ta([&] {
    auto r = a.reserve(30);  // waits: b runs and holds 40
    aAt = ++order;
  });
  std::this_thread::sleep_for(30ms);
  std::thread tc([&] {
    auto r = c.reserve(90);  // holds nothing: waits for a's and b's memory
    cAt = ++order;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(order.load(), 0);
  rb->reset();  // b ends: a is now the only holder, and goes ahead over what is left
  ta.join();
  EXPECT_EQ(aAt, 1);
  ra->reset();
  tc.join();
  EXPECT_EQ(cAt, 2);
}

// Many tasks on many threads, each taking a few blocks one after another: every run ends, and
// while no task holds one block and waits for another the budget is never exceeded.
TEST(MemoryBudget, ManyTasksEndAndStayWithinTheBudget) {
  for (bool stacked : {false, true}) {
    MemoryBudget budget(1000);
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(static_cast<unsigned>(w * 7 + (stacked ? 1 : 0)));
        for (int task = 0; task < 200; ++task) {
          MemoryBudget::Account acct(budget);
          std::vector<MemoryBudget::Reservation> held;
          const int blocks = stacked ? 3 : 1;
          for (int i = 0; i < blocks; ++i) {
            auto r = acct.reserve(std::uniform_int_distribution<uint64_t>(1, 700)(rng));
            ASSERT_TRUE(r);
            held.push_back(std::move(*r));
          }
          if (task % 16 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(budget.inUse(), 0u);
    if (!stacked) {
      EXPECT_LE(budget.peak(), 1000u);
    }
  }
}

// A task that holds memory and waits for another task (a later source's name, say) does not
// run: a task that holds nothing and needs its memory goes ahead instead of waiting for ever.
TEST(MemoryBudget, TasksBlockedElsewhereDoNotKeepOthersWaiting) {
  MemoryBudget budget(100);
  MemoryBudget::Account a(budget), b(budget);
  auto rb = b.reserve(70);
  ASSERT_TRUE(rb);
  std::atomic<bool> granted{false};
  std::thread t([&] {
    EXPECT_TRUE(a.reserve(50));
    granted = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(granted.load());  // b runs: a waits
  {
    MemoryBudget::Account::Blocked blocked(b);
    t.join();
  }
  EXPECT_TRUE(granted.load());
}

TEST(MemoryBudget, MarginForTheHost) {
  EXPECT_EQ(MemoryBudget::forHostLimit(uint64_t{8} << 30), (uint64_t{7} << 30));
  EXPECT_EQ(MemoryBudget::forHostLimit(uint64_t{256} << 20), uint64_t{192} << 20);
  EXPECT_EQ(MemoryBudget::forHostLimit(uint64_t{32} << 20), uint64_t{16} << 20);
}

}  // namespace
}  // namespace imgbatch
