#include "imageio/jpeg/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imageio/jpeg/color_convert.h"
#include "imageio/jpeg/fdct.h"
#include "imageio/jpeg/huffman_encode.h"
#include "imageio/jpeg/tables.h"
#include "imageio/pixel_color.h"
#include "support/oracles/libjpeg.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Image& img) {
  MemorySink sink;
  auto s = writeJpeg(img, sink);
  EXPECT_TRUE(s.has_value()) << s.error().text;
  return std::move(sink.data);
}

struct Segment {
  uint8_t marker;
  Bytes payload;  // without the length field
};

// The marker segments up to and including SOS, and the entropy-coded data between SOS and EOI.
struct Parsed {
  std::vector<Segment> segments;
  Bytes scan;
};

Parsed parse(const Bytes& b) {
  Parsed p;
  EXPECT_GE(b.size(), 4u);
  EXPECT_EQ(b[0], 0xff);
  EXPECT_EQ(b[1], 0xd8);
  size_t i = 2;
  while (i + 4 <= b.size()) {
    EXPECT_EQ(b[i], 0xff) << "at " << i;
    const uint8_t m = b[i + 1];
    const size_t len = size_t{b[i + 2]} << 8 | b[i + 3];
    if (i + 2 + len > b.size()) break;
    p.segments.push_back({m, Bytes(b.begin() + i + 4, b.begin() + i + 2 + len)});
    i += 2 + len;
    if (m == 0xda) break;
  }
  EXPECT_GE(b.size(), i + 2);
  EXPECT_EQ(b[b.size() - 2], 0xff);
  EXPECT_EQ(b[b.size() - 1], 0xd9);
  if (b.size() >= i + 2) p.scan.assign(b.begin() + i, b.end() - 2);
  return p;
}

// pixelColor as the writer must see it, reduced to 8-bit red, green and blue.
void rgbOf(const Image& img, int x, int y, int& r, int& g, int& b) {
  const Color16 c = pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
  r = c.r >> 8, g = c.g >> 8, b = c.b >> 8;
}

int clamp255(int64_t v) {
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
}

// Y, Cb and Cr planes of an image as the writer should code them: full-size luma, chroma
// averaged over 2x2 pixels (sides that are whole numbers of units only).
struct Planes {
  int w = 0, h = 0;
  bool gray = false;
  Bytes y, cb, cr;
};

[[maybe_unused]] Planes referencePlanes(const Image& img) {
  Planes p;
  p.w = img.width(), p.h = img.height();
  p.gray = img.model == PixelModel::Gray8;
  p.y.resize(size_t(p.w) * p.h);
  std::vector<int> cb(p.y.size()), cr(p.y.size());
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const size_t i = size_t(y) * p.w + x;
      if (img.model == PixelModel::Gray8) {
        p.y[i] = img.row(y)[x];
      } else if (img.model == PixelModel::YCbCr) {
        const auto f = ratioFactors(img.ratio);
        p.y[i] = img.row(y)[x];
        cb[i] = img.cbRow(y / f.b)[x / f.a];
        cr[i] = img.crRow(y / f.b)[x / f.a];
      } else {
        int r, g, b;
        rgbOf(img, x, y, r, g, b);
        p.y[i] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
        cb[i] = clamp255((-11056LL * r - 21712LL * g + 32768LL * b + 8421376) >> 16);
        cr[i] = clamp255((32768LL * r - 27440LL * g - 5328LL * b + 8421376) >> 16);
      }
    }
  }
  if (!p.gray) {
    const int cw = p.w / 2, ch = p.h / 2;
    p.cb.resize(size_t(cw) * ch), p.cr.resize(size_t(cw) * ch);
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        const size_t a = size_t(2 * y) * p.w + 2 * x, b = a + p.w;
        p.cb[size_t(y) * cw + x] =
            static_cast<uint8_t>((cb[a] + cb[a + 1] + cb[b] + cb[b + 1] + 2) >> 2);
        p.cr[size_t(y) * cw + x] =
            static_cast<uint8_t>((cr[a] + cr[a + 1] + cr[b] + cr[b + 1] + 2) >> 2);
      }
    }
  }
  return p;
}

