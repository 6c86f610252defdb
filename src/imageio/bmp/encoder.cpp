#include "imageio/bmp/encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/ordered_bands.h"
#include "imageio/pixel_color.h"
#include "imageio/row_convert.h"

namespace imgbatch {

namespace {

// From this many pixels on, converted rows are made in bands shared with idle helpers; a few of
// them keep up with the writing of the bands.
constexpr uint64_t kShareFrom = uint64_t{1} << 18;
constexpr int kMaxHelpers = 3;
constexpr size_t kBandBytes = size_t{256} << 10;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

Status writeBmp(const Image& img, ByteSink& out, const CodecContext& ctx) {
  const uint32_t w = static_cast<uint32_t>(img.width());
  const uint32_t h = static_cast<uint32_t>(img.height());
  // Rows of the 8-bit models are the stored bytes; the others are converted.
  uint16_t bpp = 24;
  RowForm form = RowForm::PremulBgr8;
  bool opaque = false;
  switch (img.model) {
    case PixelModel::Gray8:
    case PixelModel::Indexed8:
      bpp = 8;
      break;
    case PixelModel::PremulRGBA8:
    case PixelModel::StraightRGBA8:
      opaque = isOpaque(img);
      if (!opaque) {
        form = RowForm::StraightBgra8;
        bpp = 32;
      }
      break;
    default:
      break;
  }
  const uint64_t rowSize64 = bpp == 8    ? (uint64_t{w} + 3) & ~uint64_t{3}
                             : bpp == 24 ? (3 * uint64_t{w} + 3) & ~uint64_t{3}
                                         : 4 * uint64_t{w};
  const uint32_t tableSize = bpp == 8 ? 1024 : 0;
  // The header's 32-bit sizes must hold the file; a larger one would be written with wrong sizes.
  if (54 + tableSize + rowSize64 * h > UINT32_MAX)
    return fail(ErrorKind::TooLarge, "bmp: image is too large to encode");
  const uint32_t rowSize = static_cast<uint32_t>(rowSize64);
  const uint32_t imageSize = rowSize * h;

  uint8_t head[54] = {'B', 'M'};
  put32(head + 2, 54 + tableSize + imageSize);
  put32(head + 10, 54 + tableSize);
  put32(head + 14, 40);
  put32(head + 18, w);
  put32(head + 22, h);
  head[26] = 1;
  head[28] = static_cast<uint8_t>(bpp);
  put32(head + 34, imageSize);
  if (auto s = out.write(head); !s) return s;

  if (bpp == 8) {
    uint8_t table[1024] = {};
    uint8_t bgr[3 * 256];
    if (img.model == PixelModel::Indexed8) paletteRow(img.palette, RowForm::PremulBgr8, bgr);
    for (uint32_t i = 0; i < 256; ++i) {
      uint8_t* e = table + 4 * i;
      if (img.model == PixelModel::Gray8) {
        e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
        e[3] = 255;
      } else if (i < img.palette.entries.size()) {
        std::copy(bgr + 3 * i, bgr + 3 * i + 3, e);
        e[3] = 255;
      }
    }
    if (auto s = out.write(table); !s) return s;
  }
  if (w == 0 || h == 0) return {};

  std::vector<uint8_t> row(rowSize, 0);
  if (bpp == 8) {
    for (uint32_t i = 0; i < h; ++i) {
      const uint8_t* src = img.row(static_cast<int32_t>(h - 1 - i));
      std::copy(src, src + w, row.data());
      if (auto s = out.write(row); !s) return s;
    }
    return {};
  }
  const RowConverter conv(img, form, opaque);
  if (ctx.helpers != nullptr && uint64_t{w} * h >= kShareFrom) {
    // Bands of whole rows, bottom row first as the file holds them.
    const uint32_t rows = std::max<uint32_t>(1, static_cast<uint32_t>(kBandBytes / rowSize));
    const size_t used = w * conv.pixelBytes();
    OrderedBands job;
    job.count = static_cast<int>((h + rows - 1) / rows);
    job.bytes = size_t{rows} * rowSize;
    job.maxHelpers = kMaxHelpers;
    const auto bandRows = [=](int band) {
      return std::min(rows, h - static_cast<uint32_t>(band) * rows);
    };
    job.make = [&](int band, uint8_t* buf) {
      const uint32_t first = static_cast<uint32_t>(band) * rows;
      for (uint32_t r = 0; r < bandRows(band); ++r) {
        uint8_t* o = buf + size_t{r} * rowSize;
        const uint8_t* p = conv.row(static_cast<int32_t>(h - 1 - first - r), o);
        if (p != o) std::memcpy(o, p, used);
        std::memset(o + used, 0, rowSize - used);
      }
    };
    job.take = [&](int band, const uint8_t* buf) {
      return out.write(std::span<const uint8_t>(buf, size_t{bandRows(band)} * rowSize));
    };
    return runOrderedBands(job, ctx);
  }
  for (uint32_t i = 0; i < h; ++i) {
    const uint8_t* p = conv.row(static_cast<int32_t>(h - 1 - i), row.data());
    if (p != row.data()) std::copy(p, p + w * conv.pixelBytes(), row.data());
    if (auto s = out.write(row); !s) return s;
  }
  return {};
}

}  // namespace imgbatch
