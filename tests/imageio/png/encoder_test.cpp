#include "imageio/png/encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imageio/pixel_color.h"
#include "imageio/png/filter.h"
#include "imageio/zlib_stream.h"
#include "support/helper_servers.h"
#include "support/oracles/libpng.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

// ---------------------------------------------------------------------------------------------
// The file as chunks, parsed here without any PNG library.

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  bool crcOk = false;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Fails the test when the bytes are not a signature followed by whole chunks.
std::vector<Chunk> parseChunks(const std::vector<uint8_t>& f) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<Chunk> out;
  if (f.size() < 8 || std::memcmp(f.data(), sig, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return out;
  }
  size_t pos = 8;
  while (pos < f.size()) {
    if (f.size() - pos < 12) {
      ADD_FAILURE() << "truncated chunk at " << pos;
      return out;
    }
    const uint32_t len = be32(&f[pos]);
    if (f.size() - pos - 12 < len) {
      ADD_FAILURE() << "chunk overruns the file at " << pos;
      return out;
    }
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&f[pos + 4]), 4);
    c.data.assign(f.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                  f.begin() + static_cast<std::ptrdiff_t>(pos + 8 + len));
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, &f[pos + 4], len + 4));
    c.crcOk = crc == be32(&f[pos + 8 + len]);
    out.push_back(std::move(c));
    pos += 12 + len;
  }
  return out;
}

std::string chunkSequence(const std::vector<Chunk>& chunks) {
  std::string s;
  for (const Chunk& c : chunks) {
    if (!s.empty() && c.type == "IDAT" && s.ends_with("IDAT")) continue;
    if (!s.empty()) s += ",";
    s += c.type;
  }
  return s;
}

std::vector<uint8_t> inflateAll(const std::vector<uint8_t>& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(1 << 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the zlib stream";
  inflateEnd(&z);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Filters as the PNG standard defines them, written out here once more, byte by byte.

int leftOf(const std::vector<uint8_t>& r, size_t i, size_t bpp) {
  return i >= bpp ? r[i - bpp] : 0;
}

int predictor(int type, int a, int b, int c) {
  switch (type) {
    case 0:
      return 0;
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      if (pa <= pb && pa <= pc) return a;
      return pb <= pc ? b : c;
    }
  }
  return 0;
}

std::vector<uint8_t> filterWith(int type, const std::vector<uint8_t>& cur,
                                const std::vector<uint8_t>& prev, size_t bpp) {
  std::vector<uint8_t> out(cur.size());
  for (size_t i = 0; i < cur.size(); ++i) {
    out[i] = static_cast<uint8_t>(
        cur[i] - predictor(type, leftOf(cur, i, bpp), prev[i], leftOf(prev, i, bpp)));
  }
  return out;
}

uint64_t scoreOf(const std::vector<uint8_t>& row) {
  uint64_t s = 0;
  for (uint8_t b : row) s += b < 128 ? b : 256 - b;
  return s;
}

int expectedChoice(const std::vector<uint8_t>& cur, const std::vector<uint8_t>& prev, size_t bpp) {
  int best = -1;
  uint64_t bestScore = 0;
  for (int type : {2, 4, 0, 1, 3}) {
    const uint64_t s = scoreOf(filterWith(type, cur, prev, bpp));
    if (best < 0 || s < bestScore) best = type, bestScore = s;
  }
  return best;
}

// The decompressed image data undone: filter bytes and raw rows.
struct Unfiltered {
  std::vector<int> filters;
  std::vector<std::vector<uint8_t>> rows;
};

Unfiltered unfilter(const std::vector<uint8_t>& data, size_t rowBytes, size_t height, size_t bpp) {
  Unfiltered u;
  EXPECT_EQ(data.size(), height * (rowBytes + 1));
  if (data.size() != height * (rowBytes + 1)) return u;
  std::vector<uint8_t> prev(rowBytes, 0);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* p = &data[y * (rowBytes + 1)];
    const int type = p[0];
    u.filters.push_back(type);
    std::vector<uint8_t> cur(rowBytes);
    for (size_t i = 0; i < rowBytes; ++i) {
      cur[i] = static_cast<uint8_t>(
          p[1 + i] + predictor(type, leftOf(cur, i, bpp), prev[i], leftOf(prev, i, bpp)));
    }
    u.rows.push_back(cur);
    prev = cur;
  }
  return u;
}

// ---------------------------------------------------------------------------------------------
// What the file must hold for an image: colour type, depth and the samples of every row (one
// byte per index for palette images, 16-bit samples big-endian).

struct Expected {
  int colourType = 0;
  int depth = 0;
  size_t bpp = 0;  // filter distance
  size_t rowBytes = 0;
  std::vector<std::vector<uint8_t>> samples;
};

uint16_t straight16(uint32_t c, uint32_t a) {
  if (a == 65535) return static_cast<uint16_t>(c);
  if (a == 0) return 0;
  const uint32_t q = c * 65535 / a;
  return static_cast<uint16_t>(q > 65535 ? 65535 : q);
}

void push16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