// The same picture with its sides rounded up to whole units by repeating the last column and
// row, as PremulRGBA8 (colour) or Gray8.
Image paddedCopy(const Image& img) {
  const int w = img.width(), h = img.height();
  const bool gray = img.model == PixelModel::Gray8;
  const int unit = gray ? 8 : 16;
  const int pw = (w + unit - 1) / unit * unit, ph = (h + unit - 1) / unit * unit;
  Image out = *makeImage("", gray ? PixelModel::Gray8 : PixelModel::PremulRGBA8, {0, 0, pw, ph});
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      const int sx = std::min(x, w - 1), sy = std::min(y, h - 1);
      if (gray) {
        out.row(y)[x] = img.row(sy)[sx];
        continue;
      }
      int r, g, b;
      rgbOf(img, sx, sy, r, g, b);
      uint8_t* o = out.row(y) + 4 * x;
      o[0] = uint8_t(r), o[1] = uint8_t(g), o[2] = uint8_t(b), o[3] = 255;
    }
  }
  return out;
}

// For YCbCr sources the padded picture keeps the samples instead of going through RGB.
Image paddedYCbCr(const Image& img) {
  const int w = img.width(), h = img.height();
  const int pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
  const auto f = ratioFactors(img.ratio);
  Image out = *makeImage("", PixelModel::YCbCr, {0, 0, pw, ph}, ChromaRatio::R444);
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      const int sx = std::min(x, w - 1), sy = std::min(y, h - 1);
      out.row(y)[x] = img.row(sy)[sx];
      out.cbRow(y)[x] = img.cbRow(sy / f.b)[sx / f.a];
      out.crRow(y)[x] = img.crRow(sy / f.b)[sx / f.a];
    }
  }
  return out;
}

// A smooth picture with some texture, closer to a photograph than noise is.
Image smoothRgba(int w, int h) {
  Image img = *makeImage("", PixelModel::PremulRGBA8, {0, 0, w, h});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.11 + y * 0.05));
      p[1] = uint8_t(128 + 90 * std::cos(x * 0.07 - y * 0.13));
      p[2] = uint8_t((x * 3 + y * 5 + ((x ^ y) & 7)) & 255);
      p[3] = 255;
    }
  }
  return img;
}

Image withAlpha(Image img, uint8_t alpha) {
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) img.row(y)[4 * x + 3] = alpha;
  }
  return img;
}

struct ModelCase {
  const char* name;
  PixelModel model;
  ChromaRatio ratio;
};

const ModelCase kModels[] = {
    {"Gray8", PixelModel::Gray8, ChromaRatio::R444},
    {"Gray16", PixelModel::Gray16, ChromaRatio::R444},
    {"Indexed8", PixelModel::Indexed8, ChromaRatio::R444},
    {"PremulRGBA8", PixelModel::PremulRGBA8, ChromaRatio::R444},
    {"StraightRGBA8", PixelModel::StraightRGBA8, ChromaRatio::R444},
    {"PremulRGBA16", PixelModel::PremulRGBA16, ChromaRatio::R444},
    {"StraightRGBA16", PixelModel::StraightRGBA16, ChromaRatio::R444},
    {"CMYK8", PixelModel::CMYK8, ChromaRatio::R444},
    {"YCbCr444", PixelModel::YCbCr, ChromaRatio::R444},
    {"YCbCr440", PixelModel::YCbCr, ChromaRatio::R440},
    {"YCbCr422", PixelModel::YCbCr, ChromaRatio::R422},
    {"YCbCr420", PixelModel::YCbCr, ChromaRatio::R420},
    {"YCbCr411", PixelModel::YCbCr, ChromaRatio::R411},
    {"YCbCr410", PixelModel::YCbCr, ChromaRatio::R410},
};

// ---------------------------------------------------------------------------------------------

