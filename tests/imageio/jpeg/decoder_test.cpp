// The JPEG reader against libjpeg-turbo: every decoded plane must equal libjpeg's raw output
// (accurate integer IDCT) sample for sample; plus the colour-model rules, the reference files and
// a replay of the broken-file corpus; and hand-built streams for the segment reader's rules and
// every refusal text.
#include "imageio/jpeg/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "imageio/jpeg/decoder_scan.h"
#include "support/oracles/libjpeg.h"
#include "support/split_reads.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

bool knownErrorText(const std::string& t) {
  return t.starts_with("invalid JPEG format: ") || t.starts_with("unsupported JPEG feature: ") ||
         t == "unexpected EOF" || t.starts_with("jpeg: ");
}

#if defined(IMGBATCH_HAVE_LIBJPEG)

using test::libjpeg::EncodeOptions;
using test::libjpeg::RawResult;
using test::libjpeg::Space;

struct DiffCase {
  const char* name;
  Space space;
  int w, h;
  int hv[4][2];  // sampling factors per component
  bool progressive;
  unsigned restart;
  bool optimize = false;
  int scanScript = 0;
};

void PrintTo(const DiffCase& c, std::ostream* os) {
  *os << c.name;
}

int countMarker(const std::vector<uint8_t>& f, uint8_t m) {
  int n = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) n += f[i] == 0xff && f[i + 1] == m;
  return n;
}
bool containsMarker(const std::vector<uint8_t>& f, uint8_t m) {
  return countMarker(f, m) > 0;
}

// A grey progressive file of the given scans at quality 100, written by libjpeg.
std::vector<uint8_t> progressiveGray(int w, int h, const std::vector<uint8_t>& px,
                                     const std::vector<jpeg_scan_info>& scans, unsigned restart) {
  EncodeOptions o;
  o.width = w;
  o.height = h;
  o.space = Space::Gray;
  o.progressive = true;
  o.quality = 100;
  o.restartInterval = restart;
  o.progressiveScans = scans;
  return test::libjpeg::encode(o, px);
}

std::vector<uint8_t> makeFile(const DiffCase& c, int quality = 90) {
  EncodeOptions o;
  o.width = c.w;
  o.height = c.h;
  o.space = c.space;
  o.progressive = c.progressive;
  o.restartInterval = c.restart;
  o.quality = quality;
  o.optimize = c.optimize;
  o.scanScript = c.scanScript;
  for (int i = 0; i < 4; ++i) {
    o.h[i] = c.hv[i][0];
    o.v[i] = c.hv[i][1];
  }
  const int nc = test::libjpeg::componentsOf(c.space);
  return test::libjpeg::encode(o, test::libjpeg::photoPixels(c.w, c.h, nc, c.w * 31 + c.h));
}

// Compares an image's planes with libjpeg's raw planes; reports the first difference.
void expectMatchesRaw(const Image& img, const RawResult& raw, const std::string& what) {
  ASSERT_TRUE(raw.error.empty()) << what << ": libjpeg failed: " << raw.error;
  const int w = img.width(), h = img.height();
  auto cmp = [&](const char* plane, int pw, int ph, auto ours, auto theirs) {
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const int a = ours(x, y), b = theirs(x, y);
        if (a != b) {
          ADD_FAILURE() << what << ": " << plane << " differs at (" << x << "," << y << "): ours "
                        << a << ", libjpeg " << b;
          return;
        }
      }
    }
  };
  switch (img.model) {
    case PixelModel::Gray8:
      ASSERT_EQ(raw.planes.size(), 1u);
      ASSERT_EQ(raw.planes[0].width, w);
      ASSERT_EQ(raw.planes[0].height, h);
      cmp(
          "Y", w, h, [&](int x, int y) { return img.row(y)[x]; },
          [&](int x, int y) { return raw.planes[0].at(x, y); });
      break;
    case PixelModel::YCbCr:
      ASSERT_EQ(raw.planes.size(), 3u);
      ASSERT_EQ(raw.planes[0].width, w);
      ASSERT_EQ(raw.planes[0].height, h);
      ASSERT_EQ(raw.planes[1].width, img.cWidth);
      ASSERT_EQ(raw.planes[1].height, img.cHeight);
      ASSERT_EQ(raw.planes[2].width, img.cWidth);
      ASSERT_EQ(raw.planes[2].height, img.cHeight);
      cmp(
          "Y", w, h, [&](int x, int y) { return img.row(y)[x]; },
          [&](int x, int y) { return raw.planes[0].at(x, y); });
      cmp(
          "Cb", img.cWidth, img.cHeight, [&](int x, int y) { return img.cbRow(y)[x]; },
          [&](int x, int y) { return raw.planes[1].at(x, y); });
      cmp(
          "Cr", img.cWidth, img.cHeight, [&](int x, int y) { return img.crRow(y)[x]; },
          [&](int x, int y) { return raw.planes[2].at(x, y); });
      break;
    case PixelModel::PremulRGBA8: {
      ASSERT_EQ(raw.planes.size(), 3u);
      const int a = (w + raw.planes[1].width - 1) / std::max(raw.planes[1].width, 1);
      const int b = (h + raw.planes[1].height - 1) / std::max(raw.planes[1].height, 1);
      const char* names[] = {"R", "G", "B"};
      for (int c = 0; c < 3; ++c) {
        const int sx = c == 0 ? 1 : a, sy = c == 0 ? 1 : b;
        cmp(
            names[c], w, h, [&](int x, int y) { return img.row(y)[4 * x + c]; },
            [&](int x, int y) { return raw.planes[c].at(x / sx, y / sy); });
      }
      cmp(
          "A", w, h, [&](int x, int y) { return img.row(y)[4 * x + 3]; },
          [](int, int) { return 255; });
      break;
    }
    case PixelModel::CMYK8: {
      ASSERT_EQ(raw.planes.size(), 4u);
      const int s = raw.planes[1].width < raw.planes[0].width ? 2 : 1;
      for (int c = 0; c < 4; ++c) {
        const int f = (c == 1 || c == 2) ? s : 1;
        cmp(
            "CMYK ink", w, h, [&](int x, int y) { return img.row(y)[4 * x + c]; },
            [&](int x, int y) { return 255 - raw.planes[c].at(x / f, y / f); });
      }
      break;
    }
    default:
      FAIL() << what << ": unexpected model";
  }
}

class JpegDecoderDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(JpegDecoderDiff, PlanesEqualLibjpegRaw) {
  const DiffCase& c = GetParam();
  const std::vector<uint8_t> file = makeFile(c);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(containsMarker(file, 0xc2), c.progressive);
  ASSERT_EQ(containsMarker(file, 0xdd), c.restart != 0);
  if (c.scanScript != 0) {
    const int nc = test::libjpeg::componentsOf(c.space);
    ASSERT_EQ(countMarker(file, 0xda), c.scanScript == 1 ? 2 : nc);
  }
  auto img = test::decodeBytes(file);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  EXPECT_EQ(img->bounds.x0, 0);
  EXPECT_EQ(img->bounds.y0, 0);
  EXPECT_EQ(img->width(), c.w);
  EXPECT_EQ(img->height(), c.h);
  switch (c.space) {
    case Space::Gray:
      EXPECT_EQ(img->model, PixelModel::Gray8);
      break;
    case Space::YCbCr:
      EXPECT_EQ(img->model, PixelModel::YCbCr);
      break;
    case Space::RGB:
      EXPECT_EQ(img->model, PixelModel::PremulRGBA8);
      break;
    case Space::CMYK:
    case Space::YCCK:
      EXPECT_EQ(img->model, PixelModel::CMYK8);
      break;
  }
  if (c.space == Space::YCbCr) {
    const auto f = ratioFactors(img->ratio);
    EXPECT_EQ(f.a, c.hv[0][0] / c.hv[1][0]);
    EXPECT_EQ(f.b, c.hv[0][1] / c.hv[1][1]);
  }
  if (c.space == Space::YCCK) {
    // Compare with libjpeg's own YCCK conversion, which stores inverted CMY and K; its colour
    // arithmetic rounds slightly differently from ours.
    const std::vector<uint8_t> lib = test::libjpeg::decodeTo(file, JCS_CMYK);
    ASSERT_EQ(lib.size(), static_cast<size_t>(c.w) * c.h * 4);
    int worst = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* o = img->row(y) + 4 * x;
        const uint8_t* l = lib.data() + (static_cast<size_t>(y) * c.w + x) * 4;
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(o[k] - (255 - l[k])));
        ASSERT_EQ(o[3], 255 - l[3]) << "K at " << x << "," << y;
      }
    }
    EXPECT_LE(worst, 2);
    return;
  }
  expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()), c.name);
}

