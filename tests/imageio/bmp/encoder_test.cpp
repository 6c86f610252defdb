// The BMP writer: the layout of its files, and how Pillow and ImageMagick read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/bmp/bmp_files.h"
#include "imageio/bmp/encoder.h"
#include "imageio/helper_pool.h"
#include "imageio/pixel_color.h"
#include "support/helper_servers.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using namespace bmptest;

// ---- our files in Pillow ----

struct WriterCase {
  const char* name;
  Image img;
  uint16_t bpp;
};

std::vector<WriterCase> writerCases() {
  std::vector<WriterCase> cs;
  auto add = [&](const char* name, Image img, uint16_t bpp) {
    cs.push_back(WriterCase{name, std::move(img), bpp});
  };
  const int32_t w = 13, h = 7;
  add("Gray8", test::patternImage(PixelModel::Gray8, w, h), 8);
  Image idx = test::patternImage(PixelModel::Indexed8, w, h);
  add("Indexed8", std::move(idx), 8);
  // A short palette with partial alpha: premultiplied colours, then nothing.
  Image shortPal = test::patternImage(PixelModel::Indexed8, w, h);
  shortPal.palette.entries.resize(20);
  for (auto& e : shortPal.palette.entries) e.a = static_cast<uint16_t>((e.r * 13) % 256);
  for (size_t i = 0; i < shortPal.size; ++i) shortPal.data[i] %= 20;
  add("Indexed8, 20 entries with alpha", std::move(shortPal), 8);
  Image pal16 = test::patternImage(PixelModel::Indexed8, w, h);
  pal16.palette.form = PaletteForm::Straight16;
  for (auto& e : pal16.palette.entries)
    e = {uint16_t(e.r * 257 + 3), uint16_t(e.g * 250), 999, 65535};
  add("Indexed8, 16-bit palette", std::move(pal16), 8);
  for (PixelModel m : {PixelModel::PremulRGBA8, PixelModel::StraightRGBA8}) {
    Image opaque = test::patternImage(m, w, h);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) opaque.row(y)[4 * x + 3] = 255;
    }
    add(m == PixelModel::PremulRGBA8 ? "PremulRGBA8, opaque" : "StraightRGBA8, opaque",
        std::move(opaque), 24);
    Image clear = test::patternImage(m, w, h);
    std::fill_n(clear.row(0), 4, 0);  // a fully transparent pixel among the others
    clear.row(1)[3] = 255;
    add(m == PixelModel::PremulRGBA8 ? "PremulRGBA8, translucent" : "StraightRGBA8, translucent",
        std::move(clear), 32);
  }
  add("Gray16", test::patternImage(PixelModel::Gray16, w, h), 24);
  add("PremulRGBA16", test::patternImage(PixelModel::PremulRGBA16, w, h), 24);
  add("StraightRGBA16", test::patternImage(PixelModel::StraightRGBA16, w, h), 24);
  for (auto [name, ratio] :
       {std::pair{"YCbCr 4:4:4", ChromaRatio::R444}, std::pair{"YCbCr 4:4:0", ChromaRatio::R440},
        std::pair{"YCbCr 4:2:2", ChromaRatio::R422}, std::pair{"YCbCr 4:2:0", ChromaRatio::R420},
        std::pair{"YCbCr 4:1:1", ChromaRatio::R411}, std::pair{"YCbCr 4:1:0", ChromaRatio::R410}}) {
    add(name, test::patternImage(PixelModel::YCbCr, w, h, ratio), 24);
  }
  add("CMYK8", test::patternImage(PixelModel::CMYK8, w, h), 24);
  Image moved = test::patternImage(PixelModel::CMYK8, w, h);
  moved.bounds = Rect{40, 30, 40 + w, 30 + h};  // the offset of the bounds is not stored
  add("CMYK8, bounds off the origin", std::move(moved), 24);
  return cs;
}

// What a BMP reader must see for a pixel: straight 8-bit colour and alpha.
std::array<uint8_t, 4> prescribed(const Image& img, int32_t x, int32_t y, uint16_t bpp) {
  // Only read for the 4-byte models.
  const uint8_t* p = img.row(y) + 4 * static_cast<size_t>(x);
  const Color16 c = pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
  auto hi = [](uint32_t v) { return static_cast<uint8_t>(v >> 8); };
  switch (img.model) {
    case PixelModel::Gray8: {
      const uint8_t v = img.row(y)[x];
      return {v, v, v, 255};
    }
    case PixelModel::PremulRGBA8:
      if (bpp == 32) {
        const uint32_t a = p[3];
        if (a == 0) return {0, 0, 0, 0};
        return {hi(p[0] * 65535u / a), hi(p[1] * 65535u / a), hi(p[2] * 65535u / a), p[3]};
      }
      return {p[0], p[1], p[2], 255};
    case PixelModel::StraightRGBA8:
      return {p[0], p[1], p[2], bpp == 32 ? p[3] : uint8_t{255}};
    default:
      return {hi(c.r), hi(c.g), hi(c.b), 255};
  }
}

