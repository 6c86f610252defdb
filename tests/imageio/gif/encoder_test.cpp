#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/byte_reader.h"
#include "imageio/gif/decoder.h"
#include "imageio/gif/dither.h"
#include "imageio/gif/encoder.h"
#include "imageio/gif/lzw.h"
#include "imageio/open_image.h"
#include "imageio/pixel_color.h"
#include "imageio/row_convert.h"
#include "support/oracles/giflib.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using Rgb = std::array<int, 3>;

// The fixed palette straight from its definition.
std::array<Rgb, 256> formulaPalette() {
  std::array<Rgb, 256> p{};
  for (int r = 0; r < 4; ++r) {
    for (int g = 0; g < 4; ++g) {
      for (int b = 0; b < 4; ++b) {
        for (int v = 0; v < 4; ++v) {
          int m = (v - r + 4 * g + b) % 16;
          if (m < 0) m += 16;
          const int d = std::max({r, g, b});
          Rgb c;
          if (d == 0) {
            c = {17 * v, 17 * v, 17 * v};
          } else {
            const int n = 17 * (4 * d + v);
            c = {r * n / d, g * n / d, b * n / d};
          }
          p[64 * r + 16 * v + m] = c;
        }
      }
    }
  }
  return p;
}

// The nearest entry by trying all 256, four channels, stopping at an exact match.
uint8_t bruteNearest(const std::array<int32_t, 4>& c) {
  static const auto pal = formulaPalette();
  uint32_t best = 0xffffffffu;
  int bestIndex = 0;
  for (int i = 0; i < 256; ++i) {
    const int32_t e[4] = {pal[i][0] * 257, pal[i][1] * 257, pal[i][2] * 257, 65535};
    uint32_t sum = 0;
    for (int k = 0; k < 4; ++k) {
      const auto d = static_cast<uint32_t>(c[k] - e[k]);
      sum += (d * d) / 4;
    }
    if (sum < best) {
      best = sum;
      bestIndex = i;
      if (sum == 0) break;
    }
  }
  return static_cast<uint8_t>(bestIndex);
}

// Floyd–Steinberg as plainly as it can be written, on pixelColor.
std::vector<uint8_t> referenceDither(const Image& img) {
  static const auto pal = formulaPalette();
  const int32_t w = img.width(), h = img.height();
  std::vector<uint8_t> out;
  std::vector<std::array<int32_t, 4>> cur(w + 2), next(w + 2);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const Color16 c = pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
      std::array<int32_t, 4> adj = {c.r, c.g, c.b, c.a};
      for (int k = 0; k < 4; ++k) adj[k] = std::clamp(adj[k] + cur[x + 1][k] / 16, 0, 65535);
      const uint8_t i = bruteNearest(adj);
      out.push_back(i);
      const int32_t e[4] = {pal[i][0] * 257, pal[i][1] * 257, pal[i][2] * 257, 65535};
      for (int k = 0; k < 4; ++k) {
        const int32_t err = adj[k] - e[k];
        cur[x + 2][k] += 7 * err;
        next[x][k] += 3 * err;
        next[x + 1][k] += 5 * err;
        next[x + 2][k] += err;
      }
    }
    std::swap(cur, next);
    std::fill(next.begin(), next.end(), std::array<int32_t, 4>{});
  }
  return out;
}

std::vector<uint8_t> encodeGif(const Image& img) {
  MemorySink sink;
  auto s = writeGif(img, sink);
  EXPECT_TRUE(s) << s.error().text;
  return sink.data;
}

Image decodeOurs(const std::vector<uint8_t>& bytes) {
  MemorySource src(bytes);
  Reader r(src);
  auto img = decodeGif(r);
  EXPECT_TRUE(img) << img.error().text;
  return img ? std::move(*img) : Image{};
}

std::vector<uint8_t> indicesOf(const Image& img) {
  return std::vector<uint8_t>(img.data.get(), img.data.get() + img.size);
}

