// The BMP reader, checked against files that ImageMagick and Pillow write and read, and on files
// built field by field.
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
#include "imageio/bmp/decoder.h"
#include "imageio/pixel_color.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using namespace bmptest;

// ---- independent encoders' files ----

struct ToolCase {
  const char* name;
  int32_t channels, colours;
  const char* args;  // convert's output options; for Pillow the image mode
  uint32_t infoLen;
  uint16_t bpp;
  PixelModel model;
};

void checkToolFile(const test::TempDir& dir, const ToolCase& c, const Raw& raw,
                   const fs::path& bmp) {
  const std::vector<uint8_t> f = test::readFileBytes(bmp);
  ASSERT_GE(f.size(), 54u) << "the tool wrote no file";
  // Make sure the tool wrote the kind of file the case is about.
  ASSERT_EQ(le32(f, 14), c.infoLen);
  ASSERT_EQ(le16(f, 28), c.bpp);
  auto img = test::decodeBytes(f);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->model, c.model);
  expectPixels(*img, raw);

  SCOPED_TRACE("top-down copy");
  const std::vector<uint8_t> flipped = flipToTopDown(f);
  const fs::path flippedPath = dir.path() / "topdown.bmp";
  test::writeFileBytes(flippedPath, flipped);
  if (havePillow()) {
    // Pillow confirms that the flipped copy still holds the picture.
    std::vector<uint8_t> rgb;
    for (int32_t i = 0; i < raw.w * raw.h; ++i) {
      rgb.insert(rgb.end(), raw.px.begin() + i * raw.channels,
                 raw.px.begin() + i * raw.channels + 3);
    }
    ASSERT_TRUE(pillowRgb(dir, flippedPath) == rgb);
  }
  auto top = test::decodeBytes(flipped);
  ASSERT_TRUE(top) << top.error().text;
  expectPixels(*top, raw);
}

TEST(BmpOracle, ImageMagickFilesDecodeToTheirPixels) {
  REQUIRE_IMAGEMAGICK();
  const ToolCase cases[] = {
      {"24-bit, 40-byte header", 3, 0, "BMP3:", 40, 24, PixelModel::PremulRGBA8},
      {"24-bit, 124-byte header", 3, 0, "BMP:", 124, 24, PixelModel::PremulRGBA8},
      {"32-bit, 40-byte header", 4, 0, "-define bmp3:alpha=true BMP3:", 40, 32,
       PixelModel::StraightRGBA8},
      {"32-bit bit fields, 124-byte header", 4, 0, "BMP:", 124, 32, PixelModel::StraightRGBA8},
      {"8-bit, 40-byte header", 3, 90, "-type Palette -compress none BMP3:", 40, 8,
       PixelModel::Indexed8},
      {"8-bit, 124-byte header", 3, 200, "-type Palette -compress none BMP:", 124, 8,
       PixelModel::Indexed8},
  };
  test::TempDir dir;
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Raw raw = rawPattern(13, 7, c.channels, c.colours);
    const fs::path in = dir.path() / "in.raw", out = dir.path() / "out.bmp";
    test::writeFileBytes(in, raw.px);
    ASSERT_TRUE(shell("convert -size 13x7 -depth 8 " +
                      std::string(c.channels == 4 ? "rgba:" : "rgb:") + quoted(in) + " " + c.args +
                      quoted(out)));
    checkToolFile(dir, c, raw, out);
  }
}

