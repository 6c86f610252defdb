// The PNG writer against libpng writing the same pixels at level 6 with every filter, and the
// share of the writer's time that zlib itself takes.
//
// Each iteration runs the three contenders back to back on the same image, so the ratios they
// report come from one run on the same machine state:
//   ours_ms      writePng from the Image, into memory
//   libpng_ms    libpng from rows already in the file's sample layout, into memory, with its
//                defaults (which include the Z_FILTERED strategy for filtered rows)
//   libpng_dflt_ms  the same with zlib's default strategy, as writePng compresses
//   zlib_ms      deflate at level 6 (and the chunk CRCs) over exactly the filtered bytes that
//                writePng fed to zlib, cut through the same 32768-byte buffer
//   vs_libpng    ours / libpng (goal: at most 1.0); vs_libpng_dflt likewise
//   zlib_share   zlib / ours (goal: at least 0.85)
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/image.h"
#include "imageio/pixel_color.h"
#include "imageio/png/encoder.h"
#include "imageio/zlib_stream.h"

namespace {

using namespace imgbatch;

constexpr int32_t kWidth = 1732, kHeight = 1155;  // two megapixels

// A smooth field with detail at two scales, edges and sensor-like noise: compresses about as
// a photograph does (neither flat nor random).
struct PhotoField {
  std::vector<float> coarse, fine;
  int cw, ch, fw, fh;
  explicit PhotoField(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    cw = kWidth / 96 + 2, ch = kHeight / 96 + 2, fw = kWidth / 12 + 2, fh = kHeight / 12 + 2;
    coarse.resize(size_t(cw) * ch);
    fine.resize(size_t(fw) * fh);
    for (float& v : coarse) v = u(rng);
    for (float& v : fine) v = u(rng);
  }
  static float lerpGrid(const std::vector<float>& g, int gw, float gx, float gy) {
    const int x = int(gx), y = int(gy);
    const float fx = gx - x, fy = gy - y;
    const float a = g[size_t(y) * gw + x], b = g[size_t(y) * gw + x + 1];
    const float c = g[size_t(y + 1) * gw + x], d = g[size_t(y + 1) * gw + x + 1];
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
  }
  float at(int x, int y) const {
    float v = 0.75f * lerpGrid(coarse, cw, x / 96.f, y / 96.f) +
              0.25f * lerpGrid(fine, fw, x / 12.f, y / 12.f);
    if ((x / 240 + y / 180) % 3 == 0) v = 0.8f * v + 0.15f;  // hard-edged regions
    return v;
  }
};

uint8_t clampByte(float v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

Image photoRgb() {
  Image img = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, kWidth, kHeight});
  PhotoField r(1), g(2), b(3);
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.f, 2.5f);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* p = img.row(y);
    for (int x = 0; x < kWidth; ++x, p += 4) {
      const float base = r.at(x, y) * 200;
      p[0] = clampByte(base + 40 * g.at(x, y) + noise(rng));
      p[1] = clampByte(0.8f * base + 50 * b.at(x, y) + noise(rng));
      p[2] = clampByte(0.6f * base + 70 * g.at(x, y) + noise(rng));
      p[3] = 255;
    }
  }
  return img;
}

Image photoGray() {
  Image img = *makeImage("", PixelModel::Gray8, Rect{0, 0, kWidth, kHeight});
  PhotoField f(4);
  std::mt19937 rng(10);
  std::normal_distribution<float> noise(0.f, 2.5f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) img.row(y)[x] = clampByte(f.at(x, y) * 240 + noise(rng));
  }
  return img;
}

Image photoYCbCr() {
  const Image rgb = photoRgb();
  Image img = *makeImage("", PixelModel::YCbCr, Rect{0, 0, kWidth, kHeight}, ChromaRatio::R420);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = rgb.row(y) + 4 * x;
      img.row(y)[x] = clampByte(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]);
    }
  }
  for (int y = 0; y < img.cHeight; ++y) {
    for (int x = 0; x < img.cWidth; ++x) {
      const uint8_t* p = rgb.row(2 * y) + 8 * x;
      img.cbRow(y)[x] = clampByte(128 - 0.1687f * p[0] - 0.3313f * p[1] + 0.5f * p[2]);
      img.crRow(y)[x] = clampByte(128 + 0.5f * p[0] - 0.4187f * p[1] - 0.0813f * p[2]);
    }
  }
  return img;
}

// The image's samples as they stand in the file, for libpng.
struct FileRows {
  int colourType, depth;
  size_t rowBytes;
  std::vector<uint8_t> data;
};

