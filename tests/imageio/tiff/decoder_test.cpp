#include "imageio/tiff/decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/byte_reader.h"
#include "support/oracles/libtiff.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

// ---------------------------------------------------------------------------------------------
// Hand-made files: one directory, entries in the order given, pixel data right after the header.

constexpr uint32_t kPixelsAt = 0xfffffffe;  // stands for the offset of the pixel data

struct Field {
  uint16_t tag;
  uint16_t type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, others as given
  std::vector<uint32_t> values;
  int64_t count = -1;  // when set, written in place of the number of values
};

enum : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5 };

std::vector<uint8_t> buildTiff(const std::vector<Field>& fields, const std::vector<uint8_t>& pixels,
                               bool big = false) {
  std::vector<uint8_t> out;
  auto put16 = [&](std::vector<uint8_t>& v, uint32_t x) {
    if (big) {
      v.push_back(static_cast<uint8_t>(x >> 8));
      v.push_back(static_cast<uint8_t>(x));
    } else {
      v.push_back(static_cast<uint8_t>(x));
      v.push_back(static_cast<uint8_t>(x >> 8));
    }
  };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
    if (big) {
      put16(v, x >> 16);
      put16(v, x & 0xffff);
    } else {
      put16(v, x & 0xffff);
      put16(v, x >> 16);
    }
  };
  out.push_back(big ? 'M' : 'I');
  out.push_back(big ? 'M' : 'I');
  put16(out, 42);
  const uint32_t ifd = static_cast<uint32_t>(8 + pixels.size());
  put32(out, ifd);
  out.insert(out.end(), pixels.begin(), pixels.end());

  const uint32_t valuesAt = ifd + 2 + 12 * static_cast<uint32_t>(fields.size()) + 4;
  std::vector<uint8_t> dir, extra;
  put16(dir, static_cast<uint32_t>(fields.size()));
  for (const Field& f : fields) {
    std::vector<uint8_t> val;
    for (uint32_t v : f.values) {
      if (v == kPixelsAt) v = 8;
      switch (f.type) {
        case BYTE:
        case ASCII:
          val.push_back(static_cast<uint8_t>(v));
          break;
        case SHORT:
          put16(val, v);
          break;
        case LONG:
          put32(val, v);
          break;
        case RATIONAL:
          put32(val, v);
          put32(val, 1);
          break;
        default:
          break;
      }
    }
    put16(dir, f.tag);
    put16(dir, f.type);
    put32(dir,
          f.count >= 0 ? static_cast<uint32_t>(f.count) : static_cast<uint32_t>(f.values.size()));
    if (val.size() <= 4) {
      val.resize(4, 0);
      dir.insert(dir.end(), val.begin(), val.end());
    } else {
      put32(dir, valuesAt + static_cast<uint32_t>(extra.size()));
      extra.insert(extra.end(), val.begin(), val.end());
    }
  }
  put32(dir, 0);
  out.insert(out.end(), dir.begin(), dir.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The usual fields of a one-strip image; `more` is merged in by tag.
std::vector<Field> stripFields(uint32_t w, uint32_t h, std::vector<uint32_t> bits,
                               uint32_t photometric, uint32_t compression, uint32_t byteCount,
                               std::vector<Field> more = {}) {
  std::vector<Field> f = {
      {256, LONG, {w}},
      {257, LONG, {h}},
      {258, SHORT, bits},
      {259, SHORT, {compression}},
      {262, SHORT, {photometric}},
      {273, LONG, {kPixelsAt}},
      {279, LONG, {byteCount}},
  };
  for (Field& m : more) {
    auto it = std::find_if(f.begin(), f.end(), [&](const Field& x) { return x.tag >= m.tag; });
    if (it != f.end() && it->tag == m.tag) {
      *it = m;
    } else {
      f.insert(it, m);
    }
  }
  std::erase_if(f, [](const Field& x) { return x.values.empty() && x.count < 0; });
  return f;
}

std::expected<Image, Error> decodeTiffBytes(const std::vector<uint8_t>& bytes) {
  MemorySource src(bytes);
  Reader r(src);
  return decodeTiff(r);
}

std::string errorOf(const std::expected<Image, Error>& img) {
  return img ? std::string("(decoded)") : img.error().text;
}

// Bits written most significant first from a text of '0' and '1' (other characters ignored).
std::vector<uint8_t> bitsToBytes(std::string_view bits) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TiffDecoder, RecognisedByBothByteOrderSignatures) {
  for (bool big : {false, true}) {
    auto bytes = buildTiff(stripFields(2, 1, {8}, 1, 1, 2), {10, 20}, big);
    auto img = test::decodeBytes(bytes);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img->model, PixelModel::Gray8);
    EXPECT_EQ(img->row(0)[0], 10);
    EXPECT_EQ(img->row(0)[1], 20);
  }
}

TEST(TiffDecoder, MissingPhotometricReadsAsWhiteIsZero) {
  auto fields = stripFields(3, 1, {8}, 0, 1, 3);
  std::erase_if(fields, [](const Field& f) { return f.tag == 262; });
  auto img = decodeTiffBytes(buildTiff(fields, {0, 200, 255}));
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->model, PixelModel::Gray8);
  EXPECT_EQ(img->row(0)[0], 255);
  EXPECT_EQ(img->row(0)[1], 55);
  EXPECT_EQ(img->row(0)[2], 0);
}

