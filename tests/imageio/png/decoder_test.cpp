#include "imageio/png/decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "imageio/codec_context.h"
#include "imageio/memory_budget.h"
#include "support/oracles/libpng.h"
#include "support/split_reads.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- Building PNG files in the test, with zlib's own compressor and CRC ----

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

struct PngFile {
  Bytes bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

  PngFile& chunk(std::string_view type, const Bytes& data, bool goodCrc = true) {
    put32(bytes, static_cast<uint32_t>(data.size()));
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    uLong crc = crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start));
    put32(bytes, static_cast<uint32_t>(goodCrc ? crc : crc ^ 1));
    return *this;
  }
  PngFile& ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, uint8_t interlace = 0) {
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.insert(d.end(), {depth, colorType, 0, 0, interlace});
    return chunk("IHDR", d);
  }
  // The stream cut into IDAT chunks of at most `piece` bytes.
  PngFile& idat(const Bytes& stream, size_t piece = SIZE_MAX) {
    for (size_t at = 0; at < stream.size() || at == 0; at += piece) {
      const size_t k = std::min(piece, stream.size() - at);
      chunk("IDAT", Bytes(stream.begin() + at, stream.begin() + at + k));
      if (k == 0) break;
    }
    return *this;
  }
  PngFile& iend() { return chunk("IEND", {}); }
};

