// Every kind of image the readers produce, written in each of the five formats and read back by an
// independent decoder (libpng, libjpeg, libtiff, giflib; BMP by a parser in this file), must give
// the colours the writers' tables prescribe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "imageio/pixel_color.h"
#include "imageio/save_image.h"
#include "support/oracles/giflib.h"
#include "support/oracles/libjpeg.h"
#include "support/oracles/libpng.h"
#include "support/oracles/libtiff.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

struct Rgba16 {
  uint16_t r, g, b, a;
  bool operator==(const Rgba16&) const = default;
};

// One decoded picture: straight colours at 16 bits per channel, or indices with a palette.
struct Decoded {
  int32_t w = 0, h = 0;
  std::vector<Rgba16> px;
  std::vector<uint8_t> indices;
  std::vector<Rgba16> palette;
};

struct Kind {
  std::string name;
  std::function<Image()> make;
};

constexpr int32_t W = 37, H = 23;

uint8_t ramp(int32_t v, int32_t n) {
  return static_cast<uint8_t>(v * 255 / (n - 1));
}

// Smooth content (so JPEG's loss stays small) with alpha 0, 255 and values in between.
Image smooth(PixelModel m, bool translucent, ChromaRatio ratio = ChromaRatio::R444,
             Rect bounds = {0, 0, W, H}) {
  Image img = *makeImage("", m, bounds, ratio);
  const int32_t w = img.width(), h = img.height();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t r = ramp(x, w), g = ramp(y, h), b = static_cast<uint8_t>(255 - (r + g) / 2);
      const uint8_t a = !translucent ? 255 : x < 4 ? 0 : x > w - 5 ? 255 : ramp(y, h);
      auto premul = [&](uint8_t c) { return static_cast<uint8_t>(c * a / 255); };
      switch (m) {
        case PixelModel::Gray8:
          img.row(y)[x] = r;
          break;
        case PixelModel::Gray16:
          img.row16(y)[x] = static_cast<uint16_t>(r * 257 + g);
          break;
        case PixelModel::Indexed8: {
          const int32_t t = (x + y) / 4 % 22;  // a triangle wave over the 12 entries
          img.row(y)[x] = static_cast<uint8_t>(t < 12 ? t : 21 - t);
          break;
        }
        case PixelModel::PremulRGBA8:
        case PixelModel::StraightRGBA8:
        case PixelModel::CMYK8: {
          uint8_t* p = img.row(y) + 4 * x;
          const bool pre = m == PixelModel::PremulRGBA8;
          p[0] = pre ? premul(r) : r;
          p[1] = pre ? premul(g) : g;
          p[2] = pre ? premul(b) : b;
          p[3] = m == PixelModel::CMYK8 ? static_cast<uint8_t>(x * 2) : a;
          break;
        }
        case PixelModel::PremulRGBA16:
        case PixelModel::StraightRGBA16: {
          uint16_t* p = img.row16(y) + 4 * x;
          const uint32_t a16 = a * 257u + (translucent && a != 0 && a != 255 ? 3 : 0);
          const bool pre = m == PixelModel::PremulRGBA16;
          const uint32_t c[3] = {r * 257u + 7, g * 257u, b * 257u + 1};
          for (int i = 0; i < 3; ++i) {
            p[i] = static_cast<uint16_t>(pre ? std::min<uint32_t>(c[i], 65535) * a16 / 65535
                                             : std::min<uint32_t>(c[i], 65535));
          }
          p[3] = static_cast<uint16_t>(a16);
          break;
        }
        case PixelModel::YCbCr:
          img.row(y)[x] = r;
          break;
      }
    }
  }
  if (m == PixelModel::YCbCr) {
    for (int32_t cy = 0; cy < img.cHeight; ++cy) {
      for (int32_t cx = 0; cx < img.cWidth; ++cx) {
        img.cbRow(cy)[cx] = static_cast<uint8_t>(100 + cx);
        img.crRow(cy)[cx] = static_cast<uint8_t>(150 - cy);
      }
    }
  }
  if (m == PixelModel::Indexed8) {
    for (int i = 0; i < 12; ++i) {
      const uint16_t c = static_cast<uint16_t>(i * 21);
      img.palette.entries.push_back(PaletteEntry{c, static_cast<uint16_t>(255 - c), 90, 255});
    }
    if (translucent) {
      img.palette.entries[3].a = 0;
      img.palette.entries[5].a = 128;
    }
  }
  return img;
}