TEST(JpegEncoderTables, QuantisersAtQuality95) {
  EXPECT_EQ(jpeg::qualityScale(95), 10);
  EXPECT_EQ(jpeg::qualityScale(25), 200);
  const uint8_t firstRow[8] = {2, 1, 1, 2, 2, 4, 5, 6};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(jpeg::kQuant[0][i], firstRow[i]);
  for (int i = 0; i < 64; ++i) {
    if (jpeg::kBaseQuant[1][i] == 99) {
      EXPECT_EQ(jpeg::kQuant[1][i], 10) << i;
    }
  }
  // Zig-zag order visits every position once and starts 0, 1, 8, 16, 9, 2.
  std::vector<int> seen(64);
  for (uint8_t z : jpeg::kZigzag) ++seen[z];
  for (int n : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(jpeg::kZigzag[3], 16);
  EXPECT_EQ(jpeg::kZigzag[5], 2);
  EXPECT_EQ(jpeg::kZigzag[63], 63);
}

TEST(JpegEncoderHeaders, SegmentsInOrder) {
  struct Case {
    PixelModel model;
    int components, w, h;
  } cases[] = {{PixelModel::Gray8, 1, 8, 8},
               {PixelModel::PremulRGBA8, 3, 300, 17},
               {PixelModel::Gray16, 3, 1, 1},
               {PixelModel::YCbCr, 3, 17, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.components);
    const Parsed p = parse(encode(test::patternImage(c.model, c.w, c.h)));
    ASSERT_EQ(p.segments.size(), 4u);
    EXPECT_EQ(p.segments[0].marker, 0xdb);
    EXPECT_EQ(p.segments[0].payload.size(), 130u);
    EXPECT_EQ(p.segments[0].payload[0], 0x00);
    EXPECT_EQ(p.segments[0].payload[1], 2);  // first luminance quantiser
    EXPECT_EQ(p.segments[0].payload[65], 0x01);
    EXPECT_EQ(p.segments[0].payload[129], 10);  // last chrominance quantiser

    EXPECT_EQ(p.segments[1].marker, 0xc0);
    Bytes sof = {
        8, uint8_t(c.h >> 8), uint8_t(c.h), uint8_t(c.w >> 8), uint8_t(c.w), uint8_t(c.components)};
    if (c.components == 1) {
      sof.insert(sof.end(), {1, 0x11, 0});
    } else {
      sof.insert(sof.end(), {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    }
    EXPECT_EQ(p.segments[1].payload, sof);

    EXPECT_EQ(p.segments[2].marker, 0xc4);
    EXPECT_EQ(p.segments[2].payload.size() + 2, c.components == 1 ? 210u : 418u);

    EXPECT_EQ(p.segments[3].marker, 0xda);
    const Bytes sos = c.components == 1 ? Bytes{1, 1, 0x00, 0, 63, 0}
                                        : Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    EXPECT_EQ(p.segments[3].payload, sos);
    EXPECT_FALSE(p.scan.empty());
  }
}

TEST(JpegEncoderErrors, TooLargeWritesNothing) {
  for (Rect r : {Rect{0, 0, 65536, 1}, Rect{0, 0, 1, 65536}, Rect{5, 5, 5 + 65536, 6}}) {
    Image img = *makeImage("", PixelModel::Gray8, r);
    MemorySink sink;
    auto s = writeJpeg(img, sink);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, "jpeg: image is too large to encode");
    EXPECT_TRUE(sink.data.empty());
  }
  // 65535 is still allowed.
  Image img = *makeImage("", PixelModel::Gray8, {0, 0, 65535, 1});
  EXPECT_EQ(parse(encode(img)).segments[1].payload[3], 0xff);
}

TEST(JpegEncoderErrors, TooLargeLeavesAnEmptyFile) {
  test::TempDir dir;
  const std::string path = dir.str() + "/wide.jpg";
  test::writeFileBytes(path, Bytes(100, 7));  // replaced, even though the writer fails
  Image img = *makeImage("", PixelModel::PremulRGBA8, {0, 0, 65536, 1});
  auto s = saveImage(img, path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "jpeg: image is too large to encode");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The same path written from a proper image holds what writeJpeg gives.
  const Image ok = test::patternImage(PixelModel::YCbCr, 33, 17, ChromaRatio::R420);
  ASSERT_TRUE(saveImage(ok, path).has_value());
  EXPECT_EQ(test::readFileBytes(path), encode(ok));
}

TEST(JpegEncoderErrors, EmptyImageWritesNothing) {
  // A frame with no samples per line, or no lines and no DNL segment, is not a JPEG file.
  for (Rect r : {Rect{0, 0, 0, 5}, Rect{0, 0, 5, 0}, Rect{3, 3, 3, 3}}) {
    Image img = *makeImage("", PixelModel::PremulRGBA8, r);
    MemorySink sink;
    auto s = writeJpeg(img, sink);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text.rfind("jpeg: invalid image size: ", 0), 0u) << s.error().text;
    EXPECT_TRUE(sink.data.empty());
  }
}

// Records every write, and fails the write that would pass `limit` bytes.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  Status write(std::span<const uint8_t> b) override {
    if (total + b.size() > limit_) return fail("write out.jpg: no space left on device");
    sizes.push_back(b.size());
    total += b.size();
    return {};
  }
  std::vector<size_t> sizes;
  size_t total = 0;

 private:
  size_t limit_;
};