FileRows fileRows(const Image& img) {
  const size_t w = static_cast<size_t>(img.width()), h = static_cast<size_t>(img.height());
  FileRows f{};
  if (img.model == PixelModel::Gray8) {
    f = {PNG_COLOR_TYPE_GRAY, 8, w, {}};
    f.data.assign(img.data.get(), img.data.get() + w * h);
    return f;
  }
  if (img.model == PixelModel::PremulRGBA8) {
    f = {PNG_COLOR_TYPE_RGB, 8, 3 * w, std::vector<uint8_t>(3 * w * h)};
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x)
        std::memcpy(&f.data[3 * (y * w + x)], img.row(int(y)) + 4 * x, 3);
    }
    return f;
  }
  f = {PNG_COLOR_TYPE_RGB, 16, 6 * w, std::vector<uint8_t>(6 * w * h)};
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const Color16 c = pixelColor(img, int32_t(x), int32_t(y));
      uint8_t* q = &f.data[6 * (y * w + x)];
      const uint16_t v[3] = {c.r, c.g, c.b};
      for (int k = 0; k < 3; ++k) q[2 * k] = uint8_t(v[k] >> 8), q[2 * k + 1] = uint8_t(v[k]);
    }
  }
  return f;
}

void libpngWriteFn(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
void libpngFlushFn(png_structp) {}

// libpng's defaults with every filter; `sameStrategy` replaces libpng's default strategy for
// filtered data (Z_FILTERED) with zlib's default one, which the writer uses.
size_t libpngEncode(const FileRows& f, uint32_t w, uint32_t h, std::vector<uint8_t>& out,
                    bool sameStrategy) {
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, &out, libpngWriteFn, libpngFlushFn);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  if (sameStrategy) png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_IHDR(png, info, w, h, f.depth, f.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, f.data.data() + y * f.rowBytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

// The bytes writePng handed to zlib: its IDAT data inflated again.
std::vector<uint8_t> filteredStream(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> idat;
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const uint32_t len = uint32_t(file[pos]) << 24 | uint32_t(file[pos + 1]) << 16 |
                         uint32_t(file[pos + 2]) << 8 | file[pos + 3];
    if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) {
      idat.insert(idat.end(), file.begin() + long(pos + 8), file.begin() + long(pos + 8 + len));
    }
    pos += 12 + len;
  }
  std::vector<uint8_t> out(size_t(1) << 26);
  uLongf n = uLongf(out.size());
  uncompress(out.data(), &n, idat.data(), uLong(idat.size()));
  out.resize(n);
  return out;
}

void compare(benchmark::State& state, Image (*make)()) {
  const Image img = make();
  const FileRows rows = fileRows(img);
  MemorySink probe;
  (void)writePng(img, probe);
  const std::vector<uint8_t> filtered = filteredStream(probe.data);

  using Clock = std::chrono::steady_clock;
  double ours = 0, lib = 0, libSame = 0, zl = 0;
  size_t oursBytes = 0, libBytes = 0, libSameBytes = 0;
  std::vector<uint8_t> libOut;
  libOut.reserve(probe.data.size() * 2);
  for (auto _ : state) {
    auto t0 = Clock::now();
    MemorySink sink;
    sink.data.reserve(probe.data.size() + 65536);
    if (!writePng(img, sink)) state.SkipWithError("writePng failed");
    auto t1 = Clock::now();
    libBytes = libpngEncode(rows, uint32_t(img.width()), uint32_t(img.height()), libOut, false);
    auto t2 = Clock::now();
    libSameBytes = libpngEncode(rows, uint32_t(img.width()), uint32_t(img.height()), libOut, true);
    auto t2b = Clock::now();
    uint32_t crc = 0;
    Deflater d(6, 32768, [&](std::span<const uint8_t> b) -> Status {
      crc ^= crc32Update(
          crc32Update(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("IDAT"), 4)), b);
      return {};
    });
    (void)d.write(filtered);
    (void)d.finish();
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(crc);
    oursBytes = sink.data.size();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    lib += std::chrono::duration<double, std::milli>(t2 - t1).count();
    libSame += std::chrono::duration<double, std::milli>(t2b - t2).count();
    zl += std::chrono::duration<double, std::milli>(t3 - t2b).count();
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["libpng_ms"] = lib / n;
  state.counters["libpng_dflt_ms"] = libSame / n;
  state.counters["zlib_ms"] = zl / n;
  state.counters["vs_libpng"] = ours / lib;
  state.counters["vs_libpng_dflt"] = ours / libSame;
  state.counters["zlib_share"] = zl / ours;
  state.counters["ours_bytes"] = double(oursBytes);
  state.counters["libpng_bytes"] = double(libBytes);
  state.counters["libpng_dflt_bytes"] = double(libSameBytes);
}

BENCHMARK_CAPTURE(compare, Rgb8Photo2MP, photoRgb)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(compare, Gray8Photo2MP, photoGray)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(compare, YCbCrToRgb16Photo2MP, photoYCbCr)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace
