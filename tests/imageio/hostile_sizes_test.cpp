// Headers that declare more pixels than one image may hold fail at once with an error text,
// before any pixel data is read and without allocating the raster.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "imageio/byte_reader.h"
#include "imageio/open_image.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

void put32be(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
void put16le(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32le(std::vector<uint8_t>& v, uint32_t x) {
  put16le(v, x & 0xffff);
  put16le(v, x >> 16);
}

void pngChunk(std::vector<uint8_t>& f, const char* type, const std::vector<uint8_t>& data) {
  put32be(f, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  f.insert(f.end(), body.begin(), body.end());
  put32be(f, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

std::vector<uint8_t> hugePng() {
  std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<uint8_t> ihdr;
  put32be(ihdr, 65535);
  put32be(ihdr, 65535);
  ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
  pngChunk(f, "IHDR", ihdr);
  pngChunk(f, "IDAT", {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  pngChunk(f, "IEND", {});
  return f;
}

std::vector<uint8_t> hugeBmp() {
  std::vector<uint8_t> f = {'B', 'M'};
  put32le(f, 0);
  put32le(f, 0);
  put32le(f, 54);
  put32le(f, 40);
  put32le(f, 0x7fffffff);
  put32le(f, 0x7fffffff);
  put16le(f, 1);
  put16le(f, 24);
  for (int i = 0; i < 6; ++i) put32le(f, 0);
  f.resize(f.size() + 64, 0);
  return f;
}

std::vector<uint8_t> hugeTiff() {
  std::vector<uint8_t> f = {'I', 'I', 42, 0};
  put32le(f, 8);
  struct E {
    uint16_t tag, type;
    uint32_t value;
  };
  const E entries[] = {{256, 4, 0x80000000u}, {257, 4, 0x80000000u}, {258, 3, 8}, {259, 3, 1},
                       {262, 3, 1},           {273, 4, 200},         {278, 4, 1}, {279, 4, 16}};
  put16le(f, std::size(entries));
  for (const E& e : entries) {
    put16le(f, e.tag);
    put16le(f, e.type);
    put32le(f, 1);
    put32le(f, e.value);
  }
  put32le(f, 0);
  f.resize(216, 0);
  return f;
}

std::vector<uint8_t> hugeGif() {
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a'};
  put16le(f, 65535);
  put16le(f, 65535);
  f.insert(f.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
  f.push_back(0x2c);
  put16le(f, 0);
  put16le(f, 0);
  put16le(f, 65535);
  put16le(f, 65535);
  f.insert(f.end(), {0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b});
  return f;
}

std::vector<uint8_t> hugeJpeg() {
  // SOI, SOF0 65535 x 65535 with three 1x1 components, then EOI.
  return {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 0x08, 0xff, 0xff, 0xff, 0xff, 0x03,
          0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xff, 0xd9};
}

TEST(HostileSizes, DeclaredRastersBeyondTheLimitFailAtOnce) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"png", hugePng()}, {"bmp", hugeBmp()}, {"tiff", hugeTiff()}, {"gif", hugeGif()}};
  for (const auto& [name, bytes] : cases) {
    auto img = test::decodeBytes(bytes);
    ASSERT_FALSE(img.has_value()) << name;
    EXPECT_EQ(img.error().text.rfind(std::string(name) + ": ", 0), 0u) << img.error().text;
    EXPECT_NE(img.error().text.find("too large"), std::string::npos) << img.error().text;
  }
  // A JPEG frame this large fails too (at the frame or when no scan follows), without allocating.
  auto img = test::decodeBytes(hugeJpeg());
  ASSERT_FALSE(img.has_value());
  EXPECT_FALSE(img.error().text.empty());
}

// Counts the bytes a decoder pulls from its source.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const std::vector<uint8_t>& bytes) : inner_(bytes) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override {
    auto got = inner_.read(dst, n);
    if (got) consumed += *got;
    return got;
  }
  size_t consumed = 0;

 private:
  MemorySource inner_;
};

// Compressed data that goes on far beyond what a small image needs is cut off where the image
// ends: the decoder fails with its format's text having read only the start of the data.
TEST(HostileSizes, CompressedDataFarBeyondTheImageIsCutOffEarly) {
  std::vector<uint8_t> zeros(size_t{64} << 20, 0);
  uLongf zlen = compressBound(static_cast<uLong>(zeros.size()));
  std::vector<uint8_t> z(zlen);
  ASSERT_EQ(compress2(z.data(), &zlen, zeros.data(), static_cast<uLong>(zeros.size()), 9), Z_OK);
  z.resize(zlen);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<uint8_t> ihdr;
  put32be(ihdr, 1);
  put32be(ihdr, 1);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  pngChunk(png, "IHDR", ihdr);
  pngChunk(png, "IDAT", z);
  pngChunk(png, "IEND", {});

  // A 1 x 1 GIF frame followed by 1 MB of LZW codes in full sub-blocks.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9',  'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0,
                              0,   255, 255, 255, 0x2c, 0,   0, 0, 0, 1, 0,    1, 0, 0, 2};
  for (int b = 0; b < 4000; ++b) {
    gif.push_back(255);
    gif.insert(gif.end(), 255, 0x00);
  }
  gif.insert(gif.end(), {0x00, 0x3b});

  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {png, "png: invalid format: too much pixel data"}, {gif, "gif: too much image data"}};
  for (const auto& [bytes, text] : cases) {
    CountingSource src(bytes);
    auto img = decodeImage(src);
    ASSERT_FALSE(img.has_value()) << text;
    EXPECT_EQ(img.error().text, text);
    EXPECT_LT(src.consumed, bytes.size() / 4) << text << ": " << src.consumed;
  }
}

}  // namespace
}  // namespace imgbatch