Expected expectedFor(const Image& img) {
  Expected e;
  const bool opaque = img.model == PixelModel::Indexed8 || isOpaque(img);
  const int32_t w = img.width(), h = img.height();
  switch (img.model) {
    case PixelModel::Gray8:
      e.colourType = 0, e.depth = 8, e.bpp = 1;
      break;
    case PixelModel::Gray16:
      e.colourType = 0, e.depth = 16, e.bpp = 2;
      break;
    case PixelModel::Indexed8: {
      const size_t n = img.palette.entries.size();
      e.colourType = 3;
      e.depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      e.bpp = 1;
      break;
    }
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      e.colourType = opaque ? 2 : 6, e.depth = 8, e.bpp = opaque ? 3 : 4;
      break;
    default:
      e.colourType = opaque ? 2 : 6, e.depth = 16, e.bpp = opaque ? 6 : 8;
      break;
  }
  e.rowBytes = e.colourType == 3 ? (static_cast<size_t>(w) * e.depth + 7) / 8
                                 : static_cast<size_t>(w) * e.bpp;
  for (int32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row;
    for (int32_t x = 0; x < w; ++x) {
      const Color16 c = pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
      switch (img.model) {
        case PixelModel::Gray8:
        case PixelModel::Indexed8:
          row.push_back(img.row(y)[x]);
          break;
        case PixelModel::Gray16:
          push16(row, img.row16(y)[x]);
          break;
        case PixelModel::StraightRGBA8:
        case PixelModel::PremulRGBA8: {
          const uint8_t* p = img.row(y) + 4 * x;
          if (opaque) {
            row.insert(row.end(), p, p + 3);
          } else if (img.model == PixelModel::StraightRGBA8) {
            row.insert(row.end(), p, p + 4);
          } else {
            for (int k = 0; k < 3; ++k) {
              const uint16_t* ch = k == 0 ? &c.r : k == 1 ? &c.g : &c.b;
              row.push_back(static_cast<uint8_t>(straight16(*ch, c.a) >> 8));
            }
            row.push_back(p[3]);
          }
          break;
        }
        case PixelModel::StraightRGBA16:
          if (!opaque) {
            for (int k = 0; k < 4; ++k) push16(row, img.row16(y)[4 * x + k]);
            break;
          }
          [[fallthrough]];
        default:
          if (opaque) {
            push16(row, c.r), push16(row, c.g), push16(row, c.b);
          } else {  // PremulRGBA16
            push16(row, straight16(c.r, c.a)), push16(row, straight16(c.g, c.a));
            push16(row, straight16(c.b, c.a)), push16(row, c.a);
          }
          break;
      }
    }
    e.samples.push_back(std::move(row));
  }
  return e;
}

std::vector<uint8_t> packIndices(const std::vector<uint8_t>& idx, int depth) {
  if (depth == 8) return idx;
  std::vector<uint8_t> out((idx.size() * depth + 7) / 8, 0);
  for (size_t i = 0; i < idx.size(); ++i) {
    const size_t bit = i * depth;
    out[bit / 8] |= static_cast<uint8_t>(idx[i] << (8 - depth - bit % 8));
  }
  return out;
}

std::vector<uint8_t> encode(const Image& img) {
  MemorySink sink;
  auto s = writePng(img, sink);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return std::move(sink.data);
}

// ---------------------------------------------------------------------------------------------
// Test images. Rows follow a cycle of kinds that each favour another filter: flat, a copy of
// the row above, a ramp, noise, a plane (exact for Paeth) and the running mean of the left and
// upper neighbours (exact for Average).

std::vector<uint8_t> patternRow(int kind, const std::vector<uint8_t>& prev, size_t bpp,
                                std::mt19937& rng) {
  const size_t n = prev.size();
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t x = i / bpp, ch = i % bpp;
    switch (kind) {
      case 0:
        r[i] = static_cast<uint8_t>(90 + 40 * ch);
        break;
      case 1:
        r[i] = prev[i];
        break;
      case 2:
        r[i] = static_cast<uint8_t>(x * 3 + ch * 50);
        break;
      case 3:
        r[i] = static_cast<uint8_t>(rng());
        break;
      case 4:
        r[i] = static_cast<uint8_t>(prev[i] + 7 + (i >= bpp ? r[i - bpp] - prev[i - bpp] : 0));
        break;
      default:
        r[i] = i >= bpp ? static_cast<uint8_t>((r[i - bpp] + prev[i]) / 2)
                        : static_cast<uint8_t>(prev[i] + 60);
        break;
    }
  }
  return r;
}

// File-sample rows of w pixels at bpp bytes, kinds cycling with the row.
std::vector<std::vector<uint8_t>> patternRows(int32_t w, int32_t h, size_t bpp, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> prev(static_cast<size_t>(w) * bpp, 0);
  static const int kinds[] = {3, 0, 1, 2, 4, 5, 3, 5, 4, 1, 0, 2};
  for (int32_t y = 0; y < h; ++y) {
    prev = patternRow(kinds[y % 12], prev, bpp, rng);
    rows.push_back(prev);
  }
  return rows;
}

