// PNG decoding, ours against libpng on the same bytes, both producing the same pixel layout.
//
//   cmake --preset bench && cmake --build --preset bench -j8
//   ./build/bench/bench/imgbatch_bench --benchmark_filter=Png --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true   (one command line)
//
// Compare PngDecode/ours/X with PngDecode/libpng/X of the same run.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "imageio/byte_reader.h"
#include "imageio/open_image.h"
#include "imageio/png/unfilter.h"
#include "support/oracles/libpng.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- libpng, writing the test images ----

void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void noFlush(png_structp) {}

// Encodes rows of `channels` samples at `depth` bits (16-bit samples big-endian, as PNG stores
// them) with libpng's default filter choice at level 6.
Bytes libpngEncode(const Bytes& pixels, int w, int h, int channels, int depth, bool interlace) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::abort();
  }
  png_set_write_fn(png, &out, appendBytes, noFlush);
  const int type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                   : channels == 3 ? PNG_COLOR_TYPE_RGB
                                   : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, w, h, depth, type, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  const size_t rowBytes = static_cast<size_t>(w) * channels * (depth / 8);
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(pixels.data() + y * rowBytes);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A photograph stand-in: smooth shading, a few edges and sensor-like noise.
Bytes photoPixels(int w, int h, int channels, int depth) {
  const int bytes = depth / 8;
  const int top = depth == 16 ? 65535 : 255;
  Bytes px(static_cast<size_t>(w) * h * channels * bytes);
  uint32_t seed = 1;
  size_t at = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = (static_cast<int>(seed >> 29) - 4) * (depth == 16 ? 97 : 1);
      const double fx = x / static_cast<double>(w), fy = y / static_cast<double>(h);
      const double shade = 0.5 + 0.3 * std::sin(fx * 7.0 + fy * 3.0) * std::cos(fy * 5.0);
      const bool disc = (fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4) < 0.04;
      for (int c = 0; c < channels; ++c) {
        double v = shade * (0.7 + 0.15 * c) + (disc ? 0.25 : 0.0);
        if (c == 3) v = 0.6 + 0.4 * fy;  // alpha: a soft ramp
        const int s = std::clamp(static_cast<int>(v * top) + noise, 0, top);
        if (bytes == 2) px[at++] = static_cast<uint8_t>(s >> 8);
        px[at++] = static_cast<uint8_t>(s);
      }
    }
  }
  return px;
}

// ---- The inputs ----

struct Input {
  std::string name;
  std::vector<Bytes> files;
  size_t pixels = 0;
};

std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    std::vector<Input> v;
    auto made = [&](const char* name, int w, int h, int channels, int depth, bool interlace) {
      const Bytes px = photoPixels(w, h, channels, depth);
      v.push_back(
          {name, {libpngEncode(px, w, h, channels, depth, interlace)}, static_cast<size_t>(w) * h});
    };
    made("photo_rgb_2048x1536", 2048, 1536, 3, 8, false);
    made("photo_rgba_2048x1536", 2048, 1536, 4, 8, false);
    made("photo_gray_2048x1536", 2048, 1536, 1, 8, false);
    made("photo_rgb16_1024x768", 1024, 768, 3, 16, false);
    made("photo_rgb_adam7_1024x768", 1024, 768, 3, 8, true);
    // Every valid PngSuite file in one pass: small images of every colour type and depth.
    const auto dir = std::filesystem::path(IMGBATCH_SHARED_DIR) / "corpus" / "pngsuite";
    if (std::filesystem::is_directory(dir)) {
      Input suite{"pngsuite_all", {}, 0};
      std::vector<std::filesystem::path> paths;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (e.path().extension() == ".png" && name[0] != 'x') paths.push_back(e.path());
      }
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        std::ifstream f(p, std::ios::binary);
        suite.files.emplace_back(std::istreambuf_iterator<char>(f),
                                 std::istreambuf_iterator<char>());
        suite.pixels += 32 * 32;
      }
      v.push_back(std::move(suite));
    }
    return v;
  }();
  return all;
}

void BM_Ours(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    for (const Bytes& f : in->files) {
      imgbatch::MemorySource src(f);
      auto img = imgbatch::decodeImage(src);
      if (!img) {
        state.SkipWithError(img.error().text.c_str());
        return;
      }
      benchmark::DoNotOptimize(img->data.get());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->pixels));
}

// libpng set up to hand out what our reader produces: grey below 8 bits scaled, colour keys as
// alpha, RGB with an opaque alpha added, grey with alpha as RGBA, palettes as one index per byte,
// 16-bit samples in host order.
void BM_Libpng(benchmark::State& state, const Input* in) {
  const imgbatch::test::libpng::Options asOurs{imgbatch::test::libpng::Form::AsReader, false, true};
  for (auto _ : state) {
    for (const Bytes& f : in->files) {
      const auto r = imgbatch::test::libpng::decode(f, asOurs);
      if (!r.error.empty()) {
        state.SkipWithError("libpng failed");
        return;
      }
      benchmark::DoNotOptimize(r.pixels.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->pixels));
}

// One 2048-pixel row, per filter and pixel size, through the dispatching path and the plain twin.
void BM_Unfilter(benchmark::State& state, uint8_t type, size_t bpp, bool plain) {
  const size_t n = 2048 * bpp;
  Bytes raw(n), prev(n), out(n);
  uint32_t seed = 3;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    raw[i] = static_cast<uint8_t>(seed >> 24);
    prev[i] = static_cast<uint8_t>(seed >> 16);
  }
  for (auto _ : state) {
    if (plain) {
      imgbatch::png::unfilterRowPlain(type, raw.data(), prev.data(), out.data(), n, bpp);
    } else {
      imgbatch::png::unfilterRow(type, raw.data(), prev.data(), out.data(), n, bpp);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

const bool registered = [] {
  const char* names[] = {"none", "sub", "up", "average", "paeth"};
  for (uint8_t type : {imgbatch::png::kFilterAverage, imgbatch::png::kFilterPaeth}) {
    for (size_t bpp : {3u, 4u, 6u, 8u}) {
      for (bool plain : {false, true}) {
        const std::string name = std::string("PngUnfilter/") + names[type] + "/bpp" +
                                 std::to_string(bpp) + (plain ? "/plain" : "/dispatch");
        benchmark::RegisterBenchmark(name.c_str(), BM_Unfilter, type, bpp, plain);
      }
    }
  }
  for (const Input& in : inputs()) {
    benchmark::RegisterBenchmark(("PngDecode/ours/" + in.name).c_str(), BM_Ours, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("PngDecode/libpng/" + in.name).c_str(), BM_Libpng, &in)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