TEST(JpegEncoderOutput, GoesOutIn4096ByteWrites) {
  const Image img = test::patternImage(PixelModel::YCbCr, 200, 120, ChromaRatio::R420);
  const Bytes whole = encode(img);
  RecordingSink sink;
  ASSERT_TRUE(writeJpeg(img, sink).has_value());
  EXPECT_EQ(sink.total, whole.size());
  ASSERT_GT(sink.sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sink.sizes.size(); ++i) EXPECT_EQ(sink.sizes[i], 4096u) << i;

  // A failing write ends the writer with that error; what went before stays written.
  RecordingSink failing(3 * 4096);
  auto s = writeJpeg(img, failing);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "write out.jpg: no space left on device");
  EXPECT_EQ(failing.total, 3 * 4096u);
}

TEST(JpegEncoderSamples, OpaqueStraightEqualsPremultiplied) {
  Image straight = withAlpha(test::patternImage(PixelModel::StraightRGBA8, 37, 21), 255);
  Image premul = test::patternImage(PixelModel::PremulRGBA8, 37, 21);
  std::memcpy(premul.data.get(), straight.data.get(), straight.size);
  EXPECT_EQ(encode(straight), encode(premul));
}

TEST(JpegEncoderSamples, TransparentPixelsAreBlack) {
  // Colour without alpha counts for nothing: (200, 100, 50, 0) is written as black.
  Image clear = *makeImage("", PixelModel::StraightRGBA8, {0, 0, 16, 16});
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = clear.row(y) + 4 * x;
      p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 0;
    }
  }
  Image black = withAlpha(*makeImage("", PixelModel::PremulRGBA8, {0, 0, 16, 16}), 255);
  EXPECT_EQ(encode(clear), encode(black));

  // One transparent pixel among opaque ones darkens only its own samples.
  Image one = withAlpha(smoothRgba(32, 16), 255);
  one.model = PixelModel::StraightRGBA8;
  one.row(5)[4 * 7 + 3] = 0;
  Image expected = withAlpha(smoothRgba(32, 16), 255);
  std::memset(expected.row(5) + 4 * 7, 0, 3);
  EXPECT_EQ(parse(encode(one)).scan, parse(encode(expected)).scan);
}

TEST(JpegEncoderSamples, YCbCr420KeepsItsChroma) {
  // Odd sides leave the last chroma column and row covering one pixel only; coding the planes
  // directly must still equal averaging the chroma of every pixel.
  for (auto [w, h] : {std::pair{17, 9}, {33, 31}, {1, 1}, {64, 48}, {2, 35}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Image sub = test::patternImage(PixelModel::YCbCr, w, h, ChromaRatio::R420);
    Image full = *makeImage("", PixelModel::YCbCr, {0, 0, w, h}, ChromaRatio::R444);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        full.row(y)[x] = sub.row(y)[x];
        full.cbRow(y)[x] = sub.cbRow(y / 2)[x / 2];
        full.crRow(y)[x] = sub.crRow(y / 2)[x / 2];
      }
    }
    EXPECT_EQ(encode(sub), encode(full));
  }
}