Image gradient(PixelModel model, int32_t w, int32_t h) {
  Image img = *makeImage("", model, Rect{0, 0, w, h});
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int v = (x * 255) / std::max(1, w - 1), u = (y * 255) / std::max(1, h - 1);
      if (model == PixelModel::Gray16) {
        img.row16(y)[x] = static_cast<uint16_t>((x * 65535) / std::max(1, w - 1));
      } else if (model == PixelModel::Gray8) {
        img.row(y)[x] = static_cast<uint8_t>(v);
      } else {
        uint8_t* p = img.row(y) + 4 * x;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(u);
        p[2] = static_cast<uint8_t>((v + u) / 2);
        p[3] = 255;
      }
    }
  }
  return img;
}

Image indexedImage(int32_t w, int32_t h, std::vector<PaletteEntry> entries,
                   PaletteForm form = PaletteForm::Straight8, bool noise = true) {
  Image img = *makeImage("", PixelModel::Indexed8, Rect{0, 0, w, h});
  img.palette.form = form;
  img.palette.entries = std::move(entries);
  std::mt19937 rng(static_cast<uint32_t>(w * 31 + h));
  const auto n = static_cast<uint32_t>(img.palette.entries.size());
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      img.row(y)[x] =
          static_cast<uint8_t>(noise ? rng() % n : static_cast<uint32_t>(x / 4 + y) % n);
    }
  }
  return img;
}

std::vector<PaletteEntry> opaqueEntries(int n) {
  std::vector<PaletteEntry> e(n);
  for (int i = 0; i < n; ++i) {
    e[i] = PaletteEntry{static_cast<uint16_t>(i * 7 % 256), static_cast<uint16_t>(255 - i),
                        static_cast<uint16_t>(i * 13 % 256), 255};
  }
  return e;
}

TEST(GifFixedPalette, MatchesItsDefinition) {
  const auto want = formulaPalette();
  const Palette& p = gif::fixedPalette();
  ASSERT_EQ(p.entries.size(), 256u);
  EXPECT_EQ(p.form, PaletteForm::Straight8);
  std::set<std::array<int, 3>> distinct;
  int greys = 0;
  for (int i = 0; i < 256; ++i) {
    const PaletteEntry& e = p.entries[i];
    EXPECT_EQ((Rgb{e.r, e.g, e.b}), want[i]) << i;
    EXPECT_EQ(e.a, 255) << i;
    distinct.insert({e.r, e.g, e.b});
    if (e.r == e.g && e.g == e.b) {
      EXPECT_EQ(e.r % 17, 0) << i;
      ++greys;
    }
  }
  EXPECT_EQ(distinct.size(), 256u);
  EXPECT_EQ(greys, 16);
  EXPECT_EQ(want[0], (Rgb{0, 0, 0}));
  EXPECT_EQ(want[1], (Rgb{0, 0, 68}));
  EXPECT_EQ(want[4], (Rgb{0, 68, 0}));
  EXPECT_EQ(want[136], (Rgb{136, 136, 136}));
  EXPECT_EQ(want[255], (Rgb{255, 255, 255}));
}

// The pruned search against trying every entry: random colours, and colours at the edges of the
// search grid's cells and next to entry values, where pruning mistakes would show.
TEST(GifFixedPalette, NearestEqualsTryingEveryEntry) {
  std::vector<int32_t> edges = {0, 1, 65534, 65535};
  for (int32_t k = 1; k < 32; ++k) {
    for (int32_t d : {-1, 0, 1}) edges.push_back(k * 2048 + d);
  }
  std::set<int> values;
  for (const Rgb& c : formulaPalette()) values.insert(c.begin(), c.end());
  std::vector<int> sorted(values.begin(), values.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (int32_t d : {-1, 0, 1}) edges.push_back(std::clamp(sorted[i] * 257 + d, 0, 65535));
    if (i + 1 < sorted.size()) {
      const int32_t mid = (sorted[i] + sorted[i + 1]) * 257 / 2;
      for (int32_t d : {-1, 0, 1}) edges.push_back(mid + d);
    }
  }
  std::mt19937 rng(99);
  for (int n = 0; n < 200000; ++n) {
    std::array<int32_t, 4> c;
    for (int k = 0; k < 3; ++k) {
      c[k] = n % 2 == 0 ? static_cast<int32_t>(rng() & 0xffff) : edges[rng() % edges.size()];
    }
    c[3] = 65535;
    ASSERT_EQ(gif::nearestFixed(c[0], c[1], c[2]), bruteNearest(c))
        << c[0] << " " << c[1] << " " << c[2];
  }
}

