// GIF dithering of a whole image with 0, 1, 2 and 4 helpers beside the emitting thread.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "imageio/gif/dither_rows.h"
#include "imageio/helper_pool.h"
#include "imageio/image.h"

namespace {

using namespace imgbatch;

// A 3000x2000 picture with smooth gradients and grain, so the diffused error varies like a photo's.
const Image& picture() {
  static const Image img = [] {
    constexpr int32_t kW = 3000, kH = 2000;
    Image out = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, kW, kH});
    uint32_t seed = 12345;
    for (int32_t y = 0; y < kH; ++y) {
      uint8_t* p = out.row(y);
      for (int32_t x = 0; x < kW; ++x, p += 4) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        const int grain = static_cast<int>(seed & 15) - 8;
        auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        p[0] = clamp(x * 255 / kW + grain);
        p[1] = clamp(y * 255 / kH + grain);
        p[2] = clamp((x + y) * 255 / (kW + kH) + grain);
        p[3] = 255;
      }
    }
    return out;
  }();
  return img;
}

void BM_DitherRows(benchmark::State& state) {
  const Image& img = picture();
  HelperPool pool;
  std::vector<std::thread> servers;
  for (int i = 0; i < 4; ++i) servers.emplace_back([&pool] { pool.serve(); });
  while (pool.idle() < 4) std::this_thread::yield();
  size_t sum = 0;
  for (auto _ : state) {
    auto st = gif::ditherRows(
        img,
        [&sum](std::span<const uint8_t> row) {
          sum += row[0];
          return Status{};
        },
        &pool, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(st);
  }
  benchmark::DoNotOptimize(sum);
  pool.stopServing();
  for (std::thread& t : servers) t.join();
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(img.width()) * img.height() *
                                                   static_cast<double>(state.iterations()) / 1e6,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DitherRows)->ArgName("helpers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