TEST(TiffDecoder, MissingWidthGivesEmptyImageWithoutReadingPixels) {
  // The strip points far beyond the end of the file; it must not be touched.
  std::vector<Field> fields = {{257, LONG, {5}},
                               {258, SHORT, {8}},
                               {262, SHORT, {1}},
                               {273, LONG, {0x7fffff00}},
                               {279, LONG, {100}}};
  auto img = decodeTiffBytes(buildTiff(fields, {}));
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->width(), 0);
  EXPECT_EQ(img->height(), 5);
  EXPECT_EQ(img->model, PixelModel::Gray8);
}

TEST(TiffDecoder, SixteenBitSamplesLandInHostOrderFromBothByteOrders) {
  for (bool big : {false, true}) {
    const std::vector<uint8_t> px = big ? std::vector<uint8_t>{0x12, 0x34, 0xab, 0xcd}
                                        : std::vector<uint8_t>{0x34, 0x12, 0xcd, 0xab};
    // Predictor 2 adds the second sample to the first: 0x1234 + 0xabcd = 0xbe01.
    auto img =
        decodeTiffBytes(buildTiff(stripFields(2, 1, {16}, 1, 1, 4, {{317, SHORT, {2}}}), px, big));
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img->model, PixelModel::Gray16);
    EXPECT_EQ(img->row16(0)[0], 0x1234);
    EXPECT_EQ(img->row16(0)[1], 0xbe01);
  }
}

TEST(TiffDecoder, PaletteIndicesBeyondColorMapGetOpaqueBlack) {
  const std::vector<uint32_t> cmap = {0xffff, 0x1000, 0x2222, 0x3333, 0x4444, 0x5555};  // N = 2
  auto img =
      decodeTiffBytes(buildTiff(stripFields(3, 1, {8}, 3, 1, 3, {{320, SHORT, cmap}}), {1, 0, 4}));
  ASSERT_TRUE(img) << img.error().text;
  ASSERT_EQ(img->model, PixelModel::Indexed8);
  EXPECT_EQ(img->palette.form, PaletteForm::Straight16);
  ASSERT_EQ(img->palette.entries.size(), 5u);
  const PaletteEntry e0 = img->palette.entries[0], e1 = img->palette.entries[1];
  EXPECT_EQ((std::vector<uint16_t>{e0.r, e0.g, e0.b, e0.a}),
            (std::vector<uint16_t>{0xffff, 0x2222, 0x4444, 0xffff}));
  EXPECT_EQ((std::vector<uint16_t>{e1.r, e1.g, e1.b, e1.a}),
            (std::vector<uint16_t>{0x1000, 0x3333, 0x5555, 0xffff}));
  for (size_t i = 2; i < 5; ++i) {
    const PaletteEntry e = img->palette.entries[i];
    EXPECT_EQ((std::vector<uint16_t>{e.r, e.g, e.b, e.a}),
              (std::vector<uint16_t>{0, 0, 0, 0xffff}));
  }
  EXPECT_EQ(img->row(0)[2], 4);
}

TEST(TiffDecoder, GreyWithAlphaKeepsItsAlpha) {
  // Two samples: grey 200, alpha 100; WhiteIsZero inverts only the grey.
  struct Case {
    uint32_t photometric, extra;
    PixelModel model;
    uint8_t grey;
  };
  for (const Case& c :
       {Case{1, 2, PixelModel::StraightRGBA8, 200}, Case{0, 2, PixelModel::StraightRGBA8, 55},
        Case{1, 1, PixelModel::PremulRGBA8, 200}, Case{0, 1, PixelModel::PremulRGBA8, 0}}) {
    auto img = decodeTiffBytes(buildTiff(
        stripFields(1, 1, {8, 8}, c.photometric, 1, 2, {{338, SHORT, {c.extra}}}), {200, 100}));
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img->model, c.model);
    const uint8_t* p = img->row(0);
    EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}),
              (std::vector<uint8_t>{c.grey, c.grey, c.grey, 100}));
  }
}

TEST(TiffDecoder, TiledImageDropsColumnsAndRowsOutsideTheImage) {
  // 100 x 3 grey in 64 x 64 tiles: each row of the right tile holds 36 image samples then 28
  // others, and rows 3..63 of both tiles lie below the image.
  std::vector<uint8_t> tiles(2 * 64 * 64);
  for (size_t t = 0; t < 2; ++t) {
    for (size_t y = 0; y < 64; ++y) {
      for (size_t x = 0; x < 64; ++x) {
        const size_t ix = t * 64 + x;
        tiles[t * 4096 + y * 64 + x] = static_cast<uint8_t>(ix < 100 && y < 3 ? ix + y : 0xee);
      }
    }
  }
  std::vector<Field> fields = {{256, SHORT, {100}},        {257, SHORT, {3}},
                               {258, SHORT, {8}},          {262, SHORT, {1}},
                               {322, SHORT, {64}},         {323, SHORT, {64}},
                               {324, LONG, {8, 8 + 4096}}, {325, LONG, {4096, 4096}}};
  auto img = decodeTiffBytes(buildTiff(fields, tiles));
  ASSERT_TRUE(img) << img.error().text;
  ASSERT_EQ(img->width(), 100);
  ASSERT_EQ(img->height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 100; ++x) ASSERT_EQ(img->row(y)[x], x + y) << x << "," << y;
  }
}

