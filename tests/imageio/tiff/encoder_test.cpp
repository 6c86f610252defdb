#include "imageio/tiff/encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "imageio/pixel_color.h"
#include "imageio/save_image.h"
#include "imageio/zlib_stream.h"
#include "support/helper_servers.h"
#include "support/oracles/libtiff.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

std::vector<uint8_t> tiffBytes(const Image& img) {
  MemorySink sink;
  auto s = writeTiff(img, sink);
  EXPECT_TRUE(s) << s.error().text;
  return std::move(sink.data);
}

uint16_t get16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f.at(at) | f.at(at + 1) << 8);
}
uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t{get16(f, at)} | uint32_t{get16(f, at + 2)} << 16;
}

// The directory as it lies in the file, read without libtiff.
struct RawEntry {
  uint16_t tag, type;
  uint32_t count;
  size_t fieldAt;  // file offset of the 4-byte value field
};
struct RawTiff {
  uint32_t ifdOffset = 0;
  std::vector<RawEntry> entries;
  size_t valuesAt = 0;  // just past the directory's closing zero
  const RawEntry* find(uint16_t tag) const {
    for (const RawEntry& e : entries) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }
};

RawTiff parseRaw(const std::vector<uint8_t>& f) {
  RawTiff t;
  t.ifdOffset = get32(f, 4);
  const uint16_t n = get16(f, t.ifdOffset);
  for (uint16_t i = 0; i < n; ++i) {
    const size_t at = t.ifdOffset + 2 + 12 * size_t{i};
    t.entries.push_back(RawEntry{get16(f, at), get16(f, at + 2), get32(f, at + 4), at + 8});
  }
  t.valuesAt = t.ifdOffset + 2 + 12 * size_t{n} + 4;
  EXPECT_EQ(get32(f, t.valuesAt - 4), 0u) << "a second directory is announced";
  return t;
}

// The field type of an entry, 0 when the entry is missing.
uint16_t typeOf(const RawTiff& t, uint16_t tag) {
  const RawEntry* e = t.find(tag);
  return e ? e->type : 0;
}

size_t typeSize(uint16_t type) {
  return type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 0;
}

// Checks everything about the layout that holds for every file, and returns the directory.
RawTiff checkLayout(const std::vector<uint8_t>& f) {
  RawTiff t;
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), std::string("II\x2a\0", 4));
  t = parseRaw(f);
  const RawEntry* counts = t.find(279);
  const RawEntry* offsets = t.find(273);
  EXPECT_TRUE(counts && offsets);
  if (!counts || !offsets) return t;
  EXPECT_EQ(get32(f, offsets->fieldAt), 8u);
  const uint32_t stripLen = get32(f, counts->fieldAt);
  EXPECT_EQ(t.ifdOffset % 2, 0u);
  EXPECT_EQ(t.ifdOffset, 8 + stripLen + (stripLen & 1));
  if (stripLen & 1) {
    EXPECT_EQ(f.at(8 + stripLen), 0) << "pad byte";
  }
  // Level 6 zlib stream: CMF 78, FLG 9C.
  EXPECT_EQ(f.at(8), 0x78);
  EXPECT_EQ(f.at(9), 0x9c);

  // Tags rise strictly; values longer than 4 bytes follow the directory in entry order, and the
  // file ends with the last of them.
  size_t next = t.valuesAt;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const RawEntry& e = t.entries[i];
    if (i > 0) {
      EXPECT_LT(t.entries[i - 1].tag, e.tag);
    }
    const size_t bytes = typeSize(e.type) * e.count;
    EXPECT_NE(bytes, 0u) << "tag " << e.tag;
    if (bytes > 4) {
      EXPECT_EQ(get32(f, e.fieldAt), next) << "tag " << e.tag;
      next += bytes;
    } else if (bytes == 2) {
      EXPECT_EQ(get16(f, e.fieldAt + 2), 0) << "SHORT not left-aligned, tag " << e.tag;
    }
  }
  EXPECT_EQ(next, f.size());
  return t;
}