TEST(GifDither, RowColoursEqualPixelColor) {
  std::vector<Image> images;
  for (PixelModel m :
       {PixelModel::Gray8, PixelModel::Gray16, PixelModel::PremulRGBA8, PixelModel::StraightRGBA8,
        PixelModel::PremulRGBA16, PixelModel::StraightRGBA16, PixelModel::CMYK8}) {
    images.push_back(test::patternImage(m, 37, 5));
  }
  for (ChromaRatio r : {ChromaRatio::R444, ChromaRatio::R440, ChromaRatio::R422, ChromaRatio::R420,
                        ChromaRatio::R411, ChromaRatio::R410}) {
    images.push_back(test::patternImage(PixelModel::YCbCr, 37, 5, r));
  }
  for (PaletteForm f : {PaletteForm::Straight8, PaletteForm::Premul8, PaletteForm::Straight16,
                        PaletteForm::Premul16}) {
    images.push_back(test::patternImage(PixelModel::Indexed8, 37, 5));
    images.back().palette.form = f;
  }
  for (const Image& img : images) {
    std::vector<Color16> row(img.width());
    const RowConverter colors(img, RowForm::Color16);
    for (int32_t y = 0; y < img.height(); ++y) {
      colors.colors(y, row.data());
      for (int32_t x = 0; x < img.width(); ++x) {
        ASSERT_EQ(row[x], pixelColor(img, x, y))
            << "model " << int(img.model) << " ratio " << int(img.ratio) << " form "
            << int(img.palette.form) << " at " << x << "," << y;
      }
    }
  }
}

TEST(GifDither, EqualsTheStraightforwardDiffusion) {
  struct Case {
    std::string what;
    Image img;
  };
  std::vector<Case> cases;
  cases.push_back({"RGB gradient", gradient(PixelModel::PremulRGBA8, 256, 40)});
  cases.push_back({"grey gradient", gradient(PixelModel::Gray8, 300, 7)});
  cases.push_back({"16-bit grey gradient", gradient(PixelModel::Gray16, 300, 7)});
  for (PixelModel m : {PixelModel::Gray16, PixelModel::PremulRGBA8, PixelModel::StraightRGBA8,
                       PixelModel::PremulRGBA16, PixelModel::StraightRGBA16, PixelModel::CMYK8}) {
    cases.push_back({"pattern of model " + std::to_string(int(m)), test::patternImage(m, 61, 29)});
  }
  cases.push_back(
      {"YCbCr 4:2:0", test::patternImage(PixelModel::YCbCr, 61, 29, ChromaRatio::R420)});
  cases.push_back(
      {"YCbCr 4:1:0", test::patternImage(PixelModel::YCbCr, 61, 29, ChromaRatio::R410)});
  Image offset = test::patternImage(PixelModel::StraightRGBA8, 20, 9);
  offset.bounds = Rect{5, 7, 25, 16};
  cases.push_back({"bounds from (5, 7)", std::move(offset)});
  if (test::haveShared()) {
    for (const char* name : {"shira_bird8.bmp", "vgl_6434_0018a.bmp"}) {
      auto photo =
          test::decodeBytes(test::readFileBytes(test::sharedDir() / "corpus" / "reference" / name));
      ASSERT_TRUE(photo) << name << ": " << photo.error().text;
      cases.push_back({name, std::move(*photo)});
    }
  }
  const auto pal = formulaPalette();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image got = decodeOurs(encodeGif(c.img));
    ASSERT_EQ(got.width(), c.img.width());
    ASSERT_EQ(got.height(), c.img.height());
    EXPECT_EQ(got.bounds.x0, 0);
    EXPECT_EQ(got.bounds.y0, 0);
    ASSERT_EQ(got.palette.entries.size(), 256u);
    for (int i = 0; i < 256; ++i) {
      const PaletteEntry& e = got.palette.entries[i];
      ASSERT_EQ((Rgb{e.r, e.g, e.b}), pal[i]);
    }
    EXPECT_EQ(indicesOf(got), referenceDither(c.img));
  }
}

