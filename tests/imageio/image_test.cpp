// Freed rasters go back to the cache they were made with and are handed to the next image of
// about the same size, zeroed as a fresh one would be; anything that does not fit is freed
// instead of held, and an image made without a cache is never kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "imageio/image.h"

namespace imgbatch {
namespace {

Image gray(const CodecContext& ctx, int32_t w, int32_t h) {
  auto made = makeImage(ctx, "t: ", PixelModel::Gray8, Rect{0, 0, w, h});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

bool allZero(const Image& img) {
  return std::all_of(img.data.get(), img.data.get() + img.size, [](uint8_t b) { return b == 0; });
}

TEST(RasterCache, NextImageOfTheSameSizeReusesTheBlockZeroed) {
  RasterCache cache;
  const CodecContext ctx{nullptr, &cache};
  const uint8_t* first = nullptr;
  {
    Image a = gray(ctx, 2048, 1024);
    std::memset(a.data.get(), 0xab, a.size);
    first = a.data.get();
  }
  EXPECT_EQ(cache.bytes(), size_t{2048} * 1024);
  {
    // A YCbCr image a little smaller still fits the block.
    auto b = makeImage(ctx, "t: ", PixelModel::YCbCr, Rect{0, 0, 1360, 1000}, ChromaRatio::R420);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->data.get(), first);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_TRUE(allZero(*b));
  }
  cache.release();
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(RasterCache, BlocksThatDoNotFitTheNextImageAreFreedNotHeld) {
  struct Case {
    int32_t w, h;
  };
  RasterCache cache;
  const CodecContext ctx{nullptr, &cache};
  // Held: 4 MiB. Next: larger, and so much smaller that the block would waste more than a quarter.
  for (const Case c : {Case{2048, 2049}, Case{2048, 1024}, Case{1024, 1024}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    cache.release();
    { Image held = gray(ctx, 2048, 2048); }
    ASSERT_EQ(cache.bytes(), size_t{2048} * 2048);
    Image next = gray(ctx, c.w, c.h);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_TRUE(allZero(next));
  }
}

TEST(RasterCache, SmallRastersAreNotKeptAndTwoLargeOnesAre) {
  RasterCache cache;
  const CodecContext ctx{nullptr, &cache};
  { Image small = gray(ctx, 512, 512); }
  EXPECT_EQ(cache.bytes(), 0u);
  {
    Image decoded = gray(ctx, 1024, 1024);
    Image converted = gray(ctx, 2048, 1024);
  }
  EXPECT_EQ(cache.bytes(), size_t{3} << 20);
  cache.release();
  EXPECT_EQ(cache.bytes(), 0u);
  // A cache that ends with blocks in it frees them (the leak checker sees it otherwise).
  RasterCache ending;
  { Image a = gray(CodecContext{nullptr, &ending}, 1024, 2048); }
  EXPECT_EQ(ending.bytes(), size_t{2} << 20);
}

// Each worker's images go back to its own cache, whichever thread frees them, and an image made
// without a cache is kept by none.
TEST(RasterCache, BlocksGoBackToTheCacheTheyCameFrom) {
  RasterCache mine, theirs;
  const CodecContext mineCtx{nullptr, &mine}, theirsCtx{nullptr, &theirs};
  { Image plain = gray(CodecContext{}, 2048, 1024); }
  EXPECT_EQ(mine.bytes(), 0u);
  EXPECT_EQ(theirs.bytes(), 0u);

  Image a = gray(mineCtx, 2048, 1024);
  const uint8_t* block = a.data.get();
  std::thread t([img = std::move(a)]() mutable { img = Image{}; });
  t.join();
  EXPECT_EQ(mine.bytes(), size_t{2048} * 1024);
  EXPECT_EQ(theirs.bytes(), 0u);
  // The other cache never hands out a block of this one.
  Image b = gray(theirsCtx, 2048, 1024);
  EXPECT_NE(b.data.get(), block);
  EXPECT_EQ(mine.bytes(), size_t{2048} * 1024);
  Image c = gray(mineCtx, 2048, 1024);
  EXPECT_EQ(c.data.get(), block);
}

// Workers of two batches take and return blocks of their own caches at the same time.
TEST(RasterCache, CachesOfParallelWorkersStayApart) {
  constexpr int kWorkers = 4;
  RasterCache caches[kWorkers];
  std::thread threads[kWorkers];
  bool reused[kWorkers] = {};
  for (int i = 0; i < kWorkers; ++i) {
    threads[i] = std::thread([&, i] {
      const CodecContext ctx{nullptr, &caches[i]};
      const uint8_t* first = nullptr;
      bool all = true;
      for (int round = 0; round < 20; ++round) {
        Image img = gray(ctx, 1024 + 8 * i, 1024);
        if (round == 0) first = img.data.get();
        all = all && img.data.get() == first && allZero(img);
        std::memset(img.data.get(), 0x5a, img.size);
      }
      reused[i] = all;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_TRUE(reused[i]) << i;
    EXPECT_EQ(caches[i].bytes(), static_cast<size_t>(1024 + 8 * i) * 1024) << i;
  }
}

}  // namespace
}  // namespace imgbatch