// The value of a one-value SHORT or LONG entry.
std::optional<uint32_t> scalar(const std::vector<uint8_t>& f, const RawTiff& t, uint16_t tag) {
  const RawEntry* e = t.find(tag);
  if (!e || e->count != 1) return std::nullopt;
  if (e->type == 3) return get16(f, e->fieldAt);
  if (e->type == 4) return get32(f, e->fieldAt);
  return std::nullopt;
}

struct ModelCase {
  const char* name;
  PixelModel model;
  ChromaRatio ratio;
  uint16_t photometric, bits, samples, extra;  // extra 0: no ExtraSamples
};

const ModelCase kModels[] = {
    {"Gray8", PixelModel::Gray8, ChromaRatio::R444, 1, 8, 1, 0},
    {"Gray16", PixelModel::Gray16, ChromaRatio::R444, 1, 16, 1, 0},
    {"Indexed8", PixelModel::Indexed8, ChromaRatio::R444, 3, 8, 1, 0},
    {"StraightRGBA8", PixelModel::StraightRGBA8, ChromaRatio::R444, 2, 8, 4, 2},
    {"StraightRGBA16", PixelModel::StraightRGBA16, ChromaRatio::R444, 2, 16, 4, 2},
    {"PremulRGBA8", PixelModel::PremulRGBA8, ChromaRatio::R444, 2, 8, 4, 1},
    {"PremulRGBA16", PixelModel::PremulRGBA16, ChromaRatio::R444, 2, 16, 4, 1},
    {"YCbCr444", PixelModel::YCbCr, ChromaRatio::R444, 2, 8, 4, 1},
    {"YCbCr420", PixelModel::YCbCr, ChromaRatio::R420, 2, 8, 4, 1},
    {"YCbCr411", PixelModel::YCbCr, ChromaRatio::R411, 2, 8, 4, 1},
    {"YCbCr410", PixelModel::YCbCr, ChromaRatio::R410, 2, 8, 4, 1},
    {"CMYK8", PixelModel::CMYK8, ChromaRatio::R444, 2, 8, 4, 1},
};

// Odd sizes, so that chroma blocks are cut at the edges.
Image modelImage(const ModelCase& c) {
  return test::patternImage(c.model, 37, 23, c.ratio);
}

// The strip samples the file must hold, in host order as libtiff hands them out.
std::vector<uint8_t> expectedSamples(const Image& img) {
  std::vector<uint8_t> out;
  const int32_t w = img.width(), h = img.height();
  for (int32_t y = 0; y < h; ++y) {
    if (img.model == PixelModel::YCbCr || img.model == PixelModel::CMYK8) {
      for (int32_t x = 0; x < w; ++x) {
        const Color16 c = pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
        for (uint16_t v : {c.r, c.g, c.b}) out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(255);
      }
    } else {
      const uint8_t* r = img.row(y);
      out.insert(out.end(), r, r + static_cast<size_t>(w) * bytesPerPixel(img.model));
    }
  }
  return out;
}