TEST(GifDither, UniformGreys) {
  Image g136 = *makeImage("", PixelModel::Gray8, Rect{0, 0, 9, 5});
  std::fill(g136.data.get(), g136.data.get() + g136.size, 136);
  EXPECT_EQ(indicesOf(decodeOurs(encodeGif(g136))), std::vector<uint8_t>(45, 136));

  Image g128 = *makeImage("", PixelModel::Gray8, Rect{0, 0, 6, 3});
  std::fill(g128.data.get(), g128.data.get() + g128.size, 128);
  const std::vector<uint8_t> want = {136, 119, 136, 119, 136, 119,  //
                                     119, 136, 119, 136, 119, 136,  //
                                     136, 119, 136, 119, 136, 119};
  EXPECT_EQ(indicesOf(decodeOurs(encodeGif(g128))), want);
}

// The blocks before the image data, read back from the bytes.
struct Layout {
  int width = 0, height = 0, flags = 0, tableSize = 0;
  std::vector<Rgb> table;
  int transparent = -1;  // from the graphic control extension, -1 without one
  int left = -1, top = -1, descWidth = 0, descHeight = 0, descFlags = -1, codeSize = 0;
};

Layout layoutOf(const std::vector<uint8_t>& b) {
  Layout l;
  auto u16 = [&](size_t i) { return b.at(i) | b.at(i + 1) << 8; };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "GIF89a");
  l.width = u16(6);
  l.height = u16(8);
  l.flags = b.at(10);
  EXPECT_EQ(b.at(11), 0);
  EXPECT_EQ(b.at(12), 0);
  l.tableSize = 2 << (l.flags & 7);
  size_t p = 13;
  for (int i = 0; i < l.tableSize; ++i, p += 3)
    l.table.push_back({b.at(p), b.at(p + 1), b.at(p + 2)});
  if (b.at(p) == 0x21) {
    const std::vector<uint8_t> head(b.begin() + p, b.begin() + p + 4);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x21, 0xF9, 4, 1}));
    EXPECT_EQ(u16(p + 4), 0);
    l.transparent = b.at(p + 6);
    EXPECT_EQ(b.at(p + 7), 0);
    p += 8;
  }
  EXPECT_EQ(b.at(p), 0x2C);
  l.left = u16(p + 1);
  l.top = u16(p + 3);
  l.descWidth = u16(p + 5);
  l.descHeight = u16(p + 7);
  l.descFlags = b.at(p + 9);
  l.codeSize = b.at(p + 10);
  EXPECT_EQ(b.back(), 0x3B);
  return l;
}

