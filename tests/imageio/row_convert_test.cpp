#include "imageio/row_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "imageio/pixel_color.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

constexpr RowForm kForms[] = {
    RowForm::Color16,       RowForm::PremulRgba8,    RowForm::PremulRgb8,
    RowForm::PremulBgr8,    RowForm::StraightRgba8,  RowForm::StraightBgra8,
    RowForm::PremulRgb16Be, RowForm::PremulRgba16Le, RowForm::StraightRgba16Be,
};

const char* formName(RowForm f) {
  static const char* names[] = {"Color16",       "PremulRgba8",    "PremulRgb8",
                                "PremulBgr8",    "StraightRgba8",  "StraightBgra8",
                                "PremulRgb16Be", "PremulRgba16Le", "StraightRgba16Be"};
  return names[static_cast<int>(f)];
}

// The stored straight colour of a pixel, where its model (or its palette's form) keeps one.
std::optional<Color16> storedStraight(const Image& img, int32_t x, int32_t y, bool wide) {
  if (img.model == PixelModel::StraightRGBA8 && !wide) {
    const uint8_t* p = img.row(y) + 4 * x;
    return Color16{p[0], p[1], p[2], p[3]};
  }
  if (img.model == PixelModel::StraightRGBA16 && wide) {
    const uint16_t* p = img.row16(y) + 4 * x;
    return Color16{p[0], p[1], p[2], p[3]};
  }
  if (img.model == PixelModel::Indexed8) {
    const PaletteEntry& e = img.palette.entries.at(img.row(y)[x]);
    if ((img.palette.form == PaletteForm::Straight8 && !wide) ||
        (img.palette.form == PaletteForm::Straight16 && wide)) {
      return Color16{e.r, e.g, e.b, e.a};
    }
  }
  return std::nullopt;
}

// Pixel (x, y) in a form, as the converters' contract derives it from pixelColor.
std::vector<uint8_t> expected(const Image& img, RowForm form, int32_t x, int32_t y) {
  const Color16 c = pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
  const auto high = [](Color16 v) {
    return std::array<uint8_t, 4>{uint8_t(v.r >> 8), uint8_t(v.g >> 8), uint8_t(v.b >> 8),
                                  uint8_t(v.a >> 8)};
  };
  const auto be = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)}; };
  const auto le = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}; };
  const std::array<uint8_t, 4> p = high(c);
  std::array<uint8_t, 4> s8{};
  if (auto s = storedStraight(img, x, y, false)) {
    s8 = {uint8_t(s->r), uint8_t(s->g), uint8_t(s->b), uint8_t(s->a)};
  } else {
    s8 = high(unpremultiply(c));
  }
  const Color16 s16 = storedStraight(img, x, y, true).value_or(unpremultiply(c));
  std::vector<uint8_t> out;
  auto cat = [&](const std::vector<uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
  switch (form) {
    case RowForm::Color16:
      out.resize(sizeof c);
      std::memcpy(out.data(), &c, sizeof c);
      return out;
    case RowForm::PremulRgba8:
      return {p[0], p[1], p[2], p[3]};
    case RowForm::PremulRgb8:
      return {p[0], p[1], p[2]};
    case RowForm::PremulBgr8:
      return {p[2], p[1], p[0]};
    case RowForm::StraightRgba8:
      return {s8[0], s8[1], s8[2], s8[3]};
    case RowForm::StraightBgra8:
      return {s8[2], s8[1], s8[0], s8[3]};
    case RowForm::PremulRgb16Be:
      cat(be(c.r)), cat(be(c.g)), cat(be(c.b));
      return out;
    case RowForm::PremulRgba16Le:
      cat(le(c.r)), cat(le(c.g)), cat(le(c.b)), cat(le(c.a));
      return out;
    case RowForm::StraightRgba16Be:
      cat(be(s16.r)), cat(be(s16.g)), cat(be(s16.b)), cat(be(s16.a));
      return out;
  }
  return out;
}

struct Case {
  std::string name;
  Image img;
  bool opaque = false;  // also converted with the opaque hint
};

void setAlpha(Image& img, uint16_t a8, uint16_t a16) {
  for (int32_t y = 0; y < img.height(); ++y) {
    for (int32_t x = 0; x < img.width(); ++x) {
      if (img.model == PixelModel::PremulRGBA16 || img.model == PixelModel::StraightRGBA16) {
        img.row16(y)[4 * x + 3] = a16;
      } else {
        img.row(y)[4 * x + 3] = static_cast<uint8_t>(a8);
      }
    }
  }
}