Image paletteForm(Image img, PaletteForm form) {
  img.palette.form = form;
  if (form == PaletteForm::Straight16 || form == PaletteForm::Premul16) {
    for (auto& e : img.palette.entries) {
      e.r = static_cast<uint16_t>(e.r * 257 + 5);
      e.g = static_cast<uint16_t>(e.g * 257);
      e.b = static_cast<uint16_t>(e.b * 257);
      e.a = static_cast<uint16_t>(e.a * 257);
      if (form == PaletteForm::Premul16) {
        e.r = static_cast<uint16_t>(uint32_t{std::min<uint16_t>(e.r, 65535)} * e.a / 65535);
        e.g = static_cast<uint16_t>(uint32_t{e.g} * e.a / 65535);
        e.b = static_cast<uint16_t>(uint32_t{e.b} * e.a / 65535);
      }
    }
  }
  return img;
}

std::vector<Kind> kinds() {
  using M = PixelModel;
  return {
      {"Gray8", [] { return smooth(M::Gray8, false); }},
      {"Gray16", [] { return smooth(M::Gray16, false); }},
      {"Indexed8Straight8", [] { return smooth(M::Indexed8, true); }},
      {"Indexed8Straight16",
       [] { return paletteForm(smooth(M::Indexed8, false), PaletteForm::Straight16); }},
      {"Indexed8Premul16",
       [] { return paletteForm(smooth(M::Indexed8, true), PaletteForm::Premul16); }},
      {"Indexed8Offset",
       [] {
         return smooth(M::Indexed8, false, ChromaRatio::R444, {10, 20, 10 + W, 20 + H});
       }},
      {"PremulRGBA8Opaque", [] { return smooth(M::PremulRGBA8, false); }},
      {"PremulRGBA8", [] { return smooth(M::PremulRGBA8, true); }},
      {"StraightRGBA8Opaque", [] { return smooth(M::StraightRGBA8, false); }},
      {"StraightRGBA8", [] { return smooth(M::StraightRGBA8, true); }},
      {"PremulRGBA16Opaque", [] { return smooth(M::PremulRGBA16, false); }},
      {"PremulRGBA16", [] { return smooth(M::PremulRGBA16, true); }},
      {"StraightRGBA16", [] { return smooth(M::StraightRGBA16, true); }},
      {"YCbCr420", [] { return smooth(M::YCbCr, false, ChromaRatio::R420); }},
      {"YCbCr444", [] { return smooth(M::YCbCr, false, ChromaRatio::R444); }},
      {"YCbCr422", [] { return smooth(M::YCbCr, false, ChromaRatio::R422); }},
      {"YCbCr440", [] { return smooth(M::YCbCr, false, ChromaRatio::R440); }},
      {"YCbCr411", [] { return smooth(M::YCbCr, false, ChromaRatio::R411); }},
      {"YCbCr410", [] { return smooth(M::YCbCr, false, ChromaRatio::R410); }},
      {"CMYK8", [] { return smooth(M::CMYK8, false); }},
  };
}

Color16 at(const Image& img, int32_t x, int32_t y) {
  return pixelColor(img, img.bounds.x0 + x, img.bounds.y0 + y);
}
uint8_t hi(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}
uint16_t wide(uint8_t v) {
  return static_cast<uint16_t>(v * 257);
}

// ---- Expected colours, from the writers' tables ----

