#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imageio/byte_reader.h"
#include "imageio/gif/decoder.h"
#include "imageio/gif/gif_bytes.h"
#include "imageio/open_image.h"
#include "support/oracles/giflib.h"
#include "support/split_reads.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using test::gifbytes::Builder;
using test::gifbytes::CodePacker;

std::string errorOf(const std::vector<uint8_t>& bytes) {
  auto img = test::decodeBytes(bytes);
  return img ? std::string("(decoded)") : img.error().text;
}

// Literal codes for the pixels, framed by clear and end-of-information codes.
std::vector<uint8_t> literalData(int lit, const std::vector<uint8_t>& pixels, bool eoi = true) {
  CodePacker p(lit);
  p.put(p.clear());
  for (uint8_t v : pixels) p.put(v);
  if (eoi) p.put(p.eoi());
  return p.bytes();
}

// A 2 x 2 frame in a 4 x 4 screen with a 4-entry global table, pixels 0 1 2 3.
Builder smallFrame() {
  Builder b;
  b.header(4, 4).descriptor(0, 0, 2, 2).raw({2});
  return b;
}

TEST(GifDecoder, DecodesFrameWithBoundsAndPalette) {
  Builder b;
  b.header(100, 100, 1)
      .descriptor(10, 20, 3, 2)
      .raw({2})
      .blocks(literalData(2, {0, 1, 2, 3, 2, 1}));
  b.raw({0, 0x3B});
  auto img = test::decodeBytes(b.out);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->model, PixelModel::Indexed8);
  EXPECT_EQ(img->bounds.x0, 10);
  EXPECT_EQ(img->bounds.y0, 20);
  EXPECT_EQ(img->bounds.x1, 13);
  EXPECT_EQ(img->bounds.y1, 22);
  EXPECT_EQ(img->palette.form, PaletteForm::Straight8);
  ASSERT_EQ(img->palette.entries.size(), 4u);
  EXPECT_EQ(img->palette.entries[3].r, 3);
  EXPECT_EQ(img->palette.entries[3].g, 6);
  EXPECT_EQ(img->palette.entries[3].b, 9);
  EXPECT_EQ(img->palette.entries[3].a, 255);
  EXPECT_EQ(std::vector<uint8_t>(img->row(0), img->row(0) + 3), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(std::vector<uint8_t>(img->row(1), img->row(1) + 3), (std::vector<uint8_t>{3, 2, 1}));
}

TEST(GifDecoder, TransparentIndexBlanksOrLengthensTheFramesTable) {
  {
    Builder b;
    b.header(2, 1, 3).gce(200).descriptor(0, 0, 2, 1).raw({4}).blocks(literalData(4, {15, 1}));
    b.raw({0});
    auto img = test::decodeBytes(b.out);
    ASSERT_TRUE(img) << img.error().text;
    ASSERT_EQ(img->palette.entries.size(), 201u);
    EXPECT_EQ(img->palette.entries[15].a, 255);
    for (size_t i = 16; i <= 200; ++i) {
      const PaletteEntry& e = img->palette.entries[i];
      EXPECT_TRUE(e.r == 0 && e.g == 0 && e.b == 0 && e.a == 0) << i;
    }
  }
  {
    // An index inside the table turns that entry transparent black; without the flag the
    // extension changes nothing.
    Builder b;
    b.header(2, 1, 1).gce(2).descriptor(0, 0, 2, 1).raw({2}).blocks(literalData(2, {2, 3}));
    b.raw({0});
    auto img = test::decodeBytes(b.out);
    ASSERT_TRUE(img) << img.error().text;
    ASSERT_EQ(img->palette.entries.size(), 4u);
    EXPECT_EQ(img->palette.entries[2].a, 0);
    EXPECT_EQ(img->palette.entries[2].r, 0);
    EXPECT_EQ(img->palette.entries[3].a, 255);

    Builder c;
    c.header(2, 1, 1).gce(-1).descriptor(0, 0, 2, 1).raw({2}).blocks(literalData(2, {2, 3}));
    c.raw({0});
    auto plain = test::decodeBytes(c.out);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->palette.entries[2].a, 255);
  }
}