const DiffCase kDiffCases[] = {
    {"gray_64x48", Space::Gray, 64, 48, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"gray_1x1", Space::Gray, 1, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"gray_17x9_prog", Space::Gray, 17, 9, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"gray_1000x1_rst", Space::Gray, 1000, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 3},
    {"gray_2x2_factors", Space::Gray, 45, 30, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc444_33x17", Space::YCbCr, 33, 17, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc444_prog", Space::YCbCr, 33, 17, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"ycc444_rst1", Space::YCbCr, 33, 17, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 1},
    {"ycc440", Space::YCbCr, 35, 21, {{1, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc440_prog_rst", Space::YCbCr, 35, 21, {{1, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 2},
    {"ycc440_from_2x2", Space::YCbCr, 35, 21, {{2, 2}, {2, 1}, {2, 1}, {1, 1}}, false, 0},
    {"ycc422", Space::YCbCr, 39, 18, {{2, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc422_prog", Space::YCbCr, 39, 18, {{2, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"ycc420_1x1", Space::YCbCr, 1, 1, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc420_17x9", Space::YCbCr, 17, 9, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc420_1000x1", Space::YCbCr, 1000, 1, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc420_64x48_rst", Space::YCbCr, 64, 48, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 1},
    {"ycc420_optimized", Space::YCbCr, 77, 51, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0, true},
    {"ycc420_scans_y_cbcr",
     Space::YCbCr,
     77,
     51,
     {{2, 2}, {1, 1}, {1, 1}, {1, 1}},
     false,
     2,
     false,
     1},
    {"ycc410_scan_per_comp",
     Space::YCbCr,
     71,
     45,
     {{4, 2}, {1, 1}, {1, 1}, {1, 1}},
     false,
     0,
     true,
     2},
    {"cmyk_scan_per_comp",
     Space::CMYK,
     29,
     13,
     {{2, 2}, {1, 1}, {1, 1}, {2, 2}},
     false,
     1,
     false,
     2},
    {"ycc420_prog", Space::YCbCr, 77, 51, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"ycc420_prog_rst", Space::YCbCr, 77, 51, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 3},
    {"ycc420_prog_1x1", Space::YCbCr, 1, 1, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"ycc420_prog_1000x1", Space::YCbCr, 1000, 1, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"ycc411", Space::YCbCr, 37, 19, {{4, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc411_prog", Space::YCbCr, 37, 19, {{4, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"ycc410", Space::YCbCr, 41, 23, {{4, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycc410_prog_rst", Space::YCbCr, 41, 23, {{4, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 2},
    {"rgb444", Space::RGB, 33, 17, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"rgb444_prog", Space::RGB, 33, 17, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"rgb420", Space::RGB, 31, 19, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"cmyk", Space::CMYK, 29, 13, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"cmyk_prog", Space::CMYK, 29, 13, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
    {"cmyk_2x2_rst", Space::CMYK, 29, 13, {{2, 2}, {1, 1}, {1, 1}, {2, 2}}, false, 1},
    {"ycck", Space::YCCK, 29, 13, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0},
    {"ycck_2x2_prog", Space::YCCK, 29, 13, {{2, 2}, {1, 1}, {1, 1}, {2, 2}}, true, 0},
};

INSTANTIATE_TEST_SUITE_P(All, JpegDecoderDiff, ::testing::ValuesIn(kDiffCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Quality 100 (quantiser 1) drives coefficients to their largest values; quality 5 leaves mostly
// DC-only blocks. Both must still match exactly.
TEST(JpegDecoderDiffQuality, ExtremeQualities) {
  for (int q : {5, 50, 100}) {
    for (bool prog : {false, true}) {
      const DiffCase c{"q", Space::YCbCr, 96, 80, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, prog, 0};
      const std::vector<uint8_t> file = makeFile(c, q);
      auto img = test::decodeBytes(file);
      ASSERT_TRUE(img.has_value()) << img.error().text;
      expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()),
                       "quality " + std::to_string(q) + (prog ? " progressive" : ""));
    }
  }
}

// Progressive coefficients live in bands of block rows that are released as the samples come
// out. Frames wide enough for several bands per component, with a short last band, must still
// decode exactly; quality 100 drives coefficients to their largest values.
TEST(JpegDecoderDiff, BandedProgressiveFrames) {
  struct Banded {
    DiffCase c;
    int quality;
  };
  const Banded cases[] = {
      {{"gray_rst", Space::Gray, 2049, 299, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 7}, 90},
      {{"ycc420", Space::YCbCr, 2050, 1100, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, true, 0}, 90},
      {{"ycc422_rst", Space::YCbCr, 2050, 601, {{2, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 5}, 100},
      {{"ycc444", Space::YCbCr, 1030, 565, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0}, 95},
  };
  for (const Banded& b : cases) {
    const DiffCase& c = b.c;
    // Every component spans more than one band and ends in a short one.
    const int nc = test::libjpeg::componentsOf(c.space);
    int hmax = 1, vmax = 1;
    for (int i = 0; i < nc; ++i) {
      hmax = std::max(hmax, c.hv[i][0]);
      vmax = std::max(vmax, c.hv[i][1]);
    }
    for (int i = 0; i < nc; ++i) {
      const int bw = (c.w + 8 * hmax - 1) / (8 * hmax) * c.hv[i][0];
      const int bh = (c.h + 8 * vmax - 1) / (8 * vmax) * c.hv[i][1];
      const int rows = jpeg::coefBandRows(bw);
      ASSERT_GT(bh, rows) << c.name << " component " << i;
      ASSERT_NE(bh % rows, 0) << c.name << " component " << i;
    }
    const std::vector<uint8_t> file = makeFile(c, b.quality);
    ASSERT_EQ(containsMarker(file, 0xdd), c.restart != 0);
    auto img = test::decodeBytes(file);
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().text;
    expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()), c.name);
  }
}

// Coefficients are held in one byte each until a value leaves -127..127. Large point transforms
// make every value of a first scan a multiple of 256 and every new value of a refinement 128, so
// blocks move to wide storage in both kinds of scan (more of them than one chunk of wide blocks
// holds) and are refined there, while Cr is refined one bit at a time in the narrow store.
TEST(JpegDecoderDiff, LargePointTransformsWidenBlocks) {
  std::vector<jpeg_scan_info> scans = {{3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 8}};
  for (int al = 7; al >= 0; --al) scans.push_back({1, {0}, 1, 63, al + 1, al});
  scans.push_back({1, {1}, 1, 63, 0, 0});
  scans.push_back({1, {2}, 1, 63, 0, 2});
  scans.push_back({1, {2}, 1, 63, 2, 1});
  scans.push_back({1, {2}, 1, 63, 1, 0});
  scans.push_back({3, {0, 1, 2}, 0, 0, 1, 0});
  EncodeOptions o;
  o.width = 520;
  o.height = 300;
  o.h[0] = o.v[0] = 2;
  o.progressive = true;
  o.quality = 100;
  o.progressiveScans = scans;
  const std::vector<uint8_t> file =
      test::libjpeg::encode(o, test::libjpeg::photoPixels(o.width, o.height, 3, 7));
  ASSERT_EQ(countMarker(file, 0xda), static_cast<int>(scans.size()));
  ASSERT_GT(66 * 38, static_cast<int>(jpeg::kWideChunk));  // luma blocks
  auto img = test::decodeBytes(file);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()), "point transforms");
}

// Refinements visit only the values a block already has, by its mask of non-zero positions.
// The script splits the band differently in each scan (first scans 1..5 and 6..63, refinements of
// 6..63, 1..63, 1..20 and 21..63, so bands start past 1 and end before 63) and refines the same
// positions three times. Below a noisy top, columns of flat blocks and of sawteeth that repeat
// every block give long end-of-band runs whose blocks still take correction bits, in byte slots
// and (for the steeper teeth) in wide blocks; the runs cross from one coefficient band into the
// next, and with restarts they end at every interval.
TEST(JpegDecoderDiff, RefinementsOfSplitBands) {
  const int w = 1040, h = 520;  // 130 x 65 blocks: two coefficient bands
  ASSERT_GT(65, jpeg::coefBandRows(130));
  const int kSlopes[] = {0, 2, 5, 9, 20};  // flat columns, then ever steeper teeth
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  uint32_t seed = 99;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int slope = kSlopes[x / 80 % 5];
      const int v = y < 160 ? static_cast<int>(seed >> 24) : 16 + slope * (x % 8);
      px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(v, 255));
    }
  }
  const std::vector<jpeg_scan_info> scans = {
      {1, {0}, 0, 0, 0, 1},  {1, {0}, 1, 5, 0, 2}, {1, {0}, 6, 63, 0, 3}, {1, {0}, 6, 63, 3, 2},
      {1, {0}, 1, 63, 2, 1}, {1, {0}, 0, 0, 1, 0}, {1, {0}, 1, 20, 1, 0}, {1, {0}, 21, 63, 1, 0},
  };
  for (unsigned restart : {0u, 37u}) {
    const std::vector<uint8_t> file = progressiveGray(w, h, px, scans, restart);
    ASSERT_EQ(countMarker(file, 0xda), static_cast<int>(scans.size()));
    ASSERT_EQ(containsMarker(file, 0xd0), restart != 0);
    auto img = test::decodeBytes(file);
    ASSERT_TRUE(img.has_value()) << img.error().text;
    expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()),
                     "split bands, restart " + std::to_string(restart));
  }
}

// Scans whose blocks mostly have no history: flat block rows (of several levels, so their DC
// values differ) above and below a few noisy rows and a column of noisy blocks, in a file of
// three coefficient bands. The first script is all end-of-band runs outside the noise, with
// refinements from bit 10 down, so runs pass wide blocks that take correction bits (bits 9 to 7
// and below), rows that have none and whole bands no scan stores into; the second is the shape of
// a hostile file, one position per scan and ten refinements each, over the flat image alone.
TEST(JpegDecoderDiff, EndOfBandRunsOverBlocksWithoutHistory) {
  const int w = 1040, h = 3 * 8 * jpeg::coefBandRows(130) - 40;
  std::vector<uint8_t> noisy(static_cast<size_t>(w) * h), flat(noisy.size());
  uint32_t seed = 5;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const bool noise = (y >= h / 2 && y < h / 2 + 24) || (x >= 512 && x < 520 && y % 64 < 8);
      const size_t i = static_cast<size_t>(y) * w + x;
      flat[i] = static_cast<uint8_t>(40 + 50 * (x / 200) + (y / 96) % 3 * 8);
      noisy[i] = noise ? static_cast<uint8_t>(seed >> 24) : flat[i];
    }
  }
  std::vector<jpeg_scan_info> deep = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 10}};
  for (int al = 9; al >= 0; --al) deep.push_back({1, {0}, 1, 63, al + 1, al});
  std::vector<jpeg_scan_info> perPosition = {{1, {0}, 0, 0, 0, 0}};
  for (int k = 1; k < 64; ++k) {
    // libjpeg takes point transforms up to 10 for 8-bit samples.
    perPosition.push_back({1, {0}, k, k, 0, 10});
    for (int ah = 10; ah > 0; --ah) perPosition.push_back({1, {0}, k, k, ah, ah - 1});
  }
  struct Case {
    const char* name;
    const std::vector<uint8_t>& px;
    const std::vector<jpeg_scan_info>& scans;
    unsigned restart;
  };
  const Case cases[] = {
      {"deep refinements", noisy, deep, 0},
      {"deep refinements, restarts", noisy, deep, 37},
      {"one position per scan", flat, perPosition, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = progressiveGray(w, h, c.px, c.scans, c.restart);
    ASSERT_EQ(countMarker(file, 0xda), static_cast<int>(c.scans.size())) << c.name;
    auto img = test::decodeBytes(file);
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().text;
    expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()), c.name);
  }
}

