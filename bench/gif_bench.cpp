// GIF: dithering onto the fixed palette, LZW encoding, and decoding beside giflib's DGifSlurp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/byte_sink.h"
#include "base/simd.h"
#include "imageio/byte_reader.h"
#include "imageio/gif/dither.h"
#include "imageio/gif/encoder.h"
#include "imageio/gif/lzw.h"
#include "imageio/gif/nearest.h"
#include "imageio/image.h"
#include "imageio/open_image.h"
#include "imageio/row_convert.h"

#include "support/oracles/giflib.h"

namespace {

using namespace imgbatch;

constexpr int32_t kW = 960, kH = 720;

// A photograph scaled up to kW x kH (the corpus bird), or a smooth synthetic picture without it.
const Image& photo() {
  static const Image img = [] {
    Image out = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, kW, kH});
    const auto path =
        std::filesystem::path(IMGBATCH_SHARED_DIR) / "corpus" / "reference" / "shira_bird8.bmp";
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    MemorySource src(bytes);
    auto small = decodeImage(src);
    for (int32_t y = 0; y < kH; ++y) {
      uint8_t* p = out.row(y);
      for (int32_t x = 0; x < kW; ++x, p += 4) {
        if (small && small->model == PixelModel::PremulRGBA8) {
          // Bilinear in 8.8 fixed point.
          const int32_t sw = small->width(), sh = small->height();
          const int32_t fx = x * (sw - 1) * 256 / (kW - 1), fy = y * (sh - 1) * 256 / (kH - 1);
          const int32_t x0 = fx >> 8, y0 = fy >> 8, ax = fx & 255, ay = fy & 255;
          const int32_t x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
          for (int c = 0; c < 4; ++c) {
            const int32_t a = small->row(y0)[4 * x0 + c], b = small->row(y0)[4 * x1 + c];
            const int32_t d = small->row(y1)[4 * x0 + c], e = small->row(y1)[4 * x1 + c];
            const int32_t top = a * (256 - ax) + b * ax, bottom = d * (256 - ax) + e * ax;
            p[c] = static_cast<uint8_t>((top * (256 - ay) + bottom * ay) >> 16);
          }
        } else {
          p[0] = static_cast<uint8_t>((x * x / 7 + y) >> 4);
          p[1] = static_cast<uint8_t>((x + 2 * y) >> 3);
          p[2] = static_cast<uint8_t>((x * y) >> 11);
          p[3] = 255;
        }
      }
    }
    return out;
  }();
  return img;
}