// PNG: straight colour at 16 bits (8-bit samples widened by 257).
Rgba16 expectPng(const Image& img, int32_t x, int32_t y, bool opaque) {
  const uint8_t* p8 = img.row(y) + 4 * x;
  switch (img.model) {
    case PixelModel::Gray8:
      return {wide(img.row(y)[x]), wide(img.row(y)[x]), wide(img.row(y)[x]), 65535};
    case PixelModel::Indexed8: {
      const Color16 c = unpremultiply(at(img, x, y));
      if (img.palette.form == PaletteForm::Straight8) {
        const PaletteEntry& e = img.palette.entries[img.row(y)[x]];
        return {wide(uint8_t(e.r)), wide(uint8_t(e.g)), wide(uint8_t(e.b)), wide(uint8_t(e.a))};
      }
      return {wide(hi(c.r)), wide(hi(c.g)), wide(hi(c.b)), wide(hi(c.a))};
    }
    case PixelModel::PremulRGBA8:
      if (opaque) return {wide(p8[0]), wide(p8[1]), wide(p8[2]), 65535};
      if (p8[3] == 0) return {0, 0, 0, 0};
      if (p8[3] == 255) return {wide(p8[0]), wide(p8[1]), wide(p8[2]), 65535};
      {
        auto f = [&](uint8_t c) { return wide(hi(static_cast<uint16_t>(c * 65535u / p8[3]))); };
        return {f(p8[0]), f(p8[1]), f(p8[2]), wide(p8[3])};
      }
    case PixelModel::StraightRGBA8:
      return {wide(p8[0]), wide(p8[1]), wide(p8[2]), opaque ? uint16_t(65535) : wide(p8[3])};
    case PixelModel::StraightRGBA16:
      if (!opaque) {
        const uint16_t* p = img.row16(y) + 4 * x;
        return {p[0], p[1], p[2], p[3]};
      }
      [[fallthrough]];
    default: {
      const Color16 c = opaque ? at(img, x, y) : unpremultiply(at(img, x, y));
      return {c.r, c.g, c.b, opaque ? uint16_t(65535) : c.a};
    }
  }
}

// ---- Independent decoders ----

#if IMGBATCH_HAVE_LIBPNG
std::optional<Decoded> readPng(const std::vector<uint8_t>& bytes, int& colorType, int& depth) {
  const test::libpng::Decoded r = test::libpng::decode(bytes, {test::libpng::Form::Rgba16});
  if (!r.error.empty()) return std::nullopt;
  colorType = r.colourType;
  depth = r.depth;
  Decoded d;
  d.w = static_cast<int32_t>(r.width);
  d.h = static_cast<int32_t>(r.height);
  for (int32_t y = 0; y < d.h; ++y) {
    const uint8_t* row = r.pixels.data() + static_cast<size_t>(y) * r.rowBytes;
    for (int32_t x = 0; x < d.w; ++x) {
      const uint8_t* p = row + 8 * x;
      d.px.push_back({uint16_t(p[0] << 8 | p[1]), uint16_t(p[2] << 8 | p[3]),
                      uint16_t(p[4] << 8 | p[5]), uint16_t(p[6] << 8 | p[7])});
    }
  }
  return d;
}
#endif

#if IMGBATCH_HAVE_LIBJPEG
std::optional<Decoded> readJpeg(const std::vector<uint8_t>& bytes, int& components) {
  const test::libjpeg::Decoded r = test::libjpeg::decode(bytes, {JCS_RGB});
  if (!r.ok) return std::nullopt;
  components = r.fileComponents;
  Decoded d;
  d.w = r.w;
  d.h = r.h;
  for (size_t i = 0; i + 2 < r.pixels.size(); i += 3)
    d.px.push_back({r.pixels[i], r.pixels[i + 1], r.pixels[i + 2], 255});
  return d;
}
#endif

#if IMGBATCH_HAVE_GIFLIB
std::optional<Decoded> readGif(const std::vector<uint8_t>& bytes) {
  auto f = test::giflib::decodeFirstFrame(bytes);
  if (!f) return std::nullopt;
  Decoded d;
  d.w = f->width;
  d.h = f->height;
  d.indices = f->pixels;
  for (const auto& c : f->colors) d.palette.push_back({c[0], c[1], c[2], 255});
  return d;
}
#endif