TEST(JpegEncoderSamples, EdgesRepeatLastColumnAndRow) {
  // Ours on the odd-sized picture equals ours on the picture padded by repetition (17x9 in
  // colour becomes 32x16, two units side by side): the files differ in the frame size only,
  // the entropy-coded data not at all. Padded pictures are whole units, which the comparison
  // with libjpeg-turbo covers.
  struct Case {
    ModelCase m;
    int w, h;
  };
  std::vector<Case> cases;
  for (const ModelCase& m : kModels) cases.push_back({m, 17, 9});
  for (auto [w, h] : {std::pair{1, 1}, {15, 16}, {16, 17}, {47, 3}, {8, 8}}) {
    for (const ModelCase& m : kModels) {
      const std::string name = m.name;
      if (name == "Gray8" || name == "PremulRGBA8" || name == "YCbCr420" || name == "YCbCr422") {
        cases.push_back({m, w, h});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const Image img = test::patternImage(c.m.model, c.w, c.h, c.m.ratio);
    const Image padded = c.m.model == PixelModel::YCbCr ? paddedYCbCr(img) : paddedCopy(img);
    const Parsed a = parse(encode(img)), b = parse(encode(padded));
    EXPECT_EQ(a.scan, b.scan);
  }
}

TEST(JpegEncoderSamples, BoundsOffsetIsNotWritten) {
  Image img = test::patternImage(PixelModel::PremulRGBA8, 30, 40);
  const Bytes atOrigin = encode(img);
  img.bounds = {10, 20, 40, 60};
  EXPECT_EQ(encode(img), atOrigin);
}

// ---------------------------------------------------------------------------------------------
// The transform and the entropy coder against independent references.

TEST(JpegEncoderDct, CloseToTheExactTransform) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    uint8_t s[64];
    for (auto& v : s) v = static_cast<uint8_t>(rng());
    int32_t out[64];
    jpeg::fdctPlain({s, 8}, out);
    for (int u = 0; u < 8; ++u) {
      for (int v = 0; v < 8; ++v) {
        double sum = 0;
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            sum += (s[8 * y + x] - 128) * std::cos((2 * y + 1) * u * M_PI / 16) *
                   std::cos((2 * x + 1) * v * M_PI / 16);
          }
        }
        const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
        EXPECT_NEAR(out[8 * u + v], 8 * 0.25 * cu * cv * sum, 4.0);
      }
    }
  }
}

std::vector<std::array<uint8_t, 64>> testBlocks() {
  std::vector<std::array<uint8_t, 64>> blocks;
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::array<uint8_t, 64> b;
    const int mode = n % 4;
    for (int i = 0; i < 64; ++i) {
      const int x = i % 8, y = i / 8;
      int v;
      switch (mode) {
        case 0:
          v = int(rng() % 256);
          break;  // noise
        case 1:
          v = (rng() & 1) ? 255 : 0;
          break;  // extremes
        case 2:
          v = ((x + y + n) & 1) ? 255 : 0;
          break;  // checkerboard
        default:
          v = std::clamp(int(n % 256 + 9 * x - 7 * y), 0, 255);  // ramp
      }
      b[i] = static_cast<uint8_t>(v);
    }
    blocks.push_back(b);
  }
  for (int v : {0, 255}) {
    std::array<uint8_t, 64> b;
    b.fill(static_cast<uint8_t>(v));
    blocks.push_back(b);
  }
  return blocks;
}

TEST(JpegEncoderDct, KernelsEqualPlain) {
  std::vector<std::pair<const char*, jpeg::PairKernel>> kernels;
#ifdef IMGBATCH_SIMD_SSE2
  kernels.push_back({"SSE2", jpeg::fdctQuantizePairSse2});
#endif
#ifdef IMGBATCH_SIMD_AVX2
  if (cpuHasAvx2()) kernels.push_back({"AVX2", jpeg::fdctQuantizePairAvx2});
#endif
  if (kernels.empty()) GTEST_SKIP() << "no SIMD kernel on this processor";
  const jpeg::Divisors divs[2] = {jpeg::makeDivisors(jpeg::kQuant[0]),
                                  jpeg::makeDivisors(jpeg::kQuant[1])};
  // Quantiser 1 everywhere keeps the coefficients nearly whole, so the transform is compared too.
  std::array<uint8_t, 64> ones;
  ones.fill(1);
  const jpeg::Divisors fine = jpeg::makeDivisors(ones);
  std::array<uint8_t, 64> coarse;
  for (int i = 0; i < 64; ++i) coarse[i] = uint8_t(1 + i * 4);
  const jpeg::Divisors rough = jpeg::makeDivisors(coarse);
  const auto blocks = testBlocks();
  for (auto [name, kernel] : kernels) {
    SCOPED_TRACE(name);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
      // Two different blocks, one of them read with a stride as from a plane.
      uint8_t plane[8 * 24] = {};
      for (int r = 0; r < 8; ++r) std::memcpy(plane + 24 * r + 5, &blocks[i + 1][8 * r], 8);
      const jpeg::BlockRef a{blocks[i].data(), 8}, b{plane + 5, 24};
      for (const jpeg::Divisors* d : {&divs[0], &divs[1], &fine, &rough}) {
        int16_t pa[64], pb[64], sa[64], sb[64];
        uint64_t pm[2], sm[2];
        jpeg::fdctQuantizePairPlain(a, b, *d, pa, pb, pm);
        kernel(a, b, *d, sa, sb, sm);
        ASSERT_EQ(0, std::memcmp(pa, sa, sizeof pa)) << i;
        ASSERT_EQ(0, std::memcmp(pb, sb, sizeof pb)) << i;
        ASSERT_EQ(pm[0], sm[0]);
        ASSERT_EQ(pm[1], sm[1]);
        for (int k = 0; k < 64; ++k) ASSERT_EQ((pm[0] >> k) & 1, uint64_t{pa[k] != 0});
      }
    }
  }
}

