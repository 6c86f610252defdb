// giflib as the independent GIF encoder (to make fixtures) and reader of first frames, for the
// tests and the benchmarks. Declared only when giflib is linked (IMGBATCH_HAVE_GIFLIB).
#pragma once

#if IMGBATCH_HAVE_GIFLIB

#include <gif_lib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace imgbatch::test::giflib {

using Rgb = std::array<uint8_t, 3>;

struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  std::vector<Rgb> localColors;  // empty: the frame uses the global table
  int transparent = -1;
  std::vector<uint8_t> pixels;  // row order
};

// The rows of an interlaced frame in the order they are stored.
std::vector<int> storedRowOrder(int height, bool interlace);

struct Encoded {
  std::vector<uint8_t> bytes;
  std::vector<size_t> frameEnds;  // offset just past each frame's image data
};

// Encodes frames with EGif. Table sizes must be powers of two.
Encoded encode(int screenW, int screenH, const std::vector<Rgb>& global,
               const std::vector<Frame>& frames, bool gif89 = true);

// The first frame as giflib reads it, with the colours of its table as the GIF holds them
// (before any transparency is applied); nothing when giflib fails before the frame is complete.
struct Decoded {
  int left, top, width, height;
  std::vector<Rgb> colors;
  int transparent = -1;
  std::vector<uint8_t> pixels;  // row order
};

std::optional<Decoded> decodeFirstFrame(const std::vector<uint8_t>& bytes);

// A DGif handle reading bytes held in memory, which must outlive it; closed with the handle.
struct Closer {
  void operator()(GifFileType* g) const;
};
using GifPtr = std::unique_ptr<GifFileType, Closer>;
GifPtr openMemory(std::span<const uint8_t> bytes);

}  // namespace imgbatch::test::giflib

#endif  // IMGBATCH_HAVE_GIFLIB