// A reading of the BMP layout written here, independent of the project's reader.
std::optional<Decoded> readBmp(const std::vector<uint8_t>& f, int& bpp) {
  auto u32 = [&](size_t o) {
    return uint32_t(f[o]) | uint32_t(f[o + 1]) << 8 | uint32_t(f[o + 2]) << 16 |
           uint32_t(f[o + 3]) << 24;
  };
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return std::nullopt;
  Decoded d;
  d.w = static_cast<int32_t>(u32(18));
  d.h = static_cast<int32_t>(u32(22));
  bpp = f[28];
  const size_t off = u32(10);
  const size_t rowSize = bpp == 8    ? (size_t(d.w) + 3) & ~size_t(3)
                         : bpp == 24 ? (3 * size_t(d.w) + 3) & ~size_t(3)
                                     : 4 * size_t(d.w);
  if (f.size() < off + rowSize * size_t(d.h)) return std::nullopt;
  for (int32_t y = 0; y < d.h; ++y) {
    const uint8_t* row = f.data() + off + rowSize * size_t(d.h - 1 - y);
    for (int32_t x = 0; x < d.w; ++x) {
      if (bpp == 8) {
        const uint8_t* e = f.data() + 54 + 4 * row[x];
        d.px.push_back({e[2], e[1], e[0], 255});
      } else if (bpp == 24) {
        d.px.push_back({row[3 * x + 2], row[3 * x + 1], row[3 * x], 255});
      } else {
        d.px.push_back({row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
      }
    }
  }
  return d;
}

class DirectionMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(DirectionMatrix, EveryFormatDecodesToThePrescribedColours) {
  const Kind kind = kinds()[GetParam()];
  SCOPED_TRACE(kind.name);
  const Image img = kind.make();
  const bool opaque = img.model == PixelModel::Indexed8 ? true : isOpaque(img);
  const int32_t w = img.width(), h = img.height();

  // BMP.
  {
    auto bytes = test::encodeBytes(img, OutputFormat::BMP);
    ASSERT_TRUE(bytes) << bytes.error().text;
    int bpp = 0;
    auto d = readBmp(*bytes, bpp);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->w, w);
    ASSERT_EQ(d->h, h);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const Rgba16 got = d->px[size_t(y) * w + x];
        Rgba16 want;
        const Color16 c = at(img, x, y);
        const uint8_t* p8 = img.row(y) + 4 * x;
        if (img.model == PixelModel::Gray8) {
          want = {img.row(y)[x], img.row(y)[x], img.row(y)[x], 255};
        } else if ((img.model == PixelModel::PremulRGBA8 ||
                    img.model == PixelModel::StraightRGBA8) &&
                   !opaque) {
          const Rgba16 s = expectPng(img, x, y, false);
          want = {hi(s.r), hi(s.g), hi(s.b), hi(s.a)};
          if (img.model == PixelModel::StraightRGBA8) want = {p8[0], p8[1], p8[2], p8[3]};
        } else {
          want = {hi(c.r), hi(c.g), hi(c.b), 255};
        }
        ASSERT_EQ(got, want) << "BMP at " << x << "," << y;
      }
    }
  }

#if IMGBATCH_HAVE_LIBPNG
  {
    auto bytes = test::encodeBytes(img, OutputFormat::PNG);
    ASSERT_TRUE(bytes) << bytes.error().text;
    int colorType = -1, depth = -1;
    auto d = readPng(*bytes, colorType, depth);
    ASSERT_TRUE(d) << "libpng refused our PNG";
    ASSERT_EQ(d->w, w);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        ASSERT_EQ(d->px[size_t(y) * w + x], expectPng(img, x, y, opaque))
            << "PNG at " << x << "," << y;
      }
    }
  }
#endif

#if IMGBATCH_HAVE_LIBJPEG
  {
    auto bytes = test::encodeBytes(img, OutputFormat::JPEG);
    ASSERT_TRUE(bytes) << bytes.error().text;
    int components = 0;
    auto d = readJpeg(*bytes, components);
    ASSERT_TRUE(d) << "libjpeg refused our JPEG";
    EXPECT_EQ(components, img.model == PixelModel::Gray8 ? 1 : 3);
    ASSERT_EQ(d->w, w);
    double squared = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const Color16 c = at(img, x, y);
        const Rgba16 got = d->px[size_t(y) * w + x];
        const int e[3] = {got.r - hi(c.r), got.g - hi(c.g), got.b - hi(c.b)};
        for (int v : e) squared += v * v;
      }
    }
    // Quality 95 with 4:2:0 chroma: close to the prescribed colours even across sharp edges
    // (taking the colours unpremultiplied, or dropping the darkening, costs far more).
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squared / (3.0 * w * h), 1e-9));
    EXPECT_GT(psnr, 30.0) << kind.name;
    std::printf("%s JPEG PSNR %.1f\n", kind.name.c_str(), psnr);
  }
#endif

