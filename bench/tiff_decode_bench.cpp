// TIFF strip decoding: our reader against libtiff on the same LZW and Deflate files.
//
// Ours: decodeTiff from memory to a new Image (RGB rows widened to RGBA).
// libtiff: TIFFClientOpen on the same bytes (memory-mapped) and TIFFReadEncodedStrip for every
// strip into a new raster, which yields the stored samples with the predictor undone. libtiff
// inflates with libdeflate where it was built with it (as on Debian); the "zlib" variant makes it
// use zlib, as we do.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "imageio/byte_reader.h"
#include "imageio/tiff/decoder.h"
#include "support/oracles/libtiff.h"

namespace {

struct FileSpec {
  uint16_t compression;
  uint16_t predictor;
  uint16_t spp;
};

constexpr uint32_t kWidth = 2048, kHeight = 2048;

// A photograph-like raster: smooth gradients with mild noise, so that the codecs do real work.
std::vector<uint8_t> raster(uint16_t spp) {
  std::vector<uint8_t> r(size_t{kWidth} * kHeight * spp);
  uint32_t s = 12345;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      for (uint32_t k = 0; k < spp; ++k) {
        s = s * 1664525u + 1013904223u;
        const uint32_t base = (x * (k + 1) / 9 + y / (k + 3) + ((x ^ y) >> 5)) & 0xff;
        r[(size_t{y} * kWidth + x) * spp + k] = static_cast<uint8_t>(base + (s >> 29));
      }
    }
  }
  return r;
}

std::vector<uint8_t> makeFile(const FileSpec& f) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("imgbatch-tiff-bench-" + std::to_string(f.compression) + "-" +
                     std::to_string(f.predictor) + "-" + std::to_string(f.spp) + ".tif");
  const auto pixels = raster(f.spp);
  TIFF* t = TIFFOpen(path.string().c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
  TIFFSetField(t, TIFFTAG_PREDICTOR, f.predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint8_t> row(size_t{kWidth} * f.spp);
  for (uint32_t y = 0; y < kHeight; ++y) {
    std::memcpy(row.data(), pixels.data() + y * row.size(), row.size());
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

const std::vector<uint8_t>& file(const FileSpec& f) {
  static std::map<std::tuple<uint16_t, uint16_t, uint16_t>, std::vector<uint8_t>> cache;
  auto key = std::make_tuple(f.compression, f.predictor, f.spp);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, makeFile(f)).first;
  return it->second;
}

FileSpec specOf(const benchmark::State& state) {
  return FileSpec{static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)),
                  static_cast<uint16_t>(state.range(2))};
}

void BM_TiffDecodeOurs(benchmark::State& state) {
  const auto& bytes = file(specOf(state));
  for (auto _ : state) {
    imgbatch::MemorySource src(bytes);
    imgbatch::Reader r(src);
    auto img = imgbatch::decodeTiff(r);
    if (!img) {
      state.SkipWithError(img.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(img->data.get());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * state.range(2));
}

void libtiffDecode(benchmark::State& state, bool zlib) {
  const auto& bytes = file(specOf(state));
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t{kWidth} * kHeight * state.range(2)]);
    const imgbatch::test::libtiff::TiffPtr tiff = imgbatch::test::libtiff::openMemory(bytes);
    TIFF* t = tiff.get();
    if (zlib) TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    const tstrip_t strips = TIFFNumberOfStrips(t);
    const tmsize_t stripSize = TIFFStripSize(t);
    for (tstrip_t s = 0; s < strips; ++s) {
      if (TIFFReadEncodedStrip(t, s, out.get() + s * stripSize, -1) < 0) {
        state.SkipWithError("libtiff failed");
        break;
      }
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * state.range(2));
}
void BM_TiffDecodeLibtiff(benchmark::State& state) {
  libtiffDecode(state, false);
}
void BM_TiffDecodeLibtiffZlib(benchmark::State& state) {
  libtiffDecode(state, true);
}

// Each file is measured with both readers one right after the other, so that drift on a shared
// machine touches both alike. Arguments: compression, predictor, samples per pixel.
const bool kRegistered = [] {
  for (int comp : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
    for (auto [pred, spp] : {std::pair{1, 3}, std::pair{2, 3}, std::pair{1, 1}}) {
      using Fn = void (*)(benchmark::State&);
      std::vector<std::pair<const char*, Fn>> readers = {
          {"BM_TiffDecodeOurs", BM_TiffDecodeOurs}, {"BM_TiffDecodeLibtiff", BM_TiffDecodeLibtiff}};
      if (comp == COMPRESSION_ADOBE_DEFLATE) {
        readers.emplace_back("BM_TiffDecodeLibtiffZlib", BM_TiffDecodeLibtiffZlib);
      }
      for (auto [name, fn] : readers) {
        benchmark::RegisterBenchmark(name, fn)
            ->ArgNames({"comp", "pred", "spp"})
            ->Args({comp, pred, spp})
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
