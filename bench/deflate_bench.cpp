// Deflate alone at level 6: zlib, libdeflate in one call, and our Deflater (libdeflate on
// independent pieces), on photograph-like samples. Counters give the bytes in and out; the rate
// is of the bytes in.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imageio/zlib_stream.h"

namespace {

using namespace imgbatch;

// Smooth shading with edges and mild noise, 8-bit RGB rows: compresses roughly like a photograph.
const std::vector<uint8_t>& samples() {
  static const std::vector<uint8_t> v = [] {
    constexpr int32_t kW = 2560, kH = 1600;
    std::vector<uint8_t> s(static_cast<size_t>(kW) * kH * 3);
    size_t i = 0;
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        for (int c = 0; c < 3; ++c) {
          uint32_t n = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                       static_cast<uint32_t>(c) * 83492791u;
          n ^= n >> 13;
          n *= 0x5bd1e995;
          n ^= n >> 15;
          const double d = 128 + 70 * std::sin(x * 0.011 + c) * std::cos(y * 0.017 - c) +
                           ((x / 128 + y / 96) % 2 ? 25 : -25) + static_cast<int>(n % 9) - 4;
          s[i++] = static_cast<uint8_t>(std::clamp(d, 0.0, 255.0));
        }
      }
    }
    return s;
  }();
  return v;
}

void report(benchmark::State& state, size_t in, size_t out) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.counters["bytes_in"] = static_cast<double>(in);
  state.counters["bytes_out"] = static_cast<double>(out);
}

void BM_DeflateZlib(benchmark::State& state) {
  const auto& in = samples();
  std::vector<uint8_t> out(compressBound(in.size()));
  uLongf len = 0;
  for (auto _ : state) {
    len = out.size();
    compress2(out.data(), &len, in.data(), in.size(), 6);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in.size(), len);
}

void BM_DeflateLibdeflate(benchmark::State& state) {
  const auto& in = samples();
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, in.size()));
  size_t len = 0;
  for (auto _ : state) {
    len = libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  report(state, in.size(), len);
}

// One thread, no helpers: the cost of cutting the stream into pieces and joining them.
void BM_DeflateDeflater(benchmark::State& state) {
  const auto& in = samples();
  size_t len = 0;
  for (auto _ : state) {
    auto z = zlibCompress(in, 6);
    len = z->size();
    benchmark::DoNotOptimize(z->data());
  }
  report(state, in.size(), len);
}

void BM_InflateZlib(benchmark::State& state) {
  const auto& in = samples();
  auto z = *zlibCompress(in, 6);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    uLongf len = out.size();
    uncompress(out.data(), &len, z.data(), z.size());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, z.size(), out.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_InflateLibdeflate(benchmark::State& state) {
  const auto& in = samples();
  auto z = *zlibCompress(in, 6);
  std::vector<uint8_t> out(in.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  report(state, z.size(), out.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

BENCHMARK(BM_DeflateZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateLibdeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateDeflater)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLibdeflate)->Unit(benchmark::kMillisecond);

}  // namespace
