// Helpers of the BMP reader's and writer's tests: ImageMagick and Pillow as independent readers and
// writers, raw pictures to compare with, and BMP files built field by field.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/bmp/encoder.h"
#include "support/test_support.h"

namespace imgbatch::bmptest {

namespace fs = std::filesystem;

// ---- external tools ----

inline bool shell(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

inline bool haveImageMagick() {
  static const bool have = shell("command -v convert >/dev/null 2>&1");
  return have;
}
inline bool havePillow() {
  static const bool have = shell("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1");
  return have;
}
#define REQUIRE_IMAGEMAGICK() \
  if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed"
#define REQUIRE_PILLOW() \
  if (!havePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL is not installed"

inline std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs a Python program with Pillow; `args` go to sys.argv[1:].
inline bool runPillow(const test::TempDir& dir, const std::string& program,
                      const std::string& args) {
  const fs::path script = dir.path() / "pillow.py";
  test::writeFileBytes(script, std::vector<uint8_t>(program.begin(), program.end()));
  return shell("/usr/bin/python3 " + quoted(script) + " " + args);
}

// Pillow's reading of a file as 8-bit RGB; empty when Pillow refuses it.
inline std::vector<uint8_t> pillowRgb(const test::TempDir& dir, const fs::path& file) {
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
inline std::vector<uint8_t> imageMagickRgba(const test::TempDir& dir, const fs::path& file) {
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
inline Raw rawPattern(int32_t w, int32_t h, int32_t channels, int colours = 0) {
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
inline std::array<uint8_t, 4> decodedRgba(const Image& img, int32_t x, int32_t y) {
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

inline void expectPixels(const Image& img, const Raw& want) {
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

inline uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t{f.at(at)} | uint32_t{f.at(at + 1)} << 8 | uint32_t{f.at(at + 2)} << 16 |
         uint32_t{f.at(at + 3)} << 24;
}
inline uint16_t le16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f.at(at) | f.at(at + 1) << 8);
}
inline void set32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void set16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f.at(at) = static_cast<uint8_t>(v);
  f.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

inline size_t rowSizeOf(uint32_t w, uint16_t bpp) {
  return (size_t{w} * bpp / 8 + 3) & ~size_t{3};
}

// The same picture stored top row first, with a negative height.
inline std::vector<uint8_t> flipToTopDown(const std::vector<uint8_t>& f) {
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

inline std::vector<uint8_t> buildBmp(const BmpFields& s) {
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

inline std::vector<uint8_t> bmpBytes(const Image& img) {
  MemorySink sink;
  auto s = writeBmp(img, sink);
  EXPECT_TRUE(s) << s.error().text;
  return std::move(sink.data);
}

inline std::string decodeError(const std::vector<uint8_t>& f) {
  auto img = test::decodeBytes(f);
  return img ? "decoded" : img.error().text;
}

}  // namespace imgbatch::bmptest