TEST(TiffDecoder, RefusalsAndFormatErrors) {
  const std::vector<uint8_t> px(16, 0);
  struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* text;
  };
  std::vector<Field> unsorted = stripFields(4, 4, {8}, 1, 1, 16);
  std::swap(unsorted[0], unsorted[1]);
  std::vector<Field> repeated = stripFields(4, 4, {8}, 1, 1, 16);
  repeated.insert(repeated.begin() + 1, repeated[1]);
  const Case cases[] = {
      {"unsorted", unsorted, "tiff: invalid format: tags are not sorted in ascending order"},
      {"repeated tag", repeated, "tiff: invalid format: tags are not sorted in ascending order"},
      {"field type 13", stripFields(4, 4, {8}, 1, 1, 16, {{259, 13, {1}}}),
       "tiff: unsupported feature: IFD entry datatype"},
      {"IFD data too large", stripFields(4, 4, {8}, 1, 1, 16, {{273, LONG, {8}, 0x20000000}}),
       "tiff: invalid format: IFD data too large"},
      {"ASCII value", stripFields(4, 4, {8}, 1, 1, 16, {{259, ASCII, {1}}}),
       "tiff: unsupported feature: data type"},
      {"RATIONAL value", stripFields(4, 4, {8}, 1, 1, 16, {{256, RATIONAL, {4}}}),
       "tiff: unsupported feature: data type"},
      {"ColorMap of 4 values", stripFields(4, 4, {8}, 3, 1, 16, {{320, SHORT, {1, 2, 3, 4}}}),
       "tiff: invalid format: bad ColorMap length"},
      {"ColorMap of 257 entries",
       stripFields(4, 4, {8}, 3, 1, 16, {{320, SHORT, std::vector<uint32_t>(3 * 257, 0)}}),
       "tiff: invalid format: bad ColorMap length"},
      {"palette without ColorMap", stripFields(4, 4, {8}, 3, 1, 16),
       "tiff: invalid format: bad ColorMap length"},
      {"SampleFormat 3", stripFields(4, 4, {8}, 1, 1, 16, {{339, SHORT, {1, 3}}}),
       "tiff: unsupported feature: sample format"},
      {"BitsPerSample 0", stripFields(4, 4, {0}, 1, 1, 16),
       "tiff: invalid format: BitsPerSample must not be 0"},
      {"BitsPerSample 4", stripFields(4, 4, {4}, 1, 1, 16),
       "tiff: unsupported feature: BitsPerSample of 4"},
      {"RGB 8,8,16", stripFields(4, 4, {8, 8, 16}, 2, 1, 16),
       "tiff: invalid format: wrong number of samples for 8bit RGB"},
      {"RGB 16,16,8", stripFields(4, 4, {16, 16, 8}, 2, 1, 16),
       "tiff: invalid format: wrong number of samples for 16bit RGB"},
      {"RGB 1-bit", stripFields(4, 4, {1, 1, 1}, 2, 1, 16),
       "tiff: invalid format: wrong number of samples for 8bit RGB"},
      {"RGBA without ExtraSamples", stripFields(4, 4, {8, 8, 8, 8}, 2, 1, 16),
       "tiff: invalid format: wrong number of samples for RGB"},
      {"RGB with 2 samples", stripFields(4, 4, {8, 8}, 2, 1, 16),
       "tiff: invalid format: wrong number of samples for RGB"},
      {"CMYK", stripFields(4, 4, {8, 8, 8, 8}, 5, 1, 16), "tiff: unsupported feature: color model"},
      {"JPEG", stripFields(4, 4, {8}, 1, 7, 16), "tiff: unsupported feature: compression value 7"},
      {"JPEG YCbCr", stripFields(4, 4, {8, 8, 8}, 6, 7, 16),
       "tiff: unsupported feature: compression value 7"},
      {"compression 2", stripFields(4, 4, {1}, 0, 2, 16),
       "tiff: unsupported feature: compression value 2"},
      {"predictor on 1 bit", stripFields(4, 4, {1}, 1, 1, 16, {{317, SHORT, {2}}}),
       "tiff: unsupported feature: horizontal predictor with 1 BitsPerSample"},
      {"16-bit palette",
       stripFields(4, 4, {16}, 3, 1, 16, {{320, SHORT, std::vector<uint32_t>(6, 0)}}),
       "tiff: unsupported feature: BitsPerSample of 16"},
      {"palette with two samples",
       stripFields(4, 4, {8, 8}, 3, 1, 16, {{320, SHORT, std::vector<uint32_t>(6, 0)}}),
       "tiff: unsupported feature: extra samples"},
      {"grey with an unspecified extra sample", stripFields(4, 4, {8, 8}, 1, 1, 16),
       "tiff: unsupported feature: extra samples"},
      {"two strips, one offset", stripFields(4, 4, {8}, 1, 1, 16, {{278, SHORT, {2}}}),
       "tiff: invalid format: inconsistent header"},
      {"no StripByteCounts", stripFields(4, 4, {8}, 1, 1, 16, {{279, LONG, {}}}),
       "tiff: invalid format: inconsistent header"},
      {"tiles without TileLength",
       stripFields(4, 4, {8}, 1, 1, 16, {{322, SHORT, {16}}, {324, LONG, {8}}, {325, LONG, {16}}}),
       "tiff: invalid format: inconsistent header"},
      {"empty strip", stripFields(4, 4, {8}, 1, 1, 0),
       "tiff: invalid format: not enough pixel data"},
      {"strip too short", stripFields(4, 4, {8}, 1, 1, 15),
       "tiff: invalid format: not enough pixel data"},
      {"strip past the end of the file", stripFields(4, 4, {8}, 1, 1, 1000), "unexpected EOF"},
      {"strip beyond the end of the file",
       stripFields(4, 4, {8}, 1, 1, 16, {{273, LONG, {0x10000000}}}), "EOF"},
      {"CCITT width 1048577", stripFields(1048577, 1, {1}, 0, 4, 16), "ccitt: unsupported width"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(decodeTiffBytes(buildTiff(c.fields, px))), c.text) << c.name;
  }
}

