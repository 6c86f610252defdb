#include "imageio/png/unfilter.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

namespace imgbatch::png {
namespace {

// The vector paths must give the scalar twin's bytes for every filter, pixel size and row length,
// on noise and on runs of extreme values, in place, moved down in place, or not.
TEST(PngUnfilter, VectorPathsEqualPlainTwin) {
  std::mt19937 rng(42);
  for (size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (size_t pixels : {1u, 2u, 5u, 64u, 1001u}) {
      const size_t n = bpp * pixels;
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<uint8_t> raw(n), prev(n);
        for (size_t i = 0; i < n; ++i) {
          const uint8_t noise = static_cast<uint8_t>(rng());
          raw[i] = kind == 0 ? noise : kind == 1 ? (noise & 1 ? 255 : 0) : uint8_t(noise | 0xf0);
          prev[i] = kind == 0 ? static_cast<uint8_t>(rng()) : (rng() & 1 ? 255 : 0);
        }
        for (uint8_t type = 0; type < kFilterCount; ++type) {
          SCOPED_TRACE(testing::Message() << "bpp " << bpp << " pixels " << pixels << " kind "
                                          << kind << " filter " << int(type));
          std::vector<uint8_t> plain(n), fast(n), inPlace = raw;
          unfilterRowPlain(type, raw.data(), prev.data(), plain.data(), n, bpp);
          unfilterRow(type, raw.data(), prev.data(), fast.data(), n, bpp);
          unfilterRow(type, inPlace.data(), prev.data(), inPlace.data(), n, bpp);
          EXPECT_EQ(fast, plain);
          EXPECT_EQ(inPlace, plain);
          // Moving down in the same buffer, as rows inflated into an image's raster do: by one
          // byte (the first row's filter byte), by less than a pixel and by more.
          for (size_t shift : {size_t{1}, size_t{5}, size_t{17}}) {
            for (bool vector : {true, false}) {
              std::vector<uint8_t> buf(shift, 0xee);
              buf.insert(buf.end(), raw.begin(), raw.end());
              (vector ? unfilterRow : unfilterRowPlain)(type, buf.data() + shift, prev.data(),
                                                        buf.data(), n, bpp);
              EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), plain)
                  << "shift " << shift << (vector ? "" : " plain");
            }
          }
        }
      }
    }
  }
}

// A few rows worked by hand, so the twin itself is pinned down.
TEST(PngUnfilter, KnownRows) {
  const uint8_t prev[6] = {10, 20, 30, 10, 18, 100};
  const uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
  struct Case {
    uint8_t type;
    uint8_t want[6];
  } cases[] = {
      {kFilterNone, {1, 2, 3, 4, 5, 6}},
      {kFilterSub, {1, 2, 3, 5, 7, 9}},
      {kFilterUp, {11, 22, 33, 14, 23, 106}},
      // (left + up) / 2, the left of the first pixel being 0.
      {kFilterAverage, {6, 12, 18, 12, 20, 65}},
      // The first pixel predicts from up alone; then paeth(11, 10, 10) = a,
      // paeth(22, 18, 20) = c, paeth(33, 100, 30) = b.
      {kFilterPaeth, {11, 22, 33, 15, 25, 106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    for (auto fn : {unfilterRowPlain, unfilterRow}) {
      uint8_t out[6];
      fn(c.type, raw, prev, out, 6, 3);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(c.want, c.want + 6));
    }
  }
  // Paeth ties: a beats c (a = 20, b = 35, c = 30), b beats c (a = 35, b = 20, c = 30).
  for (auto fn : {unfilterRowPlain, unfilterRow}) {
    for (size_t bpp : {1u, 3u}) {
      // bpp 3 runs the same case in each of three channels.
      std::vector<uint8_t> tiePrev, tieRaw, out(2 * bpp);
      for (auto [left, up, upLeft] : {std::tuple{20, 35, 30}, std::tuple{35, 20, 30}}) {
        tiePrev.assign(bpp, uint8_t(upLeft));
        tiePrev.insert(tiePrev.end(), bpp, uint8_t(up));
        tieRaw.assign(bpp, uint8_t(left - upLeft));
        tieRaw.insert(tieRaw.end(), bpp, 0);
        fn(kFilterPaeth, tieRaw.data(), tiePrev.data(), out.data(), 2 * bpp, bpp);
        for (size_t i = bpp; i < 2 * bpp; ++i) EXPECT_EQ(out[i], 20) << left << " " << bpp;
      }
    }
  }
}

}  // namespace
}  // namespace imgbatch::png