TEST(JpegEncoderColor, Sse2EqualsPlain) {
#ifdef IMGBATCH_SIMD_SSE2
  // Every value of each channel with the others at their extremes, then random colours.
  std::vector<std::array<uint8_t, 3>> colours;
  for (int v = 0; v < 256; ++v) {
    for (int o = 0; o < 4; ++o) {
      const uint8_t a = (o & 1) ? 255 : 0, b = (o & 2) ? 255 : 0;
      colours.push_back({uint8_t(v), a, b});
      colours.push_back({a, uint8_t(v), b});
      colours.push_back({a, b, uint8_t(v)});
    }
  }
  std::mt19937 rng(9);
  for (int i = 0; i < 200000; ++i)
    colours.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  for (size_t i = 0; i + 16 <= colours.size(); i += 16) {
    uint8_t px[64];
    for (int j = 0; j < 16; ++j) {
      std::memcpy(px + 4 * j, colours[i + j].data(), 3);
      px[4 * j + 3] = uint8_t(rng());  // the unused byte must not matter
    }
    uint8_t y0[16], y1[16];
    int32_t cb0[8], cr0[8], cb1[8], cr1[8];
    jpeg::convertRowPlain(px, y0, cb0, cr0);
    jpeg::convertRowSse2(px, y1, cb1, cr1);
    ASSERT_EQ(0, std::memcmp(y0, y1, sizeof y0)) << i;
    ASSERT_EQ(0, std::memcmp(cb0, cb1, sizeof cb0)) << i;
    ASSERT_EQ(0, std::memcmp(cr0, cr1, sizeof cr0)) << i;
  }
#else
  GTEST_SKIP() << "no SIMD conversion on this target";
#endif
}

TEST(JpegEncoderHuffman, ZigzagMask) {
  std::mt19937 rng(3);
  for (int n = 0; n < 2000; ++n) {
    const uint64_t natural = (uint64_t{rng()} << 32 | rng()) & (uint64_t{rng()} << 32 | rng());
    uint64_t expected = 0;
    for (int k = 0; k < 64; ++k) expected |= ((natural >> jpeg::kZigzag[k]) & 1) << k;
    ASSERT_EQ(jpeg::zigzagMask(natural), expected);
  }
}

TEST(JpegEncoderHuffman, CodesAreCanonical) {
  // Annex C: a longer code never starts with a shorter one, and every symbol of the table has
  // a code.
  for (const auto* t :
       {&jpeg::kDcCodes[0], &jpeg::kDcCodes[1], &jpeg::kAcCodes[0], &jpeg::kAcCodes[1]}) {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        const auto &ca = (*t)[a], &cb = (*t)[b];
        if (a == b || !ca.length || !cb.length || ca.length > cb.length) continue;
        EXPECT_NE(cb.code >> (cb.length - ca.length), ca.code) << a << " " << b;
      }
    }
  }
  for (const auto* s : {&jpeg::kAcLuma, &jpeg::kAcChroma}) {
    for (int run = 0; run < 16; ++run) {
      for (int n = 1; n <= 10; ++n) {
        EXPECT_NE(jpeg::kAcCodes[s == &jpeg::kAcChroma][(run << 4) | n].length, 0) << run << n;
      }
    }
  }
  EXPECT_EQ(jpeg::kAcCodes[0][0x00].length, 4);  // EOB is 1010
  EXPECT_EQ(jpeg::kAcCodes[0][0x00].code, 0b1010);
  EXPECT_EQ(jpeg::kAcCodes[0][0xf0].length, 11);  // ZRL is 11111111001
  EXPECT_EQ(jpeg::kAcCodes[0][0xf0].code, 0b11111111001);
}