TEST(BmpOracle, PillowFilesDecodeToTheirPixels) {
  REQUIRE_PILLOW();
  const ToolCase cases[] = {
      {"8-bit grey", 1, 0, "L", 40, 8, PixelModel::Indexed8},
      {"8-bit palette", 1, 0, "P", 40, 8, PixelModel::Indexed8},
      {"24-bit", 3, 0, "RGB", 40, 24, PixelModel::PremulRGBA8},
      {"32-bit", 4, 0, "RGBA", 40, 32, PixelModel::StraightRGBA8},
  };
  // Writes mode sys.argv[2] from raw samples; a P image gets a palette of 256 colours whose
  // entry i is (i, 255 - i, i * 3 % 256).
  const std::string program =
      "import sys\nfrom PIL import Image\n"
      "w, h, mode = int(sys.argv[3]), int(sys.argv[4]), sys.argv[2]\n"
      "im = Image.frombytes(mode, (w, h), open(sys.argv[1], 'rb').read())\n"
      "if mode == 'P':\n"
      "    im.putpalette([v for i in range(256) for v in (i, 255 - i, i * 3 % 256)])\n"
      "im.save(sys.argv[5], 'BMP')\n";
  test::TempDir dir;
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t w = 13, h = 7;
    Raw raw = rawPattern(w, h, c.channels == 1 ? 3 : c.channels);
    std::vector<uint8_t> samples = raw.px;
    if (c.channels == 1) {
      // One sample per pixel: a grey level, or an index into the palette above.
      const bool grey = std::string(c.args) == "L";
      samples.clear();
      for (int32_t i = 0; i < w * h; ++i) {
        const uint8_t v = static_cast<uint8_t>(i * 41 + 5);
        samples.push_back(v);
        raw.px[3 * i] = v;
        raw.px[3 * i + 1] = grey ? v : static_cast<uint8_t>(255 - v);
        raw.px[3 * i + 2] = grey ? v : static_cast<uint8_t>(v * 3 % 256);
      }
    }
    const fs::path in = dir.path() / "in.raw", out = dir.path() / "out.bmp";
    test::writeFileBytes(in, samples);
    ASSERT_TRUE(runPillow(dir, program, quoted(in) + " " + c.args + " 13 7 " + quoted(out)));
    checkToolFile(dir, c, raw, out);
  }
}

// Files that the reader refuses, written by the independent encoders themselves.
TEST(BmpOracle, RefusesFilesOfUnsupportedKinds) {
  REQUIRE_IMAGEMAGICK();
  test::TempDir dir;
  const Raw few = rawPattern(8, 5, 3, 12);   // 12 colours: ImageMagick picks 4 bits
  const Raw many = rawPattern(8, 5, 3, 30);  // 30 colours: 8 bits
  test::writeFileBytes(dir.path() / "few.rgb", few.px);
  test::writeFileBytes(dir.path() / "many.rgb", many.px);
  struct Case {
    const char* name;
    const char* input;
    const char* args;
    uint16_t bpp;
    uint32_t compression;
  };
  const Case cases[] = {
      {"4-bit", "few.rgb", "-type Palette -compress none BMP3:", 4, 0},
      {"8-bit run-length", "many.rgb", "-type Palette -compress RLE BMP3:", 8, 1},
      {"16-bit RGB565", "many.rgb", "-define bmp:subtype=RGB565 BMP:", 16, 3},
      {"OS/2 core header", "many.rgb", "BMP2:", 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / "out.bmp";
    ASSERT_TRUE(shell("convert -size 8x5 -depth 8 rgb:" + quoted(dir.path() / c.input) + " " +
                      c.args + quoted(out)));
    const std::vector<uint8_t> f = test::readFileBytes(out);
    if (std::string(c.args) == "BMP2:") {
      ASSERT_EQ(le32(f, 14), 12u);
    } else {
      ASSERT_EQ(le16(f, 28), c.bpp);
      ASSERT_EQ(le32(f, 30), c.compression);
    }
    EXPECT_EQ(decodeError(f), "bmp: unsupported BMP image");
  }
}

TEST(BmpOracle, RefusesPillowsShortColourTable) {
  REQUIRE_PILLOW();
  test::TempDir dir;
  const fs::path out = dir.path() / "short.bmp";
  ASSERT_TRUE(runPillow(dir,
                        "import sys\nfrom PIL import Image\n"
                        "im = Image.new('P', (5, 3))\n"
                        "im.putpalette(list(range(60)))\n"
                        "im.save(sys.argv[1], 'BMP')\n",
                        quoted(out)));
  const std::vector<uint8_t> f = test::readFileBytes(out);
  ASSERT_EQ(le16(f, 28), 8);
  ASSERT_LT(le32(f, 10), 14 + 40 + 1024u) << "Pillow wrote a whole colour table";
  EXPECT_EQ(decodeError(f), "bmp: unsupported BMP image");
}

TEST(BmpOracle, CorpusFilesMatchPillow) {
  IMGBATCH_REQUIRE_SHARED();
  REQUIRE_PILLOW();
  test::TempDir dir;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(test::sharedDir() / "corpus" / "reference")) {
    if (entry.path().extension() != ".bmp") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    auto img = test::decodeBytes(test::readFileBytes(entry.path()));
    ASSERT_TRUE(img) << img.error().text;
    const std::vector<uint8_t> rgb = pillowRgb(dir, entry.path());
    ASSERT_EQ(rgb.size(), size_t(img->width()) * img->height() * 3);
    Raw raw{img->width(), img->height(), 3, rgb};
    expectPixels(*img, raw);
  }
  EXPECT_GT(seen, 0);
}