// Markers that carry metadata (here an EXIF orientation) and the tolerated oddities between
// segments change nothing.
TEST(JpegDecoderStream, MetadataAndStrayBytesAreIgnored) {
  const DiffCase c{"s", Space::YCbCr, 40, 24, {{2, 1}, {1, 1}, {1, 1}, {1, 1}}, false, 0};
  const std::vector<uint8_t> file = makeFile(c);
  auto plain = test::decodeBytes(file);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;

  // APP1 Exif with orientation 6, a comment, an APP15, then garbage, a stray FF 00, a restart
  // marker and fill bytes in front of the next marker.
  const std::vector<uint8_t> exif = {
      0xff, 0xe1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2a, 0, 0, 0, 8,
      0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   6,   0, 0,    0, 0, 0, 0};
  const std::vector<uint8_t> extra = {0xff, 0xfe, 0x00, 0x05, 'h',  'i',  '!',  0xff, 0xef, 0x00,
                                      0x02, 0x12, 0x34, 0xff, 0x00, 0xff, 0xd3, 0xff, 0xff};
  std::vector<uint8_t> edited(file.size() + exif.size() + extra.size());
  auto out = std::copy(file.begin(), file.begin() + 2, edited.begin());
  out = std::copy(exif.begin(), exif.end(), out);
  out = std::copy(extra.begin(), extra.end(), out);
  std::copy(file.begin() + 2, file.end(), out);
  auto img = test::decodeBytes(edited);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  ASSERT_EQ(img->model, plain->model);
  ASSERT_EQ(img->size, plain->size);
  EXPECT_EQ(std::memcmp(img->data.get(), plain->data.get(), img->size), 0);
}