// ---------------------------------------------------------------------------------------------
// libjpeg-turbo as the oracle.

#ifdef IMGBATCH_HAVE_LIBJPEG

// libjpeg-turbo compressing the planes as they stand: ISLOW, quality 95 with baseline tables,
// the standard Huffman tables, no restart interval.
Bytes libjpegEncode(const Planes& p) {
  std::string error;
  Bytes b =
      test::libjpeg::encodeRaw({p.w, p.h, p.gray, p.y.data(), p.cb.data(), p.cr.data()}, 95, error);
  if (b.empty()) ADD_FAILURE() << "libjpeg: " << error;
  return b;
}

using Decoded = test::libjpeg::Decoded;

// The file in its own colour space (no conversion), accurate integer IDCT.
Decoded libjpegDecode(const Bytes& bytes) {
  return test::libjpeg::decode(bytes);
}

TEST(JpegEncoderLibjpeg, HeaderTablesEqualLibjpegs) {
  // libjpeg writes one DQT and one DHT segment per table; their contents, in order, must be
  // our single segments.
  const Planes planes = referencePlanes(test::patternImage(PixelModel::YCbCr, 16, 16));
  const Parsed theirs = parse(libjpegEncode(planes));
  Bytes dqt, dht;
  for (const Segment& s : theirs.segments) {
    if (s.marker == 0xdb) dqt.insert(dqt.end(), s.payload.begin(), s.payload.end());
    if (s.marker == 0xc4) dht.insert(dht.end(), s.payload.begin(), s.payload.end());
  }
  const Parsed color = parse(encode(test::patternImage(PixelModel::YCbCr, 16, 16)));
  EXPECT_EQ(color.segments[0].payload, dqt);
  EXPECT_EQ(color.segments[2].payload, dht);

  const Parsed gray = parse(encode(test::patternImage(PixelModel::Gray8, 8, 8)));
  EXPECT_EQ(gray.segments[0].payload, dqt);  // both tables also for one component
  EXPECT_EQ(gray.segments[2].payload, Bytes(dht.begin(), dht.begin() + 208));
}

Image photoLike(int w, int h) {
  // Smooth colour with edges and fine noise; chroma planes smoother than luma.
  Image img = *makeImage("", PixelModel::YCbCr, {0, 0, w, h}, ChromaRatio::R420);
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double v =
          128 + 70 * std::sin(x * 0.05) * std::cos(y * 0.03) + ((x / 40 + y / 30) % 2) * 40;
      img.row(y)[x] = uint8_t(std::clamp(v + int(rng() % 9) - 4, 0.0, 255.0));
    }
  }
  for (int y = 0; y < img.cHeight; ++y) {
    for (int x = 0; x < img.cWidth; ++x) {
      img.cbRow(y)[x] = uint8_t(128 + 50 * std::sin((x + y) * 0.04));
      img.crRow(y)[x] = uint8_t(128 + 40 * std::cos(x * 0.03 - y * 0.02));
    }
  }
  return img;
}