Bytes zlibOf(const Bytes& raw) {
  uLongf n = compressBound(raw.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// Filter type 0 rows of `rowBytes` bytes each, filled by f(row, byte).
template <class F>
Bytes rawRows(size_t rows, size_t rowBytes, F f) {
  Bytes raw;
  for (size_t y = 0; y < rows; ++y) {
    raw.push_back(0);
    for (size_t i = 0; i < rowBytes; ++i) raw.push_back(static_cast<uint8_t>(f(y, i)));
  }
  return raw;
}

// A 4 x 2 palette image at 8 bits with the given palette size and pixel indices.
PngFile paletteFile(size_t entries, const Bytes& indices) {
  Bytes plte;
  for (size_t i = 0; i < entries; ++i) {
    plte.insert(plte.end(), {static_cast<uint8_t>(i * 10), static_cast<uint8_t>(i), 200});
  }
  PngFile f;
  f.ihdr(4, 2, 8, 3).chunk("PLTE", plte);
  f.idat(zlibOf(rawRows(2, 4, [&](size_t y, size_t x) { return indices[y * 4 + x]; })));
  return f;
}

std::string decodeError(const Bytes& b) {
  auto img = test::decodeBytes(b);
  return img ? std::string("(decoded)") : img.error().text;
}

// The data length of the first chunk of `type` in a file, or -1.
[[maybe_unused]] int64_t chunkLength(const Bytes& file, std::string_view type) {
  for (size_t at = 8; at + 8 <= file.size();) {
    const uint32_t n = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                       uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (std::string_view(reinterpret_cast<const char*>(&file[at + 4]), 4) == type) return n;
    at += 12 + uint64_t{n};
  }
  return -1;
}

// ---- The libpng oracle ----

#if IMGBATCH_HAVE_LIBPNG

struct OracleImage {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0;
  bool hasTrns = false;
  // libpng drops a palette tRNS longer than PLTE, where we take the alphas and add black entries.
  bool droppedTrns = false;
  int rowBytes = 0;
  Bytes pixels;  // rows as libpng hands them out in the form of our reader
  std::vector<PaletteEntry> palette;
};

bool libpngDecode(const Bytes& file, OracleImage& out) {
  const test::libpng::Decoded d = test::libpng::decode(file, {test::libpng::Form::AsReader});
  if (!d.error.empty()) return false;
  out.width = d.width;
  out.height = d.height;
  out.depth = d.depth;
  out.colorType = d.colourType;
  out.hasTrns = d.hasTrns;
  out.rowBytes = static_cast<int>(d.rowBytes);
  out.pixels = d.pixels;
  out.palette.clear();
  if (d.colourType == PNG_COLOR_TYPE_PALETTE) {
    out.droppedTrns = !d.hasTrns && chunkLength(file, "tRNS") > static_cast<int64_t>(d.plte.size());
    for (size_t i = 0; i < d.plte.size(); ++i) {
      out.palette.push_back(
          PaletteEntry{d.plte[i].red, d.plte[i].green, d.plte[i].blue,
                       static_cast<uint16_t>(i < d.trns.size() ? d.trns[i] : 255)});
    }
  }
  return true;
}

PixelModel expectedModel(const OracleImage& o) {
  const bool wide = o.depth == 16;
  switch (o.colorType) {
    case PNG_COLOR_TYPE_GRAY:
      if (o.hasTrns) return wide ? PixelModel::StraightRGBA16 : PixelModel::StraightRGBA8;
      return wide ? PixelModel::Gray16 : PixelModel::Gray8;
    case PNG_COLOR_TYPE_RGB:
      if (o.hasTrns) return wide ? PixelModel::StraightRGBA16 : PixelModel::StraightRGBA8;
      return wide ? PixelModel::PremulRGBA16 : PixelModel::PremulRGBA8;
    case PNG_COLOR_TYPE_PALETTE:
      return PixelModel::Indexed8;
    default:
      return wide ? PixelModel::StraightRGBA16 : PixelModel::StraightRGBA8;
  }
}

// Compares every sample; 16-bit oracle samples are big-endian, ours are in host order.
void expectSameAsOracle(const Image& img, const OracleImage& o) {
  ASSERT_EQ(img.model, expectedModel(o));
  ASSERT_EQ(img.bounds.x0, 0);
  ASSERT_EQ(img.bounds.y0, 0);
  ASSERT_EQ(img.width(), static_cast<int32_t>(o.width));
  ASSERT_EQ(img.height(), static_cast<int32_t>(o.height));
  const size_t samples = img.width() * bytesPerPixel(img.model) / (o.depth == 16 ? 2 : 1);
  ASSERT_EQ(static_cast<size_t>(o.rowBytes), samples * (o.depth == 16 ? 2 : 1));
  size_t bad = 0;
  for (int32_t y = 0; y < img.height() && bad < 5; ++y) {
    const uint8_t* want = o.pixels.data() + static_cast<size_t>(y) * o.rowBytes;
    for (size_t i = 0; i < samples && bad < 5; ++i) {
      const unsigned got = o.depth == 16 ? img.row16(y)[i] : img.row(y)[i];
      const unsigned exp = o.depth == 16 ? (want[2 * i] << 8 | want[2 * i + 1]) : want[i];
      if (got != exp) {
        ADD_FAILURE() << "row " << y << " sample " << i << ": " << got << " != " << exp;
        ++bad;
      }
    }
  }
  if (img.model != PixelModel::Indexed8) return;
  EXPECT_EQ(img.palette.form, PaletteForm::Straight8);
  unsigned maxIndex = 0;
  for (int32_t y = 0; y < img.height(); ++y) {
    for (int32_t x = 0; x < img.width(); ++x)
      maxIndex = std::max<unsigned>(maxIndex, img.row(y)[x]);
  }
  if (o.droppedTrns) {
    // Only the colours of PLTE can be compared.
    ASSERT_GE(img.palette.entries.size(), o.palette.size());
    for (size_t i = 0; i < o.palette.size(); ++i) {
      const PaletteEntry &want = o.palette[i], &got = img.palette.entries[i];
      EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << "palette entry " << i;
    }
    return;
  }
  EXPECT_EQ(img.palette.entries.size(), std::max<size_t>(o.palette.size(), maxIndex + 1));
  for (size_t i = 0; i < img.palette.entries.size(); ++i) {
    const PaletteEntry want = i < o.palette.size() ? o.palette[i] : PaletteEntry{0, 0, 0, 255};
    const PaletteEntry& got = img.palette.entries[i];
    EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
        << "palette entry " << i;
  }
}

#endif  // IMGBATCH_HAVE_LIBPNG

std::vector<fs::path> pngFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".png") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- PngSuite ----

TEST(PngDecoderSuite, EveryValidFileMatchesLibpng) {
  IMGBATCH_REQUIRE_SHARED();
#if !IMGBATCH_HAVE_LIBPNG
  GTEST_SKIP() << "libpng is not available as an oracle";
#else
  int compared = 0;
  for (const fs::path& p : pngFiles(test::sharedDir() / "corpus" / "pngsuite")) {
    const std::string name = p.filename().string();
    if (name[0] == 'x') continue;
    SCOPED_TRACE(name);
    const Bytes file = test::readFileBytes(p);
    auto img = test::decodeBytes(file);
    ASSERT_TRUE(img.has_value()) << img.error().text;
    OracleImage o;
    ASSERT_TRUE(libpngDecode(file, o));
    expectSameAsOracle(*img, o);
    ++compared;
  }
  EXPECT_GE(compared, 150);
#endif
}

// The fault of each corrupt PngSuite file, from the two letters after the x.
std::string expectedFault(const std::string& name) {
  const std::string code = name.substr(1, 2);
  const int nameType = name[4] - '0';
  const int nameDepth = std::stoi(name.substr(6, 2));
  auto depthAndType = [](int depth, int type) {
    return "png: unsupported feature: bit depth " + std::to_string(depth) + ", color type " +
           std::to_string(type);
  };
  static const std::map<std::string, std::string> fixed = {
      {"cr", "image: unknown format"},                  // signature with CR bytes added
      {"lf", "image: unknown format"},                  // signature with LF bytes added
      {"s1", "image: unknown format"},                  // signature byte 1 with its top bit cleared
      {"s2", "image: unknown format"},                  // signature byte 2 changed
      {"s4", "image: unknown format"},                  // signature byte 4 in lower case
      {"s7", "image: unknown format"},                  // signature byte 7 changed
      {"cs", "png: invalid format: invalid checksum"},  // IDAT CRC
      {"hd", "png: invalid format: invalid checksum"},  // IHDR CRC
      {"dt", "png: invalid format: chunk out of order"},  // no IDAT: IEND right after IHDR
  };
  if (auto it = fixed.find(code); it != fixed.end()) return it->second;
  // xcN: colour type N with the depth of the name; xdN: depth N (9 stands for 99).
  if (code[0] == 'c') return depthAndType(nameDepth, code[1] - '0');
  if (code[0] == 'd') return depthAndType(code[1] == '9' ? 99 : code[1] - '0', nameType);
  return "no expectation for " + name;
}

TEST(PngDecoderSuite, EveryCorruptFileFailsWithItsText) {
  IMGBATCH_REQUIRE_SHARED();
  int checked = 0;
  for (const fs::path& p : pngFiles(test::sharedDir() / "corpus" / "pngsuite")) {
    const std::string name = p.filename().string();
    if (name[0] != 'x') continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(decodeError(test::readFileBytes(p)), expectedFault(name));
    ++checked;
  }
  EXPECT_EQ(checked, 14);
}

// ---- Robustness ----

TEST(PngDecoderBroken, EveryFileDecodesOrFailsWithOneText) {
  IMGBATCH_REQUIRE_SHARED();
  std::map<std::string, int> outcomes;
  int agreed = 0, libpngOnly = 0;
  for (const fs::path& p : pngFiles(test::sharedDir() / "corpus" / "broken" / "png")) {
    SCOPED_TRACE(p.filename().string());
    const Bytes file = test::readFileBytes(p);
    auto img = test::decodeBytes(file);
    if (!img) {
      const std::string& t = img.error().text;
      EXPECT_TRUE(t.starts_with("png: ") || t.starts_with("zlib: ") || t.starts_with("flate: ") ||
                  t == "unexpected EOF" || t == "image: unknown format")
          << t;
      EXPECT_EQ(t.find('\n'), std::string::npos) << t;
      ++outcomes[t.substr(0, t.find(" before offset"))];
#if IMGBATCH_HAVE_LIBPNG
      OracleImage o;
      if (libpngDecode(file, o)) ++libpngOnly;
#endif
      continue;
    }
    ++outcomes["(decoded)"];
    ASSERT_GT(img->width(), 0);
    ASSERT_GT(img->height(), 0);
#if IMGBATCH_HAVE_LIBPNG
    // Whatever both decoders accept, they must read alike.
    OracleImage o;
    if (libpngDecode(file, o)) {
      expectSameAsOracle(*img, o);
      ++agreed;
    }
#endif
  }
  for (const auto& [text, n] : outcomes) std::cout << "  " << n << "  " << text << "\n";
  std::cout << "  " << agreed << " decoded images compared with libpng; " << libpngOnly
            << " refused files that libpng reads\n";
}

// ---- Crafted files ----

// A stream whose checksum is wrong fails as a fault of the image data wherever it ends: after the
// last row, or before it, short of rows.
TEST(PngDecoder, WrongAdlerChecksumIsAnImageDataFault) {
  for (size_t rows : {size_t{2}, size_t{1}}) {
    SCOPED_TRACE(rows);
    Bytes stream = zlibOf(rawRows(rows, 3, [](size_t y, size_t x) { return y * 3 + x; }));
    stream.back() ^= 1;
    PngFile f;
    f.ihdr(3, 2, 8, 0).idat(stream).iend();
    EXPECT_EQ(decodeError(f.bytes), "png: invalid format: zlib: invalid checksum");
  }
}

TEST(PngDecoder, SkippedChunksAreStillChecksummed) {
  const Bytes stream = zlibOf(rawRows(1, 1, [](size_t, size_t) { return 7; }));
  PngFile good;
  good.ihdr(1, 1, 8, 0).chunk("tEXt", {'a', 0, 'b'}).chunk("ZZZZ", {1, 2, 3}).idat(stream).iend();
  auto img = test::decodeBytes(good.bytes);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  EXPECT_EQ(img->model, PixelModel::Gray8);
  EXPECT_EQ(img->row(0)[0], 7);

  for (const char* type : {"tEXt", "ZZZZ", "gAMA"}) {
    SCOPED_TRACE(type);
    PngFile bad;
    bad.ihdr(1, 1, 8, 0).chunk(type, {1, 2, 3, 4}, false).idat(stream).iend();
    EXPECT_EQ(decodeError(bad.bytes), "png: invalid format: invalid checksum");
  }
  PngFile badEnd;
  badEnd.ihdr(1, 1, 8, 0).idat(stream).chunk("IEND", {}, false);
  EXPECT_EQ(decodeError(badEnd.bytes), "png: invalid format: invalid checksum");
}

TEST(PngDecoder, PaletteLengthensForIndicesBeyondIt) {
  // Index 20 with 16 entries: entries 16 to 20 become opaque black.
  auto f = paletteFile(16, {0, 1, 2, 3, 20, 15, 4, 5});
  f.iend();
  auto img = test::decodeBytes(f.bytes);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  ASSERT_EQ(img->model, PixelModel::Indexed8);
  ASSERT_EQ(img->palette.entries.size(), 21u);
  EXPECT_EQ(img->row(1)[0], 20);
  for (size_t i = 0; i < 21; ++i) {
    const PaletteEntry& e = img->palette.entries[i];
    const PaletteEntry want =
        i < 16 ? PaletteEntry{uint16_t(i * 10), uint16_t(i), 200, 255} : PaletteEntry{0, 0, 0, 255};
    EXPECT_TRUE(e.r == want.r && e.g == want.g && e.b == want.b && e.a == want.a) << i;
  }
}

TEST(PngDecoder, TransparencyOfPaletteEntries) {
  // tRNS longer than PLTE: the entries beyond PLTE are black with the given alpha.
  PngFile g;
  Bytes plte = {10, 20, 30, 40, 50, 60};
  g.ihdr(4, 2, 8, 3).chunk("PLTE", plte).chunk("tRNS", {0, 128, 77});
  g.idat(zlibOf(rawRows(2, 4, [](size_t y, size_t x) { return y == 0 ? x : 0; }))).iend();
  auto img = test::decodeBytes(g.bytes);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  ASSERT_EQ(img->palette.entries.size(), 4u);
  const PaletteEntry want[4] = {{10, 20, 30, 0}, {40, 50, 60, 128}, {0, 0, 0, 77}, {0, 0, 0, 255}};
  for (int i = 0; i < 4; ++i) {
    const PaletteEntry& e = img->palette.entries[i];
    EXPECT_TRUE(e.r == want[i].r && e.g == want[i].g && e.b == want[i].b && e.a == want[i].a) << i;
  }
}

TEST(PngDecoder, ColourKeys) {
  // 8-bit samples compare with the low byte of the key; 16-bit with the whole value.
  {
    PngFile f;
    f.ihdr(3, 1, 8, 2).chunk("tRNS", {0x01, 10, 0x02, 20, 0x03, 30});
    f.idat(zlibOf(Bytes{0, 10, 20, 30, 10, 20, 31, 0, 0, 0})).iend();
    auto img = test::decodeBytes(f.bytes);
    ASSERT_TRUE(img.has_value()) << img.error().text;
    ASSERT_EQ(img->model, PixelModel::StraightRGBA8);
    const uint8_t want[12] = {10, 20, 30, 0, 10, 20, 31, 255, 0, 0, 0, 255};
    EXPECT_EQ(std::memcmp(img->row(0), want, 12), 0);
  }
  {
    PngFile f;
    f.ihdr(2, 1, 16, 0).chunk("tRNS", {0x12, 0x34});
    f.idat(zlibOf(Bytes{0, 0x12, 0x34, 0x00, 0x34})).iend();
    auto img = test::decodeBytes(f.bytes);
    ASSERT_TRUE(img.has_value()) << img.error().text;
    ASSERT_EQ(img->model, PixelModel::StraightRGBA16);
    const uint16_t want[8] = {0x1234, 0x1234, 0x1234, 0, 0x34, 0x34, 0x34, 0xffff};
    EXPECT_EQ(std::memcmp(img->row16(0), want, 16), 0);
  }
  {
    // 2-bit grey keyed on value 2: scaled 170, alpha 0.
    PngFile f;
    f.ihdr(4, 1, 2, 0).chunk("tRNS", {0, 2});
    f.idat(zlibOf(Bytes{0, 0b00011011})).iend();
    auto img = test::decodeBytes(f.bytes);
    ASSERT_TRUE(img.has_value()) << img.error().text;
    ASSERT_EQ(img->model, PixelModel::StraightRGBA8);
    const uint8_t want[16] = {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 0, 255, 255, 255, 255};
    EXPECT_EQ(std::memcmp(img->row(0), want, 16), 0);
  }
}

TEST(PngDecoder, ChunkRules) {
  const Bytes gray = zlibOf(rawRows(1, 1, [](size_t, size_t) { return 1; }));
  const Bytes rgb = zlibOf(rawRows(1, 3, [](size_t, size_t) { return 1; }));
  const Bytes pal = {0, 0, 0};
  struct Case {
    const char* name;
    PngFile file;
    std::string text;
  };
  auto file = [] { return PngFile(); };
  std::vector<Case> cases;
  auto add = [&](const char* name, PngFile f, std::string text) {
    cases.push_back({name, std::move(f), std::move(text)});
  };
  add("PLTE before IHDR", file().chunk("PLTE", pal).ihdr(1, 1, 8, 3).idat(gray).iend(),
      "png: invalid format: chunk out of order");
  add("two IHDR", file().ihdr(1, 1, 8, 0).ihdr(1, 1, 8, 0).idat(gray).iend(),
      "png: invalid format: chunk out of order");
  add("palette image without PLTE", file().ihdr(1, 1, 8, 3).idat(gray).iend(),
      "png: invalid format: chunk out of order");
  add("tRNS before PLTE", file().ihdr(1, 1, 8, 3).chunk("tRNS", {0}).chunk("PLTE", pal),
      "png: invalid format: chunk out of order");
  add("PLTE after tRNS", file().ihdr(1, 1, 8, 2).chunk("tRNS", Bytes(6)).chunk("PLTE", pal),
      "png: invalid format: chunk out of order");
  add("PLTE after IDAT", file().ihdr(1, 1, 8, 2).idat(rgb).chunk("PLTE", pal).iend(),
      "png: invalid format: chunk out of order");
  add("IEND before IDAT", file().ihdr(1, 1, 8, 0).iend(),
      "png: invalid format: chunk out of order");
  add("tRNS on alpha", file().ihdr(1, 1, 8, 6).chunk("tRNS", Bytes(6)),
      "png: invalid format: tRNS, color type mismatch");
  add("PLTE on grey", file().ihdr(1, 1, 8, 4).chunk("PLTE", pal),
      "png: invalid format: PLTE, color type mismatch");
  add("tRNS length grey", file().ihdr(1, 1, 8, 0).chunk("tRNS", Bytes(6)),
      "png: invalid format: bad tRNS length");
  add("tRNS length rgb", file().ihdr(1, 1, 8, 2).chunk("tRNS", Bytes(2)),
      "png: invalid format: bad tRNS length");
  add("tRNS length palette", file().ihdr(1, 1, 8, 3).chunk("PLTE", pal).chunk("tRNS", Bytes(257)),
      "png: invalid format: bad tRNS length");
  add("PLTE not triples", file().ihdr(1, 1, 8, 3).chunk("PLTE", Bytes(4)),
      "png: invalid format: bad PLTE length");
  add("PLTE over depth", file().ihdr(1, 1, 1, 3).chunk("PLTE", Bytes(9)),
      "png: invalid format: bad PLTE length");
  add("PLTE empty", file().ihdr(1, 1, 8, 2).chunk("PLTE", {}),
      "png: invalid format: bad PLTE length");
  add("IHDR length", file().chunk("IHDR", Bytes(12)), "png: invalid format: bad IHDR length");
  add("IEND length", file().ihdr(1, 1, 8, 0).idat(gray).chunk("IEND", {0}),
      "png: invalid format: bad IEND length");
  add("compression", file().chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 1, 0, 0}),
      "png: unsupported feature: compression method");
  add("filter method", file().chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 1, 0}),
      "png: unsupported feature: filter method");
  add("interlace", file().ihdr(1, 1, 8, 0, 2), "png: invalid format: invalid interlace method");
  add("zero width", file().ihdr(0, 1, 8, 0), "png: invalid format: non-positive dimension");
  add("negative height", file().ihdr(1, 0x80000000u, 8, 0),
      "png: invalid format: non-positive dimension");
  add("overflow", file().ihdr(0x7fffffff, 0x7fffffff, 8, 0),
      "png: unsupported feature: dimension overflow");
  add("depth and type", file().ihdr(1, 1, 16, 3),
      "png: unsupported feature: bit depth 16, color type 3");
  add(
      "chunk length",
      [] {
        PngFile f;
        f.ihdr(1, 1, 8, 0);
        put32(f.bytes, 0x80000000u);
        f.bytes.insert(f.bytes.end(), {'t', 'E', 'X', 't'});
        return f;
      }(),
      "png: invalid format: Bad chunk length: 2147483648");
  add(
      "ends in a chunk",
      [&] {
        PngFile f;
        f.ihdr(1, 1, 8, 0).idat(gray);
        f.bytes.insert(f.bytes.end(), {0, 0, 0, 0, 'I', 'E'});
        return f;
      }(),
      "unexpected EOF");
  add("no chunk after IHDR", file().ihdr(1, 1, 8, 0), "unexpected EOF");
  // The raster is refused before anything is allocated for it.
  add("huge raster", file().ihdr(65535, 65535, 16, 6).idat(gray).iend(),
      "png: image is too large to decode: 65535x65535");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(c.file.bytes), c.text);
  }
}