// Colour-model rules: RGB coding by the Adobe transform or the R, G, B identifiers unless JFIF.
TEST(JpegDecoderColor, RgbCodingRules) {
  struct Row {
    const char* what;
    int jfif, adobe;
    int ids[3];
    PixelModel model;
  };
  const Row rows[] = {
      {"Adobe transform 0, no JFIF", 0, 1, {1, 2, 3}, PixelModel::PremulRGBA8},
      {"Adobe transform 0 with JFIF", 1, 1, {1, 2, 3}, PixelModel::YCbCr},
      {"R G B identifiers, no markers", 0, 0, {'R', 'G', 'B'}, PixelModel::PremulRGBA8},
      {"R G B identifiers with JFIF", 1, 0, {'R', 'G', 'B'}, PixelModel::YCbCr},
      {"other identifiers, no markers", 0, 0, {1, 2, 3}, PixelModel::YCbCr},
  };
  for (const Row& r : rows) {
    EncodeOptions o;
    o.width = 20;
    o.height = 12;
    o.space = Space::RGB;  // Adobe transform 0 when the marker is written
    o.jfif = r.jfif;
    o.adobe = r.adobe;
    for (int i = 0; i < 3; ++i) o.ids[i] = r.ids[i];
    const std::vector<uint8_t> file =
        test::libjpeg::encode(o, test::libjpeg::photoPixels(20, 12, 3));
    ASSERT_FALSE(file.empty());
    auto img = test::decodeBytes(file);
    ASSERT_TRUE(img.has_value()) << r.what << ": " << img.error().text;
    EXPECT_EQ(img->model, r.model) << r.what;
    expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()), r.what);
  }
}

TEST(JpegDecoderColor, FourComponentsNeedAdobeMarker) {
  EncodeOptions o;
  o.width = 16;
  o.height = 8;
  o.space = Space::CMYK;
  o.adobe = 0;
  const std::vector<uint8_t> file = test::libjpeg::encode(o, test::libjpeg::photoPixels(16, 8, 4));
  auto img = test::decodeBytes(file);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().text,
            "unsupported JPEG feature: unknown color model: 4-component JPEG doesn't have Adobe "
            "APP14 metadata");
}

TEST(JpegDecoderColor, CmykSamplesAreInvertedInks) {
  EncodeOptions o;
  o.width = 16;
  o.height = 16;
  o.space = Space::CMYK;
  o.quality = 100;
  std::vector<uint8_t> px(16 * 16 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 0;  // stored 0 -> full ink
    px[i + 1] = 255;
    px[i + 2] = 55;
    px[i + 3] = 200;
  }
  auto img = test::decodeBytes(test::libjpeg::encode(o, px));
  ASSERT_TRUE(img.has_value()) << img.error().text;
  ASSERT_EQ(img->model, PixelModel::CMYK8);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = img->row(y) + 4 * x;
      ASSERT_EQ(p[0], 255);
      ASSERT_EQ(p[1], 0);
      ASSERT_EQ(p[2], 200);
      ASSERT_EQ(p[3], 55);
    }
  }
}

// A read failure inside the headers or the entropy-coded data ends the call with the host's text.
TEST(JpegDecoderStream, HostReadErrorIsReported) {
  for (bool prog : {false, true}) {
    const DiffCase c{"f", Space::YCbCr, 200, 120, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, prog, 0};
    const std::vector<uint8_t> file = makeFile(c);
    ASSERT_GT(file.size(), 9000u);
    for (size_t limit : {size_t{100}, size_t{5000}, file.size() / 2, file.size() - 3}) {
      test::FailingSource src(file, limit, "read x.jpg: input/output error");
      Reader r(src);
      auto img = decodeJpeg(r);
      ASSERT_FALSE(img.has_value()) << limit;
      EXPECT_EQ(img.error().text, "read x.jpg: input/output error") << limit;
      EXPECT_EQ(img.error().kind, ErrorKind::Host) << limit;
    }
  }
}

// Damaged copies of valid files (bytes changed, runs zeroed, cut short) must decode or fail with
// one of the reader's texts; run under the sanitizers this also checks every buffer access.
TEST(JpegDecoderRobustness, MutatedAndTruncatedFiles) {
  const DiffCase sources[] = {
      {"b", Space::YCbCr, 40, 24, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, false, 2},
      {"p", Space::YCbCr, 40, 24, {{2, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 0},
      {"pr", Space::Gray, 33, 17, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, 1},
      {"k", Space::CMYK, 24, 16, {{2, 2}, {1, 1}, {1, 1}, {2, 2}}, true, 0},
  };
  uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int decoded = 0, failed = 0;
  for (const DiffCase& c : sources) {
    const std::vector<uint8_t> file = makeFile(c);
    ASSERT_FALSE(file.empty());
    auto check = [&](const std::vector<uint8_t>& bytes) {
      auto img = test::decodeBytes(bytes);
      if (img) {
        ++decoded;
        ASSERT_GE(img->size,
                  static_cast<size_t>(img->width()) * img->height() * bytesPerPixel(img->model));
      } else {
        ++failed;
        ASSERT_TRUE(knownErrorText(img.error().text)) << img.error().text;
      }
    };
    for (size_t len = 2; len < file.size(); len += 1 + len / 16) {
      check(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(len)));
    }
    for (int i = 0; i < 1500; ++i) {
      std::vector<uint8_t> m = file;
      const int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = 2 + next() % (m.size() - 2);
        switch (next() % 4) {
          case 0:
            m[at] = static_cast<uint8_t>(next());
            break;
          case 1:
            m[at] ^= static_cast<uint8_t>(1u << (next() % 8));
            break;
          case 2:
            std::fill(m.begin() + static_cast<ptrdiff_t>(at),
                      m.begin() + static_cast<ptrdiff_t>(std::min(m.size(), at + 1 + next() % 16)),
                      uint8_t{0xff});
            break;
          default:
            m.resize(at);
            break;
        }
        if (m.size() <= 2) break;
      }
      check(m);
    }
  }
  EXPECT_GT(decoded, 0);
  EXPECT_GT(failed, 0);
}

#else

TEST(JpegDecoderDiff, NeedsLibjpeg) {
  GTEST_SKIP() << "libjpeg is not available";
}

#endif  // IMGBATCH_HAVE_LIBJPEG

