#include "imageio/gif/dither_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imageio/gif/dither.h"
#include "imageio/row_convert.h"
#include "imageio/row_signal.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

std::vector<uint8_t> serialDither(const Image& img) {
  const auto w = static_cast<size_t>(img.width());
  std::vector<Color16> colors(w);
  std::vector<uint8_t> out(w * static_cast<size_t>(img.height()));
  gif::FloydSteinberg fs(img.width());
  const RowConverter conv(img, RowForm::Color16);
  for (int32_t y = 0; y < img.height(); ++y) {
    conv.colors(y, colors.data());
    fs.row(colors.data(), out.data() + w * static_cast<size_t>(y));
  }
  return out;
}

class DitherRows : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) servers_.emplace_back([this] { pool_.serve(); });
  }
  void TearDown() override {
    pool_.stopServing();
    for (std::thread& t : servers_) t.join();
  }
  void waitForServers() {
    while (pool_.idle() < 4) std::this_thread::yield();
  }

  HelperPool pool_;
  std::vector<std::thread> servers_;
};

TEST_F(DitherRows, EqualToOneThreadTakingEveryRow) {
  struct Case {
    std::string what;
    Image img;
  };
  std::vector<Case> cases;
  // Widths around the progress piece of 64 pixels; heights beyond the window of rows in flight.
  for (int32_t w : {1, 2, 63, 64, 65, 129, 700}) {
    cases.push_back(
        {"RGBA " + std::to_string(w) + "x41", test::patternImage(PixelModel::PremulRGBA8, w, 41)});
  }
  cases.push_back(
      {"YCbCr 4:2:0 333x97", test::patternImage(PixelModel::YCbCr, 333, 97, ChromaRatio::R420)});
  cases.push_back({"Gray16 257x3", test::patternImage(PixelModel::Gray16, 257, 3)});
  if (test::haveShared()) {
    auto photo = test::decodeBytes(
        test::readFileBytes(test::sharedDir() / "corpus" / "reference" / "shira_bird8.bmp"));
    ASSERT_TRUE(photo) << photo.error().text;
    cases.push_back({"photograph", std::move(*photo)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> want = serialDither(c.img);
    for (int helpers : {0, 1, 4}) {
      waitForServers();
      std::vector<uint8_t> got;
      int rows = 0;
      auto st = gif::ditherRows(
          c.img,
          [&](std::span<const uint8_t> row) {
            EXPECT_EQ(row.size(), static_cast<size_t>(c.img.width()));
            got.insert(got.end(), row.begin(), row.end());
            ++rows;
            return Status{};
          },
          &pool_, helpers);
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_EQ(rows, c.img.height());
      ASSERT_EQ(got, want) << helpers << " helpers";
    }
  }
}

TEST_F(DitherRows, StopsAtTheFirstFailedRow) {
  const Image img = test::patternImage(PixelModel::PremulRGBA8, 300, 200);
  for (int failAt : {0, 5, 199}) {
    waitForServers();
    int rows = 0;
    auto st = gif::ditherRows(
        img,
        [&](std::span<const uint8_t>) -> Status {
          if (rows++ == failAt) return fail("disk full");
          return {};
        },
        &pool_, 4);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "disk full");
    EXPECT_EQ(rows, failAt + 1);
  }
}

// An image still being read: its rows are copied in a few at a time, from another thread, each
// step published only once its rows are there, as a reader does. The indices are those of the
// finished image; a reading that fails midway ends the dithering with an error after fewer rows.
TEST_F(DitherRows, RowsStillBeingReadAreTakenOnlyOnceThere) {
  const Image want = test::patternImage(PixelModel::PremulRGBA8, 331, 150);
  const std::vector<uint8_t> indices = serialDither(want);
  const size_t rowBytes = static_cast<size_t>(want.width()) * 4;
  for (int failAfter : {-1, 60}) {
    for (int helpers : {0, 4}) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers, failing after " +
                   std::to_string(failAfter));
      Image img = test::patternImage(PixelModel::PremulRGBA8, 331, 150);
      for (int y = 0; y < img.height(); ++y) std::memset(img.row(y), 0, rowBytes);
      RowSignal rows;
      int published = 0;
      std::thread reader([&] {
        for (int y = 0; y < img.height(); y += 7) {
          if (y >= failAfter && failAfter >= 0) {
            rows.fail();
            return;
          }
          const int end = std::min(img.height(), y + 7);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          for (int r = y; r < end; ++r) std::memcpy(img.row(r), want.row(r), rowBytes);
          published = end;
          rows.publish(end);
        }
      });
      waitForServers();
      std::vector<uint8_t> got;
      auto st = gif::ditherRows(
          img,
          [&](std::span<const uint8_t> row) {
            got.insert(got.end(), row.begin(), row.end());
            return Status{};
          },
          &pool_, helpers, &rows);
      reader.join();
      if (failAfter < 0) {
        ASSERT_TRUE(st) << st.error().text;
        EXPECT_TRUE(got == indices);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "gif: the image was not read");
        EXPECT_LE(got.size(), static_cast<size_t>(published) * static_cast<size_t>(img.width()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), indices.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace imgbatch