TEST(GifEncoder, HeaderBlocks) {
  struct Case {
    std::string what;
    Image img;
    int tableSize, flags, codeSize, transparent;
  };
  std::vector<Case> cases;
  {
    auto e = opaqueEntries(3);
    e[1].a = 0;
    cases.push_back({"3 entries, entry 1 transparent", indexedImage(5, 4, e), 4, 0x81, 2, 1});
  }
  cases.push_back({"1 entry", indexedImage(5, 4, opaqueEntries(1)), 2, 0x80, 2, -1});
  cases.push_back({"2 entries", indexedImage(5, 4, opaqueEntries(2)), 2, 0x80, 2, -1});
  cases.push_back({"17 entries", indexedImage(5, 4, opaqueEntries(17)), 32, 0x84, 5, -1});
  cases.push_back({"129 entries", indexedImage(5, 4, opaqueEntries(129)), 256, 0x87, 8, -1});
  cases.push_back({"256 entries", indexedImage(5, 4, opaqueEntries(256)), 256, 0x87, 8, -1});
  {
    auto e = opaqueEntries(9);
    e[4].a = 0;
    e[7].a = 0;
    cases.push_back({"two transparent entries", indexedImage(5, 4, e), 16, 0x83, 4, 4});
  }
  {
    Image img = test::patternImage(PixelModel::StraightRGBA8, 5, 4);
    img.row(0)[3] = 0;  // a transparent pixel changes nothing: the fixed palette is opaque
    cases.push_back({"non-indexed", std::move(img), 256, 0x87, 8, -1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = encodeGif(c.img);
    const Layout l = layoutOf(bytes);
    EXPECT_EQ(l.width, 5);
    EXPECT_EQ(l.height, 4);
    EXPECT_EQ(l.flags, c.flags);
    EXPECT_EQ(l.tableSize, c.tableSize);
    EXPECT_EQ(l.transparent, c.transparent);
    EXPECT_EQ(l.left, 0);
    EXPECT_EQ(l.top, 0);
    EXPECT_EQ(l.descWidth, 5);
    EXPECT_EQ(l.descHeight, 4);
    EXPECT_EQ(l.descFlags, 0);
    EXPECT_EQ(l.codeSize, c.codeSize);
    // Entries past the palette are black.
    const size_t n = c.img.model == PixelModel::Indexed8 ? c.img.palette.entries.size() : 256;
    for (size_t i = n; i < l.table.size(); ++i) EXPECT_EQ(l.table[i], (Rgb{0, 0, 0})) << i;
    const Image back = decodeOurs(bytes);
    if (c.img.model == PixelModel::Indexed8) {
      EXPECT_EQ(indicesOf(back), indicesOf(c.img));
    }
  }
}

TEST(GifEncoder, TableHoldsPremultipliedColours) {
  struct Case {
    PaletteForm form;
    PaletteEntry entry;
    Rgb want;
  };
  const std::vector<Case> cases = {
      {PaletteForm::Straight8, {200, 100, 50, 128}, {100, 50, 25}},
      {PaletteForm::Straight8, {255, 255, 255, 0}, {0, 0, 0}},
      {PaletteForm::Premul8, {10, 20, 30, 40}, {10, 20, 30}},
      {PaletteForm::Straight16, {65535, 32768, 255, 65535}, {255, 128, 0}},
      {PaletteForm::Premul16, {4660, 22136, 65535, 65535}, {18, 86, 255}},
  };
  for (const Case& c : cases) {
    const Layout l = layoutOf(encodeGif(indexedImage(3, 2, {c.entry, c.entry}, c.form)));
    EXPECT_EQ(l.table[0], c.want) << int(c.form);
    EXPECT_EQ(l.table[1], c.want) << int(c.form);
  }
}

TEST(GifEncoder, BoundsAreWrittenAtTheOrigin) {
  Image img = indexedImage(6, 4, opaqueEntries(16));
  img.bounds = Rect{5, 7, 11, 11};
  const auto bytes = encodeGif(img);
  const Layout l = layoutOf(bytes);
  EXPECT_EQ(l.left, 0);
  EXPECT_EQ(l.top, 0);
  EXPECT_EQ(l.width, 6);
  EXPECT_EQ(l.height, 4);
  EXPECT_EQ(l.descWidth, 6);
  EXPECT_EQ(l.descHeight, 4);
  EXPECT_EQ(indicesOf(decodeOurs(bytes)), indicesOf(img));
}

TEST(GifEncoder, RefusalsWriteNothing) {
  struct Case {
    std::string what;
    Image img;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"65536 x 1", *makeImage("", PixelModel::Gray8, Rect{0, 0, 65536, 1}),
                   "gif: image is too large to encode"});
  cases.push_back({"1 x 65536", *makeImage("", PixelModel::Indexed8, Rect{0, 0, 1, 65536}),
                   "gif: image is too large to encode"});
  cases.push_back({"empty palette", *makeImage("", PixelModel::Indexed8, Rect{0, 0, 3, 3}),
                   "gif: cannot encode image block with empty palette"});
  cases.push_back({"index beyond the palette", indexedImage(3, 3, opaqueEntries(4)),
                   "gif: pixel index beyond the palette"});
  cases.back().img.row(2)[1] = 4;
  for (const Case& c : cases) {
    MemorySink sink;
    auto s = writeGif(c.img, sink);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().text, c.text) << c.what;
    EXPECT_TRUE(sink.data.empty()) << c.what;
  }
  test::TempDir dir;
  const std::string path = dir.str() + "/wide.gif";
  auto s = saveImage(cases[0].img, path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "gif: image is too large to encode");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  Status write(std::span<const uint8_t> bytes) override {
    if (++calls == failAt_) return fail("write out.gif: No space left on device");
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  int calls = 0;
  std::vector<uint8_t> data;

 private:
  int failAt_;
};

TEST(GifEncoder, StopsAtTheFirstFailedWrite) {
  const Image img = indexedImage(300, 300, opaqueEntries(256));
  for (int failAt : {1, 2}) {
    FailingSink sink(failAt);
    auto s = writeGif(img, sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "write out.gif: No space left on device");
    EXPECT_EQ(sink.calls, failAt);
    EXPECT_EQ(sink.data.size(), static_cast<size_t>(failAt - 1) * 4096);
  }
}

// Walks the code stream: sub-blocks of 255 bytes but the last, a clear code first, a clear code
// exactly where code 4095 would be assigned and nowhere else, the end code last.
void expectCodeStream(const std::vector<uint8_t>& file, int minClears) {
  const Layout l = layoutOf(file);
  size_t p = 13 + 3 * l.tableSize + (l.transparent >= 0 ? 8 : 0) + 11;
  std::vector<uint8_t> data;
  std::vector<size_t> sizes;
  while (file.at(p) != 0) {
    sizes.push_back(file[p]);
    data.insert(data.end(), file.begin() + p + 1, file.begin() + p + 1 + file[p]);
    p += 1 + file[p];
  }
  EXPECT_EQ(p + 2, file.size());  // terminator, trailer
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 255u) << i;
  const uint32_t clear = 1u << l.codeSize, eoi = clear + 1;
  uint32_t width = 0, hi = 0;  // hi: the code the next entry gets
  bool first = true;           // the first code after a clear makes no entry
  auto reset = [&] {
    width = l.codeSize + 1;
    hi = eoi;
    first = true;
  };
  size_t bit = 0;
  auto read = [&] {
    uint32_t c = 0;
    for (uint32_t i = 0; i < width; ++i, ++bit) c |= ((data.at(bit / 8) >> (bit % 8)) & 1u) << i;
    return c;
  };
  reset();
  ASSERT_EQ(read(), clear);
  int clears = 0;
  for (;;) {
    const uint32_t c = read();
    if (hi == 4095) {
      ASSERT_EQ(c, clear) << "at bit " << bit;
      ++clears;
      reset();
      continue;
    }
    if (c == eoi) break;
    ASSERT_NE(c, clear) << "at bit " << bit;
    ASSERT_TRUE(c < clear || (!first && c > eoi && c <= hi)) << c << " at bit " << bit;
    first = false;
    if (++hi >= (1u << width) && width < 12) ++width;
  }
  EXPECT_GE(clears, minClears);
  EXPECT_EQ((bit + 7) / 8, data.size());
  if (bit % 8 != 0) {
    EXPECT_EQ(data.back() >> (bit % 8), 0);
  }
}

TEST(GifEncoder, CodeStream) {
  // Noise over 256 colours makes about one code per pixel: a clear every 3837 codes.
  expectCodeStream(encodeGif(indexedImage(300, 200, opaqueEntries(256))), 12);
  expectCodeStream(encodeGif(indexedImage(1, 1, opaqueEntries(2))), 0);
  expectCodeStream(
      encodeGif(indexedImage(2000, 300, opaqueEntries(3), PaletteForm::Straight8, false)), 0);
  expectCodeStream(encodeGif(gradient(PixelModel::PremulRGBA8, 400, 300)), 1);
}

// GIF's LZW written out plainly, a map for the table: the sub-blocks LzwEncoder must produce.
std::vector<uint8_t> plainLzw(const std::vector<uint8_t>& in, int litWidth) {
  const uint32_t clear = 1u << litWidth;
  uint32_t width = litWidth + 1, hi = clear + 1;
  std::map<uint32_t, uint32_t> table;
  std::vector<uint8_t> data;
  uint64_t bits = 0;
  uint32_t nbits = 0;
  auto put = [&](uint32_t code) {
    bits |= static_cast<uint64_t>(code) << nbits;
    for (nbits += width; nbits >= 8; nbits -= 8, bits >>= 8) data.push_back(bits & 0xff);
  };
  auto assign = [&](uint32_t key) {
    if (++hi == 1u << width) ++width;
    if (hi == 4095) {
      put(clear);
      width = litWidth + 1;
      hi = clear + 1;
      table.clear();
    } else if (key != ~0u) {
      table[key] = hi;
    }
  };
  put(clear);
  if (!in.empty()) {
    uint32_t code = in[0];
    for (size_t i = 1; i < in.size(); ++i) {
      const uint32_t key = code << 8 | in[i];
      if (auto it = table.find(key); it != table.end()) {
        code = it->second;
        continue;
      }
      put(code);
      assign(key);
      code = in[i];
    }
    put(code);
    assign(~0u);
  }
  put(clear + 1);
  if (nbits > 0) data.push_back(bits & 0xff);
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  out.push_back(0);
  return out;
}