TEST(TiffEncoder, DirectoryHoldsExactlyTheEntriesOfEachModel) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.name);
    const Image img = modelImage(c);
    const std::vector<uint8_t> f = tiffBytes(img);
    const RawTiff t = checkLayout(f);

    std::vector<uint16_t> tags;
    for (const RawEntry& e : t.entries) tags.push_back(e.tag);
    std::vector<uint16_t> want = {256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 296};
    if (c.model == PixelModel::Indexed8) want.push_back(320);
    if (c.extra != 0) want.push_back(338);
    EXPECT_EQ(tags, want);

    EXPECT_EQ(scalar(f, t, 256), 37u);
    EXPECT_EQ(typeOf(t, 256), 3);
    EXPECT_EQ(scalar(f, t, 257), 23u);
    EXPECT_EQ(typeOf(t, 257), 3);
    EXPECT_EQ(scalar(f, t, 259), 8u);
    EXPECT_EQ(scalar(f, t, 262), c.photometric);
    EXPECT_EQ(typeOf(t, 262), 3);
    EXPECT_EQ(typeOf(t, 273), 4);
    EXPECT_EQ(scalar(f, t, 277), c.samples);
    EXPECT_EQ(scalar(f, t, 278), 23u);
    EXPECT_EQ(typeOf(t, 278), 3);
    EXPECT_EQ(typeOf(t, 279), 4);
    EXPECT_EQ(scalar(f, t, 296), 2u);
    if (c.extra != 0) {
      EXPECT_EQ(scalar(f, t, 338), c.extra);
    }

    const RawEntry* bps = t.find(258);
    ASSERT_NE(bps, nullptr);
    ASSERT_EQ(bps->type, 3);
    ASSERT_EQ(bps->count, c.samples);
    const size_t bpsAt = c.samples == 1 ? bps->fieldAt : get32(f, bps->fieldAt);
    for (uint16_t i = 0; i < c.samples; ++i) EXPECT_EQ(get16(f, bpsAt + 2 * i), c.bits);
    for (uint16_t tag : {282, 283}) {
      const RawEntry* r = t.find(tag);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->type, 5);
      EXPECT_EQ(r->count, 1u);
      EXPECT_EQ(get32(f, get32(f, r->fieldAt)), 72u);
      EXPECT_EQ(get32(f, get32(f, r->fieldAt) + 4), 1u);
    }

    // The strip inflates to the samples of the model's row.
    const std::vector<uint8_t> want8 = expectedSamples(img);
    std::vector<uint8_t> got(want8.size() + 16);
    uLongf gotLen = got.size();
    ASSERT_EQ(::uncompress(got.data(), &gotLen, f.data() + 8, scalar(f, t, 279).value_or(0)), Z_OK);
    got.resize(gotLen);
    if (c.bits == 16 && std::endian::native == std::endian::big) {
      for (size_t i = 0; i + 1 < got.size(); i += 2) std::swap(got[i], got[i + 1]);
    }
    EXPECT_TRUE(got == want8);
  }
}

// The converted models over every value pair: the strip must hold pixelColor's high bytes.
TEST(TiffEncoder, ConvertedSamplesMatchPixelColorOverTheWholeRange) {
  Image cmyk = *makeImage("", PixelModel::CMYK8, Rect{0, 0, 256, 256});
  Image ycc = *makeImage("", PixelModel::YCbCr, Rect{0, 0, 256, 256});
  for (int32_t y = 0; y < 256; ++y) {
    for (int32_t x = 0; x < 256; ++x) {
      uint8_t* p = cmyk.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(255 - x);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>(y);
      ycc.row(y)[x] = static_cast<uint8_t>(x);
      ycc.cbRow(y)[x] = static_cast<uint8_t>(y);
      ycc.crRow(y)[x] = static_cast<uint8_t>(x * 7 + y);
    }
  }
  for (const Image* img : {&cmyk, &ycc}) {
    const std::vector<uint8_t> f = tiffBytes(*img);
    const RawTiff t = checkLayout(f);
    const std::vector<uint8_t> want = expectedSamples(*img);
    std::vector<uint8_t> got(want.size());
    uLongf gotLen = got.size();
    ASSERT_EQ(::uncompress(got.data(), &gotLen, f.data() + 8, scalar(f, t, 279).value_or(0)), Z_OK);
    ASSERT_EQ(gotLen, want.size());
    EXPECT_TRUE(got == want) << (img == &cmyk ? "CMYK8" : "YCbCr");
  }
}