// An image of the model whose stored values follow the pattern; bounds start at (x0, y0).
// Translucent images get some alpha values below the maximum, opaque ones none.
Image makeTestImage(PixelModel model, bool opaque, int32_t w, int32_t h, int32_t x0 = 0,
                    int32_t y0 = 0, ChromaRatio ratio = ChromaRatio::R420) {
  Image img = *makeImage("", model, Rect{x0, y0, x0 + w, y0 + h}, ratio);
  std::mt19937 rng(7);
  switch (model) {
    case PixelModel::Gray8:
    case PixelModel::CMYK8:
    case PixelModel::StraightRGBA8:
    case PixelModel::PremulRGBA8: {
      const size_t bpp = model == PixelModel::Gray8 ? 1 : 4;
      auto rows = patternRows(w, h, bpp, 1);
      for (int32_t y = 0; y < h; ++y) {
        std::memcpy(img.row(y), rows[y].data(), rows[y].size());
        if (bpp == 4 && model != PixelModel::CMYK8) {
          uint8_t* p = img.row(y);
          for (int32_t x = 0; x < w; ++x, p += 4) {
            if (opaque) p[3] = 255;
            if (model == PixelModel::PremulRGBA8) {
              for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(p[k] * p[3] / 255);
            }
          }
        }
      }
      if (!opaque) img.row(0)[3] = 0;  // a fully transparent pixel, colour kept for straight
      break;
    }
    case PixelModel::Indexed8: {
      auto rows = patternRows(w, h, 1, 2);
      img.palette.form = PaletteForm::Straight8;
      for (int i = 0; i < 256; ++i) {
        img.palette.entries.push_back(PaletteEntry{
            static_cast<uint16_t>(i), static_cast<uint16_t>(i / 2), static_cast<uint16_t>(255 - i),
            static_cast<uint16_t>(i % 5 == 0 ? i : 255)});
      }
      for (int32_t y = 0; y < h; ++y) std::memcpy(img.row(y), rows[y].data(), rows[y].size());
      break;
    }
    case PixelModel::Gray16:
    case PixelModel::PremulRGBA16:
    case PixelModel::StraightRGBA16: {
      const size_t ch = model == PixelModel::Gray16 ? 1 : 4;
      auto rows = patternRows(w, h, 2 * ch, 3);
      for (int32_t y = 0; y < h; ++y) {
        uint16_t* p = img.row16(y);
        for (size_t i = 0; i < static_cast<size_t>(w) * ch; ++i) {
          p[i] = static_cast<uint16_t>(rows[y][2 * i] << 8 | rows[y][2 * i + 1]);
        }
        if (ch == 4) {
          for (int32_t x = 0; x < w; ++x, p += 4) {
            if (opaque) p[3] = 65535;
            if (model == PixelModel::PremulRGBA16) {
              for (int k = 0; k < 3; ++k)
                p[k] = static_cast<uint16_t>(uint32_t{p[k]} * p[3] / 65535);
            }
          }
        }
      }
      if (ch == 4 && !opaque) img.row16(0)[3] = 0;
      break;
    }
    case PixelModel::YCbCr: {
      auto rows = patternRows(w, h, 1, 4);
      for (int32_t y = 0; y < h; ++y) std::memcpy(img.row(y), rows[y].data(), rows[y].size());
      for (int32_t y = 0; y < img.cHeight; ++y) {
        for (int32_t x = 0; x < img.cWidth; ++x) {
          img.cbRow(y)[x] = static_cast<uint8_t>(rng());
          img.crRow(y)[x] = static_cast<uint8_t>(128 + x - y);
        }
      }
      break;
    }
  }
  return img;
}

struct ModelCase {
  const char* name;
  PixelModel model;
  bool opaque;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.name;
}

const ModelCase kModelCases[] = {
    {"Gray8", PixelModel::Gray8, true},
    {"Gray16", PixelModel::Gray16, true},
    {"Indexed8", PixelModel::Indexed8, true},
    {"PremulRGBA8Opaque", PixelModel::PremulRGBA8, true},
    {"PremulRGBA8", PixelModel::PremulRGBA8, false},
    {"StraightRGBA8Opaque", PixelModel::StraightRGBA8, true},
    {"StraightRGBA8", PixelModel::StraightRGBA8, false},
    {"PremulRGBA16Opaque", PixelModel::PremulRGBA16, true},
    {"PremulRGBA16", PixelModel::PremulRGBA16, false},
    {"StraightRGBA16Opaque", PixelModel::StraightRGBA16, true},
    {"StraightRGBA16", PixelModel::StraightRGBA16, false},
    {"YCbCr", PixelModel::YCbCr, true},
    {"CMYK8", PixelModel::CMYK8, true},
};

// ---------------------------------------------------------------------------------------------
// libpng as the reference decoder, in process.

#if IMGBATCH_HAVE_LIBPNG

using LibpngResult = test::libpng::Decoded;
using LibpngMode = test::libpng::Form;

// Decodes with libpng; returns its error text, empty on success. `strict` turns libpng's benign
// errors (such as an index beyond the palette) into errors.
std::string libpngDecode(const std::vector<uint8_t>& file, LibpngMode mode, LibpngResult& out,
                         bool strict = true) {
  out = test::libpng::decode(file, {mode, strict});
  return out.error;
}

// The Image the project's PNG reader makes of a file, built from libpng's output.
Image buildReaderImage(const std::vector<uint8_t>& file) {
  LibpngResult r;
  const std::string err = libpngDecode(file, LibpngMode::AsReader, r, false);
  EXPECT_EQ(err, "");
  const int32_t w = static_cast<int32_t>(r.width), h = static_cast<int32_t>(r.height);
  const Rect bounds{0, 0, w, h};
  const bool hasAlpha = (r.colourType & PNG_COLOR_MASK_ALPHA) != 0 || r.hasTrns;
  if (r.colourType == PNG_COLOR_TYPE_PALETTE) {
    Image img = *makeImage("", PixelModel::Indexed8, bounds);
    img.palette.form = PaletteForm::Straight8;
    for (size_t i = 0; i < r.plte.size(); ++i) {
      img.palette.entries.push_back(
          PaletteEntry{r.plte[i].red, r.plte[i].green, r.plte[i].blue,
                       static_cast<uint16_t>(i < r.trns.size() ? r.trns[i] : 255)});
    }
    for (int32_t y = 0; y < h; ++y) {
      std::memcpy(img.row(y), &r.pixels[y * r.rowBytes], static_cast<size_t>(w));
      for (int32_t x = 0; x < w; ++x) {
        while (img.row(y)[x] >= img.palette.entries.size())
          img.palette.entries.push_back({0, 0, 0, 255});
      }
    }
    return img;
  }
  if (r.colourType == PNG_COLOR_TYPE_GRAY && !r.hasTrns) {
    Image img = *makeImage("", r.depth == 16 ? PixelModel::Gray16 : PixelModel::Gray8, bounds);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        if (r.depth == 16) {
          img.row16(y)[x] = static_cast<uint16_t>(r.pixels[y * r.rowBytes + 2 * x] << 8 |
                                                  r.pixels[y * r.rowBytes + 2 * x + 1]);
        } else {
          img.row(y)[x] = r.pixels[y * r.rowBytes + x];
        }
      }
    }
    return img;
  }
  const bool wide = r.depth == 16;
  const PixelModel model = hasAlpha
                               ? (wide ? PixelModel::StraightRGBA16 : PixelModel::StraightRGBA8)
                               : (wide ? PixelModel::PremulRGBA16 : PixelModel::PremulRGBA8);
  Image img = *makeImage("", model, bounds);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = &r.pixels[y * r.rowBytes];
    if (wide) {
      for (int32_t i = 0; i < 4 * w; ++i)
        img.row16(y)[i] = static_cast<uint16_t>(src[2 * i] << 8 | src[2 * i + 1]);
    } else {
      std::memcpy(img.row(y), src, 4 * static_cast<size_t>(w));
    }
  }
  return img;
}

