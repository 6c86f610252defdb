// The decoded raster handed from the readers to the writers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imageio/codec_context.h"
#include "imageio/memory_budget.h"

namespace imgbatch {

enum class PixelModel : uint8_t {
  Gray8,
  Gray16,
  Indexed8,
  PremulRGBA8,
  StraightRGBA8,
  PremulRGBA16,
  StraightRGBA16,
  YCbCr,
  CMYK8,
};

// Chroma subsampling of a YCbCr image; chroma of pixel (x, y) sits at (x / a, y / b).
enum class ChromaRatio : uint8_t { R444, R440, R422, R420, R411, R410 };

struct RatioFactors {
  int a;  // horizontal
  int b;  // vertical
};
constexpr RatioFactors ratioFactors(ChromaRatio r) {
  switch (r) {
    case ChromaRatio::R444:
      return {1, 1};
    case ChromaRatio::R440:
      return {1, 2};
    case ChromaRatio::R422:
      return {2, 1};
    case ChromaRatio::R420:
      return {2, 2};
    case ChromaRatio::R411:
      return {4, 1};
    case ChromaRatio::R410:
      return {4, 2};
  }
  return {1, 1};
}

// How far chroma columns are shifted from luma columns: pixel x takes chroma column x >> shift.
constexpr unsigned chromaShift(ChromaRatio r) {
  const int a = ratioFactors(r).a;  // 1, 2 or 4
  return a == 4 ? 2 : a == 2 ? 1 : 0;
}

// The four forms a palette entry can be stored in. 8-bit forms hold 0..255 in each field.
enum class PaletteForm : uint8_t { Straight8, Premul8, Straight16, Premul16 };

struct PaletteEntry {
  uint16_t r, g, b, a;
};

struct Palette {
  PaletteForm form = PaletteForm::Straight8;
  std::vector<PaletteEntry> entries;
};

struct Rect {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int32_t width() const { return x1 - x0; }
  int32_t height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// Frees a raster made by makeImage. Large rasters made with a cache go back to it, so the next
// image of about the same size reuses pages that are already mapped instead of faulting in fresh
// ones (with many workers the kernel's page faults were a fifth of a batch's time).
struct RasterDeleter {
  size_t capacity = 0;           // bytes allocated
  RasterCache* cache = nullptr;  // where the raster goes back to, or null to free it
  // The raster's bytes in the run's memory budget, if it has one; they go with the raster into
  // the cache, or back to the budget once it is freed.
  mutable MemoryBudget::Reservation memory;
  void operator()(uint8_t* p) const;
};

// A few freed rasters kept for the next images: a conversion holds two at once (the decoded image
// and the one made for the writer). Each worker owns one for the images it converts; it must
// outlive every image made from it. Any thread may free such an image.
class RasterCache final : public MemoryBudget::Keeper {
 public:
  // With a budget, the blocks kept are counted in it and given back whenever a reservation does
  // not fit.
  explicit RasterCache(MemoryBudget* budget = nullptr);
  ~RasterCache();
  RasterCache(const RasterCache&) = delete;
  RasterCache& operator=(const RasterCache&) = delete;

  // A cached block of at least `bytes` wasting at most a quarter more, or null. Every other cached
  // block is freed first, so a block too small for the next image is never held alongside it.
  // `memory` receives the block's reservation, if it has one.
  uint8_t* take(size_t bytes, size_t& capacity, MemoryBudget::Reservation& memory);
  // Keeps a freed block and its reservation; when full, the oldest block goes.
  void put(uint8_t* p, size_t capacity, MemoryBudget::Reservation memory);
  // Frees every block held.
  void release();
  void giveBack() override { release(); }
  // Bytes held now.
  size_t bytes() const;

 private:
  struct Slot {
    uint8_t* p = nullptr;
    size_t capacity = 0;
    MemoryBudget::Reservation memory;
  };
  MemoryBudget* budget_;
  mutable std::mutex m_;
  std::array<Slot, 2> slots_{};
};

// Samples are stored row by row from the top row of the bounds. 16-bit models store
// uint16_t values in host byte order. YCbCr keeps three planes in one allocation: Y, Cb, Cr.
struct Image {
  Rect bounds;
  PixelModel model = PixelModel::Gray8;
  std::unique_ptr<uint8_t[], RasterDeleter> data;
  size_t size = 0;    // bytes in data
  size_t stride = 0;  // bytes per row of the main (or Y) plane

  // YCbCr only.
  ChromaRatio ratio = ChromaRatio::R444;
  size_t cStride = 0;  // bytes per chroma row
  int32_t cWidth = 0, cHeight = 0;
  size_t cbOffset = 0, crOffset = 0;

  // Indexed8 only.
  Palette palette;

  int32_t width() const { return bounds.width(); }
  int32_t height() const { return bounds.height(); }

  // Row y counted from the top of the bounds (0 is the first row).
  uint8_t* row(int32_t y) { return data.get() + static_cast<size_t>(y) * stride; }
  const uint8_t* row(int32_t y) const { return data.get() + static_cast<size_t>(y) * stride; }
  uint16_t* row16(int32_t y) { return reinterpret_cast<uint16_t*>(row(y)); }
  const uint16_t* row16(int32_t y) const { return reinterpret_cast<const uint16_t*>(row(y)); }
  uint8_t* cbRow(int32_t cy) { return data.get() + cbOffset + static_cast<size_t>(cy) * cStride; }
  const uint8_t* cbRow(int32_t cy) const {
    return data.get() + cbOffset + static_cast<size_t>(cy) * cStride;
  }
  uint8_t* crRow(int32_t cy) { return data.get() + crOffset + static_cast<size_t>(cy) * cStride; }
  const uint8_t* crRow(int32_t cy) const {
    return data.get() + crOffset + static_cast<size_t>(cy) * cStride;
  }

  // The chroma rows that cover row y (YCbCr only): pixel x of that row takes cb[x >> shift] and
  // cr[x >> shift].
  struct ChromaRow {
    const uint8_t* cb;
    const uint8_t* cr;
    unsigned shift;
  };
  ChromaRow chromaRow(int32_t y) const {
    const int32_t cy = y / ratioFactors(ratio).b;
    return {cbRow(cy), crRow(cy), chromaShift(ratio)};
  }
};

// Bytes of one pixel in the main plane (1 for YCbCr's Y plane).
size_t bytesPerPixel(PixelModel m);

// The largest pixel buffer one image may take. Larger declared sizes fail with an error text.
inline constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// Allocates a zero-filled image after checking its size against kMaxImageBytes. `prefix` is the
// decoder's error prefix ("png: " and so on), used in the text of a refusal. A large raster comes
// from the context's raster cache when it holds one that fits, and goes back to it when freed.
// `slack`: bytes the block should hold after the pixels (not zeroed), for a reader that first
// fills it with more than the pixels; they are reserved on the budget with the raster, and left
// out when the budget could not hold them with it (see the deleter's capacity).
std::expected<Image, Error> makeImage(const CodecContext& ctx, std::string_view prefix,
                                      PixelModel model, Rect bounds,
                                      ChromaRatio ratio = ChromaRatio::R444, size_t slack = 0);
// The same with the default context: the raster comes from the allocator and goes back to it.
std::expected<Image, Error> makeImage(std::string_view prefix, PixelModel model, Rect bounds,
                                      ChromaRatio ratio = ChromaRatio::R444);

}  // namespace imgbatch