TEST(TiffEncoder, ColorMapHoldsPremultipliedPaletteAndZerosBeyondIt) {
  Image img = test::patternImage(PixelModel::Indexed8, 9, 7);
  img.palette.form = PaletteForm::Straight8;
  img.palette.entries.resize(16);
  for (uint16_t i = 0; i < 16; ++i) {
    img.palette.entries[i] =
        PaletteEntry{static_cast<uint16_t>(16 * i + 15), static_cast<uint16_t>(200 - 5 * i),
                     static_cast<uint16_t>(3 * i), static_cast<uint16_t>(17 * i)};
  }
  for (size_t i = 0; i < img.size; ++i) img.data[i] &= 15;
  const std::vector<uint8_t> f = tiffBytes(img);
  const RawTiff t = checkLayout(f);
  ASSERT_EQ(t.entries.size(), 13u);
  const RawEntry* map = t.find(320);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->type, 3);
  ASSERT_EQ(map->count, 768u);
  const size_t at = get32(f, map->fieldAt);
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = 0, g = 0, b = 0;
    if (i < 16) {
      const PaletteEntry& e = img.palette.entries[i];
      r = e.r * 257u * e.a / 255;
      g = e.g * 257u * e.a / 255;
      b = e.b * 257u * e.a / 255;
    }
    EXPECT_EQ(get16(f, at + 2 * i), r) << i;
    EXPECT_EQ(get16(f, at + 512 + 2 * i), g) << i;
    EXPECT_EQ(get16(f, at + 1024 + 2 * i), b) << i;
  }
}

TEST(TiffEncoder, OddStripIsPaddedAndEvenStripIsNot) {
  bool sawOdd = false, sawEven = false;
  for (int32_t w = 1; w <= 64 && !(sawOdd && sawEven); ++w) {
    const std::vector<uint8_t> f = tiffBytes(test::patternImage(PixelModel::Gray8, w, 3));
    const RawTiff t = checkLayout(f);
    const uint32_t len = scalar(f, t, 279).value_or(0);
    bool& seen = (len & 1) ? sawOdd : sawEven;
    if (seen) continue;
    seen = true;
    SCOPED_TRACE("width " + std::to_string(w) + ", strip of " + std::to_string(len));
    // The header points past the pad byte; StripByteCounts keeps the strip's own length.
    EXPECT_EQ(get32(f, 4), 8 + len + (len & 1));
    EXPECT_EQ(t.entries.size(), 12u);
  }
  EXPECT_TRUE(sawOdd);
  EXPECT_TRUE(sawEven);
}

TEST(TiffEncoder, SidesAbove65535AreWrittenAsLong) {
  struct Case {
    int32_t w, h;
    uint16_t widthType, lengthType;
  };
  for (const Case c : {Case{70000, 1, 4, 3}, Case{1, 70000, 3, 4}, Case{65535, 1, 3, 3}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<uint8_t> f = tiffBytes(test::patternImage(PixelModel::Gray8, c.w, c.h));
    const RawTiff t = checkLayout(f);
    EXPECT_EQ(typeOf(t, 256), c.widthType);
    EXPECT_EQ(typeOf(t, 257), c.lengthType);
    EXPECT_EQ(typeOf(t, 278), c.lengthType);
    EXPECT_EQ(scalar(f, t, 256), static_cast<uint32_t>(c.w));
    EXPECT_EQ(scalar(f, t, 257), static_cast<uint32_t>(c.h));
    EXPECT_EQ(scalar(f, t, 278), static_cast<uint32_t>(c.h));
  }
}

TEST(TiffEncoder, EmptyImageGivesAWholeFileWithAnEmptyStrip) {
  Image img = *makeImage("", PixelModel::Gray8, Rect{0, 0, 0, 4});
  const std::vector<uint8_t> f = tiffBytes(img);
  const RawTiff t = checkLayout(f);
  EXPECT_EQ(t.entries.size(), 12u);
  EXPECT_EQ(scalar(f, t, 256), 0u);
  uint8_t out[4];
  uLongf outLen = sizeof out;
  EXPECT_EQ(::uncompress(out, &outLen, f.data() + 8, scalar(f, t, 279).value_or(0)), Z_OK);
  EXPECT_EQ(outLen, 0u);
}

// Fails its n-th write (counting from 0) and records any write that comes after.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  Status write(std::span<const uint8_t>) override {
    if (calls_ > failAt_) ++afterFailure;
    if (calls_++ == failAt_) return fail("write out.tif: disk full");
    return {};
  }
  bool failed() const { return calls_ > failAt_; }
  int afterFailure = 0;

 private:
  int failAt_;
  int calls_ = 0;
};