TEST(JpegDecoderReference, ReferenceFiles) {
  IMGBATCH_REQUIRE_SHARED();
  const auto dir = test::sharedDir() / "corpus" / "reference";
  for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
    const std::vector<uint8_t> file = test::readFileBytes(dir / name);
    ASSERT_FALSE(file.empty()) << name;
    auto img = test::decodeBytes(file);
    ASSERT_TRUE(img.has_value()) << name << ": " << img.error().text;
    EXPECT_EQ(img->model, PixelModel::YCbCr) << name;
#if defined(IMGBATCH_HAVE_LIBJPEG)
    expectMatchesRaw(*img, test::libjpeg::decodeRaw(file.data(), file.size()), name);
#endif
  }
  const std::pair<const char*, const char*> refused[] = {
      {"testimgari.jpg", "unsupported JPEG feature: unknown marker"},
      {"monkey12.jpg", "unsupported JPEG feature: precision"},
  };
  for (const auto& [name, text] : refused) {
    auto img = test::decodeBytes(test::readFileBytes(dir / name));
    ASSERT_FALSE(img.has_value()) << name;
    EXPECT_EQ(img.error().text, text) << name;
  }
}

// Every broken file decodes or fails with one of the reader's texts; the sanitizer build checks
// that none of them reads out of bounds.
TEST(JpegDecoderCorpus, BrokenFilesDecodeOrFailCleanly) {
  IMGBATCH_REQUIRE_SHARED();
  const auto dir = test::sharedDir() / "corpus" / "broken" / "jpg";
  int files = 0, decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::vector<uint8_t> file = test::readFileBytes(entry.path());
    ++files;
    auto img = test::decodeBytes(file);
    if (img) {
      ++decoded;
      EXPECT_TRUE(img->model == PixelModel::Gray8 || img->model == PixelModel::YCbCr ||
                  img->model == PixelModel::PremulRGBA8 || img->model == PixelModel::CMYK8)
          << entry.path();
      EXPECT_GE(img->size, static_cast<size_t>(img->width()) * img->height()) << entry.path();
    } else if (file.size() >= 2 && file[0] == 0xff && file[1] == 0xd8) {
      EXPECT_TRUE(knownErrorText(img.error().text)) << entry.path() << ": " << img.error().text;
    } else {
      EXPECT_FALSE(img.error().text.empty()) << entry.path();
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(decoded, 0);
}

// ---- Hand-built streams: the acceptance rules of the segment reader and every refusal text ----

using Bytes = std::vector<uint8_t>;

void put(Bytes& out, std::initializer_list<int> bytes) {
  for (int v : bytes) out.push_back(static_cast<uint8_t>(v));
}
void put(Bytes& out, const Bytes& bytes) {
  for (uint8_t v : bytes) out.push_back(v);
}

// A stream made of segments: FF, marker, 16-bit length, payload.
struct Jpg {
  Bytes b;
  Jpg() { put(b, {0xff, 0xd8}); }
  Jpg& seg(uint8_t marker, const Bytes& payload) {
    const size_t len = payload.size() + 2;
    put(b, {0xff, marker, static_cast<int>(len >> 8), static_cast<int>(len & 0xff)});
    put(b, payload);
    return *this;
  }
  Jpg& raw(const Bytes& bytes) {
    put(b, bytes);
    return *this;
  }
  Jpg& eoi() { return raw({0xff, 0xd9}); }
};

Bytes dqt(uint8_t pqtq = 0x00) {
  Bytes p((pqtq >> 4) == 1 ? 129 : 65, 1);
  p[0] = pqtq;
  return p;
}
// One component (id 1), or three (ids 1, 2, 3) with the given factors.
Bytes sof(int w, int h, const Bytes& factors = {0x11}, uint8_t precision = 8) {
  Bytes p;
  put(p, {precision, h >> 8, h & 0xff, w >> 8, w & 0xff, static_cast<int>(factors.size())});
  for (size_t i = 0; i < factors.size(); ++i) put(p, {static_cast<int>(i + 1), factors[i], 0});
  return p;
}
// A table with a single one-bit code "0" for `symbol`.
Bytes dht(uint8_t tcth, uint8_t symbol) {
  Bytes p(18, 0);
  p[0] = tcth;
  p[1] = 1;
  p[17] = symbol;
  return p;
}
// Scan header over the listed component ids, tables 0/0, with the given spectral fields.
Bytes sos(const Bytes& ids, uint8_t ss = 0, uint8_t se = 63, uint8_t ahal = 0, uint8_t tables = 0) {
  Bytes p{static_cast<uint8_t>(ids.size())};
  for (uint8_t id : ids) put(p, {id, tables});
  put(p, {ss, se, ahal});
  return p;
}

// SOI, DQT, SOF0 (8x8 grey or as given), DC and AC tables with code "0" for symbol 0.
Jpg baseline(int w = 8, int h = 8, uint8_t sofMarker = 0xc0) {
  Jpg j;
  j.seg(0xdb, dqt())
      .seg(sofMarker, sof(w, h))
      .seg(0xc4, dht(0x00, 0x00))
      .seg(0xc4, dht(0x10, 0x00));
  return j;
}

// Each 8x8 block of the tables above is the bits "00": DC difference 0, then end of block.
// 0x3f holds one such block padded with ones, 0x0f two.

struct Case {
  const char* name;
  Bytes file;
  const char* error;  // nullptr: decodes
};

std::vector<Case> cases() {
  const std::string f = "invalid JPEG format: ";
  std::vector<Case> v;
  auto add = [&](const char* name, const Jpg& j, const char* e) { v.push_back({name, j.b, e}); };

  add("minimal baseline", baseline().seg(0xda, sos({1})).raw({0x3f}).eoi(), nullptr);
  add("extended sequential with 16-bit quantiser",
      Jpg()
          .seg(0xdb, dqt(0x10))
          .seg(0xc1, sof(8, 8))
          .seg(0xc4, dht(0x00, 0))
          .seg(0xc4, dht(0x12, 0))
          .seg(0xda, sos({1}, 0, 63, 0, 0x02))
          .raw({0x3f})
          .eoi(),
      nullptr);
  add("restart markers with fill bytes",
      baseline(24, 8)
          .seg(0xdd, {0, 1})
          .seg(0xda, sos({1}))
          .raw({0x3f, 0xff, 0xd0, 0x3f, 0xff, 0xff, 0xd1, 0x3f})
          .eoi(),
      nullptr);
  add("trailing data after the scan skipped",
      baseline().seg(0xda, sos({1})).raw({0x3f, 1, 2}).eoi(), nullptr);

  v.push_back({"five bytes", {0xff, 0xd8, 0, 0, 0}, "unexpected EOF"});
  add("ends inside a segment", Jpg().raw({0xff, 0xdb, 0x00, 0x43, 0x00}), "unexpected EOF");
  add("ends before EOI", baseline().seg(0xda, sos({1})).raw({0x3f}), "unexpected EOF");
  add("short segment length", Jpg().raw({0xff, 0xe1, 0x00, 0x01}),
      "invalid JPEG format: short segment length");
  add("unknown marker below C0", Jpg().seg(0x01, {}), "invalid JPEG format: unknown marker");
  add("lossless frame", Jpg().seg(0xc3, sof(8, 8)), "unsupported JPEG feature: unknown marker");
  add("arithmetic frame", Jpg().seg(0xc9, sof(8, 8)), "unsupported JPEG feature: unknown marker");
  add("second SOI", Jpg().seg(0xd8, {}), "unsupported JPEG feature: unknown marker");
  add("DNL", baseline().seg(0xdc, {0, 8}), "unsupported JPEG feature: unknown marker");

  add("multiple SOF", baseline().seg(0xc0, sof(8, 8)), "invalid JPEG format: multiple SOF markers");
  add("two components", Jpg().seg(0xc0, sof(8, 8, {0x11, 0x11})),
      "unsupported JPEG feature: number of components");
  add("12-bit", Jpg().seg(0xc1, sof(8, 8, {0x11}, 12)), "unsupported JPEG feature: precision");
  {
    Bytes p = sof(8, 8);
    p[5] = 3;
    add("count byte disagrees", Jpg().seg(0xc0, p), "invalid JPEG format: SOF has wrong length");
  }
  {
    Bytes p = sof(8, 8, {0x11, 0x11, 0x11});
    p[9] = 1;
    add("repeated component id", Jpg().seg(0xc0, p),
        "invalid JPEG format: repeated component identifier");
  }
  {
    Bytes p = sof(8, 8);
    p[8] = 4;
    add("Tq 4", Jpg().seg(0xc0, p), "invalid JPEG format: bad Tq value");
  }
  add("factor 5", Jpg().seg(0xc0, sof(8, 8, {0x51})),
      "invalid JPEG format: luma/chroma subsampling ratio");
  add("factor 0", Jpg().seg(0xc0, sof(8, 8, {0x10})),
      "invalid JPEG format: luma/chroma subsampling ratio");
  add("factor 3", Jpg().seg(0xc0, sof(8, 8, {0x31})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("luma vertical 4", Jpg().seg(0xc0, sof(8, 8, {0x14, 0x11, 0x11})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("chroma finer than luma", Jpg().seg(0xc0, sof(8, 8, {0x11, 0x21, 0x21})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("chroma planes differ", Jpg().seg(0xc0, sof(8, 8, {0x22, 0x11, 0x21})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("4 components 2x1", Jpg().seg(0xc0, sof(8, 8, {0x21, 0x11, 0x11, 0x21})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("4 components K differs", Jpg().seg(0xc0, sof(8, 8, {0x22, 0x11, 0x11, 0x11})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");

  add("Pq 2", Jpg().seg(0xdb, dqt(0x20)), "invalid JPEG format: bad Pq value");
  add("DQT Tq 4", Jpg().seg(0xdb, dqt(0x04)), "invalid JPEG format: bad Tq value");
  add("DQT too short", Jpg().seg(0xdb, Bytes(10, 0)), "invalid JPEG format: DQT has wrong length");

  add("Tc 2", Jpg().seg(0xc4, dht(0x20, 0)), "invalid JPEG format: bad Tc value");
  add("Th 4", Jpg().seg(0xc4, dht(0x04, 0)), "invalid JPEG format: bad Th value");
  add("Th 2 in baseline", Jpg().seg(0xc0, sof(8, 8)).seg(0xc4, dht(0x02, 0)),
      "invalid JPEG format: bad Th value");
  add("DHT shorter than counts", Jpg().seg(0xc4, Bytes(10, 0)),
      "invalid JPEG format: DHT has wrong length");
  {
    Bytes p = dht(0x00, 0);
    p[1] = 5;  // five codes, one symbol present
    add("DHT missing symbols", Jpg().seg(0xc4, p), "invalid JPEG format: DHT has wrong length");
  }
  add("DHT no codes", Jpg().seg(0xc4, Bytes(17, 0)),
      "invalid JPEG format: Huffman table has zero length");
  {
    Bytes p(17, 0);
    p[15] = 2;
    p[16] = 255;
    p.resize(17 + 257, 0);
    add("DHT 257 codes", Jpg().seg(0xc4, p),
        "invalid JPEG format: Huffman table has excessive length");
  }
  add("DRI 3 bytes", Jpg().seg(0xdd, {0, 1, 2}), "invalid JPEG format: DRI has wrong length");

  add("scan before frame", Jpg().seg(0xda, sos({1})), "invalid JPEG format: missing SOF marker");
  add("SOS 5 bytes", baseline().seg(0xda, {1, 1, 0, 0, 63}),
      "invalid JPEG format: SOS has wrong length");
  add("SOS longer than components", baseline().seg(0xda, sos({1, 2})),
      "invalid JPEG format: SOS has wrong length");
  add("SOS count disagrees", baseline().seg(0xda, {2, 1, 0, 0, 63, 0}),
      "invalid JPEG format: SOS length inconsistent with number of components");
  add("unknown selector", baseline().seg(0xda, sos({9})),
      "invalid JPEG format: unknown component selector");
  add("repeated selector", Jpg().seg(0xc0, sof(8, 8, {0x11, 0x11, 0x11})).seg(0xda, sos({1, 1})),
      "invalid JPEG format: repeated component selector");
  add("Td 2 in baseline", baseline().seg(0xda, sos({1}, 0, 63, 0, 0x20)),
      "invalid JPEG format: bad Td value");
  add("Td 4", baseline(8, 8, 0xc1).seg(0xda, sos({1}, 0, 63, 0, 0x40)),
      "invalid JPEG format: bad Td value");
  add("Ta 2 in baseline", baseline().seg(0xda, sos({1}, 0, 63, 0, 0x02)),
      "invalid JPEG format: bad Ta value");
  add("MCU of 24 blocks",
      Jpg().seg(0xc0, sof(64, 16, {0x42, 0x42, 0x42})).seg(0xda, sos({1, 2, 3})),
      "invalid JPEG format: total sampling factors too large");

  add("DC band with AC", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 5)),
      "invalid JPEG format: bad spectral selection bounds");
  add("band past 63", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 1, 64)),
      "invalid JPEG format: bad spectral selection bounds");
  add("band reversed", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 5, 2)),
      "invalid JPEG format: bad spectral selection bounds");
  add("interleaved AC", Jpg().seg(0xc2, sof(8, 8, {0x11, 0x11, 0x11})).seg(0xda, sos({1, 2}, 1, 5)),
      "invalid JPEG format: progressive AC coefficients for more than one component");
  add("Ah not Al+1", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0, 0x20)),
      "invalid JPEG format: bad successive approximation values");
  add("Al 14", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0, 0x0e)),
      "invalid JPEG format: bad successive approximation values");
  add("refinement before first scan", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0, 0x10)),
      "invalid JPEG format: bad successive approximation values");
  add("first scan repeated",
      baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0)).raw({0x7f}).seg(0xda, sos({1}, 0, 0)),
      "invalid JPEG format: bad successive approximation values");

  add("table never defined", baseline().seg(0xda, sos({1}, 0, 63, 0, 0x10)).raw({0x3f}).eoi(),
      "invalid JPEG format: uninitialized Huffman table");
  add("no code matches", baseline().seg(0xda, sos({1})).raw({0xff, 0, 0xff, 0, 0xff, 0}).eoi(),
      "invalid JPEG format: bad Huffman code");
  add("DC category 17",
      Jpg()
          .seg(0xdb, dqt())
          .seg(0xc0, sof(8, 8))
          .seg(0xc4, dht(0x00, 17))
          .seg(0xc4, dht(0x10, 0))
          .seg(0xda, sos({1}))
          .raw({0, 0})
          .eoi(),
      "unsupported JPEG feature: excessive DC component");
  // Runs of 15 zeros, each followed by a coefficient: the fourth lands past position 63.
  add("run past the block",
      Jpg()
          .seg(0xdb, dqt())
          .seg(0xc0, sof(8, 8))
          .seg(0xc4, dht(0x00, 0))
          .seg(0xc4, dht(0x10, 0xf1))
          .seg(0xda, sos({1}))
          .raw({0x2a, 0xff, 0x00})
          .eoi(),
      "invalid JPEG format: too many coefficients");
  add("data ends at EOF", baseline().seg(0xda, sos({1})),
      "invalid JPEG format: short Huffman data");
  add("data ends at a marker", baseline().seg(0xda, sos({1})).eoi(),
      "invalid JPEG format: missing 0xff00 sequence");
  add("second block cut by a marker", baseline(16, 8).seg(0xda, sos({1})).raw({0x3f}).eoi(),
      "invalid JPEG format: missing 0xff00 sequence");
  add("wrong restart number",
      baseline(16, 8).seg(0xdd, {0, 1}).seg(0xda, sos({1})).raw({0x3f, 0xff, 0xd5, 0x3f}).eoi(),
      "invalid JPEG format: bad RST marker");
  add("no scan", baseline().eoi(), "invalid JPEG format: missing SOS marker");
  // DC first scan, AC first scan at Al 1, then an AC refinement whose symbol has size 2.
  add("refinement symbol of size 2",
      Jpg()
          .seg(0xdb, dqt())
          .seg(0xc2, sof(8, 8))
          .seg(0xc4, dht(0x00, 0))
          .seg(0xc4, dht(0x10, 0))
          .seg(0xc4, dht(0x11, 0x02))
          .seg(0xda, sos({1}, 0, 0))
          .raw({0x7f})
          .seg(0xda, sos({1}, 1, 63, 0x01))
          .raw({0x7f})
          .seg(0xda, sos({1}, 1, 63, 0x10, 0x01))
          .raw({0x00, 0x00})
          .eoi(),
      "invalid JPEG format: unexpected Huffman code");
  return v;
}

TEST(JpegDecoderErrors, StreamsAcceptedOrRefusedWithTheirText) {
  for (const Case& c : cases()) {
    auto img = test::decodeBytes(c.file);
    if (c.error == nullptr) {
      ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().text;
      EXPECT_EQ(img->model, PixelModel::Gray8) << c.name;
      for (int y = 0; y < img->height(); ++y) {
        for (int x = 0; x < img->width(); ++x) ASSERT_EQ(img->row(y)[x], 128) << c.name;
      }
    } else {
      ASSERT_FALSE(img.has_value()) << c.name;
      EXPECT_EQ(img.error().text, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace imgbatch
