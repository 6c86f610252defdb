#include "imageio/pixel_color.h"

#include <gtest/gtest.h>

namespace imgbatch {
namespace {

TEST(PixelColor, YCbCrConversion) {
  EXPECT_EQ(yCbCrColor(127, 127, 127), (Color16{32280, 32910, 32185, 65535}));
  EXPECT_EQ(yCbCrColor(255, 128, 128), (Color16{65535, 65535, 65535, 65535}));
  EXPECT_EQ(yCbCrColor(0, 128, 128), (Color16{0, 0, 0, 65535}));
}

}  // namespace
}  // namespace imgbatch