TEST(GifDecoder, InterlacedRowsComeOutInRowOrder) {
  for (int h : {1, 2, 3, 4, 5, 8, 9, 13, 17, 33}) {
    // Stored row k holds the value k; row y must hold the stored position of y.
    std::vector<uint8_t> pixels;
    const int w = 3;
    const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    std::vector<int> storedOf(h);
    int k = 0;
    for (int p = 0; p < 4; ++p) {
      for (int y = first[p]; y < h; y += step[p]) storedOf[y] = k++;
    }
    for (int s = 0; s < h; ++s) {
      for (int x = 0; x < w; ++x) pixels.push_back(static_cast<uint8_t>(s));
    }
    Builder b;
    b.header(w, h, 7).descriptor(0, 0, w, h, 0x40).raw({8}).blocks(literalData(8, pixels)).raw({0});
    auto img = test::decodeBytes(b.out);
    ASSERT_TRUE(img) << h << ": " << img.error().text;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ASSERT_EQ(img->row(y)[x], storedOf[y]) << "h " << h << " y " << y;
    }
  }
}

TEST(GifDecoder, EmptyFrames) {
  for (const auto& [w, h] : {std::pair{0, 9}, std::pair{7, 0}, std::pair{0, 0}}) {
    for (uint8_t flags : {0x00, 0x40}) {
      Builder b;
      b.header(8, 9)
          .descriptor(1, 0, w, h, flags)
          .raw({2})
          .blocks(CodePacker(2).put({4, 5}).bytes());
      b.raw({0});
      auto img = test::decodeBytes(b.out);
      ASSERT_TRUE(img) << img.error().text;
      EXPECT_EQ(img->width(), w);
      EXPECT_EQ(img->height(), h);
      EXPECT_EQ(img->bounds.x0, 1);
    }
  }
}

