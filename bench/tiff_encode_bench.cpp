// TIFF writing side by side: writeTiff against libtiff writing the same samples as one Deflate
// strip at level 6 (through zlib, as we do, and through libdeflate, libtiff's default), plus zlib
// alone on the strip's samples, which gives the share of writeTiff's time spent inside zlib.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/image.h"
#include "imageio/pixel_color.h"
#include "imageio/tiff/encoder.h"
#include "imageio/zlib_stream.h"

namespace {

using namespace imgbatch;

constexpr int32_t kW = 1024, kH = 768;

// Smooth shading with edges and mild noise: compresses roughly like a photograph.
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

Image benchImage(PixelModel model) {
  Image img = *makeImage("", model, Rect{0, 0, kW, kH}, ChromaRatio::R420);
  for (int32_t y = 0; y < kH; ++y) {
    uint8_t* p = img.row(y);
    for (int32_t x = 0; x < kW; ++x) {
      switch (model) {
        case PixelModel::Gray8:
        case PixelModel::YCbCr:
          p[x] = sample(x, y, 0);
          break;
        case PixelModel::Gray16:
          img.row16(y)[x] = static_cast<uint16_t>(sample(x, y, 0) * 257 + sample(x, y, 1) % 16);
          break;
        default:
          for (int c = 0; c < 3; ++c) p[4 * x + c] = sample(x, y, c);
          p[4 * x + 3] = 255;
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

struct Layout {
  uint16_t photometric, bits, samples, extra;
  size_t rowBytes;
};

Layout layoutOf(const Image& img) {
  switch (img.model) {
    case PixelModel::Gray8:
      return {1, 8, 1, 0, size_t(kW)};
    case PixelModel::Gray16:
      return {1, 16, 1, 0, size_t(kW) * 2};
    default:
      return {2, 8, 4, 1, size_t(kW) * 4};
  }
}

// The samples as they go into the strip (converted from YCbCr where needed).
std::vector<uint8_t> stripSamples(const Image& img) {
  const Layout l = layoutOf(img);
  std::vector<uint8_t> out(l.rowBytes * kH);
  for (int32_t y = 0; y < kH; ++y) {
    uint8_t* d = out.data() + l.rowBytes * y;
    if (img.model == PixelModel::YCbCr) {
      for (int32_t x = 0; x < kW; ++x) {
        const Color16 c = pixelColor(img, x, y);
        d[4 * x] = c.r >> 8;
        d[4 * x + 1] = c.g >> 8;
        d[4 * x + 2] = c.b >> 8;
        d[4 * x + 3] = 255;
      }
    } else {
      std::memcpy(d, img.row(y), l.rowBytes);
    }
  }
  return out;
}

// ---- libtiff writing into memory ----

struct MemFile {
  std::vector<uint8_t> data;
  toff_t pos = 0;
};

tsize_t memRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  const size_t k = f->pos >= f->data.size() ? 0 : std::min<size_t>(n, f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, k);
  f->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t memWrite(thandle_t h, tdata_t buf, tsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (f->pos + n > f->data.size()) f->data.resize(f->pos + n);
  std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(n));
  f->pos += n;
  return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->data.size() + off;
  return f->pos;
}
int memClose(thandle_t) {
  return 0;
}
toff_t memSize(thandle_t h) {
  return static_cast<MemFile*>(h)->data.size();
}
int memMap(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void memUnmap(thandle_t, tdata_t, toff_t) {}

size_t libtiffWrite(const Image& img, std::vector<uint8_t>& samples, int subcodec) {
  const Layout l = layoutOf(img);
  MemFile f;
  f.data.reserve(samples.size());
  TIFF* t = TIFFClientOpen("bench.tif", "wl", &f, memRead, memWrite, memSeek, memClose, memSize,
                           memMap, memUnmap);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kW));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kH));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(kH));
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
  TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, subcodec);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (l.extra != 0) {
    const uint16_t extra = l.extra;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFWriteEncodedStrip(t, 0, samples.data(), static_cast<tmsize_t>(samples.size()));
  TIFFClose(t);
  return f.data.size();
}

void report(benchmark::State& state, size_t fileBytes, size_t rawBytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rawBytes));
  state.counters["file_bytes"] = static_cast<double>(fileBytes);
}

void tiffOurs(benchmark::State& state, PixelModel model) {
  const Image img = benchImage(model);
  size_t bytes = 0;
  for (auto _ : state) {
    MemorySink sink;
    if (!writeTiff(img, sink)) state.SkipWithError("writeTiff failed");
    bytes = sink.data.size();
    benchmark::DoNotOptimize(sink.data.data());
  }
  report(state, bytes, stripSamples(img).size());
}

void zlibOnly(benchmark::State& state, PixelModel model) {
  const std::vector<uint8_t> samples = stripSamples(benchImage(model));
  size_t bytes = 0;
  for (auto _ : state) {
    auto z = zlibCompress(samples, 6);
    bytes = z->size();
    benchmark::DoNotOptimize(z->data());
  }
  report(state, bytes, samples.size());
}

void libtiff(benchmark::State& state, PixelModel model, int subcodec) {
  const Image img = benchImage(model);
  std::vector<uint8_t> samples = stripSamples(img);
  TIFFSetWarningHandler(nullptr);
  size_t bytes = 0;
  for (auto _ : state) bytes = libtiffWrite(img, samples, subcodec);
  report(state, bytes, samples.size());
}

// Registered model by model, so that the runs compared with each other follow one another.
const bool registered = [] {
  const std::pair<PixelModel, const char*> models[] = {{PixelModel::Gray8, "Gray8"},
                                                       {PixelModel::Gray16, "Gray16"},
                                                       {PixelModel::PremulRGBA8, "PremulRGBA8"},
                                                       {PixelModel::YCbCr, "YCbCr420"}};
  for (const auto& [model, name] : models) {
    const std::string base = std::string("TiffWrite/") + name;
    benchmark::RegisterBenchmark((base + "/ours").c_str(), tiffOurs, model)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/zlib_only").c_str(), zlibOnly, model)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/libtiff_zlib").c_str(), libtiff, model,
                                 int{DEFLATE_SUBCODEC_ZLIB})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/libtiff_libdeflate").c_str(), libtiff, model,
                                 int{DEFLATE_SUBCODEC_LIBDEFLATE})
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
