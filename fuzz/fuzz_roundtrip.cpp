// Decodes any input by recognition, writes the image with every writer and reads each output
// back: whatever the writers accept they must write as a file that decodes to the same size.
#include <cstddef>
#include <cstdint>

#include "base/byte_sink.h"
#include "image_check.h"
#include "imageio/byte_reader.h"
#include "imageio/open_image.h"
#include "imageio/save_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imgbatch::MemorySource src(std::span<const uint8_t>(data, size));
  auto img = imgbatch::decodeImage(src);
  if (!img) return 0;
  imgbatch::fuzz::checkImage(*img);
  // Keep each run short: very large rasters are exercised by the decoder targets alone.
  if (static_cast<uint64_t>(img->width()) * static_cast<uint64_t>(img->height()) > (1u << 20)) {
    return 0;
  }
  for (auto f :
       {imgbatch::OutputFormat::JPEG, imgbatch::OutputFormat::PNG, imgbatch::OutputFormat::GIF,
        imgbatch::OutputFormat::TIFF, imgbatch::OutputFormat::BMP}) {
    imgbatch::MemorySink sink;
    auto s = imgbatch::encodeImage(*img, f, sink);
    if (!s) {
      imgbatch::fuzz::require(!s.error().text.empty());
      continue;
    }
    imgbatch::MemorySource back(sink.data);
    auto again = imgbatch::decodeImage(back);
    imgbatch::fuzz::require(again.has_value());
    imgbatch::fuzz::checkImage(*again);
    imgbatch::fuzz::require(again->width() == img->width() && again->height() == img->height());
  }
  return 0;
}
