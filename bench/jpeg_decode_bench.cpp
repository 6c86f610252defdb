// JPEG decoding, ours against libjpeg-turbo's raw-data interface (jpeg_read_raw_data with the
// accurate integer IDCT: no upsampling, no colour conversion), on the same files in one run.
// Compare the times of JpegDecode/ours/<file> and JpegDecode/libjpeg_raw/<file>.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/byte_reader.h"
#include "imageio/open_image.h"
#include "support/oracles/libjpeg.h"

namespace {

namespace lj = imgbatch::test::libjpeg;

// A smooth, photo-like picture: shaded gradients, a few soft shapes and edges, fine texture and a
// little sensor noise, so that the file has the statistics of a camera image at quality 90.
std::vector<uint8_t> photo(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = x / static_cast<double>(w), fy = y / static_cast<double>(h);
      const double sky = 0.5 + 0.35 * std::sin(3.1 * fx + 1.3 * fy);
      const double hill = fy > 0.55 + 0.1 * std::sin(9 * fx) ? 1.0 : 0.0;
      const double sun = std::exp(-((fx - 0.7) * (fx - 0.7) + (fy - 0.25) * (fy - 0.25)) * 60);
      const double grass = hill * (0.5 + 0.5 * std::sin(x * 0.9 + std::sin(y * 0.37) * 3));
      for (int c = 0; c < 3; ++c) {
        s = s * 1103515245u + 12345u;
        const double noise = ((s >> 16) & 7) - 3.5;
        double v = hill ? 60 + 40 * grass + 25 * c : 90 + 110 * sky + 40 * c;
        v += 140 * sun;
        v += noise;
        px[(static_cast<size_t>(y) * w + x) * 3 + c] =
            static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return px;
}

struct File {
  std::string name;
  std::vector<uint8_t> bytes;
};

const std::vector<File>& files() {
  static const std::vector<File> all = [] {
    std::vector<File> v;
    lj::EncodeOptions o;
    o.width = 1920;
    o.height = 1080;
    o.space = lj::Space::YCbCr;
    o.h[0] = o.v[0] = 2;  // 4:2:0
    o.quality = 90;
    const std::vector<uint8_t> px = photo(o.width, o.height);
    v.push_back({"photo_1920x1080_420_q90", lj::encode(o, px)});
    o.progressive = true;
    v.push_back({"photo_1920x1080_420_q90_progressive", lj::encode(o, px)});
    o.progressive = false;
    o.quality = 95;
    v.push_back({"detailed_1920x1080_420_q95", lj::encode(o, lj::photoPixels(1920, 1080, 3))});
    const auto ref = std::filesystem::path(IMGBATCH_SHARED_DIR) / "corpus/reference/testorig.jpg";
    std::ifstream f(ref, std::ios::binary);
    if (f) {
      std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      v.push_back({"testorig", std::move(b)});
    }
    return v;
  }();
  return all;
}

void BM_JpegDecodeOurs(benchmark::State& state, size_t index) {
  const File& file = files()[index];
  for (auto _ : state) {
    imgbatch::MemorySource src(file.bytes);
    auto img = imgbatch::decodeImage(src);
    if (!img) {
      state.SkipWithError(img.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(img->data.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes.size()));
}

void BM_JpegDecodeLibjpegRaw(benchmark::State& state, size_t index) {
  const File& file = files()[index];
  for (auto _ : state) {
    auto raw = lj::decodeRaw(file.bytes.data(), file.bytes.size());
    if (!raw.error.empty()) {
      state.SkipWithError(raw.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(raw.planes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes.size()));
}

// Registered in pairs, so that both decoders of a file run next to each other.
const int kRegistered = [] {
  for (size_t i = 0; i < files().size(); ++i) {
    benchmark::RegisterBenchmark(("JpegDecode/ours/" + files()[i].name).c_str(), BM_JpegDecodeOurs,
                                 i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("JpegDecode/libjpeg_raw/" + files()[i].name).c_str(),
                                 BM_JpegDecodeLibjpegRaw, i)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