void setMegapixels(benchmark::State& state) {
  state.counters["Mpx/s"] =
      benchmark::Counter(kW * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Colour rows and error diffusion, as the writer runs them.
void BM_GifDither(benchmark::State& state) {
  const Image& img = photo();
  std::vector<Color16> row(kW);
  std::vector<uint8_t> idx(kW);
  for (auto _ : state) {
    gif::FloydSteinberg fs(kW);
    const RowConverter conv(img, RowForm::Color16);
    for (int32_t y = 0; y < kH; ++y) {
      conv.colors(y, row.data());
      fs.row(row.data(), idx.data());
    }
    benchmark::DoNotOptimize(idx.data());
  }
  setMegapixels(state);
}
BENCHMARK(BM_GifDither)->Unit(benchmark::kMillisecond);

// The search as it was before guesses: for each cell of a 32^3 grid, the entries that pass the
// bound test, tried one after another with a branch on each comparison. Kept as the reference
// that the ratio of BM_GifDitherSearch is taken against.
class PreviousSearch {
 public:
  using Candidate = gif::NearestTable::Candidate;

  PreviousSearch() {
    const gif::NearestTable& t = gif::nearestTable();
    for (int i = 0; i < 256; ++i) entry_[i] = t.entry(i);
    std::vector<uint8_t> list(256);
    for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
    std::vector<uint32_t> cells(1, 256);
    for (int bits = 1; bits <= 5; ++bits) {
      const int n = 1 << bits, pn = n / 2;
      std::vector<uint8_t> nextList;
      std::vector<uint32_t> nextCells(static_cast<size_t>(n) * n * n);
      for (int r = 0; r < n; ++r) {
        for (int g = 0; g < n; ++g) {
          for (int b = 0; b < n; ++b) {
            const uint32_t p = cells[((r / 2) * pn + g / 2) * pn + b / 2];
            nextCells[(r * n + g) * n + b] =
                collect(r, g, b, 16 - bits, list.data() + (p >> 9), p & 0x1ff, nextList);
          }
        }
      }
      list.swap(nextList);
      cells.swap(nextCells);
    }
    for (uint8_t i : list) list_.push_back(entry_[i]);
    cell_ = cells;
  }

  const Candidate& operator()(uint32_t r, uint32_t g, uint32_t b) const {
    const uint32_t packed = cell_[((r >> 11) * 32 + (g >> 11)) * 32 + (b >> 11)];
    const Candidate* c = list_.data() + (packed >> 9);
    const Candidate* const end = c + (packed & 0x1ff);
    const Candidate* best = c;
    uint32_t bestDistance = gif::NearestTable::distance(r, g, b, c->r, c->g, c->b);
    for (++c; c != end; ++c) {
      const uint32_t d = gif::NearestTable::distance(r, g, b, c->r, c->g, c->b);
      if (d < bestDistance) {
        bestDistance = d;
        best = c;
      }
    }
    return *best;
  }

 private:
  uint32_t collect(int r, int g, int b, int shift, const uint8_t* from, uint32_t count,
                   std::vector<uint8_t>& list) const {
    const int cell[3] = {r, g, b};
    uint32_t lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
      lo[c] = static_cast<uint32_t>(cell[c]) << shift;
      hi[c] = lo[c] + (1u << shift) - 1;
    }
    uint32_t least[256];
    uint32_t bound = 0xffffffffu;
    for (uint32_t k = 0; k < count; ++k) {
      const Candidate& e = entry_[from[k]];
      const uint32_t v[3] = {e.r, e.g, e.b};
      uint32_t mn = 0, mx = 0;
      for (int c = 0; c < 3; ++c) {
        const uint32_t near = std::clamp(v[c], lo[c], hi[c]);
        const uint32_t far = 2 * v[c] > lo[c] + hi[c] ? lo[c] : hi[c];
        mn += ((v[c] - near) * (v[c] - near)) >> 2;
        mx += ((v[c] - far) * (v[c] - far)) >> 2;
      }
      least[k] = mn;
      bound = std::min(bound, mx);
    }
    const auto start = static_cast<uint32_t>(list.size());
    for (uint32_t k = 0; k < count; ++k) {
      if (least[k] <= bound) list.push_back(from[k]);
    }
    return start << 9 | (static_cast<uint32_t>(list.size()) - start);
  }

  Candidate entry_[256];
  std::vector<uint32_t> cell_;
  std::vector<Candidate> list_;
};

// The diffusion of FloydSteinberg::row over the whole photograph with any search in its place.
template <class Search>
void ditherWith(const Search& search, std::vector<uint8_t>& out) {
  const Image& img = photo();
  std::vector<Color16> colors(kW);
  std::vector<int32_t> cur(3 * (kW + 2)), next(3 * (kW + 2));
  out.resize(static_cast<size_t>(kW) * kH);
  const RowConverter conv(img, RowForm::Color16);
  for (int32_t y = 0; y < kH; ++y) {
    conv.colors(y, colors.data());
    uint8_t* indices = out.data() + static_cast<size_t>(y) * kW;
    int32_t rightR = 0, rightG = 0, rightB = 0;
    int32_t e1R = 0, e1G = 0, e1B = 0, e2R = 0, e2G = 0, e2B = 0;
    for (int32_t x = 0; x < kW; ++x) {
      const int32_t* e = cur.data() + 3 * (x + 1);
      const int32_t r = std::clamp(colors[x].r + (e[0] + rightR) / 16, 0, 0xffff);
      const int32_t g = std::clamp(colors[x].g + (e[1] + rightG) / 16, 0, 0xffff);
      const int32_t b = std::clamp(colors[x].b + (e[2] + rightB) / 16, 0, 0xffff);
      const auto& c =
          search(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b));
      indices[x] = c.index;
      const int32_t er = r - c.r, eg = g - c.g, eb = b - c.b;
      rightR = 7 * er;
      rightG = 7 * eg;
      rightB = 7 * eb;
      int32_t* n = next.data() + 3 * x;
      n[0] = 3 * er + 5 * e1R + e2R;
      n[1] = 3 * eg + 5 * e1G + e2G;
      n[2] = 3 * eb + 5 * e1B + e2B;
      e2R = e1R, e2G = e1G, e2B = e1B;
      e1R = er, e1G = eg, e1B = eb;
    }
    int32_t* n = next.data() + 3 * static_cast<size_t>(kW);
    n[0] = 5 * e1R + e2R;
    n[1] = 5 * e1G + e2G;
    n[2] = 5 * e1B + e2B;
    n[3] = e1R;
    n[4] = e1G;
    n[5] = e1B;
    cur.swap(next);
  }
}

// The same diffusion with the search swapped: 0 the previous search, 1 the plain twin of the
// guessing search, 2 its SSE2 form, 3 its AVX2 form (what the writer uses where it can). Run
// together, the times give the ratio new / previous; each result is checked against the previous
// search's indices.
void BM_GifDitherSearch(benchmark::State& state) {
  static const PreviousSearch previous;
  const gif::NearestTable& table = gif::nearestTable();
  std::vector<uint8_t> want, got;
  ditherWith(previous, want);
  const auto run = [&](std::vector<uint8_t>& out) {
    switch (state.range(0)) {
      case 0:
        ditherWith(previous, out);
        return true;
      case 1:
        ditherWith(
            [&](uint32_t r, uint32_t g, uint32_t b) -> const auto& {
              return table.nearestPlain(r, g, b);
            },
            out);
        return true;
#ifdef IMGBATCH_SIMD_SSE2
      case 2:
        ditherWith(
            [&](uint32_t r, uint32_t g, uint32_t b) -> const auto& {
              return table.nearestSse2(r, g, b);
            },
            out);
        return true;
#endif
#ifdef IMGBATCH_SIMD_AVX2
      case 3:
        if (!cpuHasAvx2()) return false;
        ditherWith(
            [&](uint32_t r, uint32_t g, uint32_t b) -> const auto& {
              return table.nearestAvx2(r, g, b);
            },
            out);
        return true;
#endif
    }
    return false;
  };
  static constexpr const char* kLabels[] = {"previous", "plain", "sse2", "avx2"};
  state.SetLabel(kLabels[state.range(0)]);
  if (!run(got)) {
    state.SkipWithError("not built for this machine");
    return;
  }
  if (got != want) {
    state.SkipWithError("indices differ from the previous search");
    return;
  }
  for (auto _ : state) {
    run(got);
    benchmark::DoNotOptimize(got.data());
  }
  setMegapixels(state);
}
BENCHMARK(BM_GifDitherSearch)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The same diffusion with every one of the 256 entries tried per pixel, for the ratio.
void BM_GifDitherAllEntries(benchmark::State& state) {
  const Image& img = photo();
  const Palette& pal = gif::fixedPalette();
  std::vector<Color16> row(kW);
  std::vector<int32_t> cur(3 * (kW + 2)), next(3 * (kW + 2));
  uint8_t sink = 0;
  const RowConverter conv(img, RowForm::Color16);
  for (auto _ : state) {
    std::fill(cur.begin(), cur.end(), 0);
    std::fill(next.begin(), next.end(), 0);
    for (int32_t y = 0; y < kH; ++y) {
      conv.colors(y, row.data());
      for (int32_t x = 0; x < kW; ++x) {
        int32_t* e = cur.data() + 3 * x;
        int32_t* n = next.data() + 3 * x;
        const int32_t a[3] = {std::clamp(row[x].r + e[3] / 16, 0, 65535),
                              std::clamp(row[x].g + e[4] / 16, 0, 65535),
                              std::clamp(row[x].b + e[5] / 16, 0, 65535)};
        uint32_t best = 0xffffffffu;
        int bi = 0;
        for (int i = 0; i < 256; ++i) {
          const int32_t v[3] = {pal.entries[i].r * 257, pal.entries[i].g * 257,
                                pal.entries[i].b * 257};
          uint32_t s = 0;
          for (int c = 0; c < 3; ++c) {
            const auto d = static_cast<uint32_t>(a[c] - v[c]);
            s += (d * d) >> 2;
          }
          if (s < best) {
            best = s;
            bi = i;
            if (s == 0) break;
          }
        }
        sink ^= static_cast<uint8_t>(bi);
        const PaletteEntry& c = pal.entries[bi];
        const int32_t err[3] = {a[0] - c.r * 257, a[1] - c.g * 257, a[2] - c.b * 257};
        for (int k = 0; k < 3; ++k) {
          e[6 + k] += 7 * err[k];
          n[k] += 3 * err[k];
          n[3 + k] += 5 * err[k];
          n[6 + k] += err[k];
        }
      }
      cur.swap(next);
      std::fill(next.begin(), next.end(), 0);
    }
    benchmark::DoNotOptimize(sink);
  }
  setMegapixels(state);
}
BENCHMARK(BM_GifDitherAllEntries)->Unit(benchmark::kMillisecond);

const std::vector<uint8_t>& ditheredPhoto() {
  static const std::vector<uint8_t> idx = [] {
    const Image& img = photo();
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
    std::vector<Color16> row(kW);
    gif::FloydSteinberg fs(kW);
    const RowConverter conv(img, RowForm::Color16);
    for (int32_t y = 0; y < kH; ++y) {
      conv.colors(y, row.data());
      fs.row(row.data(), out.data() + static_cast<size_t>(y) * kW);
    }
    return out;
  }();
  return idx;
}