TEST(TiffDecoder, TruncatedAndFarPointingFilesEndWithEof) {
  const auto good = buildTiff(stripFields(4, 4, {8}, 1, 1, 16), std::vector<uint8_t>(16, 7));
  ASSERT_TRUE(decodeTiffBytes(good));
  // A directory far past the end fails without trying to hold that much of a file.
  auto far = good;
  far[4] = 0x00, far[5] = 0xff, far[6] = 0xff, far[7] = 0xff;
  EXPECT_EQ(errorOf(decodeTiffBytes(far)), "EOF");
  // A value held out of line, pointing far past the end.
  auto bytes = buildTiff(stripFields(4, 4, {8, 8, 8}, 2, 1, 48), std::vector<uint8_t>(48, 1));
  // Point the BitsPerSample values (6 bytes, held out of line) far away.
  const uint32_t ifd = 8 + 48;
  const size_t entry = ifd + 2 + 12 * 2 + 8;  // third entry's value field
  bytes[entry] = 0, bytes[entry + 1] = 0, bytes[entry + 2] = 0, bytes[entry + 3] = 0x70;
  EXPECT_EQ(errorOf(decodeTiffBytes(bytes)), "EOF");
  // Every cut of a valid file fails with one of the end-of-data texts, unless it only drops the
  // offset of the next directory, which is never read.
  ASSERT_TRUE(decodeTiffBytes(std::vector<uint8_t>(good.begin(), good.end() - 4)));
  for (size_t n = 0; n + 4 < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    const std::string e = errorOf(decodeTiffBytes(cut));
    EXPECT_TRUE(e == "EOF" || e == "unexpected EOF") << n << ": " << e;
  }
}

TEST(TiffDecoder, CompressedDataFaults) {
  struct Case {
    const char* name;
    uint32_t width, height, photometric, compression;
    std::string bits;  // the strip, as bits
    const char* text;
  };
  const std::string eol = "000000000001";
  const Case cases[] = {
      {"G3 without leading EOL", 8, 1, 0, 3, "10011 00000000", "ccitt: missing End-of-Line"},
      {"G3 short EOL", 8, 1, 0, 3, "0000000001 10011", "ccitt: missing End-of-Line"},
      {"G3 invalid white code", 8, 1, 0, 3, eol + "0000000010000000", "ccitt: invalid code"},
      {"G3 run over the width", 8, 1, 0, 3, eol + "10100", "ccitt: run length overflows width"},
      {"G3 run over 2^20", 8, 1, 0, 3, eol + repeat("000000011111", 410),
       "ccitt: run length too long"},
      {"G3 EOL inside a row", 8, 1, 0, 3, eol + "1100" + eol, "ccitt: invalid code"},
      {"G4 invalid mode", 8, 1, 0, 4, "0000000010000000", "ccitt: invalid mode"},
      {"G4 extension mode", 8, 1, 0, 4, "0000001000000000", "ccitt: unsupported mode"},
      {"G4 offset right of the row", 8, 1, 0, 4, "01100000", "ccitt: invalid offset"},
      // Row 1: white 2, black 2, white to the end. Row 2: white 1, black 0, then VL3 from
      // b1 = 2 to -1.
      {"G4 offset left of a0", 16, 2, 0, 4, "001 0111 11 1  001 000111 0000110111 0000010 0000",
       "ccitt: invalid offset"},
      {"G4 horizontal run over the width", 8, 1, 0, 4, "001 1011 000101 0000",
       "ccitt: run length overflows width"},
      {"G4 invalid code", 8, 1, 0, 4, "001 0000000010000000", "ccitt: invalid code"},
      {"G4 data ends after one of two rows", 8, 2, 0, 4, "1",
       "tiff: invalid format: not enough pixel data"},
      {"G4 end of block before the last row", 8, 2, 0, 4, "1" + eol + eol,
       "tiff: invalid format: not enough pixel data"},
      {"LZW code beyond the table", 8, 1, 1, 5, "100000000 100101100 0000000", "lzw: invalid code"},
      {"LZW runs out", 8, 1, 1, 5, "100000000 000000001 100000001",
       "tiff: invalid format: not enough pixel data"},
      {"zlib header", 8, 1, 1, 8, "00000000 00000000 00000000", "zlib: invalid header"},
      {"PackBits runs out", 8, 1, 1, 32773, "11111100 00000111",
       "tiff: invalid format: not enough pixel data"},
  };
  for (const Case& c : cases) {
    const auto data = bitsToBytes(c.bits);
    const uint32_t bps = c.compression == 3 || c.compression == 4 ? 1 : 8;
    const auto bytes = buildTiff(stripFields(c.width, c.height, {bps}, c.photometric, c.compression,
                                             static_cast<uint32_t>(data.size())),
                                 data);
    EXPECT_EQ(errorOf(decodeTiffBytes(bytes)), c.text) << c.name;
  }
}

// An EOL whose fill leaves the one bit as the last bit of a 64-bit word, followed by an EOL
// whose zeros span the next word: both rows decode white.
TEST(TiffDecoder, G3EolEndingAFullBitWord) {
  const auto data = bitsToBytes(std::string(63, '0') + "1" + "10011" + std::string(66, '0') + "1" +
                                "10011" + "000");
  const auto bytes =
      buildTiff(stripFields(8, 2, {1}, 0, 3, static_cast<uint32_t>(data.size())), data);
  auto img = decodeTiffBytes(bytes);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  ASSERT_EQ(img->width(), 8);
  ASSERT_EQ(img->height(), 2);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(img->row(y)[x], 255) << x << "," << y;
  }
}

TEST(TiffDecoder, DeflateChecksumIsVerified) {
  // zlib stream of 8 zero bytes, with its Adler-32 damaged.
  std::vector<uint8_t> z = {0x78, 0x9c, 0x63, 0x60, 0x80, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01};
  auto ok = decodeTiffBytes(buildTiff(stripFields(8, 1, {8}, 1, 8, 11), z));
  ASSERT_TRUE(ok) << ok.error().text;
  z.back() ^= 1;
  EXPECT_EQ(errorOf(decodeTiffBytes(buildTiff(stripFields(8, 1, {8}, 1, 8, 11), z))),
            "zlib: invalid checksum");
}

// A strip whose stream goes on far beyond what the image needs is not inflated to its end: the
// checksum of a 4 MiB stream for a 16 x 16 image is never reached.
TEST(TiffDecoder, DeflateStreamFarBeyondTheStripIsNotRunToItsEnd) {
  std::vector<uint8_t> zeros(size_t{4} << 20, 0);
  uLongf len = compressBound(static_cast<uLong>(zeros.size()));
  std::vector<uint8_t> z(len);
  ASSERT_EQ(compress2(z.data(), &len, zeros.data(), static_cast<uLong>(zeros.size()), 9), Z_OK);
  z.resize(len);
  z.back() ^= 1;  // damaged Adler-32
  auto img = decodeTiffBytes(
      buildTiff(stripFields(16, 16, {8}, 1, 8, static_cast<uint32_t>(z.size())), z));
  ASSERT_TRUE(img.has_value()) << img.error().text;
  EXPECT_EQ(img->row(15)[15], 0);
}

// ---------------------------------------------------------------------------------------------
// Files written by libtiff decode to the samples libtiff reads back from them.

#ifdef IMGBATCH_HAVE_LIBTIFF

struct WriteCase {
  const char* name;
  uint16_t photometric;
  uint16_t bps, spp;
  uint16_t extra;  // 0 none, 1 associated alpha, 2 unassociated alpha
  uint16_t compression;
  uint32_t width, height;
  uint32_t rowsPerStrip = 0;  // 0: libtiff's default
  uint32_t tile = 0;          // tile width and length; 0 for strips
  uint16_t predictor = 1;
  uint16_t fillOrder = 1;
  bool big = false;
  uint32_t group3Options = 0;
  bool secondPage = false;
  bool flat = false;  // large flat areas: long LZW strings, far more output than one window
};

uint32_t nextRandom(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Samples of one image, rows of width * spp samples: smooth areas with noise, and for 1-bit
// images runs of all lengths (long ones too, for the CCITT make-up codes).
std::vector<uint8_t> makeRaster(const WriteCase& c, uint32_t seed) {
  const size_t rowBytes = (size_t{c.width} * c.spp * c.bps + 7) / 8;
  std::vector<uint8_t> r(rowBytes * c.height, 0);
  uint32_t s = seed;
  for (uint32_t y = 0; y < c.height; ++y) {
    uint8_t* row = r.data() + y * rowBytes;
    if (c.bps == 1) {
      uint32_t x = 0;
      bool black = (nextRandom(s) & 1) != 0;
      while (x < c.width) {
        const uint32_t pick = nextRandom(s) % 100;
        uint32_t len = pick < 70   ? 1 + nextRandom(s) % 8
                       : pick < 95 ? 1 + nextRandom(s) % 200
                                   : 1 + nextRandom(s) % 3000;
        if (y % 7 == 3) len = c.width;  // whole rows of one colour
        for (uint32_t i = 0; i < len && x < c.width; ++i, ++x) {
          if (black) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        black = !black;
      }
      continue;
    }
    for (uint32_t x = 0; x < c.width; ++x) {
      for (uint32_t k = 0; k < c.spp; ++k) {
        uint32_t v = (x * 3 + y * 5 + k * 40) + ((nextRandom(s) % 16 == 0) ? nextRandom(s) : 0);
        if (c.flat) v = x / 200 * 40 + y / 150 * 7 + k;
        if (c.photometric == PHOTOMETRIC_PALETTE) v = (x / 4 + y) % 7 * 9 + (x % 3);
        if (c.extra != 0 && k + 1u == c.spp) v = (x + y) % 5 == 0 ? 0 : 200 + y % 50;
        if (c.bps == 8) {
          row[x * c.spp + k] = static_cast<uint8_t>(v);
        } else {
          uint16_t v16 = static_cast<uint16_t>(v * 257 + k);
          if (c.extra != 0 && k + 1u == c.spp) v16 = static_cast<uint16_t>(v * 300);
          std::memcpy(row + 2 * (x * c.spp + k), &v16, 2);
        }
      }
    }
    if (c.extra == 1) {  // associated alpha: colour at or below alpha
      for (uint32_t x = 0; x < c.width; ++x) {
        for (uint32_t k = 0; k + 1 < c.spp; ++k) {
          if (c.bps == 8) {
            uint8_t* p = row + x * c.spp;
            p[k] = static_cast<uint8_t>(p[k] * p[c.spp - 1] / 255);
          } else {
            uint16_t* p = reinterpret_cast<uint16_t*>(row) + x * c.spp;
            p[k] = static_cast<uint16_t>(uint32_t{p[k]} * p[c.spp - 1] / 65535);
          }
        }
      }
    }
  }
  return r;
}

void writePage(TIFF* t, const WriteCase& c, const std::vector<uint8_t>& raster) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.fillOrder != 1) TIFFSetField(t, TIFFTAG_FILLORDER, c.fillOrder);
  if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  if (c.group3Options != 0) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.group3Options);
  if (c.extra != 0) {
    const uint16_t kind = c.extra == 1 ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  std::vector<uint16_t> cmap[3];
  if (c.photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = size_t{1} << c.bps;
    for (int k = 0; k < 3; ++k) {
      cmap[k].resize(n);
      for (size_t i = 0; i < n; ++i) cmap[k][i] = static_cast<uint16_t>(i * 1000 + k * 7 + 3);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, cmap[0].data(), cmap[1].data(), cmap[2].data());
  }
  const size_t rowBytes = (size_t{c.width} * c.spp * c.bps + 7) / 8;
  if (c.tile != 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, c.tile);
    const size_t tileRow = (size_t{c.tile} * c.spp * c.bps + 7) / 8;
    std::vector<uint8_t> tile(tileRow * c.tile);
    for (uint32_t ty = 0; ty < c.height; ty += c.tile) {
      for (uint32_t tx = 0; tx < c.width; tx += c.tile) {
        // Outside the image the tile holds junk, which the reader must drop.
        std::fill(tile.begin(), tile.end(), uint8_t{0x5a});
        const size_t bx = (size_t{tx} * c.spp * c.bps) / 8;
        for (uint32_t y = 0; y < c.tile && ty + y < c.height; ++y) {
          const size_t n = std::min(tileRow, rowBytes - bx);
          std::memcpy(tile.data() + y * tileRow, raster.data() + (ty + y) * rowBytes + bx, n);
        }
        ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
      }
    }
  } else {
    if (c.rowsPerStrip != 0) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < c.height; ++y) {
      std::memcpy(row.data(), raster.data() + y * rowBytes, rowBytes);  // libtiff may scribble
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
  }
}

// The stored samples of the first page, as libtiff decodes them (16-bit ones in host order).
std::vector<uint8_t> readWithLibtiff(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readFileBytes(path);
  const test::libtiff::TiffPtr t = test::libtiff::openMemory(bytes);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return {};
  return test::libtiff::readSamples(t.get());
}

// What the Image must hold for the stored samples.
struct Expected {
  PixelModel model;
  std::vector<uint8_t> rows;  // width * bytesPerPixel(model) bytes per row
};

Expected expectedImage(const WriteCase& c, const std::vector<uint8_t>& raw) {
  const size_t rowBytes = (size_t{c.width} * c.spp * c.bps + 7) / 8;
  Expected e;
  const bool grey = c.photometric <= 1;
  const bool invert = c.photometric == PHOTOMETRIC_MINISWHITE;
  const bool ccitt =
      c.compression == COMPRESSION_CCITTFAX3 || c.compression == COMPRESSION_CCITTFAX4;
  if (c.photometric == PHOTOMETRIC_PALETTE) {
    e.model = PixelModel::Indexed8;
  } else if (grey && c.spp == 1) {
    e.model = c.bps == 16 ? PixelModel::Gray16 : PixelModel::Gray8;
  } else if (c.bps == 16) {
    e.model = c.extra == 2 ? PixelModel::StraightRGBA16 : PixelModel::PremulRGBA16;
  } else {
    e.model = c.extra == 2 ? PixelModel::StraightRGBA8 : PixelModel::PremulRGBA8;
  }
  const uint32_t max = c.bps == 16 ? 65535 : 255;
  for (uint32_t y = 0; y < c.height; ++y) {
    const uint8_t* row = raw.data() + y * rowBytes;
    auto sample = [&](uint32_t x, uint32_t k) -> uint32_t {
      const size_t i = size_t{x} * c.spp + k;
      if (c.bps == 1) return row[i / 8] >> (7 - i % 8) & 1u;
      if (c.bps == 8) return row[i];
      uint16_t v;
      std::memcpy(&v, row + 2 * i, 2);
      return v;
    };
    auto put = [&](uint32_t v) {
      if (c.bps == 16) {
        const uint16_t v16 = static_cast<uint16_t>(v);
        const auto* b = reinterpret_cast<const uint8_t*>(&v16);
        e.rows.insert(e.rows.end(), b, b + 2);
      } else {
        e.rows.push_back(static_cast<uint8_t>(v));
      }
    };
    for (uint32_t x = 0; x < c.width; ++x) {
      if (c.photometric == PHOTOMETRIC_PALETTE) {
        e.rows.push_back(static_cast<uint8_t>(sample(x, 0)));
      } else if (grey && c.bps == 1) {
        // Fax codes know white and black runs; libtiff stores white as 0 under either
        // photometric value, and white must read as 255 under both.
        const bool white = ccitt ? sample(x, 0) == 0 : (sample(x, 0) == 1) != invert;
        e.rows.push_back(white ? 255 : 0);
      } else if (grey && c.spp == 1) {
        put(invert ? max - sample(x, 0) : sample(x, 0));
      } else if (grey) {
        const uint32_t g = sample(x, 0), a = sample(x, 1);
        const uint32_t v = !invert ? g : c.extra == 1 ? (g < a ? a - g : 0) : max - g;
        put(v), put(v), put(v), put(a);
      } else {
        for (uint32_t k = 0; k < 3; ++k) put(sample(x, k));
        put(c.spp == 4 ? sample(x, 3) : max);
      }
    }
  }
  return e;
}

class LibtiffFiles : public ::testing::TestWithParam<WriteCase> {};

