// Freed rasters are kept per thread and handed to the next image of about the same size, zeroed
// as a fresh one would be; anything that does not fit is freed instead of held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "imageio/image.h"

namespace imgbatch {
namespace {

Image gray(int32_t w, int32_t h) {
  auto made = makeImage("t: ", PixelModel::Gray8, Rect{0, 0, w, h});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

bool allZero(const Image& img) {
  return std::all_of(img.data.get(), img.data.get() + img.size, [](uint8_t b) { return b == 0; });
}

TEST(RasterCache, NextImageOfTheSameSizeReusesTheBlockZeroed) {
  releaseCachedRasters();
  const uint8_t* first = nullptr;
  {
    Image a = gray(2048, 1024);
    std::memset(a.data.get(), 0xab, a.size);
    first = a.data.get();
  }
  EXPECT_EQ(cachedRasterBytes(), size_t{2048} * 1024);
  {
    // A YCbCr image a little smaller still fits the block.
    auto b = makeImage("t: ", PixelModel::YCbCr, Rect{0, 0, 1360, 1000}, ChromaRatio::R420);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->data.get(), first);
    EXPECT_EQ(cachedRasterBytes(), 0u);
    EXPECT_TRUE(allZero(*b));
  }
  releaseCachedRasters();
  EXPECT_EQ(cachedRasterBytes(), 0u);
}

TEST(RasterCache, BlocksThatDoNotFitTheNextImageAreFreedNotHeld) {
  struct Case {
    int32_t w, h;
  };
  // Held: 4 MiB. Next: larger, and so much smaller that the block would waste more than a quarter.
  for (const Case c : {Case{2048, 2049}, Case{2048, 1024}, Case{1024, 1024}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    releaseCachedRasters();
    { Image held = gray(2048, 2048); }
    ASSERT_EQ(cachedRasterBytes(), size_t{2048} * 2048);
    Image next = gray(c.w, c.h);
    EXPECT_EQ(cachedRasterBytes(), 0u);
    EXPECT_TRUE(allZero(next));
  }
  releaseCachedRasters();
}

TEST(RasterCache, SmallRastersAreNotKeptAndTwoLargeOnesAre) {
  releaseCachedRasters();
  { Image small = gray(512, 512); }
  EXPECT_EQ(cachedRasterBytes(), 0u);
  {
    Image decoded = gray(1024, 1024);
    Image converted = gray(2048, 1024);
  }
  EXPECT_EQ(cachedRasterBytes(), size_t{3} << 20);
  releaseCachedRasters();
  EXPECT_EQ(cachedRasterBytes(), 0u);
  // A thread that ends with blocks in its cache frees them (the leak checker sees it otherwise).
  std::thread t([] {
    { Image a = gray(1024, 2048); }
    EXPECT_EQ(cachedRasterBytes(), size_t{2} << 20);
  });
  t.join();
  EXPECT_EQ(cachedRasterBytes(), 0u);
}

}  // namespace
}  // namespace imgbatch