TEST(GifDecoder, ErrorTexts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  auto with = [](auto f) {
    Builder b;
    f(b);
    return b.out;
  };
  const std::vector<uint8_t> ok4 = literalData(2, {0, 1, 2, 3});
  const std::vector<Case> cases = {
      {"version 88a", with([](Builder& b) { b.header(1, 1, 0, "GIF88a"); }),
       "gif: can't recognize format \"GIF88a\""},
      {"unprintable version byte", with([](Builder& b) {
         b.header(1, 1, 0,
                  "GIF8\x01"
                  "a");
       }),
       "gif: can't recognize format \"GIF8\\x01a\""},
      {"short header", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, "gif: reading header: unexpected EOF"},
      {"short global table", with([](Builder& b) {
         b.raw({'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0x81, 0, 0, 1, 2});
       }),
       "gif: reading color table: unexpected EOF"},
      {"nothing after the header", with([](Builder& b) { b.header(1, 1); }),
       "gif: reading frames: unexpected EOF"},
      {"unknown block", with([](Builder& b) { b.header(1, 1).raw({0x00}); }),
       "gif: unknown block type: 0x00"},
      {"unknown block ab", with([](Builder& b) { b.header(1, 1).raw({0xab}); }),
       "gif: unknown block type: 0xab"},
      {"trailer first", with([](Builder& b) { b.header(1, 1).raw({0x3B}); }),
       "gif: missing image data"},
      {"no extension label", with([](Builder& b) { b.header(1, 1).raw({0x21}); }),
       "gif: reading extension: unexpected EOF"},
      {"unknown extension", with([](Builder& b) {
         b.header(1, 1).raw({0x21, 0x02, 0});
       }),
       "gif: unknown extension 0x02"},
      {"comment cut short", with([](Builder& b) {
         b.header(1, 1).raw({0x21, 0xFE, 5, 'a', 'b'});
       }),
       "gif: reading extension: unexpected EOF"},
      {"application without terminator", with([](Builder& b) {
         b.header(1, 1).raw({0x21, 0xFF, 1, 'x'});
       }),
       "gif: reading extension: unexpected EOF"},
      {"graphic control cut short", with([](Builder& b) {
         b.header(1, 1).raw({0x21, 0xF9, 4, 1, 0});
       }),
       "gif: can't read graphic control: unexpected EOF"},
      {"graphic control size 5", with([](Builder& b) {
         b.header(1, 1).raw({0x21, 0xF9, 5, 1, 0, 0, 0, 0});
       }),
       "gif: invalid graphic control extension block size: 5"},
      {"graphic control terminator 7", with([](Builder& b) {
         b.header(1, 1).raw({0x21, 0xF9, 4, 1, 0, 0, 0, 7});
       }),
       "gif: invalid graphic control extension block terminator: 7"},
      {"descriptor cut short", with([](Builder& b) {
         b.header(4, 4).raw({0x2C, 0, 0, 0});
       }),
       "gif: can't read image descriptor: unexpected EOF"},
      {"one column beyond the screen",
       with([](Builder& b) { b.header(4, 4).descriptor(1, 0, 4, 4); }),
       "gif: frame bounds larger than image bounds"},
      {"one row beyond the screen", with([](Builder& b) { b.header(4, 4).descriptor(0, 3, 4, 2); }),
       "gif: frame bounds larger than image bounds"},
      {"no table at all",
       with([](Builder& b) { b.header(4, 4, -1).descriptor(0, 0, 2, 2).raw({2}); }),
       "gif: no color table"},
      {"short local table", with([](Builder& b) {
         b.header(4, 4, -1).descriptor(0, 0, 2, 2, 0x82).raw({1, 2, 3});
       }),
       "gif: reading color table: unexpected EOF"},
      {"no code size", with([](Builder& b) { b.header(4, 4).descriptor(0, 0, 2, 2); }),
       "gif: reading image data: unexpected EOF"},
      {"code size 1", with([](Builder& b) { b.header(4, 4).descriptor(0, 0, 2, 2).raw({1}); }),
       "gif: pixel size in decode out of range: 1"},
      {"code size 9", with([](Builder& b) { b.header(4, 4).descriptor(0, 0, 2, 2).raw({9}); }),
       "gif: pixel size in decode out of range: 9"},
      {"end code before the last pixel", with([](Builder& b) {
         b = smallFrame();
         b.blocks(literalData(2, {0, 1, 2})).raw({0});
       }),
       "gif: not enough image data"},
      {"terminator before the last pixel",  // 16 bits of codes: no padding to read as a code
       with([](Builder& b) {
         b.header(4, 4).descriptor(0, 0, 3, 2).raw({2});
         b.blocks(literalData(2, {0, 1, 2, 3}, false)).raw({0});
       }),
       "gif: not enough image data"},
      {"data cut inside a sub-block", with([&](Builder& b) {
         b = smallFrame();
         b.raw({static_cast<uint8_t>(ok4.size() + 3)}).raw(ok4);
       }),
       "gif: not enough image data"},
      {"pixels complete, file cut before the terminator", with([&](Builder& b) {
         b = smallFrame();
         b.blocks(ok4);
       }),
       "gif: reading image data: unexpected EOF"},
      {"one pixel too many", with([](Builder& b) {
         b = smallFrame();
         b.blocks(literalData(2, {0, 1, 2, 3, 0})).raw({0});
       }),
       "gif: too much image data"},
      {"code not yet in the table", with([](Builder& b) {
         b = smallFrame();
         b.blocks(CodePacker(2).put({4, 0, 7}).bytes()).raw({0});
       }),
       "gif: reading image data: lzw: invalid code"},
      {"index beyond a 4-entry table", with([](Builder& b) {
         b.header(2, 1).descriptor(0, 0, 2, 1).raw({3}).blocks(literalData(3, {1, 4})).raw({0});
       }),
       "gif: invalid pixel value"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.bytes), c.text) << c.what;
}

TEST(GifDecoder, DataAfterTheLastPixel) {
  // clear, 0, 1 and 2 take 3 bits, 3 and the end code 4: 20 bits in 3 bytes.
  const std::vector<uint8_t> d = literalData(2, {0, 1, 2, 3});
  ASSERT_EQ(d.size(), 3u);
  // Without the end code the 16 bits fill 2 bytes exactly.
  const std::vector<uint8_t> noEnd = literalData(2, {0, 1, 2, 3}, false);
  ASSERT_EQ(noEnd.size(), 2u);
  CodePacker clears(2);
  clears.put({4, 0, 1, 2, 3, 4, 4, 5});
  const std::vector<uint8_t> c = clears.bytes();
  ASSERT_EQ(c.size(), 4u);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;  // the sub-blocks and terminator after the code size byte
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", {3, d[0], d[1], d[2], 0}, true},
      {"unused bytes in the last sub-block", {6, d[0], d[1], d[2], 9, 9, 9, 0}, true},
      {"unused bytes, then another sub-block", {4, d[0], d[1], d[2], 9, 1, 9, 0}, false},
      {"a one-byte sub-block after an exact end", {3, d[0], d[1], d[2], 1, 9, 0}, true},
      {"a two-byte sub-block after an exact end", {3, d[0], d[1], d[2], 2, 9, 9, 0}, false},
      {"two one-byte sub-blocks after an exact end", {3, d[0], d[1], d[2], 1, 9, 1, 9, 0}, false},
      {"codes split over sub-blocks", {1, d[0], 2, d[1], d[2], 0}, true},
      {"no end code", {2, noEnd[0], noEnd[1], 0}, true},
      {"clear codes before the end code", {4, c[0], c[1], c[2], c[3], 0}, true},
  };
  for (const Case& k : cases) {
    Builder b = smallFrame();
    b.raw(k.data).raw({0x3B});
    EXPECT_EQ(errorOf(b.out), k.ok ? "(decoded)" : "gif: too much image data") << k.what;
  }
}

TEST(GifDecoder, FullTableWithoutClearKeepsTwelveBitCodes) {
  // 5000 literal codes after one clear: the table fills at 4096 entries and stays as it is.
  std::mt19937 rng(7);
  std::vector<uint8_t> pixels(5000);
  for (auto& p : pixels) p = static_cast<uint8_t>(rng());
  CodePacker p(8);
  p.put(p.clear());
  for (uint8_t v : pixels) p.put(v);
  ASSERT_EQ(p.width(), 12u);
  p.put(p.eoi());
  Builder b;
  b.header(100, 50, 7).descriptor(0, 0, 100, 50).raw({8}).blocks(p.bytes()).raw({0, 0x3B});
  auto img = test::decodeBytes(b.out);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(std::vector<uint8_t>(img->data.get(), img->data.get() + 5000), pixels);
#ifdef IMGBATCH_HAVE_GIFLIB
  auto ref = test::giflib::decodeFirstFrame(b.out);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->pixels, pixels);
#endif
}