TEST_P(LibtiffFiles, DecodeToTheSamplesLibtiffReads) {
  const WriteCase& c = GetParam();
  if (!TIFFIsCODECConfigured(c.compression)) GTEST_SKIP() << "libtiff lacks this codec";
  test::TempDir dir;
  const std::string path = (dir.path() / "in.tif").string();
  const auto raster = makeRaster(c, 7);
  {
    TIFF* t = TIFFOpen(path.c_str(), c.big ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    writePage(t, c, raster);
    if (c.secondPage) {
      ASSERT_EQ(TIFFWriteDirectory(t), 1);
      WriteCase other = c;
      other.width = c.width / 2 + 1;
      writePage(t, other, makeRaster(other, 99));
    }
    TIFFClose(t);
  }
  const auto raw = readWithLibtiff(path);
  // The oracle read back what was written (a check on the test itself).
  ASSERT_EQ(raw, raster);
  const Expected want = expectedImage(c, raw);

  auto img = test::decodeBytes(test::readFileBytes(path));
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->model, want.model);
  ASSERT_EQ(img->width(), static_cast<int32_t>(c.width));
  ASSERT_EQ(img->height(), static_cast<int32_t>(c.height));
  const size_t rowBytes = size_t{c.width} * bytesPerPixel(want.model);
  for (uint32_t y = 0; y < c.height; ++y) {
    ASSERT_EQ(
        std::memcmp(img->row(static_cast<int32_t>(y)), want.rows.data() + y * rowBytes, rowBytes),
        0)
        << "row " << y;
  }
  if (want.model == PixelModel::Indexed8) {
    ASSERT_EQ(img->palette.form, PaletteForm::Straight16);
    ASSERT_EQ(img->palette.entries.size(), size_t{1} << c.bps);
    for (size_t i = 0; i < img->palette.entries.size(); ++i) {
      const PaletteEntry p = img->palette.entries[i];
      EXPECT_EQ(p.r, static_cast<uint16_t>(i * 1000 + 3));
      EXPECT_EQ(p.g, static_cast<uint16_t>(i * 1000 + 10));
      EXPECT_EQ(p.b, static_cast<uint16_t>(i * 1000 + 17));
      EXPECT_EQ(p.a, 65535);
    }
  }
}

constexpr uint16_t MINW = PHOTOMETRIC_MINISWHITE, MINB = PHOTOMETRIC_MINISBLACK,
                   RGB = PHOTOMETRIC_RGB, PAL = PHOTOMETRIC_PALETTE;
constexpr uint16_t NONE = COMPRESSION_NONE, LZW = COMPRESSION_LZW, ZIP = COMPRESSION_ADOBE_DEFLATE,
                   ZIP_OLD = COMPRESSION_DEFLATE, PACK = COMPRESSION_PACKBITS,
                   G3 = COMPRESSION_CCITTFAX3, G4 = COMPRESSION_CCITTFAX4;

// name, photometric, bps, spp, extra, compression, width, height, rows per strip, tile,
// predictor, fill order, big-endian, Group3Options, second page
const WriteCase kWriteCases[] = {
    {"grey8_none", MINB, 8, 1, 0, NONE, 67, 45, 7},
    {"grey8_lzw", MINB, 8, 1, 0, LZW, 300, 200, 16},
    {"grey8_zip", MINB, 8, 1, 0, ZIP, 300, 200},
    {"grey8_zip_32946", MINB, 8, 1, 0, ZIP_OLD, 120, 50, 9},
    {"grey8_packbits", MINB, 8, 1, 0, PACK, 300, 40, 5},
    {"grey8_white_is_zero", MINW, 8, 1, 0, LZW, 90, 30},
    {"grey16_black_is_zero", MINB, 16, 1, 0, ZIP, 70, 33, 8},
    {"grey16_white_is_zero_big", MINW, 16, 1, 0, NONE, 70, 33, 8, 0, 1, 1, true},
    {"grey16_predictor_big", MINB, 16, 1, 0, LZW, 101, 40, 10, 0, 2, 1, true},
    {"bilevel_none_black_is_zero", MINB, 1, 1, 0, NONE, 37, 20, 3},
    {"bilevel_none_white_is_zero", MINW, 1, 1, 0, NONE, 37, 20},
    {"bilevel_lzw", MINW, 1, 1, 0, LZW, 333, 40},
    {"grey8_lzw_flat_one_strip", MINB, 8, 1, 0, LZW, 1500, 1200, 1200, 0, 1, 1, false, 0, false,
     true},
    {"rgb8_lzw_flat_predictor", RGB, 8, 3, 0, LZW, 900, 500, 500, 0, 2, 1, false, 0, false, true},
    {"g3_1d", MINW, 1, 1, 0, G3, 2700, 40, 9},
    {"g3_1d_fill_order_2", MINW, 1, 1, 0, G3, 1001, 30, 0, 0, 1, 2},
    {"g3_1d_byte_aligned_eol", MINW, 1, 1, 0, G3, 515, 30, 0, 0, 1, 1, false, GROUP3OPT_FILLBITS},
    {"g3_1d_black_is_zero", MINB, 1, 1, 0, G3, 200, 20},
    {"g4", MINW, 1, 1, 0, G4, 2700, 60, 25},
    {"g4_black_is_zero", MINB, 1, 1, 0, G4, 640, 50},
    {"g4_fill_order_2", MINW, 1, 1, 0, G4, 999, 50, 0, 0, 1, 2},
    {"g4_big", MINW, 1, 1, 0, G4, 260, 30, 0, 0, 1, 1, true},
    {"g4_tiled", MINW, 1, 1, 0, G4, 150, 100, 0, 64},
    {"palette8_lzw", PAL, 8, 1, 0, LZW, 150, 60},
    {"palette1_none", PAL, 1, 1, 0, NONE, 29, 10},
    {"rgb8_none", RGB, 8, 3, 0, NONE, 65, 30, 4},
    {"rgb8_lzw_predictor", RGB, 8, 3, 0, LZW, 200, 90, 0, 0, 2},
    {"rgb8_zip_predictor_big", RGB, 8, 3, 0, ZIP, 150, 40, 0, 0, 2, 1, true},
    {"rgb8_packbits", RGB, 8, 3, 0, PACK, 77, 20},
    {"rgb16_big", RGB, 16, 3, 0, NONE, 50, 20, 0, 0, 1, 1, true},
    {"rgb16_zip_predictor", RGB, 16, 3, 0, ZIP, 50, 20, 0, 0, 2},
    {"rgba8_associated", RGB, 8, 4, 1, LZW, 120, 40},
    {"rgba8_unassociated", RGB, 8, 4, 2, ZIP, 120, 40},
    {"rgba16_associated_big", RGB, 16, 4, 1, LZW, 40, 20, 0, 0, 2, 1, true},
    {"rgba16_unassociated", RGB, 16, 4, 2, NONE, 40, 20},
    {"grey_alpha8", MINB, 8, 2, 2, LZW, 60, 20},
    {"grey_alpha16_white_is_zero", MINW, 16, 2, 2, ZIP, 60, 20},
    {"tiled64_grey8_ragged", MINB, 8, 1, 0, NONE, 150, 100, 0, 64},
    {"tiled64_rgb8_lzw_ragged", RGB, 8, 3, 0, LZW, 150, 100, 0, 64, 2},
    {"tiled64_rgba16_zip_big", RGB, 16, 4, 2, ZIP, 70, 65, 0, 64, 1, 1, true},
    {"tiled64_bilevel_packbits", MINB, 1, 1, 0, PACK, 130, 70, 0, 64},
    {"two_pages", RGB, 8, 3, 0, LZW, 80, 30, 0, 0, 1, 1, false, 0, true},
    {"two_pages_g4", MINW, 1, 1, 0, G4, 80, 30, 0, 0, 1, 1, false, 0, true},
};