// The encoder's bytes equal the plain coder's, whatever the pieces handed to write(): strings
// that end at once (noise), long strings (runs, a repeated pattern), many clear codes, every
// literal width, and inputs that end just before, at and after a clear code.
TEST(GifLzw, EqualsThePlainCoder) {
  struct Case {
    std::string what;
    int litWidth;
    std::vector<uint8_t> in;
  };
  std::vector<Case> cases;
  std::mt19937 rng(5);
  for (int lw = 2; lw <= 8; ++lw) {
    const uint32_t n = 1u << lw;
    std::vector<uint8_t> noise(60000), runs, pattern, mixed;
    for (uint8_t& v : noise) v = static_cast<uint8_t>(rng() % n);
    while (runs.size() < 200000) runs.insert(runs.end(), 1 + rng() % 300, rng() % n);
    for (int i = 0; i < 150000; ++i) pattern.push_back(static_cast<uint8_t>((i % 37) % n));
    for (int i = 0; i < 90000; ++i) {
      mixed.push_back(static_cast<uint8_t>(i % 5000 < 2500 ? rng() % n : (i / 7) % n));
    }
    cases.push_back({"noise", lw, noise});
    cases.push_back({"runs", lw, runs});
    cases.push_back({"pattern", lw, pattern});
    cases.push_back({"mixed", lw, mixed});
  }
  cases.push_back({"empty", 8, {}});
  cases.push_back({"one byte", 2, {3}});
  // Where noise over 256 values meets its first clear code: cut just before, at and after it.
  std::vector<uint8_t> noise8(20000);
  for (uint8_t& v : noise8) v = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> whole = plainLzw(noise8, 8);
  for (size_t len = 3700; len < 4100; ++len) {
    std::vector<uint8_t> cut(noise8.begin(), noise8.begin() + static_cast<ptrdiff_t>(len));
    cases.push_back({"noise cut at " + std::to_string(len), 8, std::move(cut)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", literal width " + std::to_string(c.litWidth));
    const std::vector<uint8_t> want = plainLzw(c.in, c.litWidth);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
      MemorySink sink;
      BufferedWriter bw(sink, 4096);
      gif::LzwEncoder lzw(bw, c.litWidth);
      for (size_t at = 0; at < c.in.size();) {
        // Piece 0: lengths at random, empty ones too.
        const size_t n = std::min(c.in.size() - at, piece != 0 ? piece : rng() % 9000);
        ASSERT_TRUE(lzw.write(std::span<const uint8_t>(c.in.data() + at, n)));
        at += n;
      }
      ASSERT_TRUE(lzw.finish());
      ASSERT_TRUE(bw.flush());
      ASSERT_EQ(sink.data, want) << "pieces of " << piece;
    }
  }
}

#ifdef IMGBATCH_HAVE_GIFLIB

