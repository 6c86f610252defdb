#include "imageio/image.h"

#include <cstring>
#include <string>

namespace imgbatch {

namespace {

// Rasters from this size up are cached; smaller ones come from the allocator's own free lists.
constexpr size_t kCachedMin = size_t{1} << 20;

}  // namespace

RasterCache::RasterCache(MemoryBudget* budget) : budget_(budget) {
  if (budget_ != nullptr) budget_->addKeeper(this);
}

RasterCache::~RasterCache() {
  if (budget_ != nullptr) budget_->removeKeeper(this);
  release();
}

uint8_t* RasterCache::take(size_t bytes, size_t& capacity, MemoryBudget::Reservation& memory) {
  std::lock_guard<std::mutex> g(m_);
  uint8_t* found = nullptr;
  for (auto& s : slots_) {
    if (s.p == nullptr) continue;
    if (found == nullptr && s.capacity >= bytes && s.capacity - bytes <= bytes / 4) {
      found = s.p;
      capacity = s.capacity;
      memory = std::move(s.memory);
    } else {
      std::free(s.p);
    }
    s = {};
  }
  return found;
}

void RasterCache::put(uint8_t* p, size_t capacity, MemoryBudget::Reservation memory) {
  std::lock_guard<std::mutex> g(m_);
  // Kept under the lock, so that a budget asking for its blocks back finds every kept one here.
  memory.disown();
  for (auto& s : slots_) {
    if (s.p == nullptr) {
      s = {p, capacity, std::move(memory)};
      return;
    }
  }
  std::free(slots_[0].p);
  for (size_t i = 1; i < slots_.size(); ++i) slots_[i - 1] = std::move(slots_[i]);
  slots_.back() = {p, capacity, std::move(memory)};
}

void RasterCache::release() {
  std::lock_guard<std::mutex> g(m_);
  for (auto& s : slots_) {
    std::free(s.p);
    s = {};
  }
}

size_t RasterCache::bytes() const {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  for (const auto& s : slots_) n += s.p == nullptr ? 0 : s.capacity;
  return n;
}

void RasterDeleter::operator()(uint8_t* p) const {
  if (p == nullptr) return;
  if (cache == nullptr || capacity < kCachedMin) {
    std::free(p);
    memory.reset();
    return;
  }
  cache->put(p, capacity, std::move(memory));
}

size_t bytesPerPixel(PixelModel m) {
  switch (m) {
    case PixelModel::Gray8:
      return 1;
    case PixelModel::Gray16:
      return 2;
    case PixelModel::Indexed8:
      return 1;
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      return 4;
    case PixelModel::PremulRGBA16:
    case PixelModel::StraightRGBA16:
      return 8;
    case PixelModel::YCbCr:
      return 1;
    case PixelModel::CMYK8:
      return 4;
  }
  return 1;
}

std::expected<Image, Error> makeImage(std::string_view prefix, PixelModel model, Rect bounds,
                                      ChromaRatio ratio) {
  return makeImage(CodecContext{}, prefix, model, bounds, ratio);
}

std::expected<Image, Error> makeImage(const CodecContext& ctx, std::string_view prefix,
                                      PixelModel model, Rect bounds, ChromaRatio ratio,
                                      size_t slack) {
  Image img;
  img.model = model;
  img.bounds = bounds;
  if (bounds.x1 < bounds.x0 || bounds.y1 < bounds.y0) {
    return fail(std::string(prefix) + "invalid image bounds");
  }
  const uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(bounds.x1) - bounds.x0);
  const uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(bounds.y1) - bounds.y0);
  const uint64_t bpp = bytesPerPixel(model);
  auto tooLarge = [&] {
    return fail(ErrorKind::TooLarge, std::string(prefix) + "image is too large to decode: " +
                                         std::to_string(w) + "x" + std::to_string(h));
  };
  // Each factor stays below 2^32, so the products below cannot overflow 64 bits before the check.
  uint64_t stride = w * bpp;
  if (h != 0 && stride > kMaxImageBytes / h) return tooLarge();
  uint64_t total = stride * h;
  uint64_t cStride = 0, cw = 0, ch = 0;
  if (model == PixelModel::YCbCr) {
    const auto f = ratioFactors(ratio);
    cw = (w + f.a - 1) / f.a;
    ch = (h + f.b - 1) / f.b;
    cStride = cw;
    total += 2 * cStride * ch;
    if (total > kMaxImageBytes) return tooLarge();
  }
  img.stride = static_cast<size_t>(stride);
  img.size = static_cast<size_t>(total);
  img.ratio = ratio;
  img.cStride = static_cast<size_t>(cStride);
  img.cWidth = static_cast<int32_t>(cw);
  img.cHeight = static_cast<int32_t>(ch);
  img.cbOffset = static_cast<size_t>(stride * h);
  img.crOffset = static_cast<size_t>(stride * h + cStride * ch);
  const size_t pixelBytes = total == 0 ? 1 : static_cast<size_t>(total);
  size_t bytes = pixelBytes + slack;
  size_t capacity = bytes;
  uint8_t* p = nullptr;
  RasterCache* cache = bytes >= kCachedMin ? ctx.rasters : nullptr;
  MemoryBudget::Reservation memory;
  if (cache != nullptr) {
    p = cache->take(bytes, capacity, memory);
    if (p != nullptr) std::memset(p, 0, pixelBytes);
  }
  if (ctx.memory != nullptr) {
    if (p != nullptr) {
      memory.adopt(*ctx.memory);
    } else {
      // A raster that would take more than the run may ever hold fails like one over the size
      // limit; one that does not fit now waits for the other workers' images.
      auto r = ctx.memory->reserve(bytes);
      if (!r && slack != 0) {
        // The slack is not needed: without it the raster may still fit.
        bytes = capacity = pixelBytes;
        r = ctx.memory->reserve(bytes);
      }
      if (!r) return tooLarge();
      memory = std::move(*r);
    }
  }
  // calloc hands out zeroed pages without touching them, so zero filling costs nothing up front.
  if (p == nullptr) p = static_cast<uint8_t*>(std::calloc(bytes, 1));
  if (p == nullptr) return fail(ErrorKind::OutOfMemory, std::string(prefix) + "out of memory");
  img.data = std::unique_ptr<uint8_t[], RasterDeleter>(
      p, RasterDeleter{capacity, cache, std::move(memory)});
  return img;
}

}  // namespace imgbatch
