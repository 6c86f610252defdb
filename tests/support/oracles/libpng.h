// libpng as the independent PNG reader of the tests and the benchmarks. Declared only when libpng
// is linked (IMGBATCH_HAVE_LIBPNG).
#pragma once

#if IMGBATCH_HAVE_LIBPNG

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace imgbatch::test::libpng {

enum class Form {
  Samples,   // the samples as stored; below 8 bits one sample per byte, not scaled
  Rgba16,    // every file as straight 16-bit RGBA
  AsReader,  // the form this project's PNG reader delivers: palettes as one index per byte, grey
             // without a colour key at its depth (below 8 bits scaled to 8), everything else RGBA
             // at 8 or 16 bits with colour keys as alpha
};

struct Options {
  Form form = Form::AsReader;
  bool strict = false;       // libpng's benign errors (an index beyond the palette, ...) fail
  bool hostOrder16 = false;  // 16-bit samples in host order rather than big-endian
};

struct Decoded {
  std::string error;  // libpng's message; empty when the file decoded
  uint32_t width = 0, height = 0;
  int depth = 0, colourType = 0;  // of the file
  std::vector<png_color> plte;
  std::vector<uint8_t> trns;  // palette alpha
  bool hasTrns = false;
  size_t rowBytes = 0;
  std::vector<uint8_t> pixels;  // `height` rows of `rowBytes`, in the form asked for

  std::vector<uint8_t> row(size_t y) const {
    return std::vector<uint8_t>(pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                                pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
  }
};

Decoded decode(std::span<const uint8_t> file, const Options& options = {});

}  // namespace imgbatch::test::libpng

#endif  // IMGBATCH_HAVE_LIBPNG