#endif  // IMGBATCH_HAVE_LIBPNG

// ---------------------------------------------------------------------------------------------

class PngWriterModels : public ::testing::TestWithParam<ModelCase> {};

// Filter bytes, samples and the chunk layout, for images of every model and shape.
TEST_P(PngWriterModels, RowsChunksAndFilterChoice) {
  const ModelCase& mc = GetParam();
  struct Shape {
    int32_t w, h, x0, y0;
  };
  std::set<int> chosen;
  for (const Shape s :
       {Shape{1, 3, 0, 0}, Shape{5, 2, 0, 0}, Shape{37, 25, 10, 20}, Shape{130, 14, -3, 4}}) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    const Image img = makeTestImage(mc.model, mc.opaque, s.w, s.h, s.x0, s.y0);
    if (mc.model != PixelModel::Indexed8) {
      ASSERT_EQ(isOpaque(img), mc.opaque);
    }
    const Expected exp = expectedFor(img);
    const std::vector<uint8_t> file = encode(img);
    const std::vector<Chunk> chunks = parseChunks(file);
    ASSERT_FALSE(chunks.empty());
    for (const Chunk& c : chunks) EXPECT_TRUE(c.crcOk) << c.type;

    const bool indexed = mc.model == PixelModel::Indexed8;
    EXPECT_EQ(chunkSequence(chunks), indexed ? "IHDR,PLTE,tRNS,IDAT,IEND" : "IHDR,IDAT,IEND");
    const Chunk& ihdr = chunks.front();
    ASSERT_EQ(ihdr.data.size(), 13u);
    EXPECT_EQ(be32(&ihdr.data[0]), static_cast<uint32_t>(s.w));
    EXPECT_EQ(be32(&ihdr.data[4]), static_cast<uint32_t>(s.h));
    EXPECT_EQ(ihdr.data[8], exp.depth);
    EXPECT_EQ(ihdr.data[9], exp.colourType);
    EXPECT_EQ(ihdr.data[10] | ihdr.data[11] | ihdr.data[12], 0);
    EXPECT_TRUE(chunks.back().data.empty());

    std::vector<uint8_t> idat;
    for (const Chunk& c : chunks) {
      if (c.type == "IDAT") idat.insert(idat.end(), c.data.begin(), c.data.end());
    }
    const Unfiltered u =
        unfilter(inflateAll(idat), exp.rowBytes, static_cast<size_t>(s.h), exp.bpp);
    ASSERT_EQ(u.rows.size(), static_cast<size_t>(s.h));
    std::vector<uint8_t> prev(exp.rowBytes, 0);
    for (int32_t y = 0; y < s.h; ++y) {
      const std::vector<uint8_t> want =
          indexed ? packIndices(exp.samples[y], exp.depth) : exp.samples[y];
      EXPECT_EQ(u.rows[y], want) << "row " << y;
      EXPECT_EQ(u.filters[y], indexed ? 0 : expectedChoice(u.rows[y], prev, exp.bpp))
          << "row " << y;
      chosen.insert(u.filters[y]);
      prev = u.rows[y];
    }

#if IMGBATCH_HAVE_LIBPNG
    LibpngResult r;
    ASSERT_EQ(libpngDecode(file, LibpngMode::Samples, r), "");
    EXPECT_EQ(r.depth, exp.depth);
    EXPECT_EQ(r.colourType, exp.colourType);
    for (int32_t y = 0; y < s.h; ++y) EXPECT_EQ(r.row(y), exp.samples[y]) << "row " << y;
    if (indexed) {
      ASSERT_EQ(r.plte.size(), img.palette.entries.size());
      for (size_t i = 0; i < r.plte.size(); ++i) {
        const PaletteEntry& e = img.palette.entries[i];
        EXPECT_EQ(r.plte[i].red, e.r);
        EXPECT_EQ(r.plte[i].green, e.g);
        EXPECT_EQ(r.plte[i].blue, e.b);
        // The pattern's last translucent entry is 250.
        if (i <= 250) {
          ASSERT_GT(r.trns.size(), i);
          EXPECT_EQ(r.trns[i], e.a);
        }
      }
      EXPECT_EQ(r.trns.size(), 251u);
    }
#endif
  }
  // The pattern leads each filtered model to several filters; Gray8 and the 8-bit truecolour
  // images to all five.
  if (mc.model == PixelModel::Gray8 || mc.model == PixelModel::StraightRGBA8) {
    EXPECT_EQ(chosen.size(), 5u);
  } else if (mc.model != PixelModel::Indexed8) {
    EXPECT_GE(chosen.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, PngWriterModels, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Images whose image data runs over several compressor pieces, rows cut at their seams: the
// threads that compress a piece form and filter its rows, each from the row above it. The file
// is the same whoever took part, and its rows and filter choices are those of one pass.
TEST(PngWriterHelpers, RowsCutAtPieceSeamsKeepTheirFilters) {
  Image indexed4 = makeTestImage(PixelModel::Indexed8, true, 4001, 1100);
  indexed4.palette.entries.resize(16);
  for (int32_t y = 0; y < indexed4.height(); ++y) {
    for (int32_t x = 0; x < indexed4.width(); ++x) indexed4.row(y)[x] &= 15;
  }
  std::vector<Image> images;
  images.push_back(makeTestImage(PixelModel::Gray8, true, 2001, 1100));
  images.push_back(std::move(indexed4));
  images.push_back(makeTestImage(PixelModel::StraightRGBA8, false, 1001, 600));
  images.push_back(makeTestImage(PixelModel::YCbCr, true, 701, 900));
  HelperPool pool;
  Servers serving(pool, 3);
  for (const Image& img : images) {
    SCOPED_TRACE(static_cast<int>(img.model));
    const Expected exp = expectedFor(img);
    ASSERT_GT(exp.rowBytes * static_cast<size_t>(img.height()), Deflater::kDeflatePiece);
    const std::vector<uint8_t> alone = encode(img);
    std::vector<uint8_t> idat;
    for (const Chunk& c : parseChunks(alone)) {
      if (c.type == "IDAT") idat.insert(idat.end(), c.data.begin(), c.data.end());
    }
    const bool indexed = img.model == PixelModel::Indexed8;
    const Unfiltered u =
        unfilter(inflateAll(idat), exp.rowBytes, static_cast<size_t>(img.height()), exp.bpp);
    ASSERT_EQ(u.rows.size(), static_cast<size_t>(img.height()));
    std::vector<uint8_t> prev(exp.rowBytes, 0);
    for (int32_t y = 0; y < img.height(); ++y) {
      const std::vector<uint8_t> want =
          indexed ? packIndices(exp.samples[y], exp.depth) : exp.samples[y];
      ASSERT_EQ(u.rows[y], want) << "row " << y;
      ASSERT_EQ(u.filters[y], indexed ? 0 : expectedChoice(u.rows[y], prev, exp.bpp))
          << "row " << y;
      prev = u.rows[y];
    }
    expectSameFileWithHelpers(
        pool, 3, img, alone,
        [](const Image& i, ByteSink& out, const CodecContext& c) { return writePng(i, out, c); });
  }
}

TEST(PngWriter, YCbCrRatiosFollowPixelColor) {
  for (ChromaRatio ratio : {ChromaRatio::R444, ChromaRatio::R440, ChromaRatio::R422,
                            ChromaRatio::R411, ChromaRatio::R410}) {
    const Image img = makeTestImage(PixelModel::YCbCr, true, 23, 9, 5, 3, ratio);
    const Expected exp = expectedFor(img);
    const std::vector<Chunk> chunks = parseChunks(encode(img));
    std::vector<uint8_t> idat;
    for (const Chunk& c : chunks) {
      if (c.type == "IDAT") idat.insert(idat.end(), c.data.begin(), c.data.end());
    }
    const Unfiltered u = unfilter(inflateAll(idat), exp.rowBytes, 9, exp.bpp);
    EXPECT_EQ(u.rows, exp.samples) << static_cast<int>(ratio);
  }
}

TEST(PngWriter, ImageDataIsCutInto32KiBChunks) {
  // Noise does not compress, so the data spans several chunks.
  Image img = *makeImage("", PixelModel::StraightRGBA8, Rect{0, 0, 200, 150});
  std::mt19937 rng(11);
  for (size_t i = 0; i < img.size; ++i) img.data[i] = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> file = encode(img);
  const std::vector<Chunk> chunks = parseChunks(file);
  std::vector<size_t> sizes;
  for (const Chunk& c : chunks) {
    if (c.type == "IDAT") sizes.push_back(c.data.size());
  }
  ASSERT_GE(sizes.size(), 4u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 32768u);
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LE(sizes.back(), 32768u);
  EXPECT_EQ(chunkSequence(chunks), "IHDR,IDAT,IEND");
#if IMGBATCH_HAVE_LIBPNG
  LibpngResult r;
  ASSERT_EQ(libpngDecode(file, LibpngMode::Samples, r), "");
  EXPECT_EQ(r.pixels, std::vector<uint8_t>(img.data.get(), img.data.get() + img.size));
#endif
}

// ---------------------------------------------------------------------------------------------
// Palettes.

Image paletteImage(std::vector<PaletteEntry> entries, int32_t w = 7, int32_t h = 3,
                   PaletteForm form = PaletteForm::Straight8) {
  Image img = *makeImage("", PixelModel::Indexed8, Rect{0, 0, w, h});
  img.palette.form = form;
  img.palette.entries = std::move(entries);
  const size_t n = img.palette.entries.size();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x)
      img.row(y)[x] = static_cast<uint8_t>(n == 0 ? 0 : (x * 3 + y) % n);
  }
  return img;
}