std::vector<Case> cases() {
  std::vector<Case> cs;
  for (PixelModel m :
       {PixelModel::Gray8, PixelModel::Gray16, PixelModel::PremulRGBA8, PixelModel::StraightRGBA8,
        PixelModel::PremulRGBA16, PixelModel::StraightRGBA16, PixelModel::CMYK8}) {
    cs.push_back({"model " + std::to_string(int(m)), test::patternImage(m, 37, 5)});
  }
  for (PixelModel m : {PixelModel::PremulRGBA8, PixelModel::StraightRGBA8, PixelModel::PremulRGBA16,
                       PixelModel::StraightRGBA16}) {
    Case c{"opaque model " + std::to_string(int(m)), test::patternImage(m, 21, 3), true};
    setAlpha(c.img, 255, 65535);
    cs.push_back(std::move(c));
  }
  for (ChromaRatio r : {ChromaRatio::R444, ChromaRatio::R440, ChromaRatio::R422, ChromaRatio::R420,
                        ChromaRatio::R411, ChromaRatio::R410}) {
    cs.push_back(
        {"YCbCr ratio " + std::to_string(int(r)), test::patternImage(PixelModel::YCbCr, 37, 5, r)});
  }
  for (PaletteForm f : {PaletteForm::Straight8, PaletteForm::Premul8, PaletteForm::Straight16,
                        PaletteForm::Premul16}) {
    Case c{"palette form " + std::to_string(int(f)),
           test::patternImage(PixelModel::Indexed8, 37, 5)};
    c.img.palette.form = f;
    // Spread the 8-bit pattern over 16 bits for the 16-bit forms, and let some premultiplied
    // entries hold a colour above their alpha.
    for (size_t i = 0; i < c.img.palette.entries.size(); ++i) {
      PaletteEntry& e = c.img.palette.entries[i];
      e.a = static_cast<uint16_t>(i % 5 == 0 ? 255 : i % 5 == 1 ? 0 : (i * 37) % 256);
      if (f == PaletteForm::Straight16 || f == PaletteForm::Premul16) {
        e.r = static_cast<uint16_t>(e.r * 257 + 3), e.g = static_cast<uint16_t>(e.g * 251);
        e.b = static_cast<uint16_t>(e.b * 256), e.a = static_cast<uint16_t>(e.a * 257);
      }
    }
    cs.push_back(std::move(c));
  }
  {
    // Five entries, so most of the palette row is past its end.
    Case c{"short palette", test::patternImage(PixelModel::Indexed8, 16, 2)};
    c.img.palette.entries.resize(5);
    c.img.palette.entries[1].a = 128;
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 16; ++x) c.img.row(y)[x] %= 5;
    }
    cs.push_back(std::move(c));
  }
  {
    // Every colour under every alpha, colours above their alpha included.
    Case p{"every premultiplied 8-bit pixel",
           *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, 256, 256})};
    Case s{"every straight 8-bit pixel",
           *makeImage("", PixelModel::StraightRGBA8, Rect{0, 0, 256, 256})};
    for (int32_t y = 0; y < 256; ++y) {
      for (int32_t x = 0; x < 256; ++x) {
        for (Image* img : {&p.img, &s.img}) {
          uint8_t* q = img->row(y) + 4 * x;
          q[0] = static_cast<uint8_t>(x), q[1] = static_cast<uint8_t>(255 - x);
          q[2] = static_cast<uint8_t>(x / 2), q[3] = static_cast<uint8_t>(y);
        }
      }
    }
    cs.push_back(std::move(p));
    cs.push_back(std::move(s));
  }
  {
    // 16-bit premultiplied colours above their alpha, by little and by much.
    Case c{"premultiplied 16-bit above alpha", test::patternImage(PixelModel::PremulRGBA16, 9, 2)};
    uint16_t* p = c.img.row16(1);
    const uint16_t px[][4] = {{1001, 1000, 0, 1000},
                              {65535, 1, 2, 0},
                              {40000, 40000, 40001, 40000},
                              {65535, 65535, 65535, 65534},
                              {5, 7, 9, 1}};
    for (size_t i = 0; i < std::size(px); ++i) std::memcpy(p + 4 * i, px[i], sizeof px[i]);
    cs.push_back(std::move(c));
  }
  {
    // Bounds away from the origin.
    Case c{"offset bounds", test::patternImage(PixelModel::StraightRGBA8, 7, 3)};
    c.img.bounds = Rect{5, -2, 12, 1};
    cs.push_back(std::move(c));
  }
  return cs;
}

