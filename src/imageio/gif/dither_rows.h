// Dithering of a whole image, its rows shared with idle helpers.
#pragma once

#include <functional>
#include <span>

#include "base/error.h"
#include "imageio/helper_pool.h"
#include "imageio/image.h"
#include "imageio/row_signal.h"

namespace imgbatch::gif {

// Dithers the rows of a non-indexed image top to bottom as FloydSteinberg does and hands each
// row of indices to emit() in order, stopping at emit's first failure and returning it. This
// thread and up to maxHelpers helpers of `pool` (none without a pool) diffuse rows at once, each
// row trailing the one above it by a few pixels, so the indices are exactly those of one thread
// taking every row. With `rows`, the image is still being read: a row is diffused only once it is
// there, threads with nothing to diffuse meanwhile sleep, and a failed reading ends the dithering
// with an error.
Status ditherRows(const Image& img, const std::function<Status(std::span<const uint8_t>)>& emit,
                  HelperPool* pool, int maxHelpers, const RowSignal* rows = nullptr);

}  // namespace imgbatch::gif