TEST(TiffEncoder, WriteFailureEndsTheWriterWithItsError) {
  const Image img = test::patternImage(PixelModel::PremulRGBA8, 20, 10);
  for (int k = 0;; ++k) {
    FailingSink sink(k);
    const Status s = writeTiff(img, sink);
    if (!sink.failed()) {
      EXPECT_TRUE(s);
      EXPECT_GT(k, 0);
      break;
    }
    ASSERT_FALSE(s) << "write " << k;
    EXPECT_EQ(s.error().text, "write out.tif: disk full");
    EXPECT_EQ(sink.afterFailure, 0);
  }
}

// Memory that may or may not be able to go back (a file or a pipe), and that can fail: every
// write that would carry it past `capacity` bytes, or the rewrite of the header.
class TestSink final : public ByteSink {
 public:
  explicit TestSink(bool seekable, size_t capacity = SIZE_MAX, bool failRewrite = false)
      : seekable_(seekable), capacity_(capacity), failRewrite_(failRewrite) {}
  Status write(std::span<const uint8_t> b) override {
    if (failed) ++afterFailure;
    if (failed || b.size() > capacity_ - data.size()) {
      failed = true;
      return fail("write out.tif: disk full");
    }
    data.insert(data.end(), b.begin(), b.end());
    return {};
  }
  std::optional<uint64_t> position() const override {
    if (!seekable_) return std::nullopt;
    return data.size();
  }
  Status rewrite(uint64_t at, std::span<const uint8_t> b) override {
    ++rewrites;
    if (failed) ++afterFailure;
    EXPECT_TRUE(seekable_);
    EXPECT_LE(at + b.size(), data.size());
    if (failRewrite_) return fail("write out.tif: disk full");
    std::copy(b.begin(), b.end(), data.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }
  std::vector<uint8_t> data;
  bool failed = false;
  int afterFailure = 0;
  int rewrites = 0;

 private:
  bool seekable_;
  size_t capacity_;
  bool failRewrite_;
};

// Noise does not compress: the strip of the largest runs over several compressor buffers.
std::vector<Image> streamingImages() {
  std::vector<Image> imgs;
  for (const ModelCase& c : kModels) imgs.push_back(modelImage(c));
  imgs.push_back(test::patternImage(PixelModel::PremulRGBA8, 256, 161));
  imgs.push_back(test::patternImage(PixelModel::YCbCr, 190, 121, ChromaRatio::R420));
  imgs.push_back(*makeImage("", PixelModel::Gray8, Rect{0, 0, 0, 3}));
  return imgs;
}

// A sink that can go back gets the strip as it is compressed and the directory offset patched in
// afterwards; one that cannot gets the strip after it was held whole. The files are the same.
TEST(TiffEncoderStreaming, StreamedFileEqualsHeldFile) {
  bool sawOdd = false, sawEven = false, sawLong = false;
  for (const Image& img : streamingImages()) {
    SCOPED_TRACE(std::to_string(static_cast<int>(img.model)) + " " + std::to_string(img.width()));
    TestSink held(false), streamed(true);
    ASSERT_TRUE(writeTiff(img, held));
    ASSERT_TRUE(writeTiff(img, streamed));
    EXPECT_EQ(held.rewrites, 0);
    EXPECT_EQ(streamed.rewrites, 1);
    EXPECT_EQ(streamed.data, held.data);
    checkLayout(streamed.data);
    const uint32_t stripLen = get32(streamed.data, parseRaw(streamed.data).find(279)->fieldAt);
    (stripLen & 1 ? sawOdd : sawEven) = true;
    sawLong = sawLong || stripLen > 2 * (size_t{1} << 16);

    // The header patch lands in this file even when the sink held bytes before it.
    MemorySink after;
    after.data = {1, 2, 3};
    ASSERT_TRUE(writeTiff(img, after));
    EXPECT_EQ(std::vector<uint8_t>(after.data.begin() + 3, after.data.end()), held.data);
  }
  EXPECT_TRUE(sawOdd);
  EXPECT_TRUE(sawEven);
  EXPECT_TRUE(sawLong);

  // The same through a file on disk, which goes back with the host's own calls.
  const Image img = test::patternImage(PixelModel::YCbCr, 190, 121, ChromaRatio::R420);
  TestSink held(false);
  ASSERT_TRUE(writeTiff(img, held));
  test::TempDir dir;
  const Status saved = saveImage(img, dir.str() + "/out.tiff");
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(test::readFileBytes(dir.path() / "out.tiff"), held.data);
}

// A failing write in the middle of the streamed strip, or anywhere else, ends the writer with the
// sink's error; nothing is written after it, and what was written is the start of the file (but
// for the directory offset, which is patched in last).
// Strips that run over several compressor pieces, rows cut at their seams: the threads that
// compress a piece form its rows. The strip holds every row once, and the file is the same
// whoever took part.
TEST(TiffEncoderHelpers, RowsCutAtPieceSeamsComeOnce) {
  HelperPool pool;
  Servers serving(pool, 3);
  for (const Image& img : {test::patternImage(PixelModel::Gray8, 2001, 1100),
                           test::patternImage(PixelModel::YCbCr, 701, 900, ChromaRatio::R420)}) {
    SCOPED_TRACE(static_cast<int>(img.model));
    const std::vector<uint8_t> want = expectedSamples(img);
    ASSERT_GT(want.size(), Deflater::kDeflatePiece);
    const std::vector<uint8_t> alone = tiffBytes(img);
    const RawTiff t = checkLayout(alone);
    std::vector<uint8_t> got(want.size() + 16);
    uLongf gotLen = got.size();
    ASSERT_EQ(
        ::uncompress(got.data(), &gotLen, alone.data() + 8, scalar(alone, t, 279).value_or(0)),
        Z_OK);
    got.resize(gotLen);
    EXPECT_TRUE(got == want);
    expectSameFileWithHelpers(
        pool, 3, img, alone,
        [](const Image& i, ByteSink& out, const CodecContext& c) { return writeTiff(i, out, c); });
  }
}

TEST(TiffEncoderStreaming, FailureAnywhereEndsTheWriterWithItsError) {
  const Image img = test::patternImage(PixelModel::PremulRGBA8, 211, 157);
  TestSink whole(true);
  ASSERT_TRUE(writeTiff(img, whole));
  const size_t n = whole.data.size();
  for (size_t capacity : {size_t{0}, size_t{4}, size_t{7}, size_t{8}, size_t{1} << 16,
                          (size_t{1} << 16) + 9, n / 2, n - 300, n - 1}) {
    SCOPED_TRACE(capacity);
    for (bool seekable : {true, false}) {
      TestSink sink(seekable, capacity);
      const Status s = writeTiff(img, sink);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, "write out.tif: disk full");
      EXPECT_EQ(sink.afterFailure, 0);
      EXPECT_EQ(sink.rewrites, 0);
      ASSERT_LE(sink.data.size(), capacity);
      std::vector<uint8_t> start(whole.data.begin(), whole.data.begin() + sink.data.size());
      if (seekable && start.size() >= 8) std::fill(start.begin() + 4, start.begin() + 8, 0);
      EXPECT_EQ(sink.data, start);
    }
  }
  TestSink noPatch(true, SIZE_MAX, true);
  const Status s = writeTiff(img, noPatch);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "write out.tif: disk full");
  EXPECT_EQ(noPatch.data.size(), n);
}