TEST(BmpOracle, OurFilesDecodeInPillowAsPrescribed) {
  REQUIRE_PILLOW();
  test::TempDir dir;
  for (const WriterCase& c : writerCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> f = bmpBytes(c.img);
    ASSERT_EQ(le16(f, 28), c.bpp);
    const fs::path path = dir.path() / "ours.bmp";
    test::writeFileBytes(path, f);
    const std::vector<uint8_t> rgb = pillowRgb(dir, path);
    // Pillow reads 32-bit files without bit fields as BGRX; ImageMagick shows their alpha.
    const std::vector<uint8_t> rgba =
        c.bpp == 32 && haveImageMagick() ? imageMagickRgba(dir, path) : std::vector<uint8_t>{};
    const int32_t w = c.img.width(), h = c.img.height();
    ASSERT_EQ(rgb.size(), size_t(w) * h * 3);
    int bad = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        std::array<uint8_t, 4> want = prescribed(c.img, x, y, c.bpp);
        if (c.img.model == PixelModel::Indexed8) {
          // The colour table holds the premultiplied colour; the table's alpha is not read back.
          const Color16 p = paletteColor(c.img.palette, c.img.row(y)[x]);
          want = {uint8_t(p.r >> 8), uint8_t(p.g >> 8), uint8_t(p.b >> 8), 255};
        }
        const size_t i = size_t(y) * w + x;
        const std::array<uint8_t, 3> got = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
        bool ok = got == std::array<uint8_t, 3>{want[0], want[1], want[2]};
        if (!rgba.empty()) ok = ok && rgba.at(4 * i + 3) == want[3];
        if (!ok && bad++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

// ---- layout of our files ----

TEST(BmpWriter, HeaderFieldsAndRowSizes) {
  struct Case {
    const char* name;
    PixelModel model;
    int32_t w, h;
    bool opaque;
    uint16_t bpp;
    uint32_t rowSize, fileSize;
  };
  const Case cases[] = {
      {"Gray8 1x3", PixelModel::Gray8, 1, 3, true, 8, 4, 1078 + 12},
      {"opaque PremulRGBA8 1x3", PixelModel::PremulRGBA8, 1, 3, true, 24, 4, 54 + 12},
      {"opaque PremulRGBA8 3x2", PixelModel::PremulRGBA8, 3, 2, true, 24, 12, 78},
      {"Gray8 5x2", PixelModel::Gray8, 5, 2, true, 8, 8, 1094},
      {"translucent StraightRGBA8 3x2", PixelModel::StraightRGBA8, 3, 2, false, 32, 12, 54 + 24},
      {"Gray16 5x1", PixelModel::Gray16, 5, 1, true, 24, 16, 54 + 16},
      {"Gray8 0x5", PixelModel::Gray8, 0, 5, true, 8, 0, 1078},
      {"YCbCr 7x0", PixelModel::YCbCr, 7, 0, true, 24, 24, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = test::patternImage(c.model, c.w, c.h);
    if (c.opaque && bytesPerPixel(c.model) == 4) {
      for (int32_t y = 0; y < c.h; ++y) {
        for (int32_t x = 0; x < c.w; ++x) img.row(y)[4 * x + 3] = 255;
      }
    }
    const std::vector<uint8_t> f = bmpBytes(img);
    const uint32_t table = c.bpp == 8 ? 1024 : 0;
    ASSERT_EQ(f.size(), c.fileSize);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(le32(f, 2), c.fileSize);
    EXPECT_EQ(le32(f, 6), 0u);
    EXPECT_EQ(le32(f, 10), 54 + table);
    EXPECT_EQ(le32(f, 14), 40u);
    EXPECT_EQ(le32(f, 18), uint32_t(c.w));
    EXPECT_EQ(le32(f, 22), uint32_t(c.h));
    EXPECT_EQ(le16(f, 26), 1);
    EXPECT_EQ(le16(f, 28), c.bpp);
    EXPECT_EQ(le32(f, 30), 0u);
    EXPECT_EQ(le32(f, 34), c.rowSize * uint32_t(c.h));
    for (size_t at : {38, 42, 46, 50}) EXPECT_EQ(le32(f, at), 0u) << at;
    // Padding at the end of each row is zero.
    const uint32_t used = uint32_t(c.w) * c.bpp / 8;
    for (int32_t r = 0; r < c.h; ++r) {
      for (uint32_t i = used; i < c.rowSize; ++i) EXPECT_EQ(f[54 + table + r * c.rowSize + i], 0);
    }
  }
}

TEST(BmpWriter, ColourTables) {
  const std::vector<uint8_t> grey = bmpBytes(test::patternImage(PixelModel::Gray8, 2, 2));
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(std::vector<uint8_t>(grey.begin() + 54 + 4 * i, grey.begin() + 58 + 4 * i),
              (std::vector<uint8_t>{uint8_t(i), uint8_t(i), uint8_t(i), 255}));
  }
  Image idx = test::patternImage(PixelModel::Indexed8, 2, 2);
  idx.palette.entries.resize(3);
  idx.palette.entries[0] = {200, 100, 50, 128};  // straight; stored premultiplied
  for (size_t i = 0; i < idx.size; ++i) idx.data[i] %= 3;
  const std::vector<uint8_t> f = bmpBytes(idx);
  const Color16 p = paletteColor(idx.palette, 0);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.begin() + 58),
            (std::vector<uint8_t>{uint8_t(p.b >> 8), uint8_t(p.g >> 8), uint8_t(p.r >> 8), 255}));
  EXPECT_EQ(f[54 + 2], 100);  // 200 at alpha 128
  for (size_t i = 54 + 4 * 3; i < 54 + 1024; ++i) EXPECT_EQ(f[i], 0) << i;
}

TEST(BmpWriter, StraightRGBA8DepthFollowsOpacity) {
  Image img = test::patternImage(PixelModel::StraightRGBA8, 4, 3);
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 4; ++x) img.row(y)[4 * x + 3] = 255;
  }
  EXPECT_EQ(le16(bmpBytes(img), 28), 24);
  img.row(2)[4 * 3 + 3] = 254;
  const std::vector<uint8_t> f = bmpBytes(img);
  ASSERT_EQ(le16(f, 28), 32);
  ASSERT_EQ(f.size(), 54u + 4 * 4 * 3);
  // Bottom row first, each pixel the stored bytes as blue, green, red, alpha.
  for (int32_t r = 0; r < 3; ++r) {
    const uint8_t* src = img.row(2 - r);
    for (int32_t x = 0; x < 4; ++x) {
      const size_t at = 54 + 16 * r + 4 * x;
      EXPECT_EQ(f[at], src[4 * x + 2]);
      EXPECT_EQ(f[at + 1], src[4 * x + 1]);
      EXPECT_EQ(f[at + 2], src[4 * x]);
      EXPECT_EQ(f[at + 3], src[4 * x + 3]);
    }
  }
}

