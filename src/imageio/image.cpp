#include "imageio/image.h"

#include <string>

namespace imgbatch {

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
    return fail(std::string(prefix) + "image is too large to decode: " + std::to_string(w) + "x" +
                std::to_string(h));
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
  // calloc hands out zeroed pages without touching them, so zero filling costs nothing up front.
  auto* p = static_cast<uint8_t*>(std::calloc(total == 0 ? 1 : total, 1));
  if (p == nullptr) return fail(std::string(prefix) + "out of memory");
  img.data.reset(p);
  return img;
}

}  // namespace imgbatch
