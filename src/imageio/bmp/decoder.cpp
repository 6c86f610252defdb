#include "imageio/bmp/decoder.h"

#include <cstring>

namespace imgbatch {

namespace {

constexpr const char* kUnsupported = "bmp: unsupported BMP image";

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

std::expected<Image, Error> decodeBmp(Reader& r, const CodecContext& ctx) {
  uint8_t head[14 + 124];
  if (auto s = r.readFull(head, 18); !s) return std::unexpected(s.error());
  const uint32_t pixOffset = le32(head + 10);
  const uint32_t infoLen = le32(head + 14);
  if (infoLen != 40 && infoLen != 108 && infoLen != 124)
    return fail(ErrorKind::Unsupported, kUnsupported);
  if (auto s = r.readFull(head + 18, infoLen - 4); !s) return std::unexpected(s.error());
  const int32_t width = static_cast<int32_t>(le32(head + 18));
  int32_t height = static_cast<int32_t>(le32(head + 22));
  const uint16_t planes = le16(head + 26);
  const uint16_t bpp = le16(head + 28);
  uint32_t compression = le32(head + 30);
  bool topDown = false;
  if (height < 0) {
    if (height == INT32_MIN) return fail(ErrorKind::Unsupported, kUnsupported);
    height = -height;
    topDown = true;
  }
  if (width < 0) return fail(ErrorKind::Unsupported, kUnsupported);
  if (planes != 1) return fail(ErrorKind::Unsupported, kUnsupported);
  if (compression == 3 && infoLen > 40 && le32(head + 54) == 0x00ff0000 &&
      le32(head + 58) == 0x0000ff00 && le32(head + 62) == 0x000000ff &&
      le32(head + 66) == 0xff000000) {
    compression = 0;
  }
  if (compression != 0) return fail(ErrorKind::Unsupported, kUnsupported);

  PixelModel model;
  switch (bpp) {
    case 8:
      if (pixOffset != 14 + infoLen + 1024) return fail(ErrorKind::Unsupported, kUnsupported);
      model = PixelModel::Indexed8;
      break;
    case 24:
      if (pixOffset != 14 + infoLen) return fail(ErrorKind::Unsupported, kUnsupported);
      model = PixelModel::PremulRGBA8;
      break;
    case 32:
      if (pixOffset != 14 + infoLen) return fail(ErrorKind::Unsupported, kUnsupported);
      model = PixelModel::StraightRGBA8;
      break;
    default:
      return fail(ErrorKind::Unsupported, kUnsupported);
  }

  Palette palette;
  if (bpp == 8) {
    uint8_t table[1024];
    if (auto s = r.readFull(table, sizeof table); !s) return std::unexpected(s.error());
    palette.form = PaletteForm::Straight8;
    palette.entries.resize(256);
    for (int i = 0; i < 256; ++i) {
      palette.entries[i] = PaletteEntry{table[4 * i + 2], table[4 * i + 1], table[4 * i], 255};
    }
  }

  auto made = makeImage(ctx, "bmp: ", model, Rect{0, 0, width, height});
  if (!made) return made;
  Image img = std::move(*made);
  img.palette = std::move(palette);
  if (width == 0 || height == 0) return img;

  const size_t w = static_cast<size_t>(width);
  const size_t rowBytes = bpp == 32 ? 4 * w : ((bpp / 8) * w + 3) & ~size_t{3};
  std::unique_ptr<uint8_t[]> buf(new uint8_t[rowBytes]);
  for (int32_t i = 0; i < height; ++i) {
    const int32_t y = topDown ? i : height - 1 - i;
    uint8_t* dst = img.row(y);
    if (auto s = r.readFull(bpp == 8 ? dst : buf.get(), bpp == 8 ? w : rowBytes); !s) {
      return std::unexpected(s.error());
    }
    if (bpp == 8) {
      if (auto s = r.skip(rowBytes - w); !s) return std::unexpected(s.error());
      continue;
    }
    const uint8_t* src = buf.get();
    if (bpp == 24) {
      for (size_t x = 0; x < w; ++x, src += 3, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    } else {
      for (size_t x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = src[3];
      }
    }
  }
  return img;
}

}  // namespace imgbatch
