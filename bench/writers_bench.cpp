// Every writer over every pixel model it converts: the time to write one 1024 x 768 picture into
// a sink that only counts, so the share of the row conversion shows best in the BMP writer, which
// does little else.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/bmp/encoder.h"
#include "imageio/gif/encoder.h"
#include "imageio/image.h"
#include "imageio/jpeg/encoder.h"
#include "imageio/png/encoder.h"
#include "imageio/row_convert.h"
#include "imageio/tiff/encoder.h"

namespace {

using namespace imgbatch;

constexpr int32_t kW = 1024, kH = 768;

// Smooth shading with edges and mild noise, roughly like a photograph.
uint8_t sample(int32_t x, int32_t y, int c) {
  uint32_t n = static_cast<uint32_t>(x * 73856093) ^ static_cast<uint32_t>(y * 19349663) ^
               static_cast<uint32_t>(c * 83492791);
  n ^= n >> 13;
  n *= 0x5bd1e995;
  n ^= n >> 15;
  const double v = 128 + 70 * std::sin(x * 0.011 + c) * std::cos(y * 0.017 - c) +
                   ((x / 128 + y / 96) % 2 ? 25 : -25) + static_cast<int>(n % 5) - 2;
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Alpha falls off towards the right and bottom; a quarter of the picture is opaque.
uint8_t alphaAt(int32_t x, int32_t y) {
  if (x < kW / 2 && y < kH / 2) return 255;
  return static_cast<uint8_t>(255 - (x + y) * 200 / (kW + kH));
}

Image picture(PixelModel model) {
  Image img = *makeImage("", model, Rect{0, 0, kW, kH}, ChromaRatio::R420);
  if (model == PixelModel::Indexed8) {
    img.palette.form = PaletteForm::Straight8;
    for (int i = 0; i < 256; ++i) {
      img.palette.entries.push_back(
          {uint16_t(i), uint16_t(255 - i), uint16_t(i * 7 % 256), uint16_t(i % 3 ? 255 : 128)});
    }
  }
  for (int32_t y = 0; y < kH; ++y) {
    uint8_t* p = img.row(y);
    uint16_t* q = img.row16(y);
    for (int32_t x = 0; x < kW; ++x) {
      const uint8_t a = alphaAt(x, y);
      switch (model) {
        case PixelModel::Gray8:
        case PixelModel::YCbCr:
        case PixelModel::Indexed8:
          p[x] = sample(x, y, 0);
          break;
        case PixelModel::Gray16:
          q[x] = static_cast<uint16_t>(sample(x, y, 0) * 257 + sample(x, y, 1) % 16);
          break;
        case PixelModel::StraightRGBA8:
        case PixelModel::CMYK8:
          for (int c = 0; c < 3; ++c) p[4 * x + c] = sample(x, y, c);
          p[4 * x + 3] = model == PixelModel::CMYK8 ? sample(x, y, 3) / 4 : a;
          break;
        case PixelModel::PremulRGBA8:
          for (int c = 0; c < 3; ++c)
            p[4 * x + c] = static_cast<uint8_t>(sample(x, y, c) * a / 255);
          p[4 * x + 3] = a;
          break;
        case PixelModel::StraightRGBA16:
          for (int c = 0; c < 3; ++c) q[4 * x + c] = static_cast<uint16_t>(sample(x, y, c) * 257);
          q[4 * x + 3] = static_cast<uint16_t>(a * 257);
          break;
        case PixelModel::PremulRGBA16:
          for (int c = 0; c < 3; ++c) q[4 * x + c] = static_cast<uint16_t>(sample(x, y, c) * a);
          q[4 * x + 3] = static_cast<uint16_t>(a * 257);
          break;
      }
    }
  }
  if (model == PixelModel::YCbCr) {
    for (int32_t cy = 0; cy < img.cHeight; ++cy) {
      for (int32_t cx = 0; cx < img.cWidth; ++cx) {
        img.cbRow(cy)[cx] = sample(2 * cx, 2 * cy, 1);
        img.crRow(cy)[cx] = sample(2 * cx, 2 * cy, 2);
      }
    }
  }
  return img;
}

class CountingSink final : public ByteSink {
 public:
  Status write(std::span<const uint8_t> bytes) override {
    n += bytes.size();
    return {};
  }
  size_t n = 0;
};

using Writer = Status (*)(const Image&, ByteSink&);

void write(benchmark::State& state, Writer writer, PixelModel model) {
  const Image img = picture(model);
  for (auto _ : state) {
    CountingSink sink;
    if (!writer(img, sink)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(sink.n);
  }
  state.counters["MP/s"] = benchmark::Counter(double(kW) * kH / 1e6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// One converter over every row of the picture, and the scan for colours above their alpha.
void convert(benchmark::State& state, PixelModel model, RowForm form) {
  const Image img = picture(model);
  const RowConverter conv(img, form);
  std::vector<uint8_t> buf(conv.pixelBytes() * kW);
  for (auto _ : state) {
    for (int32_t y = 0; y < kH; ++y) benchmark::DoNotOptimize(conv.row(y, buf.data()));
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(double(kW) * kH / 1e6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void scan(benchmark::State& state, PixelModel model) {
  const Image img = picture(model);
  for (auto _ : state) benchmark::DoNotOptimize(hasColourAboveAlpha(img));
}

const std::pair<PixelModel, const char*> kModels[] = {
    {PixelModel::Gray16, "Gray16"},
    {PixelModel::Indexed8, "Indexed8"},
    {PixelModel::PremulRGBA8, "PremulRGBA8"},
    {PixelModel::StraightRGBA8, "StraightRGBA8"},
    {PixelModel::PremulRGBA16, "PremulRGBA16"},
    {PixelModel::StraightRGBA16, "StraightRGBA16"},
    {PixelModel::YCbCr, "YCbCr420"},
    {PixelModel::CMYK8, "CMYK8"},
};

const std::pair<Writer, const char*> kWriters[] = {
    {[](const Image& i, ByteSink& o) { return writeBmp(i, o); }, "Bmp"},
    {[](const Image& i, ByteSink& o) { return writePng(i, o); }, "Png"},
    {[](const Image& i, ByteSink& o) { return writeTiff(i, o); }, "Tiff"},
    {[](const Image& i, ByteSink& o) { return writeJpeg(i, o); }, "Jpeg"},
    {[](const Image& i, ByteSink& o) { return writeGif(i, o); }, "Gif"},
};

[[maybe_unused]] const bool kRegistered = [] {
  for (const auto& [writer, wname] : kWriters) {
    for (const auto& [model, mname] : kModels) {
      // The GIF writer keeps an indexed image's indices; nothing is converted.
      if (std::string(wname) == "Gif" && model == PixelModel::Indexed8) continue;
      benchmark::RegisterBenchmark(
          (std::string("BM_Write/") + wname + "/" + mname).c_str(),
          [writer, model](benchmark::State& s) { write(s, writer, model); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  const std::tuple<PixelModel, RowForm, const char*> conversions[] = {
      {PixelModel::PremulRGBA8, RowForm::StraightRgba8, "PremulRGBA8/StraightRgba8"},
      {PixelModel::PremulRGBA8, RowForm::StraightBgra8, "PremulRGBA8/StraightBgra8"},
      {PixelModel::StraightRGBA8, RowForm::PremulRgba8, "StraightRGBA8/PremulRgba8"},
      {PixelModel::PremulRGBA16, RowForm::PremulRgba8, "PremulRGBA16/PremulRgba8"},
      {PixelModel::PremulRGBA16, RowForm::StraightRgba16Be, "PremulRGBA16/StraightRgba16Be"},
      {PixelModel::YCbCr, RowForm::PremulBgr8, "YCbCr420/PremulBgr8"},
      {PixelModel::YCbCr, RowForm::Color16, "YCbCr420/Color16"},
      {PixelModel::CMYK8, RowForm::PremulRgb16Be, "CMYK8/PremulRgb16Be"},
  };
  for (const auto& [model, form, name] : conversions) {
    benchmark::RegisterBenchmark((std::string("BM_RowConvert/") + name).c_str(),
                                 [model, form](benchmark::State& s) { convert(s, model, form); })
        ->Unit(benchmark::kMillisecond);
  }
  for (PixelModel m : {PixelModel::PremulRGBA8, PixelModel::PremulRGBA16}) {
    benchmark::RegisterBenchmark(
        (std::string("BM_ColourAboveAlpha/") + (m == PixelModel::PremulRGBA8 ? "8" : "16")).c_str(),
        [m](benchmark::State& s) { scan(s, m); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