TEST(PngDecoder, ImageDataRules) {
  // 3 x 2 grey at 8 bits: rows of 1 + 3 bytes.
  const Bytes raw = rawRows(2, 3, [](size_t y, size_t x) { return 10 * y + x; });
  const Bytes stream = zlibOf(raw);
  Bytes longer = raw;
  longer.insert(longer.end(), {0, 0});
  Bytes badFilter = raw;
  badFilter[4] = 5;
  Bytes badSum = stream;
  badSum.back() ^= 1;
  Bytes trailing = stream;
  trailing.push_back(0);
  const Bytes shortStream = zlibOf(Bytes(raw.begin(), raw.end() - 1));
  // The stream without its last byte: the rows are all there, its checksum is not.
  const Bytes cut(stream.begin(), stream.end() - 1);
  struct Case {
    const char* name;
    Bytes file;
    std::string text;
  };
  auto with = [](const Bytes& s) { return PngFile().ihdr(3, 2, 8, 0).idat(s).iend().bytes; };
  const Case cases[] = {
      {"not enough", with(shortStream), "png: invalid format: not enough pixel data"},
      {"too much", with(zlibOf(longer)), "png: invalid format: too much pixel data"},
      {"bytes after the stream", with(trailing), "png: invalid format: too much pixel data"},
      {"IDAT after the stream",
       PngFile().ihdr(3, 2, 8, 0).idat(stream).chunk("IDAT", {0}).iend().bytes,
       "png: invalid format: too much pixel data"},
      {"filter type", with(zlibOf(badFilter)), "png: invalid format: bad filter type"},
      {"stream checksum", with(badSum), "png: invalid format: zlib: invalid checksum"},
      {"stream cut short", with(cut), "png: invalid format: unexpected EOF"},
      {"zlib header", with(Bytes{0x78, 0x9d, 1, 2, 3}), "zlib: invalid header"},
      {"deflate data", with(Bytes{0x78, 0x9c, 0x07, 0, 0}), "flate: corrupt input before offset 1"},
      {"file ends in IDAT",
       [&] {
         Bytes b = PngFile().ihdr(3, 2, 8, 0).idat(stream).bytes;
         b.resize(b.size() - 10);
         return b;
       }(),
       "png: invalid format: not enough pixel data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(c.file), c.text);
  }
}

TEST(PngDecoder, ImageDataIsStreamedAcrossChunks) {
  // 40 x 30 RGB, Adam7, the stream split into 1-byte IDAT chunks; a later IDAT after another
  // chunk is skipped.
  const size_t w = 40, h = 30;
  Bytes plain;  // filter 0 rows of the full image, pass by pass
  const uint32_t p[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  auto pix = [](size_t x, size_t y, size_t c) {
    return static_cast<uint8_t>(x * 5 + y * 3 + c * 70);
  };
  for (auto& q : p) {
    for (size_t y = q[1]; y < h; y += q[3]) {
      plain.push_back(0);
      for (size_t x = q[0]; x < w; x += q[2]) {
        for (size_t c = 0; c < 3; ++c) plain.push_back(pix(x, y, c));
      }
    }
  }
  const Bytes stream = zlibOf(plain);
  PngFile f;
  f.ihdr(w, h, 8, 2, 1).idat(stream, 1).chunk("tEXt", {'k', 0}).chunk("IDAT", {1, 2}).iend();
  auto img = test::decodeBytes(f.bytes);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  ASSERT_EQ(img->model, PixelModel::PremulRGBA8);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* q = img->row(static_cast<int32_t>(y)) + 4 * x;
      ASSERT_TRUE(q[0] == pix(x, y, 0) && q[1] == pix(x, y, 1) && q[2] == pix(x, y, 2) &&
                  q[3] == 255)
          << x << "," << y;
    }
  }
}

