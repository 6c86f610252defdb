#include "imageio/helper_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/helper_servers.h"

namespace imgbatch {
namespace {

// Items taken from a counter by the caller and the helpers, each recorded with its thread.
struct Items {
  explicit Items(int n) : taken(n) {}
  void work(bool waitForHelper) {
    if (waitForHelper) {
      while (helpers.load() == 0) std::this_thread::yield();
    }
    for (int i; (i = next.fetch_add(1)) < static_cast<int>(taken.size());) {
      taken[i].fetch_add(1);
      std::lock_guard<std::mutex> g(m);
      threads.insert(std::this_thread::get_id());
    }
  }
  std::vector<std::atomic<int>> taken;
  std::atomic<int> next{0};
  std::atomic<int> helpers{0};
  std::mutex m;
  std::set<std::thread::id> threads;
};

TEST(HelperPool, IdleHelpersShareTheWorkAndEveryItemIsTakenOnce) {
  HelperPool pool;
  Servers servers(pool, 3);
  Items items(20000);
  std::set<std::thread::id> helpers;
  std::mutex m;
  pool.share([&] { items.work(true); },
             [&] {
               {
                 std::lock_guard<std::mutex> g(m);
                 helpers.insert(std::this_thread::get_id());
               }
               items.helpers.fetch_add(1);
               items.work(false);
             },
             3);
  for (size_t i = 0; i < items.taken.size(); ++i) ASSERT_EQ(items.taken[i].load(), 1) << i;
  EXPECT_GE(helpers.size(), 1u);
  EXPECT_LE(helpers.size(), 3u);
  EXPECT_FALSE(helpers.contains(std::this_thread::get_id()));
  // Everyone has left the work by the time share() returns, and the helpers serve again.
  while (pool.idle() < 3) std::this_thread::yield();
}

TEST(HelperPool, NoMoreHelpersThanAsked) {
  HelperPool pool;
  Servers servers(pool, 4);
  for (int limit : {0, 1, 2}) {
    std::atomic<int> joined{0};
    std::atomic<bool> release{false};
    pool.share(
        [&] {
          // Give every idle helper the chance to join before the work is used up.
          if (limit > 0) {
            while (joined.load() < limit) std::this_thread::yield();
          }
          for (int i = 0; i < 1000; ++i) std::this_thread::yield();
          release = true;
        },
        [&] {
          joined.fetch_add(1);
          while (!release.load()) std::this_thread::yield();
        },
        limit);
    EXPECT_EQ(joined.load(), limit);
  }
}

TEST(HelperPool, WithoutHelpersTheCallerDoesEverything) {
  HelperPool pool;  // nobody serves
  Items items(1000);
  pool.share([&] { items.work(false); }, [&] { items.work(false); }, 4);
  for (size_t i = 0; i < items.taken.size(); ++i) ASSERT_EQ(items.taken[i].load(), 1) << i;
  EXPECT_EQ(items.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  // Without a pool at all, the same.
  Items alone(1000);
  shareWork(
      nullptr, [&] { alone.work(false); }, [&] { alone.work(false); }, 4);
  for (size_t i = 0; i < alone.taken.size(); ++i) ASSERT_EQ(alone.taken[i].load(), 1) << i;
  EXPECT_EQ(alone.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// A busy thread lends itself only to work that offers a part for lenders and weighs more than
// twice its own; the work's caller waits for the lender as for a helper.
TEST(HelperPool, BusyThreadsLendThemselvesOnlyToMuchHeavierWork) {
  struct Case {
    bool offered;
    uint64_t weight, lender;
    bool lends;
  };
  for (const Case& c :
       {Case{true, 100, 10, true}, Case{true, 100, 49, true}, Case{true, 100, 50, false},
        Case{true, 100, 200, false}, Case{false, 100, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.weight << " lent to by " << c.lender);
    HelperPool pool;  // nobody serves
    std::atomic<bool> tried{false}, lent{false}, lentDone{false};
    std::thread::id lentOn;
    bool result = false;
    std::thread lender;
    const std::function<void()> part = [&] {
      lentOn = std::this_thread::get_id();
      lent = true;
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      lentDone = true;
    };
    pool.share(
        [&] {
          lender = std::thread([&] {
            result = pool.lend(c.lender);
            tried = true;
          });
          while (!tried.load()) std::this_thread::yield();
        },
        [] {}, 4, c.offered ? &part : nullptr, c.weight);
    EXPECT_EQ(lent.load(), c.lends);
    EXPECT_EQ(lentDone.load(), c.lends);  // share() came back after the lender
    const std::thread::id lenderId = lender.get_id();
    lender.join();
    EXPECT_EQ(result, c.lends);
    if (c.lends) {
      EXPECT_EQ(lentOn, lenderId);
    }
    // Nothing is left to lend to once the work has ended.
    EXPECT_FALSE(pool.lend(0));
  }
}

// A thread that starts serving with two jobs open joins the heavier one, whichever came first.
TEST(HelperPool, IdleHelpersGoToTheHeaviestWorkFirst) {
  for (const bool heavyFirst : {false, true}) {
    SCOPED_TRACE(heavyFirst ? "heavy posted first" : "light posted first");
    HelperPool pool;
    std::atomic<int> posted{0}, firstJoin{0};
    const auto post = [&](int weight) {
      return std::thread([&, weight] {
        pool.share(
            [&] {
              posted.fetch_add(1);
              while (firstJoin.load() == 0) std::this_thread::yield();
            },
            [&, weight] {
              int none = 0;
              firstJoin.compare_exchange_strong(none, weight);
            },
            1, nullptr, static_cast<uint64_t>(weight));
      });
    };
    std::thread a = post(heavyFirst ? 100 : 10);
    while (posted.load() < 1) std::this_thread::yield();
    std::thread b = post(heavyFirst ? 10 : 100);
    while (posted.load() < 2) std::this_thread::yield();
    std::thread server([&] { pool.serve(); });
    a.join();
    b.join();
    pool.stopServing();
    server.join();
    EXPECT_EQ(firstJoin.load(), 100);
  }
}

// One run after another on one pool: serving ends with each run, later calls to serve() return at
// once until the pool is restarted, and then helpers join again.
TEST(HelperPool, ServingEndsUntilRestarted) {
  HelperPool pool;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const uint64_t before = pool.joins();
    {
      Servers servers(pool, 2);
      Items items(20000);
      pool.share([&] { items.work(true); },
                 [&] {
                   items.helpers.fetch_add(1);
                   items.work(false);
                 },
                 2);
      for (size_t i = 0; i < items.taken.size(); ++i) ASSERT_EQ(items.taken[i].load(), 1) << i;
      EXPECT_GT(pool.joins(), before);
    }
    pool.serve();  // returns at once once serving has ended
    EXPECT_EQ(pool.idle(), 0);
    pool.restartServing();
  }
}

}  // namespace
}  // namespace imgbatch