TEST(GifDecoder, ReadsNothingBeyondTheFirstFrame) {
  Builder b;
  b.header(2, 2).descriptor(0, 0, 2, 2).raw({2}).blocks(literalData(2, {0, 1, 2, 3})).raw({0});
  const size_t end = b.out.size();
  b.raw({0x2C, 0xff, 0xff});  // a broken second frame
  MemorySource src(b.out);
  Reader r(src);
  auto img = decodeGif(r);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(r.offset(), end);
}

// The file cut at every offset, or failing to read there: each fails with one GIF text (the
// host's text behind a GIF prefix, still of the host kind), until the cut lies past the first
// frame.
TEST(GifDecoder, CutOrFailingAtEveryOffset) {
  Builder b;
  b.header(9, 9, 2).raw({0x21, 0xFE, 3, 'a', 'b', 'c', 0}).gce(1);
  std::vector<uint8_t> pixels(8 * 9);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 8);
  b.descriptor(1, 0, 8, 9, 0x40).raw({3}).blocks(literalData(3, pixels), {20, 20}).raw({0});
  const size_t end = b.out.size();
  b.raw({0x2C, 1, 2, 3});
  const std::set<std::string> cutTexts = {"gif: reading header: unexpected EOF",
                                          "gif: reading color table: unexpected EOF",
                                          "gif: reading frames: unexpected EOF",
                                          "gif: reading extension: unexpected EOF",
                                          "gif: can't read graphic control: unexpected EOF",
                                          "gif: can't read image descriptor: unexpected EOF",
                                          "gif: reading image data: unexpected EOF",
                                          "gif: not enough image data"};
  const std::string host = "read in.gif: input/output error";
  for (size_t k = 6; k < b.out.size(); ++k) {
    const std::vector<uint8_t> cut(b.out.begin(), b.out.begin() + static_cast<ptrdiff_t>(k));
    test::FailingSource failing(b.out, k, "read in.gif: input/output error");
    auto fromCut = test::decodeBytes(cut);
    auto fromFailing = decodeImage(failing);
    if (k >= end) {
      EXPECT_TRUE(fromCut) << k;
      EXPECT_TRUE(fromFailing) << k;
      continue;
    }
    ASSERT_FALSE(fromCut) << k;
    EXPECT_TRUE(cutTexts.contains(fromCut.error().text)) << k << ": " << fromCut.error().text;
    EXPECT_EQ(fromCut.error().kind, fromCut.error().text == "gif: not enough image data"
                                        ? ErrorKind::Format
                                        : ErrorKind::Truncated)
        << k;
    ASSERT_FALSE(fromFailing) << k;
    const std::string& t = fromFailing.error().text;
    EXPECT_TRUE(t.starts_with("gif: ") && t.ends_with(": " + host)) << k << ": " << t;
    EXPECT_EQ(fromFailing.error().kind, ErrorKind::Host) << k;
  }
}