std::vector<PaletteEntry> opaqueEntries(size_t n) {
  std::vector<PaletteEntry> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(255 - i),
                 static_cast<uint16_t>(i * 7 % 256), 255});
  }
  return v;
}

TEST(PngWriter, PaletteDepthFollowsEntryCount) {
  const struct {
    size_t entries;
    int depth;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    // Widths that leave a partial last byte at every depth.
    const Image img = paletteImage(opaqueEntries(c.entries), 13, 4);
    const std::vector<uint8_t> file = encode(img);
    const std::vector<Chunk> chunks = parseChunks(file);
    EXPECT_EQ(chunkSequence(chunks), "IHDR,PLTE,IDAT,IEND");  // all opaque: no tRNS
    EXPECT_EQ(chunks[0].data[8], c.depth);
    EXPECT_EQ(chunks[1].data.size(), 3 * c.entries);
#if IMGBATCH_HAVE_LIBPNG
    LibpngResult r;
    ASSERT_EQ(libpngDecode(file, LibpngMode::Samples, r), "");
    EXPECT_EQ(r.depth, c.depth);
    EXPECT_FALSE(r.hasTrns);
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(img.data.get(), img.data.get() + img.size));
#endif
  }
}

TEST(PngWriter, TransparencyRunsToTheLastTranslucentEntry) {
  auto three = opaqueEntries(3);
  three[1].a = 0;
  auto five = opaqueEntries(5);
  five[0].a = 10, five[3].a = 254;
  const struct {
    std::vector<PaletteEntry> entries;
    int depth;
    std::vector<uint8_t> trns;
  } cases[] = {{three, 2, {255, 0}}, {five, 4, {10, 255, 255, 254}}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> file = encode(paletteImage(c.entries));
    const std::vector<Chunk> chunks = parseChunks(file);
    ASSERT_EQ(chunkSequence(chunks), "IHDR,PLTE,tRNS,IDAT,IEND");
    EXPECT_EQ(chunks[0].data[8], c.depth);
    EXPECT_EQ(chunks[1].data.size(), 3 * c.entries.size());
    EXPECT_EQ(chunks[2].data, c.trns);
#if IMGBATCH_HAVE_LIBPNG
    LibpngResult r;
    EXPECT_EQ(libpngDecode(file, LibpngMode::Samples, r), "");
#endif
  }
}

TEST(PngWriter, PaletteFormsAreWrittenAsStraight8Bit) {
  // One entry per form; each holds the colour (128, 64, 32) at alpha 128 (or 32896 at 16 bits),
  // straight or premultiplied, plus an opaque entry.
  const struct {
    PaletteForm form;
    PaletteEntry entry;
    std::vector<uint8_t> plte;
  } cases[] = {
      {PaletteForm::Straight8, {128, 64, 32, 128}, {128, 64, 32}},
      // pixelColor (16448, 8224, 4112, 32896) un-premultiplied: 32767, 16383, 8191 -> high bytes.
      {PaletteForm::Premul8, {64, 32, 16, 128}, {127, 63, 31}},
      {PaletteForm::Straight16, {32896, 16448, 8224, 32896}, {128, 64, 32}},
      {PaletteForm::Premul16, {16448, 8224, 4112, 32896}, {127, 63, 31}},
      // Malformed premultiplied colour above its alpha saturates instead of wrapping.
      {PaletteForm::Premul8, {200, 100, 16, 128}, {255, 199, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const PaletteEntry opaque = c.form == PaletteForm::Straight8 || c.form == PaletteForm::Premul8
                                    ? PaletteEntry{10, 20, 30, 255}
                                    : PaletteEntry{2570, 5140, 7710, 65535};
    const std::vector<Chunk> chunks =
        parseChunks(encode(paletteImage({c.entry, opaque}, 4, 2, c.form)));
    ASSERT_EQ(chunkSequence(chunks), "IHDR,PLTE,tRNS,IDAT,IEND");
    std::vector<uint8_t> plte = c.plte;
    plte.insert(plte.end(), {10, 20, 30});
    EXPECT_EQ(chunks[1].data, plte);
    EXPECT_EQ(chunks[2].data, std::vector<uint8_t>{128});
  }
}

TEST(PngWriter, PaletteLengthOutsideOneTo256FailsAfterTheHeader) {
  for (size_t n : {0, 257}) {
    const Image img = paletteImage(opaqueEntries(n));
    MemorySink sink;
    auto s = writePng(img, sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "png: invalid format: bad palette length: " + std::to_string(n));
    ASSERT_EQ(sink.data.size(), 8u + 25u);  // signature and IHDR
    const std::vector<Chunk> chunks = parseChunks(sink.data);
    EXPECT_EQ(chunkSequence(chunks), "IHDR");
    EXPECT_TRUE(chunks[0].crcOk);
  }
}

TEST(PngWriter, IndexBeyondThePaletteIsRefused) {
  // A 2-bit index of 3 would be a colour the palette does not have.
  Image img = paletteImage(opaqueEntries(3));
  img.row(2)[6] = 3;
  MemorySink sink;
  auto s = writePng(img, sink);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "png: invalid format: invalid palette index");
  EXPECT_EQ(chunkSequence(parseChunks(sink.data)), "IHDR");
}

// ---------------------------------------------------------------------------------------------
// Samples of single pixels.

std::vector<uint8_t> onlyRow(const std::vector<uint8_t>& file, size_t rowBytes, size_t bpp) {
  std::vector<uint8_t> idat;
  for (const Chunk& c : parseChunks(file)) {
    if (c.type == "IDAT") idat.insert(idat.end(), c.data.begin(), c.data.end());
  }
  const Unfiltered u = unfilter(inflateAll(idat), rowBytes, 1, bpp);
  return u.rows.empty() ? std::vector<uint8_t>{} : u.rows[0];
}

TEST(PngWriter, YCbCrPixelBecomes16BitTruecolour) {
  Image img = *makeImage("", PixelModel::YCbCr, Rect{0, 0, 1, 1}, ChromaRatio::R444);
  img.row(0)[0] = img.cbRow(0)[0] = img.crRow(0)[0] = 127;
  const std::vector<uint8_t> file = encode(img);
  const std::vector<Chunk> chunks = parseChunks(file);
  EXPECT_EQ(chunks[0].data[8], 16);
  EXPECT_EQ(chunks[0].data[9], 2);
  // 32280, 32910, 32185 big-endian.
  EXPECT_EQ(onlyRow(file, 6, 6), (std::vector<uint8_t>{0x7E, 0x18, 0x80, 0x8E, 0x7D, 0xB9}));
}

TEST(PngWriter, PremultipliedPixelsAreUnpremultiplied) {
  const struct {
    std::array<uint8_t, 4> stored;
    std::array<uint8_t, 4> written;
  } cases[] = {
      {{64, 64, 64, 128}, {127, 127, 127, 128}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{9, 8, 7, 0}, {0, 0, 0, 0}},
      {{10, 20, 30, 255}, {10, 20, 30, 255}},
      {{1, 2, 254, 254}, {1, 2, 255, 254}},
      {{200, 100, 10, 100}, {255, 255, 25, 100}},  // colour above alpha saturates
  };
  for (const auto& c : cases) {
    // A transparent second pixel keeps the alpha channel.
    Image img = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, 2, 1});
    std::memcpy(img.row(0), c.stored.data(), 4);
    const std::vector<uint8_t> file = encode(img);
    EXPECT_EQ(parseChunks(file)[0].data[9], 6);
    std::vector<uint8_t> want(c.written.begin(), c.written.end());
    want.resize(8, 0);
    EXPECT_EQ(onlyRow(file, 8, 4), want);
  }
}

