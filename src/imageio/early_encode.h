// A GIF writer run beside the decoding of its image.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/byte_sink.h"
#include "base/error.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"
#include "imageio/memory_budget.h"
#include "imageio/row_signal.h"

namespace imgbatch {

// A GIF writer run beside the reader of its image (GIF's coder is serial, and would otherwise
// only start once the whole image is read). The worker sets one up in the reader's context when
// the output is GIF; a reader that produces its rows top to bottom into the image it will return
// may call run(), once, on another thread while it is still reading, handing it that image and
// the signal it publishes its rows on, and returns only after run() has returned. The encoded
// bytes are held in memory until the worker has its output name and writes them with save();
// when run() was not called, or found no memory to hold the bytes, the worker saves as usual.
// Either way the file holds the same bytes.
class EarlyEncode {
 public:
  // What run() calls to write the image; the GIF writer unless a test looks at the rows instead.
  using Writer = std::function<Status(const Image&, ByteSink&, const CodecContext&)>;
  explicit EarlyEncode(Writer writer = {}) : writer_(std::move(writer)) {}
  EarlyEncode(const EarlyEncode&) = delete;
  EarlyEncode& operator=(const EarlyEncode&) = delete;

  void run(const Image& img, const RowSignal& rows, const CodecContext& ctx);
  // Whether run() encoded the image (successfully or not).
  bool ran() const { return ran_; }
  // As saveImage: creates the file, calls `created`, writes what the encoding wrote and closes
  // the file; the encoding's error comes first.
  Status save(const std::string& path, const std::function<void()>& created = {});

 private:
  Writer writer_;
  bool ran_ = false;
  Status status_;
  MemorySink bytes_;
  MemoryBudget::Reservation memory_;
};

}  // namespace imgbatch