TEST(GifDecoder, SignatureRow) {
  EXPECT_EQ(errorOf({'G', 'I', 'F', '8', '9'}), "image: unknown format");
  EXPECT_EQ(errorOf({'G', 'I', 'F', '8', '9', 'b', 0, 0}), "image: unknown format");
  Builder b87;
  b87.header(2, 2, 1, "GIF87a")
      .descriptor(0, 0, 2, 2)
      .raw({2})
      .blocks(literalData(2, {3, 2, 1, 0}));
  b87.raw({0});
  EXPECT_EQ(errorOf(b87.out), "(decoded)");
}

#ifdef IMGBATCH_HAVE_GIFLIB

using test::giflib::Frame;
using test::giflib::Rgb;

std::vector<Rgb> colors(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Rgb> c(n);
  for (auto& e : c)
    e = Rgb{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
  return c;
}

// Smooth content gives long strings; noise fills the code table quickly.
std::vector<uint8_t> pixelsOf(int w, int h, int ncolors, bool noise, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = noise ? static_cast<int>(rng() % ncolors) : ((x / 3 + y / 5) % ncolors);
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
    }
  }
  return p;
}

// Our first frame against giflib's: bounds, palette with transparency applied, indices.
void expectSameAsGiflib(const std::vector<uint8_t>& bytes, const std::string& what) {
  SCOPED_TRACE(what);
  auto ref = test::giflib::decodeFirstFrame(bytes);
  ASSERT_TRUE(ref) << "giflib cannot read the first frame";
  auto img = test::decodeBytes(bytes);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->bounds.x0, ref->left);
  EXPECT_EQ(img->bounds.y0, ref->top);
  EXPECT_EQ(img->width(), ref->width);
  EXPECT_EQ(img->height(), ref->height);
  std::vector<PaletteEntry> want;
  for (const Rgb& c : ref->colors) want.push_back(PaletteEntry{c[0], c[1], c[2], 255});
  if (ref->transparent >= 0) {
    if (static_cast<size_t>(ref->transparent) >= want.size()) want.resize(ref->transparent + 1);
    want[ref->transparent] = PaletteEntry{0, 0, 0, 0};
  }
  ASSERT_EQ(img->palette.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const PaletteEntry& a = img->palette.entries[i];
    ASSERT_TRUE(a.r == want[i].r && a.g == want[i].g && a.b == want[i].b && a.a == want[i].a) << i;
  }
  ASSERT_EQ(img->size, ref->pixels.size());
  EXPECT_EQ(std::vector<uint8_t>(img->data.get(), img->data.get() + img->size), ref->pixels);
}

