// Bands made ahead by helpers and handed on in order: every band reaches take() once, in order,
// with what make() put into it, whoever made it; a failing take() ends the run with its error;
// without room on the budget one buffer serves every band.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/helper_pool.h"
#include "imageio/memory_budget.h"
#include "imageio/ordered_bands.h"
#include "support/helper_servers.h"

namespace imgbatch {
namespace {

constexpr size_t kBytes = 4096;

// Band b holds bytes (b * 7 + i) & 0xff.
void fill(int band, uint8_t* buf) {
  for (size_t i = 0; i < kBytes; ++i) buf[i] = static_cast<uint8_t>(band * 7 + static_cast<int>(i));
}

bool holds(int band, const uint8_t* buf) {
  std::vector<uint8_t> want(kBytes);
  fill(band, want.data());
  return std::memcmp(want.data(), buf, kBytes) == 0;
}

TEST(OrderedBands, EveryBandInOrderWithItsBytes) {
  for (int servers : {0, 1, 4}) {
    HelperPool pool;
    Servers serving(pool, servers);
    const bool joined = runUntilJoined(pool, servers, [&] {
      std::vector<int> seen;
      bool right = true;
      OrderedBands job;
      job.count = 200;
      job.bytes = kBytes;
      job.maxHelpers = 3;
      job.make = fill;
      job.take = [&](int band, const uint8_t* buf) -> Status {
        seen.push_back(band);
        right = right && holds(band, buf);
        return {};
      };
      const Status st = runOrderedBands(job, CodecContext{&pool, nullptr});
      EXPECT_TRUE(st);
      EXPECT_TRUE(right) << servers << " servers";
      std::vector<int> want(200);
      for (int i = 0; i < 200; ++i) want[static_cast<size_t>(i)] = i;
      EXPECT_EQ(seen, want) << servers << " servers";
      return !::testing::Test::HasFailure();
    });
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_TRUE(joined) << servers << " servers";
  }
}

TEST(OrderedBands, AFailingTakeEndsTheRun) {
  HelperPool pool;
  Servers serving(pool, 3);
  for (int failAt : {0, 5, 99}) {
    while (pool.idle() < 3) std::this_thread::yield();
    int takes = 0;
    OrderedBands job;
    job.count = 100;
    job.bytes = kBytes;
    job.maxHelpers = 3;
    job.make = fill;
    job.take = [&](int band, const uint8_t*) -> Status {
      ++takes;
      if (band == failAt) return fail("write x.bmp: disk full");
      return {};
    };
    const Status st = runOrderedBands(job, CodecContext{&pool, nullptr});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "write x.bmp: disk full");
    EXPECT_EQ(takes, failAt + 1) << "handed on after a failure";
  }
}

TEST(OrderedBands, OneBufferWhenTheBudgetHasNoRoom) {
  HelperPool pool;
  Servers serving(pool, 3);
  MemoryBudget budget(kBytes * 2);  // room for one buffer, not for a ring
  MemoryBudget::Account account(budget);
  std::atomic<int> made{0};
  int taken = 0;
  OrderedBands job;
  job.count = 50;
  job.bytes = kBytes;
  job.maxHelpers = 3;
  job.make = [&](int band, uint8_t* buf) {
    ++made;
    fill(band, buf);
  };
  job.take = [&](int band, const uint8_t* buf) -> Status {
    EXPECT_EQ(band, taken);
    EXPECT_TRUE(holds(band, buf));
    ++taken;
    return {};
  };
  ASSERT_TRUE(runOrderedBands(job, CodecContext{&pool, nullptr, &account}));
  EXPECT_EQ(taken, 50);
  EXPECT_EQ(made.load(), 50);
  EXPECT_EQ(pool.joins(), 0u) << "a helper took part without a buffer of its own";
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace imgbatch