// ---- The image data inflated in one call, and its fallback to streaming ----

// The filtered rows of an image of `bitsPerPixel`, every pass of Adam7 when `interlaced`: filter
// bytes cycling through all five types over pseudo-random samples, so that the rows compress to a
// stream of some length and unfilter to something else than their bytes.
Bytes mixedRows(size_t w, size_t h, size_t bitsPerPixel, bool interlaced, uint32_t seed) {
  const uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const uint32_t whole[1][4] = {{0, 0, 1, 1}};
  Bytes raw;
  for (const auto& q :
       interlaced ? std::span<const uint32_t[4]>(adam7) : std::span<const uint32_t[4]>(whole)) {
    if (q[0] >= w || q[1] >= h) continue;
    const size_t pw = (w - q[0] + q[2] - 1) / q[2], ph = (h - q[1] + q[3] - 1) / q[3];
    const size_t n = (pw * bitsPerPixel + 7) / 8;
    for (size_t y = 0; y < ph; ++y) {
      raw.push_back(static_cast<uint8_t>(raw.size() % 5));
      for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        raw.push_back(static_cast<uint8_t>((seed >> 26) + i));
      }
    }
  }
  return raw;
}

// Decodes through a memory budget that holds the raster and nothing more: no compressed bytes can
// be read ahead, so the image data streams in as the rows ask for it, which is how every file
// was decoded before the one-call path.
test::DecodeOutcome streamedOutcome(const Bytes& file, uint64_t rasterBytes) {
  MemoryBudget budget(rasterBytes);
  MemoryBudget::Account account(budget);
  CodecContext ctx;
  ctx.memory = &account;
  MemorySource src(file);
  auto out = test::decodeOutcome(src, ctx);
  EXPECT_LE(budget.peak(), rasterBytes);
  return out;
}

