// The JPEG writer beside libjpeg-turbo compressing the same planes (ISLOW, quality 95, the
// standard Huffman tables, no optimisation, no restart interval).
//
//   cmake --preset bench && cmake --build --preset bench -j8 &&
//   ./build/bench/bench/imgbatch_bench --benchmark_filter=JpegEncode --benchmark_repetitions=5
//
// BM_JpegEncodeOursHelpers/helpers:N codes the same picture with N idle threads serving a helper
// pool (0: a pool nobody serves, the lone path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/helper_pool.h"
#include "imageio/image.h"
#include "imageio/jpeg/encoder.h"
#include "imageio/jpeg/fdct.h"
#include "imageio/jpeg/tables.h"

namespace {

using imgbatch::ChromaRatio;
using imgbatch::Image;
using imgbatch::PixelModel;

constexpr int kWidth = 1920, kHeight = 1088;  // about 2 megapixels, whole 16x16 units

// Smooth value noise over a few octaves: stands in for the gradual shading of a photograph.
class ValueNoise {
 public:
  explicit ValueNoise(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : grid_) v = static_cast<float>(rng() % 1000) / 1000.0f;
  }
  float at(float x, float y) const {
    const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    const float fx = x - xi, fy = y - yi;
    auto g = [&](int i, int j) { return grid_[(j & 255) * 256 + (i & 255)]; };
    auto s = [](float t) { return t * t * (3 - 2 * t); };
    const float a = g(xi, yi) + (g(xi + 1, yi) - g(xi, yi)) * s(fx);
    const float b = g(xi, yi + 1) + (g(xi + 1, yi + 1) - g(xi, yi + 1)) * s(fx);
    return a + (b - a) * s(fy);
  }
  float octaves(float x, float y) const {
    float sum = 0, amp = 0.5f, f = 1.0f / 64;
    for (int o = 0; o < 5; ++o, amp *= 0.5f, f *= 2) sum += amp * at(x * f, y * f);
    return sum;
  }

 private:
  std::vector<float> grid_ = std::vector<float>(256 * 256);
};

uint8_t clampByte(float v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Shading, hard-edged shapes and sensor grain in luma; smoother chroma at half resolution.
const Image& photo() {
  static const Image img = [] {
    Image im =
        *imgbatch::makeImage("", PixelModel::YCbCr, {0, 0, kWidth, kHeight}, ChromaRatio::R420);
    const ValueNoise shade(1), tint(2), hue(3);
    std::mt19937 rng(4);
    std::normal_distribution<float> grain(0.0f, 2.5f);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float v = 255 * shade.octaves(float(x), float(y));
        const int cx = x % 300 - 150, cy = y % 260 - 130;
        if (cx * cx + cy * cy < 70 * 70) v = v * 0.5f + 90;  // discs with sharp rims
        im.row(y)[x] = clampByte(v + grain(rng));
      }
    }
    for (int y = 0; y < im.cHeight; ++y) {
      for (int x = 0; x < im.cWidth; ++x) {
        im.cbRow(y)[x] = clampByte(128 + 120 * (tint.octaves(2.0f * x, 2.0f * y) - 0.45f));
        im.crRow(y)[x] = clampByte(128 + 120 * (hue.octaves(2.0f * x, 2.0f * y) - 0.45f));
      }
    }
    return im;
  }();
  return img;
}

// The same picture as RGBA, for the path with colour conversion.
const Image& photoRgba() {
  static const Image img = [] {
    const Image& src = photo();
    Image im = *imgbatch::makeImage("", PixelModel::PremulRGBA8, {0, 0, kWidth, kHeight});
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int yy = src.row(y)[x], cb = src.cbRow(y / 2)[x / 2] - 128,
                  cr = src.crRow(y / 2)[x / 2] - 128;
        uint8_t* p = im.row(y) + 4 * x;
        p[0] = clampByte(yy + 1.402f * cr);
        p[1] = clampByte(yy - 0.344f * cb - 0.714f * cr);
        p[2] = clampByte(yy + 1.772f * cb);
        p[3] = 255;
      }
    }
    return im;
  }();
  return img;
}

// Writes into memory that is kept from one iteration to the next.
class ReusedSink final : public imgbatch::ByteSink {
 public:
  imgbatch::Status write(std::span<const uint8_t> b) override {
    if (n + b.size() > buf.size()) buf.resize(2 * (n + b.size()));
    std::memcpy(buf.data() + n, b.data(), b.size());
    n += b.size();
    return {};
  }
  std::vector<uint8_t> buf;
  size_t n = 0;
};

void report(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["bits/pixel"] = 8.0 * double(bytes) / (double(kWidth) * kHeight);
}

void BM_JpegEncodeOurs(benchmark::State& state) {
  const Image& img = photo();
  ReusedSink sink;
  for (auto _ : state) {
    sink.n = 0;
    if (!imgbatch::writeJpeg(img, sink)) state.SkipWithError("writeJpeg failed");
    benchmark::DoNotOptimize(sink.buf.data());
  }
  report(state, sink.n);
}
BENCHMARK(BM_JpegEncodeOurs)->Unit(benchmark::kMillisecond);