TEST(GifEncoderGiflib, GiflibReadsWhatWeWrote) {
  struct Case {
    std::string what;
    Image img;
  };
  std::vector<Case> cases;
  for (int n : {1, 2, 3, 17, 200, 256}) {
    auto e = opaqueEntries(n);
    if (n >= 3) e[n / 2].a = 0;
    cases.push_back({std::to_string(n) + " entries, noise", indexedImage(173, 91, e)});
    cases.push_back({std::to_string(n) + " entries, smooth",
                     indexedImage(640, 120, e, PaletteForm::Straight8, false)});
  }
  cases.push_back({"gradient", gradient(PixelModel::PremulRGBA8, 256, 100)});
  cases.push_back({"pattern", test::patternImage(PixelModel::StraightRGBA16, 77, 45)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = encodeGif(c.img);
    auto ref = test::giflib::decodeFirstFrame(bytes);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->left, 0);
    EXPECT_EQ(ref->top, 0);
    EXPECT_EQ(ref->width, c.img.width());
    EXPECT_EQ(ref->height, c.img.height());
    const Palette& pal = c.img.model == PixelModel::Indexed8 ? c.img.palette : gif::fixedPalette();
    int transparent = -1;
    for (size_t i = 0; i < ref->colors.size(); ++i) {
      Rgb want = {0, 0, 0};
      if (i < pal.entries.size()) {
        const Color16 col = paletteColor(pal, static_cast<uint8_t>(i));
        want = {col.r >> 8, col.g >> 8, col.b >> 8};
        if (col.a == 0 && transparent < 0) transparent = static_cast<int>(i);
      }
      ASSERT_EQ((Rgb{ref->colors[i][0], ref->colors[i][1], ref->colors[i][2]}), want) << i;
    }
    EXPECT_EQ(ref->transparent, transparent);
    const std::vector<uint8_t> want =
        c.img.model == PixelModel::Indexed8 ? indicesOf(c.img) : referenceDither(c.img);
    EXPECT_EQ(ref->pixels, want);
  }
}

#else

TEST(GifEncoderGiflib, GiflibReadsWhatWeWrote) {
  GTEST_SKIP() << "giflib not found";
}

#endif

TEST(GifEncoderPillow, PillowReadsWhatWeWrote) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 with PIL not found";
  }
  test::TempDir dir;
  auto e = opaqueEntries(40);
  e[6].a = 0;
  const Image indexed = indexedImage(123, 45, e);
  const Image rgb = gradient(PixelModel::PremulRGBA8, 99, 33);
  test::writeFileBytes(dir.path() / "indexed.gif", encodeGif(indexed));
  test::writeFileBytes(dir.path() / "rgb.gif", encodeGif(rgb));
  const std::string script = R"(
import sys
from PIL import Image
for name in ('indexed', 'rgb'):
    im = Image.open(sys.argv[1] + '/' + name + '.gif')
    open(sys.argv[1] + '/' + name + '.pix', 'wb').write(im.tobytes())
    open(sys.argv[1] + '/' + name + '.pal', 'wb').write(bytes(im.getpalette()))
    open(sys.argv[1] + '/' + name + '.tr', 'w').write(str(im.info.get('transparency', -1)))
)";
  FILE* f = std::fopen((dir.str() + "/read.py").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(
      std::system(("/usr/bin/python3 '" + dir.str() + "/read.py' '" + dir.str() + "'").c_str()), 0);
  EXPECT_EQ(test::readFileBytes(dir.path() / "indexed.pix"), indicesOf(indexed));
  EXPECT_EQ(test::readFileBytes(dir.path() / "rgb.pix"), referenceDither(rgb));
  EXPECT_EQ(test::readFileBytes(dir.path() / "indexed.tr"), (std::vector<uint8_t>{'6'}));
  const auto pal = test::readFileBytes(dir.path() / "indexed.pal");
  ASSERT_GE(pal.size(), 3u * 40);
  for (int i = 0; i < 40; ++i) {
    const Color16 c = paletteColor(indexed.palette, static_cast<uint8_t>(i));
    EXPECT_EQ((Rgb{pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]}),
              (Rgb{c.r >> 8, c.g >> 8, c.b >> 8}))
        << i;
  }
  const auto fixed = test::readFileBytes(dir.path() / "rgb.pal");
  ASSERT_EQ(fixed.size(), 768u);
  const auto want = formulaPalette();
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ((Rgb{fixed[3 * i], fixed[3 * i + 1], fixed[3 * i + 2]}), want[i]) << i;
  }
}

}  // namespace
}  // namespace imgbatch
