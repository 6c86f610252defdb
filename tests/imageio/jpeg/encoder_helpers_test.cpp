// The JPEG writer codes a large image in bands of unit rows shared with idle helpers, each band
// starting from the DC values of the unit before it, and joins the bands' bits into one stream.
// The file must be the lone writer's, byte for byte, whatever number of helpers serves, and a
// failing sink must end it as it ends the lone writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imageio/codec_context.h"
#include "imageio/helper_pool.h"
#include "imageio/jpeg/encoder.h"
#include "imageio/memory_budget.h"
#include "support/helper_servers.h"

namespace imgbatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Noise codes into long blocks with many 0xFF bytes and bands that end at every bit offset; a
// ramp with ripples gives DC differences at every band edge; flat samples give bands of a few
// bits a block; half noise and half flat gives bands of very different lengths.
enum class Content { Noise, Ramp, Flat, HalfNoise };

struct EncodeCase {
  const char* name;
  PixelModel model;
  ChromaRatio ratio;
  int w, h;  // each case holds at least 2^18 pixels, so that it is shared
  Content content;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

uint8_t sampleAt(Content c, int x, int y, int plane, std::mt19937& rng) {
  switch (c) {
    case Content::Noise:
      return static_cast<uint8_t>(rng());
    case Content::Ramp:
      return static_cast<uint8_t>((x * 3 + y * 2 + plane * 40 + ((x / 7 + y / 5) % 9) * 6) / 4);
    case Content::Flat:
      return static_cast<uint8_t>(77 + plane * 30);
    case Content::HalfNoise:
      return y % 256 < 128 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(200 - plane);
  }
  return 0;
}

Image makeCase(const EncodeCase& c) {
  Image img = *makeImage("", c.model, {0, 0, c.w, c.h}, c.ratio);
  std::mt19937 rng(static_cast<uint32_t>(c.w * 31 + c.h));
  const size_t bpp = bytesPerPixel(c.model);
  const bool premul = c.model == PixelModel::PremulRGBA8;
  for (int y = 0; y < c.h; ++y) {
    uint8_t* p = img.row(y);
    for (int x = 0; x < c.w; ++x) {
      for (size_t k = 0; k < bpp; ++k) {
        // Premultiplied pixels stay opaque so that every colour is a valid one.
        p[x * bpp + k] =
            premul && k == 3 ? 255 : sampleAt(c.content, x, y, static_cast<int>(k), rng);
      }
    }
  }
  if (c.model == PixelModel::YCbCr) {
    for (int y = 0; y < img.cHeight; ++y) {
      for (int x = 0; x < img.cWidth; ++x) {
        img.cbRow(y)[x] = sampleAt(c.content, x, y, 1, rng);
        img.crRow(y)[x] = sampleAt(c.content, x, y, 2, rng);
      }
    }
  }
  return img;
}

Bytes encode(const Image& img, const CodecContext& ctx = {}) {
  MemorySink sink;
  auto s = writeJpeg(img, sink, ctx);
  EXPECT_TRUE(s.has_value()) << s.error().text;
  return std::move(sink.data);
}

const EncodeCase kCases[] = {
    {"gray_noise", PixelModel::Gray8, ChromaRatio::R444, 1031, 263, Content::Noise},
    {"gray_ramp", PixelModel::Gray8, ChromaRatio::R444, 1031, 263, Content::Ramp},
    {"gray_flat_whole_blocks", PixelModel::Gray8, ChromaRatio::R444, 640, 480, Content::Flat},
    {"gray_one_block_wide", PixelModel::Gray8, ChromaRatio::R444, 9, 30001, Content::Ramp},
    {"ycc420_noise", PixelModel::YCbCr, ChromaRatio::R420, 613, 449, Content::Noise},
    {"ycc420_ramp_whole_units", PixelModel::YCbCr, ChromaRatio::R420, 640, 480, Content::Ramp},
    {"ycc420_half_noise", PixelModel::YCbCr, ChromaRatio::R420, 611, 467, Content::HalfNoise},
    {"ycc444_ramp", PixelModel::YCbCr, ChromaRatio::R444, 613, 449, Content::Ramp},
    {"ycc444_noise", PixelModel::YCbCr, ChromaRatio::R444, 601, 455, Content::Noise},
    {"ycc422_ramp", PixelModel::YCbCr, ChromaRatio::R422, 613, 449, Content::Ramp},
    {"ycc411_noise", PixelModel::YCbCr, ChromaRatio::R411, 619, 437, Content::Noise},
    {"ycc420_thin", PixelModel::YCbCr, ChromaRatio::R420, 17, 16001, Content::Ramp},
    {"premul_noise", PixelModel::PremulRGBA8, ChromaRatio::R444, 613, 449, Content::Noise},
    {"premul_flat", PixelModel::PremulRGBA8, ChromaRatio::R444, 613, 449, Content::Flat},
    {"straight_ramp", PixelModel::StraightRGBA8, ChromaRatio::R444, 613, 449, Content::Ramp},
    {"gray16_noise", PixelModel::Gray16, ChromaRatio::R444, 613, 449, Content::Noise},
    {"cmyk_half_noise", PixelModel::CMYK8, ChromaRatio::R444, 613, 449, Content::HalfNoise},
};

class JpegEncoderHelpers : public ::testing::TestWithParam<EncodeCase> {};

// With a pool no thread serves, and with one and four serving threads: a thread joins when it
// wakes before the bands are used up, so within a few images each must have taken part.
TEST_P(JpegEncoderHelpers, SameBytesWithAnyNumberOfHelpers) {
  const EncodeCase& c = GetParam();
  ASSERT_GE(int64_t{c.w} * c.h, int64_t{1} << 18) << c.name;
  const Image img = makeCase(c);
  const Bytes alone = encode(img);
  ASSERT_GT(alone.size(), 1000u);
  for (int servers : {0, 1, 4}) {
    HelperPool pool;
    Servers serving(pool, servers);
    const bool joined = runUntilJoined(pool, servers, [&] {
      const Bytes shared = encode(img, CodecContext{&pool, nullptr});
      EXPECT_EQ(shared.size(), alone.size()) << servers << " helpers";
      EXPECT_TRUE(shared == alone) << servers << " helpers";
      return !::testing::Test::HasFailure();
    });
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_TRUE(joined) << servers << " helpers";
  }
}

INSTANTIATE_TEST_SUITE_P(All, JpegEncoderHelpers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fails the write that would pass `limit` bytes.
class LimitedSink final : public ByteSink {
 public:
  explicit LimitedSink(size_t limit) : limit_(limit) {}
  Status write(std::span<const uint8_t> b) override {
    if (data.size() + b.size() > limit_) return fail("write out.jpg: no space left on device");
    data.insert(data.end(), b.begin(), b.end());
    return {};
  }
  Bytes data;

 private:
  size_t limit_;
};

// A sink that fails part way, while helpers still code bands ahead, ends the writer with its error
// after the same bytes the lone writer gave it.
TEST(JpegEncoderHelpers, FailingSinkEndsAsAlone) {
  const Image img = makeCase(kCases[4]);
  HelperPool pool;
  Servers serving(pool, 4);
  for (size_t limit : {size_t{5000}, size_t{40 * 4096}, encode(img).size() - 10}) {
    LimitedSink lone(limit);
    const auto a = writeJpeg(img, lone);
    ASSERT_FALSE(a.has_value());
    const uint64_t before = pool.joins();
    for (const auto until = joinDeadline();
         pool.joins() == before && std::chrono::steady_clock::now() < until;) {
      while (pool.idle() < 4) std::this_thread::yield();
      LimitedSink shared(limit);
      const auto b = writeJpeg(img, shared, CodecContext{&pool, nullptr});
      ASSERT_FALSE(b.has_value()) << limit;
      EXPECT_EQ(b.error().text, a.error().text) << limit;
      EXPECT_TRUE(shared.data == lone.data) << limit;
    }
    EXPECT_GT(pool.joins(), before) << limit;
  }
}

// The bits of bands coded in memory are reserved on the task's budget and given back. A budget with
// no room for a band leaves the bands to the calling thread, with the same bytes.
TEST(JpegEncoderHelpers, BandsAreReservedOnTheBudget) {
  const Image img = makeCase(kCases[4]);  // noise: bands outgrow their first buffer
  const Bytes alone = encode(img);
  HelperPool pool;
  Servers serving(pool, 4);
  for (uint64_t total : {uint64_t{1} << 30, uint64_t{16} << 10}) {
    MemoryBudget budget(total);
    MemoryBudget::Account account(budget);
    const uint64_t before = pool.joins();
    for (const auto until = joinDeadline();
         pool.joins() == before && std::chrono::steady_clock::now() < until;) {
      while (pool.idle() < 4) std::this_thread::yield();
      const Bytes shared = encode(img, CodecContext{&pool, nullptr, &account});
      ASSERT_TRUE(shared == alone) << total;
    }
    EXPECT_GT(pool.joins(), before) << total;
    if (total > alone.size()) {
      EXPECT_GT(budget.peak(), uint64_t{1} << 16);
      EXPECT_LE(budget.peak(), 16 * (uint64_t{1} << 18));
    } else {
      EXPECT_EQ(budget.peak(), 0u);
    }
    EXPECT_EQ(budget.inUse(), 0u);
  }
}

}  // namespace
}  // namespace imgbatch