void BM_JpegEncodeOursHelpers(benchmark::State& state) {
  const Image& img = photo();
  const int helpers = static_cast<int>(state.range(0));
  imgbatch::HelperPool pool;
  std::vector<std::thread> servers;
  for (int i = 0; i < helpers; ++i) servers.emplace_back([&pool] { pool.serve(); });
  ReusedSink sink;
  const imgbatch::CodecContext ctx{&pool, nullptr};
  for (auto _ : state) {
    while (pool.idle() < helpers) std::this_thread::yield();
    sink.n = 0;
    if (!imgbatch::writeJpeg(img, sink, ctx)) state.SkipWithError("writeJpeg failed");
    benchmark::DoNotOptimize(sink.buf.data());
  }
  pool.stopServing();
  for (std::thread& t : servers) t.join();
  report(state, sink.n);
}
BENCHMARK(BM_JpegEncodeOursHelpers)
    ->ArgName("helpers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_JpegEncodeLibjpegTurbo(benchmark::State& state) {
  const Image& img = photo();
  std::vector<JSAMPROW> yRows(kHeight), cbRows(kHeight / 2), crRows(kHeight / 2);
  for (int y = 0; y < kHeight; ++y) yRows[y] = const_cast<uint8_t*>(img.row(y));
  for (int y = 0; y < kHeight / 2; ++y) {
    cbRows[y] = const_cast<uint8_t*>(img.cbRow(y));
    crRows[y] = const_cast<uint8_t*>(img.crRow(y));
  }
  std::vector<unsigned char> out(size_t{kWidth} * kHeight * 2);
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = out.data();
    size = out.size();
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    c.dct_method = JDCT_ISLOW;
    c.optimize_coding = FALSE;
    c.raw_data_in = TRUE;
    c.write_JFIF_header = FALSE;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
    c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < kHeight; y += 16) {
      JSAMPARRAY planes[3] = {&yRows[y], &cbRows[y / 2], &crRows[y / 2]};
      jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    if (buf != out.data()) free(buf);  // grew beyond the buffer we lent it
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}
BENCHMARK(BM_JpegEncodeLibjpegTurbo)->Unit(benchmark::kMillisecond);

// With colour conversion: ours from RGBA, libjpeg-turbo from RGBX scanlines (its own
// conversion and 2x2 downsampling).
void BM_JpegEncodeOursFromRgba(benchmark::State& state) {
  const Image& img = photoRgba();
  ReusedSink sink;
  for (auto _ : state) {
    sink.n = 0;
    if (!imgbatch::writeJpeg(img, sink)) state.SkipWithError("writeJpeg failed");
    benchmark::DoNotOptimize(sink.buf.data());
  }
  report(state, sink.n);
}
BENCHMARK(BM_JpegEncodeOursFromRgba)->Unit(benchmark::kMillisecond);

void BM_JpegEncodeLibjpegTurboFromRgbx(benchmark::State& state) {
  const Image& img = photoRgba();
  std::vector<unsigned char> out(size_t{kWidth} * kHeight * 2);
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = out.data();
    size = out.size();
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    c.dct_method = JDCT_ISLOW;
    c.optimize_coding = FALSE;
    c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<uint8_t*>(img.row(static_cast<int>(c.next_scanline)));
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    if (buf != out.data()) free(buf);
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}
BENCHMARK(BM_JpegEncodeLibjpegTurboFromRgbx)->Unit(benchmark::kMillisecond);

}  // namespace

// The transform and quantisation kernels alone, on the luma blocks of the picture.
namespace {

template <int Which>
void BM_JpegFdctPair(benchmark::State& state) {
  imgbatch::jpeg::PairKernel kernel = imgbatch::jpeg::fdctQuantizePairPlain;
#ifdef IMGBATCH_SIMD_SSE2
  if (Which == 1) kernel = imgbatch::jpeg::fdctQuantizePairSse2;
#endif
#ifdef IMGBATCH_SIMD_AVX2
  if (Which == 2) {
    if (!imgbatch::cpuHasAvx2()) {
      state.SkipWithError("no AVX2");
      return;
    }
    kernel = imgbatch::jpeg::fdctQuantizePairAvx2;
  }
#endif
  if (Which != 0 && kernel == imgbatch::jpeg::fdctQuantizePairPlain) {
    state.SkipWithError("kernel not built for this target");
    return;
  }
  const Image& img = photo();
  static constexpr imgbatch::jpeg::Divisors kDiv =
      imgbatch::jpeg::makeDivisors(imgbatch::jpeg::kQuant[0]);
  alignas(32) int16_t a[64], b[64];
  uint64_t mask[2];
  const auto stride = static_cast<ptrdiff_t>(img.stride);
  for (auto _ : state) {
    for (int y = 0; y < 256; y += 8) {
      for (int x = 0; x < 1024; x += 16) {
        const uint8_t* p = img.row(y) + x;
        kernel({p, stride}, {p + 8, stride}, kDiv, a, b, mask);
        benchmark::DoNotOptimize(mask);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * (256 / 8) * (1024 / 8));  // blocks
}
BENCHMARK(BM_JpegFdctPair<0>)->Name("BM_JpegFdctPairPlain");
BENCHMARK(BM_JpegFdctPair<1>)->Name("BM_JpegFdctPairSse2");
BENCHMARK(BM_JpegFdctPair<2>)->Name("BM_JpegFdctPairAvx2");

}  // namespace