TEST(BmpWriter, WriteFailureEndsTheWriter) {
  class FailAfter final : public ByteSink {
   public:
    explicit FailAfter(int n) : n_(n) {}
    Status write(std::span<const uint8_t>) override {
      if (calls_++ >= n_) {
        ++failures;
        return fail("write x.bmp: disk full");
      }
      return {};
    }
    int failures = 0;

   private:
    int n_, calls_ = 0;
  };
  const Image img = test::patternImage(PixelModel::Gray8, 3, 4);
  for (int n : {0, 1, 3}) {
    FailAfter sink(n);
    const Status s = writeBmp(img, sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "write x.bmp: disk full");
    EXPECT_EQ(sink.failures, 1) << "wrote on after a failure";
  }
}

// Large images have their rows made by idle helpers too: the file is the one written alone,
// and so is a write failure.
TEST(BmpWriterHelpers, SameFileWithHelpers) {
  HelperPool pool;
  Servers serving(pool, 3);
  for (PixelModel m : {PixelModel::PremulRGBA8, PixelModel::YCbCr, PixelModel::StraightRGBA16}) {
    SCOPED_TRACE(static_cast<int>(m));
    const Image img = test::patternImage(m, 701, 400);  // 24-bit rows with padding
    const std::vector<uint8_t> alone = bmpBytes(img);
    expectSameFileWithHelpers(
        pool, 3, img, alone,
        [](const Image& i, ByteSink& out, const CodecContext& c) { return writeBmp(i, out, c); });
  }
}

}  // namespace
}  // namespace imgbatch