#if IMGBATCH_HAVE_LIBTIFF

using LibtiffMessages = test::libtiff::Messages;
using test::libtiff::TiffPtr;
constexpr auto libtiffStrip = test::libtiff::firstStrip;

TEST(TiffEncoderLibtiff, ReadsEveryModelWithItsTagsAndSamples) {
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.name);
    LibtiffMessages messages;
    Image img = modelImage(c);
    img.bounds = Rect{5, 9, 5 + img.width(), 9 + img.height()};  // the offset is not stored
    const std::vector<uint8_t> bytes = tiffBytes(img);
    TiffPtr tif = test::libtiff::openMemory(bytes);
    ASSERT_TRUE(tif) << messages.text();
    uint32_t w = 0, h = 0, rows = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, unit = 0, planar = 0;
    float xres = 0, yres = 0;
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xres), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yres), 1);
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit), 1);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    EXPECT_EQ(w, 37u);
    EXPECT_EQ(h, 23u);
    EXPECT_EQ(rows, 23u);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(samples, c.samples);
    EXPECT_EQ(photometric, c.photometric);
    EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(xres, 72.0f);
    EXPECT_EQ(yres, 72.0f);
    EXPECT_EQ(unit, RESUNIT_INCH);
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    EXPECT_EQ(TIFFIsTiled(tif.get()), 0);
    EXPECT_EQ(TIFFNumberOfStrips(tif.get()), 1u);
    uint16_t predictor = 0;
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_PREDICTOR, &predictor), 0);

    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    const int hasExtra = TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (c.extra != 0) {
      ASSERT_EQ(hasExtra, 1);
      ASSERT_EQ(extraCount, 1);
      EXPECT_EQ(extra[0], c.extra);
    } else {
      EXPECT_EQ(hasExtra, 0);
    }

    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    const int hasMap = TIFFGetField(tif.get(), TIFFTAG_COLORMAP, &red, &green, &blue);
    EXPECT_EQ(hasMap, c.model == PixelModel::Indexed8 ? 1 : 0);
    if (hasMap) {
      for (uint32_t i = 0; i < 256; ++i) {
        const Color16 p = paletteColor(img.palette, static_cast<uint8_t>(i));
        EXPECT_EQ(red[i], i < img.palette.entries.size() ? p.r : 0);
        EXPECT_EQ(green[i], i < img.palette.entries.size() ? p.g : 0);
        EXPECT_EQ(blue[i], i < img.palette.entries.size() ? p.b : 0);
      }
    }

    EXPECT_TRUE(libtiffStrip(tif.get()) == expectedSamples(img));
    EXPECT_EQ(messages.text(), "");
  }
}