#if IMGBATCH_HAVE_GIFLIB
  {
    auto bytes = test::encodeBytes(img, OutputFormat::GIF);
    ASSERT_TRUE(bytes) << bytes.error().text;
    auto d = readGif(*bytes);
    ASSERT_TRUE(d) << "giflib refused our GIF";
    ASSERT_EQ(d->w, w);
    ASSERT_EQ(d->indices.size(), size_t(w) * size_t(h));
    if (img.model == PixelModel::Indexed8) {
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(d->indices[size_t(y) * w + x], img.row(y)[x]);
      }
      for (size_t i = 0; i < img.palette.entries.size(); ++i) {
        const Color16 c = paletteColor(img.palette, static_cast<uint8_t>(i));
        EXPECT_EQ(d->palette[i], (Rgba16{hi(c.r), hi(c.g), hi(c.b), 255})) << i;
      }
    } else {
      // Dithered to the fixed palette: the colour averaged over the picture is kept.
      ASSERT_EQ(d->palette.size(), 256u);
      double diff[3] = {0, 0, 0};
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          const Color16 c = at(img, x, y);
          const Rgba16 got = d->palette[d->indices[size_t(y) * w + x]];
          diff[0] += got.r - c.r / 257.0;
          diff[1] += got.g - c.g / 257.0;
          diff[2] += got.b - c.b / 257.0;
        }
      }
      for (double v : diff) EXPECT_LT(std::abs(v) / (w * h), 3.0);
    }
  }
#endif

#if IMGBATCH_HAVE_LIBTIFF
  {
    auto bytes = test::encodeBytes(img, OutputFormat::TIFF);
    ASSERT_TRUE(bytes) << bytes.error().text;
    test::libtiff::Messages quiet;
    const test::libtiff::TiffPtr tiff = test::libtiff::openMemory(*bytes);
    TIFF* t = tiff.get();
    ASSERT_NE(t, nullptr) << "libtiff refused our TIFF";
    uint32_t tw = 0, th = 0;
    uint16_t spp = 0, bps = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &th);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    ASSERT_EQ(int32_t(tw), w);
    ASSERT_EQ(int32_t(th), h);
    const std::vector<uint8_t> samples = test::libtiff::readSamples(t);
    ASSERT_FALSE(samples.empty()) << "libtiff could not read our TIFF";
    const size_t rowBytes = samples.size() / static_cast<size_t>(h);
    uint16_t *cr = nullptr, *cg = nullptr, *cb = nullptr;
    if (img.model == PixelModel::Indexed8) {
      ASSERT_TRUE(TIFFGetField(t, TIFFTAG_COLORMAP, &cr, &cg, &cb));
      for (size_t i = 0; i < 256; ++i) {
        const Color16 c = i < img.palette.entries.size() ? paletteColor(img.palette, uint8_t(i))
                                                         : Color16{0, 0, 0, 0};
        ASSERT_EQ(cr[i], c.r) << i;
        ASSERT_EQ(cg[i], c.g) << i;
        ASSERT_EQ(cb[i], c.b) << i;
      }
    }
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row = samples.data() + static_cast<size_t>(y) * rowBytes;
      for (int32_t x = 0; x < w; ++x) {
        const auto s16 = [&](int i) {
          uint16_t v;
          std::memcpy(&v, row + 2 * (size_t(x) * spp + i), 2);
          return v;
        };
        switch (img.model) {
          case PixelModel::Gray8:
          case PixelModel::Indexed8:
            ASSERT_EQ(row[x], img.row(y)[x]);
            break;
          case PixelModel::Gray16:
            ASSERT_EQ(s16(0), img.row16(y)[x]);
            break;
          case PixelModel::PremulRGBA8:
          case PixelModel::StraightRGBA8:
            ASSERT_EQ(0, std::memcmp(row + 4 * x, img.row(y) + 4 * x, 4));
            break;
          case PixelModel::PremulRGBA16:
          case PixelModel::StraightRGBA16:
            for (int i = 0; i < 4; ++i) ASSERT_EQ(s16(i), img.row16(y)[4 * x + i]);
            break;
          default: {
            const Color16 c = at(img, x, y);
            const uint8_t want[4] = {hi(c.r), hi(c.g), hi(c.b), 255};
            ASSERT_EQ(0, std::memcmp(row + 4 * x, want, 4)) << x << "," << y;
          }
        }
      }
    }
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(AllKinds, DirectionMatrix, ::testing::Range<size_t>(0, kinds().size()),
                         [](const auto& info) { return kinds()[info.param].name; });

}  // namespace
}  // namespace imgbatch