TEST(JpegEncoderLibjpeg, EntropyDataEqualsLibjpegs) {
  // Sides that are whole units: the same planes through libjpeg-turbo give the same bytes.
  struct Case {
    std::string name;
    Image img;
  };
  std::vector<Case> cases;
  for (const ModelCase& m : kModels) {
    const int w = m.model == PixelModel::Gray8 ? 24 : 48;
    cases.push_back({m.name, test::patternImage(m.model, w, 32, m.ratio)});
  }
  Image opaque = withAlpha(test::patternImage(PixelModel::StraightRGBA8, 32, 32), 255);
  cases.push_back({"opaque StraightRGBA8", std::move(opaque)});
  cases.push_back({"smooth", smoothRgba(160, 96)});
  cases.push_back({"photo-like", photoLike(256, 160)});
  Image white = withAlpha(*makeImage("", PixelModel::PremulRGBA8, {0, 0, 32, 32}), 255);
  std::memset(white.data.get(), 255, white.size);
  cases.push_back({"white", std::move(white)});
  Image checker = *makeImage("", PixelModel::Gray8, {0, 0, 64, 64});
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) checker.row(y)[x] = ((x + y) & 1) ? 255 : 0;
  }
  cases.push_back({"checkerboard", std::move(checker)});
  Image bright = test::patternImage(PixelModel::YCbCr, 32, 16, ChromaRatio::R420);
  for (int y = 0; y < 8; ++y)
    std::memset(bright.cbRow(y), 255, 16), std::memset(bright.crRow(y), 0, 16);
  cases.push_back({"saturated chroma", std::move(bright)});

  int stuffed = 0;  // scans holding FF 00, so the stuffing is compared too
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ours = encode(c.img);
    const Bytes theirs = libjpegEncode(referencePlanes(c.img));
    const Parsed a = parse(ours), b = parse(theirs);
    ASSERT_FALSE(b.scan.empty());
    EXPECT_EQ(a.scan.size(), b.scan.size());
    EXPECT_TRUE(a.scan == b.scan);
    for (size_t i = 0; i + 1 < a.scan.size(); ++i) {
      if (a.scan[i] == 0xff && a.scan[i + 1] == 0) {
        ++stuffed;
        break;
      }
    }
  }
  EXPECT_GT(stuffed, 3);
}

TEST(JpegEncoderLibjpeg, EveryModelDecodes) {
  for (const ModelCase& m : kModels) {
    SCOPED_TRACE(m.name);
    const Image img = test::patternImage(m.model, 45, 27, m.ratio);
    const Decoded d = libjpegDecode(encode(img));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.w, 45);
    EXPECT_EQ(d.h, 27);
    EXPECT_EQ(d.components, m.model == PixelModel::Gray8 ? 1 : 3);
  }
  // A smooth picture comes back close to what went in.
  const Image smooth = smoothRgba(70, 50);
  const Decoded d = libjpegDecode(encode(smooth));
  ASSERT_TRUE(d.ok) << d.error;
  const Planes ref = referencePlanes(paddedCopy(smooth));
  int worst = 0;
  double total = 0;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 70; ++x) {
      const int e = std::abs(d.pixels[3 * (size_t(y) * 70 + x)] - ref.y[size_t(y) * ref.w + x]);
      worst = std::max(worst, e);
      total += e;
    }
  }
  EXPECT_LE(worst, 12);
  EXPECT_LE(total / (70 * 50), 1.5);
}

TEST(JpegEncoderLibjpeg, Gray16HasNeutralChroma) {
  const Image img = test::patternImage(PixelModel::Gray16, 40, 24);
  const Bytes file = encode(img);
  EXPECT_EQ(parse(file).segments[1].payload[5], 3);
  const Decoded d = libjpegDecode(file);
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.components, 3);
  for (size_t i = 0; i < d.pixels.size(); i += 3) {
    ASSERT_EQ(d.pixels[i + 1], 128) << i;
    ASSERT_EQ(d.pixels[i + 2], 128) << i;
  }
}

TEST(JpegEncoderLibjpeg, EveryReadableCorpusImageEncodes) {
  IMGBATCH_REQUIRE_SHARED();
  int encoded = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(test::sharedDir() / "corpus")) {
    if (!e.is_regular_file()) continue;
    const auto img = test::decodeBytes(test::readFileBytes(e.path()));
    if (!img || img->bounds.empty()) continue;
    SCOPED_TRACE(e.path().string());
    const Decoded d = libjpegDecode(encode(*img));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.w, img->width());
    EXPECT_EQ(d.h, img->height());
    ++encoded;
  }
  if (encoded == 0) GTEST_SKIP() << "no corpus image decodes yet";
}

#else

TEST(JpegEncoderLibjpeg, Skipped) {
  GTEST_SKIP() << "libjpeg is not available";
}

#endif

}  // namespace
}  // namespace imgbatch