// ---- the reader on files built field by field ----

TEST(BmpReader, RefusesUnsupportedHeaders) {
  struct Case {
    const char* name;
    BmpFields fields;
  };
  auto fields = [](auto f) {
    BmpFields s;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"1-bit", fields([](BmpFields& s) { s.bpp = 1; })},
      {"4-bit", fields([](BmpFields& s) { s.bpp = 4; })},
      {"16-bit", fields([](BmpFields& s) { s.bpp = 16; })},
      {"8-bit run-length", fields([](BmpFields& s) { s.bpp = 8, s.compression = 1; })},
      {"4-bit run-length", fields([](BmpFields& s) { s.bpp = 4, s.compression = 2; })},
      {"bit fields after a 40-byte header",
       fields([](BmpFields& s) { s.bpp = 32, s.compression = 3; })},
      {"bit fields with other masks", fields([](BmpFields& s) {
         s.bpp = 32, s.compression = 3, s.infoLen = 124, s.rgbaMasks = false;
       })},
      {"bit fields without alpha", fields([](BmpFields& s) {
         s.bpp = 32, s.compression = 3, s.infoLen = 108, s.alphaMask = 0;
       })},
      {"8-bit with a short colour table",
       fields([](BmpFields& s) { s.bpp = 8, s.offsetDelta = -4; })},
      {"8-bit with a gap after the colour table",
       fields([](BmpFields& s) { s.bpp = 8, s.offsetDelta = 4; })},
      {"24-bit with a gap before the pixels", fields([](BmpFields& s) { s.offsetDelta = 4; })},
      {"core header", fields([](BmpFields& s) { s.infoLen = 12; })},
      {"52-byte header", fields([](BmpFields& s) { s.infoLen = 52; })},
      {"56-byte header", fields([](BmpFields& s) { s.infoLen = 56; })},
      {"64-byte header", fields([](BmpFields& s) { s.infoLen = 64; })},
      {"two planes", fields([](BmpFields& s) { s.planes = 2; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(buildBmp(c.fields)), "bmp: unsupported BMP image");
  }
  // Sizes that have no pixel rows to go with them: height -2^31, width -2^31 and -5.
  for (const auto& [field, v] :
       {std::pair{22u, 0x80000000u}, std::pair{18u, 0x80000000u}, std::pair{18u, 0xfffffffbu}}) {
    std::vector<uint8_t> f = buildBmp(BmpFields{});
    set32(f, field, v);
    EXPECT_EQ(decodeError(f), "bmp: unsupported BMP image") << field << " " << v;
  }
  std::vector<uint8_t> reserved = buildBmp(BmpFields{});
  reserved[8] = 1;
  EXPECT_EQ(decodeError(reserved), "image: unknown format");
}

TEST(BmpReader, AcceptsEveryHeaderSizeAndRgbaBitFields) {
  for (const BmpFields s : {BmpFields{.infoLen = 108}, BmpFields{.infoLen = 124, .bpp = 8},
                            BmpFields{.infoLen = 108, .bpp = 32, .compression = 3},
                            BmpFields{.infoLen = 124, .bpp = 32, .compression = 3}}) {
    SCOPED_TRACE("header " + std::to_string(s.infoLen) + ", " + std::to_string(s.bpp) + " bits");
    const std::vector<uint8_t> f = buildBmp(s);
    auto img = test::decodeBytes(f);
    ASSERT_TRUE(img) << img.error().text;
    // Bottom row of the file is the top row of the image; check its first pixel.
    const size_t at = le32(f, 10) + 2 * rowSizeOf(5, s.bpp);
    if (s.bpp == 8) {
      const uint8_t* t = f.data() + 14 + s.infoLen + 4 * f[at];
      EXPECT_EQ(decodedRgba(*img, 0, 0), (std::array<uint8_t, 4>{t[2], t[1], t[0], 255}));
    } else {
      EXPECT_EQ(decodedRgba(*img, 0, 0),
                (std::array<uint8_t, 4>{f[at + 2], f[at + 1], f[at],
                                        s.bpp == 32 ? f[at + 3] : uint8_t{255}}));
    }
  }
}

TEST(BmpReader, TransparentAndTopDownAndEmpty) {
  // 32 bits with every fourth byte 0: a fully transparent image, colours kept.
  std::vector<uint8_t> clear = buildBmp(BmpFields{.bpp = 32});
  for (size_t i = 54 + 3; i < clear.size(); i += 4) clear[i] = 0;
  auto img = test::decodeBytes(clear);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->model, PixelModel::StraightRGBA8);
  EXPECT_FALSE(isOpaque(*img));
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 5; ++x) {
      const uint8_t* p = clear.data() + 54 + 20 * (2 - y) + 4 * x;
      EXPECT_EQ(decodedRgba(*img, x, y), (std::array<uint8_t, 4>{p[2], p[1], p[0], 0}));
      EXPECT_EQ(pixelColor(*img, x, y), (Color16{0, 0, 0, 0}));
    }
  }

  // Height -50: 50 rows stored top to bottom.
  const std::vector<uint8_t> top = buildBmp(BmpFields{.width = 3, .height = -50});
  img = test::decodeBytes(top);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->height(), 50);
  for (int32_t y = 0; y < 50; ++y) {
    const uint8_t* p = top.data() + 54 + 12 * y;
    EXPECT_EQ(decodedRgba(*img, 0, y), (std::array<uint8_t, 4>{p[2], p[1], p[0], 255})) << y;
  }

  // No pixel data is read for an empty image, so a file that ends after the header is whole.
  for (const BmpFields s :
       {BmpFields{.width = 0, .height = 40}, BmpFields{.width = 9, .height = 0}}) {
    std::vector<uint8_t> f = buildBmp(s);
    f.resize(54);
    img = test::decodeBytes(f);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img->width(), s.width);
    EXPECT_EQ(img->height(), s.height);
  }
}

