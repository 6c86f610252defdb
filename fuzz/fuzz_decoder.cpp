// Feeds arbitrary bytes to one decoder, named at build time by FUZZ_DECODE.
#include <cstddef>
#include <cstdint>

#include "image_check.h"
#include "imageio/bmp/decoder.h"
#include "imageio/byte_reader.h"
#include "imageio/gif/decoder.h"
#include "imageio/jpeg/decoder.h"
#include "imageio/png/decoder.h"
#include "imageio/tiff/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imgbatch::MemorySource src(std::span<const uint8_t>(data, size));
  imgbatch::Reader r(src);
  auto img = imgbatch::FUZZ_DECODE(r);
  if (!img && img.error().text.empty()) __builtin_trap();  // every failure carries a text
  if (img) imgbatch::fuzz::checkImage(*img);
  return 0;
}