TEST(PngWriter, EveryPremultipliedByteMatchesTheQuotient) {
  // x is the colour, y the alpha: every pair once; the high byte of c * 65535 / a, capped.
  Image img = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, 256, 256});
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      uint8_t* p = img.row(a) + 4 * c;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(c);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  const std::vector<uint8_t> file = encode(img);
  std::vector<uint8_t> idat;
  for (const Chunk& ch : parseChunks(file)) {
    if (ch.type == "IDAT") idat.insert(idat.end(), ch.data.begin(), ch.data.end());
  }
  const Unfiltered u = unfilter(inflateAll(idat), 1024, 256, 4);
  ASSERT_EQ(u.rows.size(), 256u);
  int bad = 0;
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t q = a == 0 ? 0 : a == 255 ? c : std::min<uint32_t>(c * 65535 / a, 65535) >> 8;
      if (u.rows[a][4 * c] != q || u.rows[a][4 * c + 3] != a) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(PngWriter, StraightAlphaChoosesColourTypeByOpacity) {
  Image img = *makeImage("", PixelModel::StraightRGBA8, Rect{0, 0, 2, 1});
  const uint8_t px[8] = {200, 100, 50, 0, 255, 255, 255, 128};
  std::memcpy(img.row(0), px, 8);
  std::vector<uint8_t> file = encode(img);
  EXPECT_EQ(parseChunks(file)[0].data[9], 6);
  EXPECT_EQ(onlyRow(file, 8, 4), std::vector<uint8_t>(px, px + 8));
  img.row(0)[3] = img.row(0)[7] = 255;
  file = encode(img);
  EXPECT_EQ(parseChunks(file)[0].data[9], 2);
  EXPECT_EQ(onlyRow(file, 6, 3), (std::vector<uint8_t>{200, 100, 50, 255, 255, 255}));
}

TEST(PngWriter, FilterChoiceOnSimpleRows) {
  const struct {
    uint8_t value;
    int32_t width;
    int firstRow;
  } cases[] = {
      {77, 4, 4},  // uniform grey: Paeth, ahead of Sub which scores the same
      {255, 2, 4},
      {0, 5, 2},   // all zero: every filter scores 0 and Up stays
      {77, 1, 2},  // a single pixel: Up, Paeth, None and Sub tie
  };
  for (const auto& c : cases) {
    Image img = *makeImage("", PixelModel::Gray8, Rect{0, 0, c.width, 3});
    std::memset(img.data.get(), c.value, img.size);
    std::vector<uint8_t> idat;
    for (const Chunk& ch : parseChunks(encode(img))) {
      if (ch.type == "IDAT") idat.insert(idat.end(), ch.data.begin(), ch.data.end());
    }
    const Unfiltered u = unfilter(inflateAll(idat), static_cast<size_t>(c.width), 3, 1);
    // Rows equal to the row above score 0 with Up.
    EXPECT_EQ(u.filters, (std::vector<int>{c.firstRow, 2, 2})) << int{c.value} << " " << c.width;
  }
}

TEST(PngWriter, EmptyImageFailsWithoutWriting) {
  for (const Rect r : {Rect{0, 0, 0, 5}, Rect{0, 0, 5, 0}, Rect{3, 3, 3, 3}}) {
    Image img = *makeImage("", PixelModel::Gray8, r);
    MemorySink sink;
    auto s = writePng(img, sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "png: invalid format: invalid image size: " +
                                  std::to_string(r.width()) + "x" + std::to_string(r.height()));
    EXPECT_TRUE(sink.data.empty());
  }
  Image img = *makeImage("", PixelModel::Gray8, Rect{0, 0, 0, 5});
  MemorySink sink;
  EXPECT_EQ(writePng(img, sink).error().text, "png: invalid format: invalid image size: 0x5");
}

// A sink that fails on its n-th write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  Status write(std::span<const uint8_t> bytes) override {
    if (++calls_ == failAt_) return fail("write out.png: No space left on device");
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<uint8_t> data;
  int calls() const { return calls_; }

 private:
  int failAt_;
  int calls_ = 0;
};

TEST(PngWriter, WriteFailureEndsTheWriterWithItsError) {
  Image img = *makeImage("", PixelModel::Gray8, Rect{0, 0, 300, 300});
  std::mt19937 rng(5);
  for (size_t i = 0; i < img.size; ++i) img.data[i] = static_cast<uint8_t>(rng());
  FailingSink probe(-1);
  ASSERT_TRUE(writePng(img, probe));
  const int total = probe.calls();
  for (int at : {1, 2, 5, total / 2, total}) {
    FailingSink sink(at);
    auto s = writePng(img, sink);
    ASSERT_FALSE(s) << at;
    EXPECT_EQ(s.error().text, "write out.png: No space left on device");
    EXPECT_EQ(sink.calls(), at) << "no write after the failing one";
  }
}

// The same with helpers compressing pieces of a large image: the writer still ends with the
// sink's error, writes nothing after it, and leaves no helper behind.
TEST(PngWriterHelpers, WriteFailureEndsTheWriterWithItsError) {
  const Image img = makeTestImage(PixelModel::YCbCr, true, 701, 900);
  FailingSink probe(-1);
  ASSERT_TRUE(writePng(img, probe));
  const int total = probe.calls();
  HelperPool pool;
  Servers serving(pool, 3);
  for (int at : {1, 3, total / 2, total}) {
    FailingSink sink(at);
    auto s = writePng(img, sink, CodecContext{&pool, nullptr});
    ASSERT_FALSE(s) << at;
    EXPECT_EQ(s.error().text, "write out.png: No space left on device");
    EXPECT_EQ(sink.calls(), at) << "no write after the failing one";
  }
}