TEST(BmpReader, TruncatedFilesEndWithEof) {
  for (const BmpFields s : {BmpFields{.width = 5, .bpp = 24}, BmpFields{.width = 5, .bpp = 8},
                            BmpFields{.width = 3, .bpp = 32}}) {
    SCOPED_TRACE(std::to_string(s.bpp) + " bits");
    const std::vector<uint8_t> f = buildBmp(s);
    const size_t pixels = le32(f, 10), row = rowSizeOf(s.width, s.bpp);
    ASSERT_TRUE(test::decodeBytes(f));
    // Cut inside a header field, at the start of the pixels, inside a row, between rows.
    EXPECT_EQ(decodeError({f.begin(), f.begin() + 30}), "unexpected EOF");
    EXPECT_EQ(decodeError({f.begin(), f.begin() + pixels}), "EOF");
    EXPECT_EQ(decodeError({f.begin(), f.begin() + pixels + 2}), "unexpected EOF");
    EXPECT_EQ(decodeError({f.begin(), f.begin() + pixels + row}), "EOF");
    if (s.bpp == 8) {
      EXPECT_EQ(decodeError({f.begin(), f.begin() + 54}), "EOF") << "before the colour table";
      EXPECT_EQ(decodeError({f.begin(), f.begin() + 60}), "unexpected EOF") << "inside it";
    }
    // Every shorter file fails with one of the two texts; one under 10 bytes is not recognised.
    for (size_t n = 0; n < f.size(); ++n) {
      const std::string e = decodeError({f.begin(), f.begin() + n});
      if (n < 10) {
        EXPECT_EQ(e, "image: unknown format") << n;
      } else {
        EXPECT_TRUE(e == "EOF" || e == "unexpected EOF") << n << ": " << e;
      }
    }
  }
}

}  // namespace
}  // namespace imgbatch
