#include "imageio/gif/encoder.h"

#include <algorithm>

#include "imageio/gif/dither.h"
#include "imageio/gif/dither_rows.h"
#include "imageio/gif/lzw.h"
#include "imageio/pixel_color.h"
#include "imageio/row_signal.h"

namespace imgbatch {

namespace {

// From this many pixels on, dithering is shared with up to kMaxHelpers idle workers; beyond about
// four diffusing threads the LZW coder on the writing thread is the slower stage.
constexpr int64_t kShareFrom = int64_t{1} << 18;
constexpr int kMaxHelpers = 4;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The largest index in the stored rows.
uint8_t largestIndex(const Image& img) {
  uint8_t top = 0;
  const auto w = static_cast<size_t>(img.width());
  for (int32_t y = 0; y < img.height() && w != 0; ++y) {
    const uint8_t* p = img.row(y);
    top = std::max(top, *std::max_element(p, p + w));
  }
  return top;
}

}  // namespace

Status writeGif(const Image& img, ByteSink& out, const CodecContext& ctx) {
  const int32_t w = img.width(), h = img.height();
  if (w >= 65536 || h >= 65536)
    return fail(ErrorKind::TooLarge, "gif: image is too large to encode");
  const bool indexed = img.model == PixelModel::Indexed8;
  // Indexed rows are all checked before the first is written: they must all be there first.
  if (indexed && ctx.rows != nullptr && !ctx.rows->waitBeyond(h - 1)) {
    return fail("gif: the image was not read");
  }
  const Palette& palette = indexed ? img.palette : gif::fixedPalette();
  const size_t colors = palette.entries.size();
  if (colors == 0) return fail("gif: cannot encode image block with empty palette");
  if (colors > 256) return fail("gif: palette has more than 256 colors");
  if (indexed && largestIndex(img) >= colors) return fail("gif: pixel index beyond the palette");

  int s = 0;
  while ((size_t{2} << s) < colors) ++s;
  const int minCodeSize = std::max(2, s + 1);

  BufferedWriter bw(out, 4096);
  uint8_t head[13] = {'G', 'I', 'F', '8', '9', 'a'};
  put16(head + 6, static_cast<uint32_t>(w));
  put16(head + 8, static_cast<uint32_t>(h));
  head[10] = static_cast<uint8_t>(0x80 + s);
  (void)bw.write(head);

  // Colours premultiplied by alpha, high bytes; black up to the table's size.
  uint8_t table[3 * 256] = {};
  int transparent = -1;
  for (size_t i = 0; i < colors; ++i) {
    const Color16 c = paletteColor(palette, static_cast<uint8_t>(i));
    table[3 * i] = static_cast<uint8_t>(c.r >> 8);
    table[3 * i + 1] = static_cast<uint8_t>(c.g >> 8);
    table[3 * i + 2] = static_cast<uint8_t>(c.b >> 8);
    if (c.a == 0 && transparent < 0) transparent = static_cast<int>(i);
  }
  (void)bw.write(std::span<const uint8_t>(table, 3 * (size_t{2} << s)));

  if (transparent >= 0) {
    const uint8_t gce[8] = {0x21, 0xF9, 0x04, 0x01, 0, 0, static_cast<uint8_t>(transparent), 0};
    (void)bw.write(gce);
  }
  uint8_t desc[11] = {0x2C};
  put16(desc + 5, static_cast<uint32_t>(w));
  put16(desc + 7, static_cast<uint32_t>(h));
  desc[10] = static_cast<uint8_t>(minCodeSize);  // the image data's first byte
  if (auto st = bw.write(desc); !st) return st;

  gif::LzwEncoder lzw(bw, minCodeSize);
  if (indexed) {
    for (int32_t y = 0; y < h; ++y) {
      if (auto st = lzw.write(std::span<const uint8_t>(img.row(y), static_cast<size_t>(w))); !st) {
        return st;
      }
    }
  } else {
    // Large images share their rows with idle workers; the indices are the same either way.
    const int helpers = static_cast<int64_t>(w) * h >= kShareFrom ? kMaxHelpers : 0;
    auto emit = [&lzw](std::span<const uint8_t> indices) { return lzw.write(indices); };
    if (auto st = gif::ditherRows(img, emit, ctx.helpers, helpers, ctx.rows); !st) return st;
  }
  if (auto st = lzw.finish(); !st) return st;
  if (auto st = bw.writeByte(0x3B); !st) return st;
  return bw.flush();
}

}  // namespace imgbatch