// The most the budget held while decoding with room to spare.
uint64_t peakOfDecoding(const Bytes& file) {
  MemoryBudget budget(uint64_t{1} << 30);
  MemoryBudget::Account account(budget);
  CodecContext ctx;
  ctx.memory = &account;
  MemorySource src(file);
  auto img = decodeImage(src, ctx);
  EXPECT_TRUE(img.has_value()) << img.error().text;
  return budget.peak();
}

// A stream of `n` empty stored blocks, then the stored bytes `data` as the final block.
Bytes storedStream(const Bytes& data, size_t n) {
  Bytes z{0x78, 0x01};
  for (size_t i = 0; i < n; ++i) z.insert(z.end(), {0x00, 0x00, 0x00, 0xff, 0xff});
  const auto len = static_cast<uint16_t>(data.size());
  z.insert(z.end(), {0x01, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)});
  z.insert(z.end(), data.begin(), data.end());
  put32(z, static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size()))));
  return z;
}

// Every valid kind of image data decodes to the same result in one call, streamed from the start,
// and through sources that hand out a few bytes at a time; and the one-call path is taken.
TEST(PngDecoderWholeData, OneCallAndStreamingGiveTheSamePixels) {
  Bytes plte;
  for (int i = 0; i < 5; ++i) plte.insert(plte.end(), {uint8_t(i * 40), uint8_t(i), 9});
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t depth, colorType, interlace;
    size_t bitsPerPixel, resultBytesPerPixel;
    size_t piece;  // IDAT chunk size
    bool direct;   // the stored rows are the result's: inflated into the raster itself
  };
  const Case cases[] = {
      {"grey 8, rows stored as decoded", 61, 40, 8, 0, 0, 8, 1, 700, true},
      {"palette 8 bits, indices past the palette", 33, 21, 8, 3, 0, 8, 1, 250, true},
      {"RGB 8, one IDAT chunk", 50, 33, 8, 2, 0, 24, 4, SIZE_MAX, false},
      {"RGBA 16, 1-byte chunks", 9, 7, 16, 6, 0, 64, 8, 1, false},
      {"palette 4 bits, indices past the palette", 30, 20, 4, 3, 0, 4, 1, 100, false},
      {"RGB 8, Adam7", 37, 29, 8, 2, 1, 24, 4, 333, false},
      {"RGBA 8, Adam7", 19, 11, 8, 6, 1, 32, 4, 90, false},
      {"grey 1 bit, Adam7", 45, 13, 1, 0, 1, 1, 1, 17, false},
      {"grey 16 with a colour key, then an empty IDAT", 20, 10, 16, 0, 0, 16, 8, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = mixedRows(c.w, c.h, c.bitsPerPixel, c.interlace != 0, c.w * c.h);
    PngFile f;
    f.ihdr(c.w, c.h, c.depth, c.colorType, c.interlace);
    if (c.colorType == 3) f.chunk("PLTE", plte);
    if (c.depth == 16 && c.colorType == 0) f.chunk("tRNS", {0x12, 0x34});
    const Bytes stream = zlibOf(raw);
    f.idat(stream, c.piece);
    if (c.depth == 16 && c.colorType == 0) f.chunk("IDAT", {});
    const Bytes file = f.iend().bytes;
    const uint64_t rasterBytes = uint64_t{c.w} * c.h * c.resultBytesPerPixel;

    const auto streamed = streamedOutcome(file, rasterBytes);
    ASSERT_TRUE(streamed.ok) << streamed.error;
    const auto whole = test::decodeWhole(file);
    EXPECT_TRUE(whole == streamed) << whole.error;
    for (size_t most : test::kSplitReadSizes) {
      SCOPED_TRACE(most);
      EXPECT_TRUE(test::decodeInReadsOf(file, most) == streamed);
    }
    // The compressed bytes and the inflated rows were held on the budget beside the raster (in
    // it, bar a filter byte a row, when they are stored as decoded): the one-call path was taken.
    EXPECT_GE(peakOfDecoding(file),
              rasterBytes + stream.size() + (c.direct ? size_t{c.h} : raw.size()));
  }
}