INSTANTIATE_TEST_SUITE_P(TiffDecoder, LibtiffFiles, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals of files libtiff writes.
TEST(TiffDecoder, LibtiffFilesRefused) {
  struct Case {
    const char* name;
    uint16_t photometric, bps, spp, compression;
    const char* text;
  };
  const Case cases[] = {
      {"jpeg_ycbcr", PHOTOMETRIC_YCBCR, 8, 3, COMPRESSION_JPEG,
       "tiff: unsupported feature: compression value 7"},
      {"jpeg_grey", MINB, 8, 1, COMPRESSION_JPEG, "tiff: unsupported feature: compression value 7"},
      {"grey4", MINB, 4, 1, NONE, "tiff: unsupported feature: BitsPerSample of 4"},
      {"cmyk", PHOTOMETRIC_SEPARATED, 8, 4, LZW, "tiff: unsupported feature: color model"},
  };
  for (const Case& c : cases) {
    if (!TIFFIsCODECConfigured(c.compression)) continue;
    test::TempDir dir;
    const std::string path = (dir.path() / "in.tif").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const uint32_t w = 32, h = 16;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    if (c.compression == COMPRESSION_JPEG && c.photometric == PHOTOMETRIC_YCBCR) {
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    std::vector<uint8_t> row(w * c.spp * c.bps / 8, 0x80);
    for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1) << c.name;
    TIFFClose(t);
    EXPECT_EQ(errorOf(test::decodeBytes(test::readFileBytes(path))), c.text) << c.name;
  }
}

#else

TEST(TiffDecoder, LibtiffFiles) {
  GTEST_SKIP() << "built without libtiff";
}

#endif

// ---------------------------------------------------------------------------------------------

// Real-world damaged files: each decodes to a well-formed image or fails with one error text.
TEST(TiffDecoder, BrokenCorpusReplay) {
  IMGBATCH_REQUIRE_SHARED();
  const auto folder = test::sharedDir() / "corpus" / "broken" / "tif";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
  const char* known[] = {"tiff: invalid format: ",
                         "tiff: unsupported feature: ",
                         "tiff: image is too large",
                         "ccitt: ",
                         "lzw: ",
                         "zlib: ",
                         "flate: "};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    const auto bytes = test::readFileBytes(entry.path());
    auto img = test::decodeBytes(bytes);
    const std::string name = entry.path().filename().string();
    if (!img) {
      const std::string& e = img.error().text;
      const bool ok = e == "EOF" || e == "unexpected EOF" || e == "image: unknown format" ||
                      std::ranges::any_of(known, [&](const char* k) { return e.starts_with(k); });
      EXPECT_TRUE(ok) << name << ": " << e;
      continue;
    }
    EXPECT_EQ(img->size, img->stride * static_cast<size_t>(img->height())) << name;
    if (img->model == PixelModel::Indexed8) {
      const size_t n = img->palette.entries.size();
      ASSERT_GE(n, 1u) << name;
      ASSERT_LE(n, 256u) << name;
      for (int32_t y = 0; y < img->height(); ++y) {
        const uint8_t* p = img->row(y);
        ASSERT_TRUE(std::all_of(p, p + img->width(), [n](uint8_t i) { return i < n; })) << name;
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace imgbatch
