// The readers and writers use what their context hands them, and only that: rasters come from the
// context's cache and go back to it, and work is shared with the context's pool, with the same
// bytes as without one.
#include "imageio/codec_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "imageio/helper_pool.h"
#include "imageio/image.h"
#include "support/helper_servers.h"
#ifdef IMGBATCH_HAVE_LIBJPEG
#include "support/oracles/libjpeg.h"
#endif
#include "support/test_support.h"

namespace imgbatch {
namespace {

struct Format {
  OutputFormat format;
  const char* name;
};

TEST(CodecContext, ReadersTakeRastersFromTheHandedCache) {
  // 4 MiB of samples, so every reader's raster is large enough to be cached.
  const Image img = test::patternImage(PixelModel::PremulRGBA8, 1024, 1024);
  for (const Format f : {Format{OutputFormat::PNG, "png"}, Format{OutputFormat::JPEG, "jpeg"},
                         Format{OutputFormat::GIF, "gif"}, Format{OutputFormat::BMP, "bmp"},
                         Format{OutputFormat::TIFF, "tiff"}}) {
    SCOPED_TRACE(f.name);
    auto bytes = test::encodeBytes(img, f.format);
    ASSERT_TRUE(bytes) << bytes.error().text;
    RasterCache cache;
    const CodecContext ctx{nullptr, &cache};
    const uint8_t* block = nullptr;
    {
      auto decoded = test::decodeBytes(*bytes, ctx);
      ASSERT_TRUE(decoded) << decoded.error().text;
      block = decoded->data.get();
    }
    EXPECT_GT(cache.bytes(), 0u);
    // The next image of the same file reuses the block its predecessor gave back.
    auto again = test::decodeBytes(*bytes, ctx);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->data.get(), block);
  }
}

TEST(CodecContextPool, WritersShareTheirWorkWithTheHandedPool) {
  // Large enough for the GIF writer to share its dithering; PNG and TIFF share compression.
  const Image img = test::patternImage(PixelModel::PremulRGBA8, 768, 512);
  HelperPool pool;
  Servers servers(pool, 2);
  const CodecContext ctx{&pool, nullptr};
  for (const Format f : {Format{OutputFormat::GIF, "gif"}, Format{OutputFormat::PNG, "png"},
                         Format{OutputFormat::TIFF, "tiff"}}) {
    SCOPED_TRACE(f.name);
    auto alone = test::encodeBytes(img, f.format);
    ASSERT_TRUE(alone) << alone.error().text;
    const uint64_t before = pool.joins();
    // Whether a waiting helper wakes before the writer has done all the work itself is up to the
    // scheduler; within a few images it must have taken part.
    for (const auto until = joinDeadline();
         pool.joins() == before && std::chrono::steady_clock::now() < until;) {
      while (pool.idle() < 2) std::this_thread::yield();
      auto shared = test::encodeBytes(img, f.format, ctx);
      ASSERT_TRUE(shared) << shared.error().text;
      ASSERT_EQ(*shared, *alone);
    }
    EXPECT_GT(pool.joins(), before);
  }
}

}  // namespace
}  // namespace imgbatch

#ifdef IMGBATCH_HAVE_LIBJPEG
namespace imgbatch {
namespace {

// A progressive frame's coefficients are reserved on the task's budget beside its raster: a
// budget that holds the raster but not the coefficients refuses the progressive file with the
// reader's size text, and reads the sequential one; both give everything back.
TEST(CodecContext, ProgressiveCoefficientsAreReservedOnTheBudget) {
  test::libjpeg::EncodeOptions o;
  o.width = o.height = 512;
  o.space = test::libjpeg::Space::Gray;
  const auto pixels = test::libjpeg::photoPixels(512, 512, 1);
  const auto sequential = test::libjpeg::encode(o, pixels);
  o.progressive = true;
  const auto progressive = test::libjpeg::encode(o, pixels);
  ASSERT_FALSE(sequential.empty());
  ASSERT_FALSE(progressive.empty());

  MemoryBudget budget(280 * 1024);  // the 256 KiB raster fits; 64 x 64 blocks of 74 bytes do not
  MemoryBudget::Account account(budget);
  const CodecContext ctx{nullptr, nullptr, &account};
  auto seq = test::decodeBytes(sequential, ctx);
  ASSERT_TRUE(seq) << seq.error().text;
  EXPECT_EQ(account.held(), 512u * 512u);
  seq = std::unexpected(Error{});
  auto prog = test::decodeBytes(progressive, ctx);
  ASSERT_FALSE(prog);
  EXPECT_EQ(prog.error().text, "jpeg: image is too large to decode: 512x512");
  EXPECT_EQ(prog.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(budget.inUse(), 0u);

  MemoryBudget roomy(1u << 20);
  MemoryBudget::Account roomyAccount(roomy);
  auto ok = test::decodeBytes(progressive, CodecContext{nullptr, nullptr, &roomyAccount});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_GT(roomy.peak(), 512u * 512u);  // raster and coefficients at once
}

}  // namespace
}  // namespace imgbatch
#endif
