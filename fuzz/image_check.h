// Checks that a decoded image keeps the promises the writers rely on; a broken one stops the
// fuzzer like a crash.
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace imgbatch::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline void checkImage(const Image& img) {
  require(img.bounds.x1 >= img.bounds.x0 && img.bounds.y1 >= img.bounds.y0);
  require(img.data != nullptr);
  const uint64_t w = static_cast<uint64_t>(img.width()), h = static_cast<uint64_t>(img.height());
  require(img.stride >= w * bytesPerPixel(img.model));
  require(img.size >= img.stride * h);
  if (img.model == PixelModel::YCbCr) {
    const auto f = ratioFactors(img.ratio);
    require(static_cast<uint64_t>(img.cWidth) == (w + f.a - 1) / f.a);
    require(static_cast<uint64_t>(img.cHeight) == (h + f.b - 1) / f.b);
    require(img.cStride >= static_cast<uint64_t>(img.cWidth));
    require(img.crOffset + img.cStride * static_cast<uint64_t>(img.cHeight) <= img.size);
  }
  if (img.model == PixelModel::Indexed8) {
    const size_t n = img.palette.entries.size();
    require(n >= 1 && n <= 256);
    for (int32_t y = 0; y < (img.width() == 0 ? 0 : img.height()); ++y) {
      const uint8_t* row = img.row(y);
      for (int32_t x = 0; x < img.width(); ++x) require(row[x] < n);
    }
  }
}

}  // namespace imgbatch::fuzz
