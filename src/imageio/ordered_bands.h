// Bands of output made ahead by idle helpers and handed on in order by the writing thread.
//
// A writer whose rows each depend only on the image (a BMP row, say) has them made in bands of
// rows: helpers take the next band to make while the writing thread hands the made bands, in
// order, to what writes them, making a band itself whenever it is not taken. The bands live in a
// ring of buffers, one for the writing thread and a few for helpers, so a helper runs at most
// that far ahead. What is written is the same whoever made each band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "imageio/codec_context.h"

namespace imgbatch {

struct OrderedBands {
  int count = 0;       // bands in all
  size_t bytes = 0;    // buffer size of one band
  int maxHelpers = 0;  // helpers taking part at most
  // Fills the buffer with band `band`; called on any thread taking part.
  std::function<void(int band, uint8_t* buffer)> make;
  // Hands band `band` on; called on the writing thread, in band order. Its first failure ends
  // the run and is returned.
  std::function<Status(int band, const uint8_t* buffer)> take;
};

// Runs the bands with the helpers of `ctx` (none without a pool). The buffers are reserved on
// the task's budget when there is room (tryReserve); without room, or without helpers, this
// thread makes every band in one buffer.
Status runOrderedBands(const OrderedBands& job, const CodecContext& ctx);

}  // namespace imgbatch