TEST(GifDecoderGiflib, FirstFrameEqualsGiflibs) {
  struct Fixture {
    std::string what;
    int sw, sh;
    std::vector<Rgb> global;
    std::vector<Frame> frames;
  };
  std::vector<Fixture> fixtures;
  fixtures.push_back({"static smooth 256",
                      160,
                      120,
                      colors(256, 1),
                      {Frame{0, 0, 160, 120, false, {}, -1, pixelsOf(160, 120, 256, false, 1)}}});
  fixtures.push_back({"static noise 256",
                      301,
                      203,
                      colors(256, 2),
                      {Frame{0, 0, 301, 203, false, {}, -1, pixelsOf(301, 203, 256, true, 2)}}});
  for (int n : {2, 4, 16, 64}) {
    fixtures.push_back({"noise " + std::to_string(n) + " colours",
                        97,
                        61,
                        colors(n, n),
                        {Frame{0, 0, 97, 61, false, {}, -1, pixelsOf(97, 61, n, true, n)}}});
  }
  for (int h : {1, 2, 5, 8, 9, 17, 40}) {
    fixtures.push_back({"interlaced height " + std::to_string(h),
                        23,
                        h,
                        colors(32, 3),
                        {Frame{0, 0, 23, h, true, {}, -1, pixelsOf(23, h, 32, false, 3)}}});
  }
  fixtures.push_back(
      {"local table over a global one",
       50,
       40,
       colors(4, 4),
       {Frame{0, 0, 50, 40, false, colors(16, 5), -1, pixelsOf(50, 40, 16, true, 4)}}});
  fixtures.push_back(
      {"local table only",
       50,
       40,
       {},
       {Frame{0, 0, 50, 40, true, colors(128, 6), -1, pixelsOf(50, 40, 128, false, 5)}}});
  fixtures.push_back({"transparent index inside the table",
                      30,
                      30,
                      colors(8, 7),
                      {Frame{0, 0, 30, 30, false, {}, 3, pixelsOf(30, 30, 8, true, 6)}}});
  fixtures.push_back(
      {"transparent index in a local table",
       30,
       30,
       colors(8, 8),
       {Frame{0, 0, 30, 30, false, colors(32, 9), 31, pixelsOf(30, 30, 32, true, 7)}}});
  fixtures.push_back({"frame offset inside the screen",
                      100,
                      100,
                      colors(64, 10),
                      {Frame{10, 20, 30, 40, false, {}, -1, pixelsOf(30, 40, 64, true, 8)}}});
  fixtures.push_back({"frame touching the screen's corner",
                      100,
                      100,
                      colors(64, 11),
                      {Frame{70, 60, 30, 40, true, {}, -1, pixelsOf(30, 40, 64, false, 9)}}});
  fixtures.push_back(
      {"animated",
       64,
       48,
       colors(16, 12),
       {Frame{0, 0, 64, 48, false, {}, 2, pixelsOf(64, 48, 16, true, 10)},
        Frame{8, 8, 20, 10, false, colors(4, 13), -1, pixelsOf(20, 10, 4, true, 11)}}});
  for (const Fixture& f : fixtures) {
    auto enc = test::giflib::encode(f.sw, f.sh, f.global, f.frames);
    ASSERT_FALSE(enc.bytes.empty()) << f.what;
    expectSameAsGiflib(enc.bytes, f.what);
  }
}

TEST(GifDecoderGiflib, FaultsInLaterFramesGoUnnoticed) {
  auto enc = test::giflib::encode(
      64, 48, colors(16, 20),
      {Frame{4, 2, 50, 40, false, {}, -1, pixelsOf(50, 40, 16, true, 20)},
       Frame{0, 0, 64, 48, false, colors(256, 21), -1, pixelsOf(64, 48, 256, true, 21)}});
  ASSERT_EQ(enc.frameEnds.size(), 2u);
  const size_t end = enc.frameEnds[0];
  std::vector<uint8_t> cut(enc.bytes.begin(), enc.bytes.begin() + static_cast<ptrdiff_t>(end + 40));
  expectSameAsGiflib(cut, "second frame cut short");
  std::vector<uint8_t> garbage = enc.bytes;
  for (size_t i = end + 12; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31);
  expectSameAsGiflib(garbage, "second frame's data overwritten");
  std::vector<uint8_t> badBlock(enc.bytes.begin(), enc.bytes.begin() + static_cast<ptrdiff_t>(end));
  badBlock.push_back(0x99);
  auto img = test::decodeBytes(badBlock);
  EXPECT_TRUE(img) << img.error().text;
}