TEST(RowConvert, EveryFormOfEveryModelFollowsPixelColor) {
  for (const Case& c : cases()) {
    const Image& img = c.img;
    const int32_t w = img.width();
    for (RowForm form : kForms) {
      for (bool opaque : {false, true}) {
        if (opaque && !c.opaque) continue;
        const RowConverter conv(img, form, opaque);
        ASSERT_EQ(conv.pixelBytes(), rowFormBytes(form));
        const size_t b = conv.pixelBytes();
        std::vector<uint8_t> buf(b * static_cast<size_t>(w));
        for (int32_t y = 0; y < img.height(); ++y) {
          const uint8_t* row = conv.row(y, buf.data());
          std::vector<uint8_t> want;
          for (int32_t x = 0; x < w; ++x) {
            const std::vector<uint8_t> px = expected(img, form, x, y);
            want.insert(want.end(), px.begin(), px.end());
          }
          ASSERT_EQ(std::vector<uint8_t>(row, row + want.size()), want)
              << c.name << ", " << formName(form) << (opaque ? " (opaque)" : "") << ", row " << y;
          // A piece of the row is the same piece of the whole row.
          if (w > 8) {
            std::vector<uint8_t> piece(5 * b);
            const uint8_t* got = conv.row(y, 3, 5, piece.data());
            ASSERT_EQ(std::vector<uint8_t>(got, got + 5 * b),
                      std::vector<uint8_t>(want.begin() + 3 * b, want.begin() + 8 * b))
                << c.name << ", " << formName(form) << ", piece of row " << y;
          }
        }
      }
    }
  }
}

// Wide YCbCr rows take the vector forms eight pixels at a time: every sample value, the clamps at
// both ends, every chroma ratio and pieces that start and end anywhere in a group of eight give
// what pixelColor gives.
TEST(RowConvert, WideYCbCrRowsFollowPixelColor) {
  constexpr int32_t kWidth = 203;
  for (ChromaRatio ratio : {ChromaRatio::R444, ChromaRatio::R422, ChromaRatio::R420,
                            ChromaRatio::R411, ChromaRatio::R410}) {
    Image img = *makeImage("", PixelModel::YCbCr, Rect{0, 0, kWidth, 4}, ratio);
    uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<uint8_t>(seed >> 24);
    };
    for (int32_t y = 0; y < img.height(); ++y) {
      for (int32_t x = 0; x < kWidth; ++x) img.row(y)[x] = next();
    }
    const int32_t chromaRows = (img.height() + ratioFactors(ratio).b - 1) / ratioFactors(ratio).b;
    const int32_t chromaWidth = (kWidth + ratioFactors(ratio).a - 1) / ratioFactors(ratio).a;
    for (int32_t cy = 0; cy < chromaRows; ++cy) {
      for (int32_t cx = 0; cx < chromaWidth; ++cx) {
        // Extremes often, so that every channel clamps at both ends.
        img.cbRow(cy)[cx] = cx % 5 == 0 ? 0 : cx % 5 == 1 ? 255 : next();
        img.crRow(cy)[cx] = cx % 7 == 0 ? 255 : cx % 7 == 1 ? 0 : next();
      }
    }
    for (RowForm form : {RowForm::PremulRgb16Be, RowForm::PremulRgba8, RowForm::Color16}) {
      const RowConverter conv(img, form, true);
      const size_t b = conv.pixelBytes();
      for (int32_t y = 0; y < img.height(); ++y) {
        std::vector<uint8_t> want;
        for (int32_t x = 0; x < kWidth; ++x) {
          const std::vector<uint8_t> px = expected(img, form, x, y);
          want.insert(want.end(), px.begin(), px.end());
        }
        for (int32_t x0 : {0, 1, 3, 7, 8, 13}) {
          for (int32_t n : {kWidth - x0, 9, 17, 5}) {
            std::vector<uint8_t> buf(b * static_cast<size_t>(n));
            const uint8_t* got = conv.row(y, x0, n, buf.data());
            ASSERT_EQ(std::vector<uint8_t>(got, got + buf.size()),
                      std::vector<uint8_t>(want.begin() + x0 * b, want.begin() + (x0 + n) * b))
                << formName(form) << ", ratio " << static_cast<int>(ratio) << ", row " << y
                << ", pixels " << x0 << "+" << n;
          }
        }
      }
    }
  }
}