// ---------------------------------------------------------------------------------------------
// The filter kernels.

TEST(PngFilter, ChoiceOrderAndTies) {
  using S = std::array<uint64_t, kPngFilterCount>;  // None, Sub, Up, Average, Paeth
  const struct {
    S score;
    PngFilter want;
  } cases[] = {
      {{5, 5, 5, 5, 5}, PngFilter::Up},      {{4, 4, 5, 4, 4}, PngFilter::Paeth},
      {{4, 4, 5, 4, 5}, PngFilter::None},    {{5, 4, 5, 4, 5}, PngFilter::Sub},
      {{5, 5, 5, 4, 5}, PngFilter::Average}, {{0, 0, 0, 0, 1}, PngFilter::Up},
      {{9, 1, 9, 0, 9}, PngFilter::Average},
  };
  for (const auto& c : cases) EXPECT_EQ(choosePngFilter(c.score), c.want);
}

// The vector kernel and its plain twin give the same rows and scores, and the plain one those
// of the byte-by-byte definitions above.
TEST(PngFilter, KernelsAgree) {
  std::mt19937 rng(3);
  for (size_t bpp : {1, 2, 3, 4, 6, 8}) {
    for (size_t n : {size_t{0}, size_t{1}, bpp, bpp + 1, size_t{15}, size_t{16}, size_t{17},
                     size_t{31}, size_t{33}, size_t{64}, size_t{100}, size_t{1003}}) {
      for (int fill = 0; fill < 3; ++fill) {
        std::vector<uint8_t> cur(n), prev(n);
        for (size_t i = 0; i < n; ++i) {
          // Noise, extremes around 0 and 128, and a smooth ramp.
          const uint8_t extremes[] = {0, 1, 127, 128, 129, 255};
          cur[i] = fill == 0   ? static_cast<uint8_t>(rng())
                   : fill == 1 ? extremes[rng() % 6]
                               : static_cast<uint8_t>(i * 5);
          prev[i] = fill == 0   ? static_cast<uint8_t>(rng())
                    : fill == 1 ? extremes[rng() % 6]
                                : static_cast<uint8_t>(i * 4 + 9);
        }
        std::vector<uint8_t> bufPlain(5 * n + 1), bufFast(5 * n + 1);
        PngFilterRows plain, fast;
        for (size_t t = 0; t < kPngFilterCount; ++t) {
          plain.out[t] = bufPlain.data() + t * n;
          fast.out[t] = bufFast.data() + t * n;
        }
        pngFilterRowPlain(cur.data(), prev.data(), n, bpp, plain);
        pngFilterRow(cur.data(), prev.data(), n, bpp, fast);
        SCOPED_TRACE(testing::Message() << "bpp " << bpp << " n " << n << " fill " << fill);
        EXPECT_EQ(bufFast, bufPlain);
        EXPECT_EQ(fast.score, plain.score);
#ifdef IMGBATCH_SIMD_SSE2
        std::vector<uint8_t> bufSse(5 * n + 1);
        PngFilterRows sse;
        for (size_t t = 0; t < kPngFilterCount; ++t) sse.out[t] = bufSse.data() + t * n;
        pngFilterRowSse2(cur.data(), prev.data(), n, bpp, sse);
        EXPECT_EQ(bufSse, bufPlain);
        EXPECT_EQ(sse.score, plain.score);
#endif
        for (int t = 0; t < 5; ++t) {
          const std::vector<uint8_t> want = filterWith(t, cur, prev, bpp);
          EXPECT_EQ(std::vector<uint8_t>(plain.out[t], plain.out[t] + n), want) << "type " << t;
          EXPECT_EQ(plain.score[t], scoreOf(want)) << "type " << t;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// PngSuite: every valid file, as the reader would hold it, written and read back by libpng.

TEST(PngWriterCorpus, PngSuiteKeepsItsColours) {
  IMGBATCH_REQUIRE_SHARED();
#if !IMGBATCH_HAVE_LIBPNG
  GTEST_SKIP() << "libpng is not available";
#else
  const std::filesystem::path dir = test::sharedDir() / "corpus" / "pngsuite";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".png" || name[0] == 'x') continue;
    SCOPED_TRACE(name);
    ++files;
    const std::vector<uint8_t> source = test::readFileBytes(entry.path());
    const Image img = buildReaderImage(source);
    const Expected exp = expectedFor(img);
    const std::vector<uint8_t> file = encode(img);

    LibpngResult ours, orig;
    ASSERT_EQ(libpngDecode(file, LibpngMode::Rgba16, ours), "");
    ASSERT_EQ(libpngDecode(source, LibpngMode::Rgba16, orig, false), "");
    EXPECT_EQ(ours.depth, exp.depth);
    EXPECT_EQ(ours.colourType, exp.colourType);
    ASSERT_EQ(ours.width, orig.width);
    ASSERT_EQ(ours.height, orig.height);
    ASSERT_EQ(ours.rowBytes, 8u * ours.width);
    EXPECT_TRUE(ours.pixels == orig.pixels);
    std::string seq = "IHDR,IDAT,IEND";
    if (img.model == PixelModel::Indexed8) {
      bool translucent = false;
      for (const PaletteEntry& e : img.palette.entries) translucent |= e.a != 255;
      seq = translucent ? "IHDR,PLTE,tRNS,IDAT,IEND" : "IHDR,PLTE,IDAT,IEND";
    }
    EXPECT_EQ(chunkSequence(parseChunks(file)), seq);
  }
  EXPECT_GT(files, 150);
#endif
}

}  // namespace
}  // namespace imgbatch