class NullSink final : public ByteSink {
 public:
  Status write(std::span<const uint8_t> bytes) override {
    n += bytes.size();
    return {};
  }
  size_t n = 0;
};

void BM_GifLzwEncode(benchmark::State& state) {
  const auto& idx = ditheredPhoto();
  size_t bytes = 0;
  for (auto _ : state) {
    NullSink sink;
    BufferedWriter bw(sink, 4096);
    gif::LzwEncoder lzw(bw, 8);
    for (int32_t y = 0; y < kH; ++y) {
      (void)lzw.write(std::span<const uint8_t>(idx.data() + static_cast<size_t>(y) * kW, kW));
    }
    (void)lzw.finish();
    (void)bw.flush();
    bytes = sink.n;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  setMegapixels(state);
}
BENCHMARK(BM_GifLzwEncode)->Unit(benchmark::kMillisecond);

#ifdef IMGBATCH_HAVE_GIFLIB
// giflib's EGif on the same indices (a whole file: header, table and image).
std::vector<uint8_t> giflibEncode(const std::vector<uint8_t>& idx, int32_t w, int32_t h) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* g = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* p, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(f->UserData);
        v->insert(v->end(), p, p + n);
        return n;
      },
      &err);
  std::vector<GifColorType> colors(256);
  const Palette& pal = gif::fixedPalette();
  for (int i = 0; i < 256; ++i) {
    colors[i] = GifColorType{static_cast<GifByteType>(pal.entries[i].r),
                             static_cast<GifByteType>(pal.entries[i].g),
                             static_cast<GifByteType>(pal.entries[i].b)};
  }
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> row(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(row.data(), idx.data() + static_cast<size_t>(y) * w, static_cast<size_t>(w));
    EGifPutLine(g, row.data(), w);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

void BM_GifLzwEncodeGiflib(benchmark::State& state) {
  const auto& idx = ditheredPhoto();
  size_t bytes = 0;
  for (auto _ : state) bytes = giflibEncode(idx, kW, kH).size();
  state.counters["bytes"] = static_cast<double>(bytes);
  setMegapixels(state);
}
BENCHMARK(BM_GifLzwEncodeGiflib)->Unit(benchmark::kMillisecond);
#endif

void BM_GifWritePhoto(benchmark::State& state) {
  const Image& img = photo();
  for (auto _ : state) {
    NullSink sink;
    if (!writeGif(img, sink)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(sink.n);
  }
  setMegapixels(state);
}
BENCHMARK(BM_GifWritePhoto)->Unit(benchmark::kMillisecond);

// What both decoders read: 0, the dithered photograph as we write it; 1, a picture of long runs
// (bands of 64 colours) as giflib writes it, or as we write it without giflib.
const std::vector<uint8_t>& decodeInput(int64_t which) {
  static const std::vector<uint8_t> files[2] = {
      [] {
        MemorySink sink;
        (void)writeGif(photo(), sink);
        return sink.data;
      }(),
      [] {
        std::vector<uint8_t> idx(static_cast<size_t>(kW) * kH);
        for (int32_t y = 0; y < kH; ++y) {
          for (int32_t x = 0; x < kW; ++x)
            idx[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>((x / 40 + y / 30) % 64);
        }
#ifdef IMGBATCH_HAVE_GIFLIB
        return giflibEncode(idx, kW, kH);
#else
        Image img = *makeImage("", PixelModel::Indexed8, Rect{0, 0, kW, kH});
        std::memcpy(img.data.get(), idx.data(), idx.size());
        img.palette = gif::fixedPalette();
        MemorySink sink;
        (void)writeGif(img, sink);
        return sink.data;
#endif
      }(),
  };
  return files[which];
}

void BM_GifDecodeOurs(benchmark::State& state) {
  const auto& bytes = decodeInput(state.range(0));
  for (auto _ : state) {
    MemorySource src(bytes);
    auto img = decodeImage(src);
    if (!img) state.SkipWithError(img.error().text.c_str());
    benchmark::DoNotOptimize(img->data.get());
  }
  setMegapixels(state);
}
BENCHMARK(BM_GifDecodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef IMGBATCH_HAVE_GIFLIB
void BM_GifDecodeGiflib(benchmark::State& state) {
  const auto& bytes = decodeInput(state.range(0));
  for (auto _ : state) {
    const test::giflib::GifPtr g = test::giflib::openMemory(bytes);
    if (g == nullptr || DGifSlurp(g.get()) != GIF_OK) state.SkipWithError("giflib failed");
    if (g != nullptr) benchmark::DoNotOptimize(g->SavedImages);
  }
  setMegapixels(state);
}
BENCHMARK(BM_GifDecodeGiflib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
