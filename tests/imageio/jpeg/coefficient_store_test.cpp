// The coefficient store of progressive frames: blocks start with one byte per AC value and are
// widened one at a time when a value needs more; every block reads back with exactly the values
// stored, whichever storage it ended in.
#include "imageio/jpeg/coefficient_store.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace imgbatch::jpeg {
namespace {

// What each block holds, by n % 6: narrow with values, narrow with no AC value, widened with
// values outside the byte range, widened with no AC value, narrow at the byte limits, widened at
// the int16 limits.
enum Kind { kNarrow, kNarrowZero, kWide, kWideZero, kNarrowLimits, kWideLimits, kKinds };

bool widened(int n) {
  const int kind = n % kKinds;
  return kind == kWide || kind == kWideZero || kind == kWideLimits;
}

// The value a block holds at natural index i (1..63) before it is widened.
int16_t narrowValue(int n, int i) {
  switch (n % kKinds) {
    case kNarrowZero:
    case kWideZero:
      return 0;
    case kNarrowLimits:
      return static_cast<int16_t>(i % 2 == 0 ? BlockSlot::kNarrowMax : -BlockSlot::kNarrowMax);
    default:
      return static_cast<int16_t>((n * 7 + i * 13) % 255 - 127);
  }
}

// The value it holds at the end.
int16_t finalValue(int n, int i) {
  switch (n % kKinds) {
    case kWide:
      return i % 3 == 0 ? static_cast<int16_t>((i % 2 == 0 ? 1 : -1) * (128 + (n + i) % 30000))
                        : narrowValue(n, i);
    case kWideLimits:
      return i % 2 == 0 ? INT16_MAX : INT16_MIN;
    default:
      return narrowValue(n, i);
  }
}

int16_t dcValue(int n) {
  return static_cast<int16_t>(n % 2 == 0 ? -n : n);
}

TEST(CoefficientStore, EveryBlockKeepsItsValuesInNarrowOrWideStorage) {
  // Three bands, the last a short one, and more widened blocks than one chunk of wide storage.
  const int bw = 70, bh = 2 * coefBandRows(70) + 3;
  ASSERT_GT(bw * bh / 2, static_cast<int>(2 * kWideChunk));
  CoefficientStore store;
  ASSERT_TRUE(store.allocate(bw, bh));
  ASSERT_EQ(store.bands(), 3u);

  int bandEnd = 0;
  while (bandEnd < bh) bandEnd = store.prepareBand(bandEnd);
  EXPECT_EQ(bandEnd, bh);
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      const int n = by * bw + bx;
      *store.dc(bx, by) = dcValue(n);
      const BlockSlot slot = store.slot(bx, by);
      ASSERT_FALSE(slot.wide()) << n;
      for (int i = 1; i < 64; ++i) slot.narrow()[i] = static_cast<int8_t>(narrowValue(n, i));
      if (!widened(n)) continue;
      int16_t* w = store.widen(slot);
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(store.slot(bx, by).wide()) << n;
      ASSERT_EQ(store.wide(store.slot(bx, by)), w) << n;
      for (int i = 1; i < 64; ++i) {
        ASSERT_EQ(w[i], narrowValue(n, i)) << "block " << n << " index " << i;
        w[i] = finalValue(n, i);
      }
    }
  }

  alignas(32) int16_t scratch[64];
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      const int n = by * bw + bx;
      EXPECT_EQ(store.slot(bx, by).wide(), widened(n)) << n;
      bool acZero = false;
      const int16_t* v = store.block(bx, by, scratch, acZero);
      const int kind = n % kKinds;
      EXPECT_EQ(acZero, kind == kNarrowZero || kind == kWideZero) << n;
      ASSERT_EQ(v[0], dcValue(n)) << n;
      for (int i = 1; i < 64; ++i)
        ASSERT_EQ(v[i], finalValue(n, i)) << "block " << n << " index " << i;
    }
  }
}

// A band is made ready for AC values once: preparing it again (as every restart interval inside
// it does) keeps the masks and values stored since, and the DC values are never touched.
TEST(CoefficientStore, PreparingABandAgainKeepsWhatItHolds) {
  const int rows = coefBandRows(4);
  CoefficientStore store;
  ASSERT_TRUE(store.allocate(4, rows + 1));
  *store.dc(1, 0) = -300;
  ASSERT_EQ(store.prepareBand(0), rows);
  *store.mask(1, 0) = 0x6;
  store.slot(1, 0).narrow()[3] = -9;
  int16_t* w = store.widen(store.slot(2, rows - 1));
  ASSERT_NE(w, nullptr);
  w[5] = 1000;
  ASSERT_EQ(store.prepareBand(rows - 1), rows);
  ASSERT_EQ(store.prepareBand(rows), rows + 1);

  EXPECT_EQ(*store.dc(1, 0), -300);
  EXPECT_EQ(*store.mask(1, 0), 0x6u);
  EXPECT_EQ(store.slot(1, 0).narrow()[3], -9);
  ASSERT_TRUE(store.slot(2, rows - 1).wide());
  EXPECT_EQ(store.wide(store.slot(2, rows - 1))[5], 1000);
}

}  // namespace
}  // namespace imgbatch::jpeg