TEST(TiffEncoderLibtiff, DecodesOddAndEvenStripsAndLongSides) {
  struct Case {
    int32_t w, h;
  };
  // The small cases give strips of both parities for this pattern (checked at the end).
  bool parity[2] = {false, false};
  for (const Case c : {Case{70000, 1}, Case{1, 70000}, Case{5, 3}, Case{6, 3}, Case{7, 3}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    LibtiffMessages messages;
    const Image img = test::patternImage(PixelModel::Gray8, c.w, c.h);
    const std::vector<uint8_t> bytes = tiffBytes(img);
    TiffPtr tif = test::libtiff::openMemory(bytes);
    ASSERT_TRUE(tif) << messages.text();
    uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    EXPECT_EQ(w, static_cast<uint32_t>(c.w));
    EXPECT_EQ(h, static_cast<uint32_t>(c.h));
    uint64_t* counts = nullptr;
    ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    EXPECT_EQ(get32(bytes, 4), 8 + counts[0] + (counts[0] & 1));
    parity[counts[0] & 1] = true;
    EXPECT_TRUE(libtiffStrip(tif.get()) == expectedSamples(img));
    EXPECT_EQ(messages.text(), "");
  }
  EXPECT_TRUE(parity[0] && parity[1]) << "the cases no longer cover both strip parities";
}

#else

TEST(TiffEncoderLibtiff, ReadsEveryModelWithItsTagsAndSamples) {
  GTEST_SKIP() << "libtiff was not found at configure time";
}

#endif

}  // namespace
}  // namespace imgbatch
