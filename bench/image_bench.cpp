// Baseline measurements of the shared pixel helpers.
#include <benchmark/benchmark.h>

#include "imageio/image.h"
#include "imageio/pixel_color.h"

namespace {

void BM_PixelColorYCbCr(benchmark::State& state) {
  auto img = *imgbatch::makeImage("", imgbatch::PixelModel::YCbCr, {0, 0, 512, 512},
                                  imgbatch::ChromaRatio::R420);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x) sum += imgbatch::pixelColor(img, x, y).g;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 512 * 512);
}
BENCHMARK(BM_PixelColorYCbCr);

}  // namespace