// Files made by Pillow and ImageMagick, which have LZW encoders of their own.
TEST(GifDecoderGiflib, FilesOfOtherEncoders) {
  const bool havePil = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  const bool haveMagick = std::filesystem::exists("/usr/bin/convert");
  if (!havePil && !haveMagick)
    GTEST_SKIP() << "neither /usr/bin/python3 with PIL nor /usr/bin/convert";
  test::TempDir dir;
  const std::string d = dir.str();
  std::vector<std::string> made;
  if (havePil) {
    const std::string script = R"(
import sys
from PIL import Image
d = sys.argv[1]
w, h = 150, 101
rgb = Image.new('RGB', (w, h))
rgb.putdata([((x * 5 + y) % 256, (y * 3 + x // 4) % 256, (x * y) % 256) for y in range(h) for x in range(w)])
rgb.save(d + '/pil_rgb.gif')
rgb.save(d + '/pil_interlaced.gif', interlace=True)
p = Image.new('P', (33, 17))
p.putpalette([(i * 7) % 256 for i in range(768)])
p.putdata([(x * 7 + y) % 64 for y in range(17) for x in range(33)])
p.save(d + '/pil_transparent.gif', transparency=5)
frames = [rgb.quantize(64), rgb.rotate(90).quantize(32), rgb.transpose(Image.FLIP_LEFT_RIGHT).quantize(16)]
frames[0].save(d + '/pil_animated.gif', save_all=True, append_images=frames[1:], duration=50, loop=0)
)";
    const std::string py = d + "/make.py";
    FILE* f = std::fopen(py.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + py + "' '" + d + "'").c_str()), 0);
    for (const char* n : {"pil_rgb", "pil_interlaced", "pil_transparent", "pil_animated"})
      made.push_back(n);
  }
  if (haveMagick) {
    const std::vector<std::pair<std::string, std::string>> cmds = {
        {"im_gradient", "-size 97x61 gradient:red-blue"},
        {"im_interlaced", "-size 64x80 plasma:fractal -seed 3 -interlace Line"},
        {"im_offset", "-size 30x40 gradient:yellow-green -page 100x100+10+20"},
        {"im_transparent", "-size 40x40 xc:none -fill red -draw 'circle 20,20 20,5'"},
        {"im_animated", "-delay 10 -size 64x48 gradient:white-black gradient:red-green -loop 0"},
    };
    for (const auto& [name, args] : cmds) {
      const std::string cmd =
          "/usr/bin/convert " + args + " '" + d + "/" + name + ".gif' 2>/dev/null";
      if (std::system(cmd.c_str()) == 0) made.push_back(name);
    }
  }
  ASSERT_FALSE(made.empty());
  for (const std::string& name : made) {
    expectSameAsGiflib(test::readFileBytes(dir.path() / (name + ".gif")), name);
  }
}

#else

TEST(GifDecoderGiflib, FirstFrameEqualsGiflibs) {
  GTEST_SKIP() << "giflib not found";
}
TEST(GifDecoderGiflib, FaultsInLaterFramesGoUnnoticed) {
  GTEST_SKIP() << "giflib not found";
}
TEST(GifDecoderGiflib, FilesOfOtherEncoders) {
  GTEST_SKIP() << "giflib not found";
}

#endif

// Real-world files, many of them damaged: each decodes or fails with one GIF error text. Where
// both we and giflib read the first frame, the two agree.
TEST(GifDecoderCorpus, BrokenFilesDecodeOrFailCleanly) {
  IMGBATCH_REQUIRE_SHARED();
  const auto folder = test::sharedDir() / "corpus" / "broken" / "gif";
  int files = 0, decoded = 0, compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto bytes = test::readFileBytes(entry.path());
    const std::string name = entry.path().filename().string();
    ++files;
    auto img = test::decodeBytes(bytes);
    if (!img) {
      const std::string& t = img.error().text;
      EXPECT_TRUE(t.rfind("gif: ", 0) == 0 || t == "image: unknown format") << name << ": " << t;
      EXPECT_EQ(t.find('\n'), std::string::npos) << name;
      continue;
    }
    ++decoded;
    for (size_t i = 0; i < img->size; ++i) {
      ASSERT_LT(img->data[i], img->palette.entries.size()) << name;
    }
#ifdef IMGBATCH_HAVE_GIFLIB
    if (test::giflib::decodeFirstFrame(bytes)) {
      expectSameAsGiflib(bytes, name);
      ++compared;
    }
#endif
  }
  EXPECT_GT(files, 0);
  std::printf("%d of %d files decoded, %d of them compared with giflib\n", decoded, files,
              compared);
}

}  // namespace
}  // namespace imgbatch