TEST(RowConvert, PaletteRowHasZerosPastThePalette) {
  Palette pal;
  pal.form = PaletteForm::Straight8;
  pal.entries = {{10, 20, 30, 255}, {200, 100, 50, 0}, {255, 255, 255, 128}};
  for (RowForm form : kForms) {
    const size_t b = rowFormBytes(form);
    std::vector<uint8_t> out(256 * b, 0xAA);
    paletteRow(pal, form, out.data());
    for (size_t i = 3 * b; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << formName(form) << " " << i;
  }
  uint8_t rgba[4 * 256];
  paletteRow(pal, RowForm::StraightRgba8, rgba);
  EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 12),
            (std::vector<uint8_t>{10, 20, 30, 255, 200, 100, 50, 0, 255, 255, 255, 128}));
  uint8_t premul[4 * 256];
  paletteRow(pal, RowForm::PremulRgba8, premul);
  EXPECT_EQ(std::vector<uint8_t>(premul, premul + 12),
            (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 0, 128, 128, 128, 128}));
}

TEST(RowConvert, ColourAboveAlphaIsFound) {
  for (PixelModel m : {PixelModel::PremulRGBA8, PixelModel::PremulRGBA16}) {
    Image img = test::patternImage(m, 6, 4);  // every colour at or below its alpha
    EXPECT_FALSE(hasColourAboveAlpha(img)) << int(m);
    // The blue of the last pixel, one above its alpha.
    if (m == PixelModel::PremulRGBA8) {
      uint8_t* p = img.row(3) + 4 * 5;
      p[3] = 77, p[2] = 78;
    } else {
      uint16_t* p = img.row16(3) + 4 * 5;
      p[3] = 7777, p[2] = 7778;
    }
    EXPECT_TRUE(hasColourAboveAlpha(img)) << int(m);
  }
  EXPECT_FALSE(hasColourAboveAlpha(test::patternImage(PixelModel::StraightRGBA8, 6, 4)));
}

// A premultiplied colour above its alpha (a TIFF with associated alpha can hold 150 over 100) is
// written by every writer as if it equalled its alpha: the files are those of the mended image.
TEST(RowConvert, ColourAboveAlphaSaturatesInEveryWriter) {
  for (PixelModel m : {PixelModel::PremulRGBA8, PixelModel::PremulRGBA16}) {
    const bool wide = m == PixelModel::PremulRGBA16;
    Image bad = test::patternImage(m, 19, 9);
    Image mended = test::patternImage(m, 19, 9);
    for (int32_t y = 0; y < 9; ++y) {
      for (int32_t x = y % 3; x < 19; x += 3) {
        const uint16_t a = static_cast<uint16_t>(wide ? 100 * 257 : 100);
        const uint16_t c = static_cast<uint16_t>(wide ? 150 * 257 : 150);
        for (Image* img : {&bad, &mended}) {
          const uint16_t v[4] = {img == &bad ? c : a, static_cast<uint16_t>(a / 2),
                                 img == &bad ? uint16_t(a + 1) : a, a};
          for (int i = 0; i < 4; ++i) {
            if (wide) {
              img->row16(y)[4 * x + i] = v[i];
            } else {
              img->row(y)[4 * x + i] = static_cast<uint8_t>(v[i]);
            }
          }
        }
      }
    }
    ASSERT_TRUE(hasColourAboveAlpha(bad));
    ASSERT_FALSE(hasColourAboveAlpha(mended));
    for (OutputFormat f : {OutputFormat::BMP, OutputFormat::PNG, OutputFormat::TIFF,
                           OutputFormat::JPEG, OutputFormat::GIF}) {
      auto got = test::encodeBytes(bad, f);
      auto want = test::encodeBytes(mended, f);
      ASSERT_TRUE(got && want);
      EXPECT_TRUE(*got == *want) << "model " << int(m) << ", format " << int(f);
    }
  }

  // And the value itself: 150 over 100 un-premultiplied is full intensity, not 150 * 255 / 100
  // wrapped to 127.
  Image one = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, 1, 1});
  const uint8_t px[4] = {150, 50, 100, 100};
  std::memcpy(one.row(0), px, 4);
  for (OutputFormat f : {OutputFormat::BMP, OutputFormat::PNG}) {
    auto bytes = test::encodeBytes(one, f);
    ASSERT_TRUE(bytes);
    auto back = test::decodeBytes(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->model, PixelModel::StraightRGBA8) << int(f);
    const uint8_t* q = back->row(0);
    EXPECT_EQ(std::vector<uint8_t>(q, q + 4), (std::vector<uint8_t>{255, 127, 255, 100})) << int(f);
  }
}

}  // namespace
}  // namespace imgbatch
