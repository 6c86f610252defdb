// The BMP reader and writer, checked against files that ImageMagick and Pillow write and read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/bmp/decoder.h"
#include "imageio/bmp/encoder.h"
#include "imageio/pixel_color.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

// ---- external tools ----

bool shell(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

bool haveImageMagick() {
  static const bool have = shell("command -v convert >/dev/null 2>&1");
  return have;
}
bool havePillow() {
  static const bool have = shell("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1");
  return have;
}
#define REQUIRE_IMAGEMAGICK() \
  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed"
#define REQUIRE_PILLOW() \
  if (!havePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL is not installed"

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs a Python program with Pillow; `args` go to sys.argv[1:].
bool runPillow(const test::TempDir& dir, const std::string& program, const std::string& args) {
  const fs::path script = dir.path() / "pillow.py";
  test::writeFileBytes(script, std::vector<uint8_t>(program.begin(), program.end()));
  return shell("/usr/bin/python3 " + quoted(script) + " " + args);
}

// Pillow's reading of a file as 8-bit RGB; empty when Pillow refuses it.
std::vector<uint8_t> pillowRgb(const test::TempDir& dir, const fs::path& file) {
  const fs::path out = dir.path() / "pillow.rgb";
  std::error_code ec;
  fs::remove(out, ec);
  if (!runPillow(
          dir,
          "import sys\nfrom PIL import Image\n"
          "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\n",
          quoted(file) + " " + quoted(out))) {
    return {};
  }
  return test::readFileBytes(out);
}

// ImageMagick's reading of a file as 8-bit RGBA.
std::vector<uint8_t> imageMagickRgba(const test::TempDir& dir, const fs::path& file) {
  const fs::path out = dir.path() / "magick.rgba";
  std::error_code ec;
  fs::remove(out, ec);
  if (!shell("convert " + quoted(file) + " -depth 8 rgba:" + quoted(out))) return {};
  return test::readFileBytes(out);
}

// ---- pixels ----

// A picture kept as raw RGB or RGBA bytes, top row first.
struct Raw {
  int32_t w, h, channels;
  std::vector<uint8_t> px;
  const uint8_t* at(int32_t x, int32_t y) const {
    return px.data() + (static_cast<size_t>(y) * w + x) * channels;
  }
};

// Distinct-looking pixels. With `colours` set, only that many different colours appear, so that a
// palette holds them all. Alpha stays above 0, where encoders may drop the colour.
Raw rawPattern(int32_t w, int32_t h, int32_t channels, int colours = 0) {
  Raw r{w, h, channels, {}};
  for (int32_t i = 0; i < w * h; ++i) {
    const int k = colours ? (i * 7) % colours : i;
    r.px.push_back(static_cast<uint8_t>(k * 37 + 11));
    r.px.push_back(static_cast<uint8_t>(k * 59 + 3));
    r.px.push_back(static_cast<uint8_t>(255 - k * 13));
    if (channels == 4) r.px.push_back(static_cast<uint8_t>(1 + (k * 71) % 255));
  }
  return r;
}

// The straight 8-bit RGBA of a decoded pixel, whatever the model the reader chose.
std::array<uint8_t, 4> decodedRgba(const Image& img, int32_t x, int32_t y) {
  const uint8_t* p = img.row(y);
  switch (img.model) {
    case PixelModel::Indexed8: {
      const PaletteEntry& e = img.palette.entries.at(p[x]);
      return {static_cast<uint8_t>(e.r), static_cast<uint8_t>(e.g), static_cast<uint8_t>(e.b),
              static_cast<uint8_t>(e.a)};
    }
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      return {p[4 * x], p[4 * x + 1], p[4 * x + 2], p[4 * x + 3]};
    default:
      ADD_FAILURE() << "unexpected model";
      return {};
  }
}

void expectPixels(const Image& img, const Raw& want) {
  ASSERT_EQ(img.width(), want.w);
  ASSERT_EQ(img.height(), want.h);
  int bad = 0;
  for (int32_t y = 0; y < want.h; ++y) {
    for (int32_t x = 0; x < want.w; ++x) {
      const auto got = decodedRgba(img, x, y);
      const uint8_t* w = want.at(x, y);
      const std::array<uint8_t, 4> exp = {w[0], w[1], w[2],
                                          want.channels == 4 ? w[3] : uint8_t{255}};
      if (got != exp && bad++ < 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// ---- BMP files ----

uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t{f.at(at)} | uint32_t{f.at(at + 1)} << 8 | uint32_t{f.at(at + 2)} << 16 |
         uint32_t{f.at(at + 3)} << 24;
}
uint16_t le16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f.at(at) | f.at(at + 1) << 8);
}
void set32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void set16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f.at(at) = static_cast<uint8_t>(v);
  f.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

size_t rowSizeOf(uint32_t w, uint16_t bpp) {
  return (size_t{w} * bpp / 8 + 3) & ~size_t{3};
}

// The same picture stored top row first, with a negative height.
std::vector<uint8_t> flipToTopDown(const std::vector<uint8_t>& f) {
  const uint32_t offset = le32(f, 10);
  const int32_t h = static_cast<int32_t>(le32(f, 22));
  const size_t row = rowSizeOf(le32(f, 18), le16(f, 28));
  std::vector<uint8_t> out = f;
  for (int32_t y = 0; y < h; ++y) {
    std::copy_n(f.begin() + offset + row * y, row, out.begin() + offset + row * (h - 1 - y));
  }
  set32(out, 22, static_cast<uint32_t>(-h));
  return out;
}

// A BMP file built field by field, for the cases no encoder at hand writes.
struct BmpFields {
  uint32_t infoLen = 40;
  int32_t width = 5, height = 3;
  uint16_t planes = 1, bpp = 24;
  uint32_t compression = 0;
  bool rgbaMasks = true;  // with infoLen > 40: masks 00FF0000, 0000FF00, 000000FF, then alpha
  uint32_t alphaMask = 0xff000000;
  int32_t offsetDelta = 0;  // added to the pixel data offset
};

std::vector<uint8_t> buildBmp(const BmpFields& s) {
  const size_t table = s.bpp <= 8 ? 4u << s.bpp : 0;
  const uint32_t h = static_cast<uint32_t>(s.height < 0 ? -int64_t{s.height} : s.height);
  const size_t row = rowSizeOf(static_cast<uint32_t>(std::max(s.width, 0)), s.bpp);
  const size_t offset = 14 + s.infoLen + table;
  std::vector<uint8_t> f(offset + row * h, 0);
  f[0] = 'B';
  f[1] = 'M';
  set32(f, 2, static_cast<uint32_t>(f.size()));
  set32(f, 10, static_cast<uint32_t>(offset + s.offsetDelta));
  set32(f, 14, s.infoLen);
  if (s.infoLen >= 16) {
    set32(f, 18, static_cast<uint32_t>(s.width));
    set32(f, 22, static_cast<uint32_t>(s.height));
    set16(f, 26, s.planes);
    set16(f, 28, s.bpp);
  }
  if (s.infoLen >= 40) {
    set32(f, 30, s.compression);
    set32(f, 34, static_cast<uint32_t>(row * h));
  }
  if (s.infoLen > 40) {
    const uint32_t masks[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, s.alphaMask};
    for (int i = 0; i < 4; ++i) set32(f, 54 + 4 * i, s.rgbaMasks ? masks[i] : 0xf800u >> i);
  }
  for (size_t i = 14 + s.infoLen; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 29 + 7);
  return f;
}

std::vector<uint8_t> bmpBytes(const Image& img) {
  MemorySink sink;
  auto s = writeBmp(img, sink);
  EXPECT_TRUE(s) << s.error().text;
  return std::move(sink.data);
}

std::string decodeError(const std::vector<uint8_t>& f) {
  auto img = test::decodeBytes(f);
  return img ? "decoded" : img.error().text;
}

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