// Faults that reading the whole run ahead meets before the streaming decoder would: the result is
// always the streaming decoder's, with its text.
TEST(PngDecoderWholeData, FaultsGiveTheStreamingText) {
  // 64 x 24 grey at 8 bits, the stream in IDAT chunks of 100 bytes.
  const size_t w = 64, h = 24;
  const Bytes raw = mixedRows(w, h, 8, false, 11);
  const Bytes stream = zlibOf(raw);
  ASSERT_GT(stream.size(), 600u);
  const size_t piece = 100;
  auto with = [&](const Bytes& s) {
    return PngFile().ihdr(w, h, 8, 0).idat(s, piece).iend().bytes;
  };
  // The file offset of the CRC of IDAT chunk k (0-based): signature, IHDR, then full chunks.
  auto crcOf = [&](size_t k) { return 8 + 25 + k * (12 + piece) + 8 + piece; };
  const Bytes good = with(stream);
  ASSERT_TRUE(test::decodeWhole(good).ok);

  Bytes badBlock = stream;  // the first block of an invalid type
  badBlock[2] = 0x07;
  Bytes badRow = raw;
  badRow[5 * (w + 1)] = 9;  // row 5's filter type
  Bytes badSum = stream;
  badSum.back() ^= 1;
  Bytes longer = raw;
  longer.insert(longer.end(), 300, 0);
  auto damaged = [&](Bytes b, size_t at) {
    b[at] ^= 0x40;
    return b;
  };
  auto cut = [](Bytes b, size_t to) {
    b.resize(to);
    return b;
  };
  Bytes storedBad = storedStream(raw, 0);
  storedBad[3] ^= 1;  // the stored block's length no longer matches its complement
  Bytes afterRun = PngFile().ihdr(w, h, 8, 0).idat(stream, piece).bytes;
  put32(afterRun, 0xfffffff0u);  // the header after the run: a length no chunk may have
  afterRun.insert(afterRun.end(), {'I', 'E', 'N', 'D'});
  Bytes junkRun = PngFile().ihdr(w, h, 8, 0).idat(stream, piece).bytes;
  PngFile junk;
  junk.bytes.clear();
  junk.chunk("IDAT", Bytes(64 << 10, 0x5a));
  junkRun.insert(junkRun.end(), junk.bytes.begin(), junk.bytes.end());

  struct Case {
    const char* name;
    Bytes file;
    std::string text;
  };
  const Case cases[] = {
      {"inflate fault, then a bad CRC", damaged(with(badBlock), crcOf(3)),
       "flate: corrupt input before offset 1"},
      {"inflate fault, then the file ends", cut(with(badBlock), crcOf(2) - 50),
       "flate: corrupt input before offset 1"},
      {"bad CRC in a later IDAT", damaged(good, crcOf(4)), "png: invalid format: invalid checksum"},
      {"file ends inside the run", cut(good, crcOf(3) - 30),
       "png: invalid format: not enough pixel data"},
      {"file ends in a CRC", cut(good, crcOf(3) + 2), "png: invalid format: not enough pixel data"},
      {"bad filter type, then a bad CRC", damaged(with(zlibOf(badRow)), crcOf(5)),
       "png: invalid format: bad filter type"},
      {"stream checksum", with(badSum), "png: invalid format: zlib: invalid checksum"},
      {"stream checksum, then a bad CRC",
       damaged(with(badSum),
               8 + 25 + (stream.size() / piece) * (12 + piece) + 8 + stream.size() % piece),
       "png: invalid format: zlib: invalid checksum"},
      {"too much data", with(zlibOf(longer)), "png: invalid format: too much pixel data"},
      {"stored lengths disagree", with(storedBad), "flate: corrupt input before offset 5"},
      {"bad length after the run", afterRun, "png: invalid format: Bad chunk length: 4294967280"},
      {"a long IDAT of junk after the stream", junkRun, "png: invalid format: too much pixel data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto streamed = streamedOutcome(c.file, w * h);
    EXPECT_FALSE(streamed.ok);
    EXPECT_EQ(streamed.error, c.text);
    EXPECT_TRUE(test::decodeWhole(c.file) == streamed) << test::decodeWhole(c.file).error;
    for (size_t most : test::kSplitReadSizes) {
      SCOPED_TRACE(most);
      EXPECT_TRUE(test::decodeInReadsOf(c.file, most) == streamed);
    }
  }
}

// A run longer than any sensible stream of its rows is read ahead only up to a bound: from there it
// streams in from the reader, after the chunks read ahead, and still decodes.
TEST(PngDecoderWholeData, RunBeyondTheBoundStreamsOn) {
  const Bytes row = {1, 10, 20, 30};             // 3 x 1 grey, Sub: 10, 30, 60
  const Bytes stream = storedStream(row, 3000);  // 15 KB of empty blocks first
  for (size_t piece : {size_t{SIZE_MAX}, size_t{1000}, size_t{5}}) {
    SCOPED_TRACE(piece);
    const Bytes file = PngFile().ihdr(3, 1, 8, 0).idat(stream, piece).iend().bytes;
    const auto whole = test::decodeWhole(file);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.pixels, (std::vector<uint8_t>{10, 30, 60}));
    EXPECT_TRUE(whole == streamedOutcome(file, 3));
    // Reading ahead stopped well short of the run's end.
    EXPECT_LT(peakOfDecoding(file), stream.size() / 2);
    for (size_t most : test::kSplitReadSizes) {
      SCOPED_TRACE(most);
      EXPECT_TRUE(test::decodeInReadsOf(file, most) == whole);
    }
    // A bad CRC in the last chunk is still found.
    Bytes bad = file;
    bad[bad.size() - 12 - 1] ^= 1;
    EXPECT_EQ(decodeError(bad), "png: invalid format: invalid checksum");
  }
}

TEST(PngDecoder, ReadsNothingAfterIend) {
  PngFile f;
  f.ihdr(1, 1, 8, 0).idat(zlibOf(Bytes{0, 9})).iend();
  const size_t size = f.bytes.size();
  f.bytes.insert(f.bytes.end(), {'j', 'u', 'n', 'k'});
  MemorySource src(f.bytes);
  Reader r(src);
  auto img = decodePng(r);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  EXPECT_EQ(r.offset(), size);
}

}  // namespace
}  // namespace imgbatch
