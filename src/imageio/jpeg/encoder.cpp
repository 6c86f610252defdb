#include "imageio/jpeg/encoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "imageio/helper_pool.h"
#include "imageio/jpeg/band_join.h"
#include "imageio/jpeg/color_convert.h"
#include "imageio/jpeg/fdct.h"
#include "imageio/jpeg/huffman_encode.h"
#include "imageio/jpeg/markers.h"
#include "imageio/jpeg/tables.h"
#include "imageio/pixel_color.h"
#include "imageio/row_convert.h"

namespace imgbatch {
namespace {

using jpeg::Divisors;
using jpeg::EntropyWriter;
namespace marker = jpeg::marker;

constexpr size_t kOutputBuffer = 4096;
constexpr Divisors kDivisors[2] = {jpeg::makeDivisors(jpeg::kQuant[0]),
                                   jpeg::makeDivisors(jpeg::kQuant[1])};

// ---------------------------------------------------------------------------------------------
// Segments before the scan: SOI, DQT, SOF0, DHT, SOS.

class HeaderBytes {
 public:
  void byte(int b) { buf_[n_++] = static_cast<uint8_t>(b); }
  void word(int v) {
    byte(v >> 8);
    byte(v & 0xff);
  }
  void marker(int m) {
    byte(marker::kPrefix);
    byte(m);
  }
  void huffman(int classAndId, const jpeg::HuffmanTable& s) {
    byte(classAndId);
    for (uint8_t c : s.counts) byte(c);
    for (int i = 0; i < s.symbolCount; ++i) byte(s.symbols[i]);
  }
  std::span<const uint8_t> bytes() const { return {buf_, n_}; }

 private:
  uint8_t buf_[640];
  size_t n_ = 0;
};

HeaderBytes headers(int width, int height, int components) {
  HeaderBytes h;
  h.marker(marker::kSoi);

  h.marker(marker::kDqt);  // both tables, 8-bit entries in zig-zag order
  h.word(2 + 2 * 65);
  for (int t = 0; t < 2; ++t) {
    h.byte(t);
    for (int k = 0; k < 64; ++k) h.byte(jpeg::kQuant[t][jpeg::kZigzag[k]]);
  }

  h.marker(marker::kSof0);
  h.word(8 + 3 * components);
  h.byte(8);
  h.word(height);
  h.word(width);
  h.byte(components);
  if (components == 1) {
    h.byte(1), h.byte(0x11), h.byte(0);
  } else {
    h.byte(1), h.byte(0x22), h.byte(0);
    h.byte(2), h.byte(0x11), h.byte(1);
    h.byte(3), h.byte(0x11), h.byte(1);
  }

  h.marker(marker::kDht);  // every table in one segment
  const int dcLen = 1 + 16 + jpeg::kDcLuma.symbolCount;
  const int acLen = 1 + 16 + jpeg::kAcLuma.symbolCount;
  h.word(2 + (components == 1 ? 1 : 2) * (dcLen + acLen));
  h.huffman(0x00, jpeg::kDcLuma);
  h.huffman(0x10, jpeg::kAcLuma);
  if (components == 3) {
    h.huffman(0x01, jpeg::kDcChroma);
    h.huffman(0x11, jpeg::kAcChroma);
  }

  h.marker(marker::kSos);
  h.word(6 + 2 * components);
  h.byte(components);
  h.byte(1), h.byte(0x00);
  if (components == 3) {
    h.byte(2), h.byte(0x11);
    h.byte(3), h.byte(0x11);
  }
  h.byte(0), h.byte(63), h.byte(0);
  return h;
}

// ---------------------------------------------------------------------------------------------
// Sample windows. A unit's blocks are read in place where they lie inside the image; at the
// right and bottom edges they are copied into a window that repeats the last column and row.

using jpeg::BlockRef;

// Copies the N x N samples at (x0, y0) of a plane of w x h samples into dst (N bytes a row).
template <int N>
void windowOf(const uint8_t* base, size_t stride, int w, int h, int x0, int y0, uint8_t* dst) {
  int xs[N];
  for (int c = 0; c < N; ++c) xs[c] = std::min(x0 + c, w - 1);
  for (int r = 0; r < N; ++r, dst += N) {
    const uint8_t* p = base + static_cast<size_t>(std::min(y0 + r, h - 1)) * stride;
    for (int c = 0; c < N; ++c) dst[c] = p[xs[c]];
  }
}

// The four 8x8 blocks of a 16x16 area, top left, top right, bottom left, bottom right.
void quarters(const uint8_t* p, ptrdiff_t stride, BlockRef* out) {
  out[0] = {p, stride};
  out[1] = {p + 8, stride};
  out[2] = {p + 8 * stride, stride};
  out[3] = {p + 8 * stride + 8, stride};
}

// The four luma blocks of the unit at (x0, y0) of an 8-bit plane.
void lumaBlocks(const uint8_t* base, size_t stride, int w, int h, int x0, int y0, uint8_t* win,
                BlockRef* out) {
  if (x0 + 16 <= w && y0 + 16 <= h) {
    quarters(base + static_cast<size_t>(y0) * stride + x0, static_cast<ptrdiff_t>(stride), out);
  } else {
    windowOf<16>(base, stride, w, h, x0, y0, win);
    quarters(win, 16, out);
  }
}

// One 8x8 block at (x0, y0) of an 8-bit plane.
BlockRef block8(const uint8_t* base, size_t stride, int w, int h, int x0, int y0, uint8_t* win) {
  if (x0 + 8 <= w && y0 + 8 <= h) {
    return {base + static_cast<size_t>(y0) * stride + x0, static_cast<ptrdiff_t>(stride)};
  }
  windowOf<8>(base, stride, w, h, x0, y0, win);
  return {win, 8};
}

// Cb and Cr of a YCbCr image whose chroma is not 4:2:0: each pixel takes the chroma sample that
// covers it, and each 2x2 group of pixels is averaged.
void chromaAveraged(const Image& img, int x0, int y0, uint8_t* cb, uint8_t* cr) {
  const int w = img.width(), h = img.height();
  const unsigned shift = chromaShift(img.ratio);
  int cx[16];
  for (int c = 0; c < 16; ++c) cx[c] = std::min(x0 + c, w - 1) >> shift;
  for (int r = 0; r < 8; ++r) {
    const Image::ChromaRow c0 = img.chromaRow(std::min(y0 + 2 * r, h - 1));
    const Image::ChromaRow c1 = img.chromaRow(std::min(y0 + 2 * r + 1, h - 1));
    const uint8_t *b0 = c0.cb, *b1 = c1.cb;
    const uint8_t *r0 = c0.cr, *r1 = c1.cr;
    for (int c = 0; c < 8; ++c) {
      const int i = cx[2 * c], j = cx[2 * c + 1];
      cb[8 * r + c] = static_cast<uint8_t>((b0[i] + b0[j] + b1[i] + b1[j] + 2) >> 2);
      cr[8 * r + c] = static_cast<uint8_t>((r0[i] + r0[j] + r1[i] + r1[j] + 2) >> 2);
    }
  }
}

// Fetches 16 pixels of one row as the high bytes of pixelColor's red, green, blue and alpha
// (which goes unused), starting at x0 and repeating the last pixel of the row past the right edge.
// Stored bytes that are already in that form are read in place.
struct RgbaPixels {
  const RowConverter& conv;
  int w;
  const uint8_t* pixels(int y, int x0, uint8_t* scratch) const {
    const int n = std::min(16, w - x0);
    const uint8_t* p = conv.row(y, x0, n, scratch);
    if (n == 16) return p;
    if (p != scratch) std::memcpy(scratch, p, 4 * static_cast<size_t>(n));
    for (int i = n; i < 16; ++i) std::memcpy(scratch + 4 * i, scratch + 4 * (n - 1), 4);
    return scratch;
  }
};

// One 16x16 unit of an RGB source into win: 256 luma samples (16 a row), then Cb and Cr
// averaged over 2x2 pixels (8 a row).
template <typename Source>
void rgbUnit(const Source& src, int h, int x0, int y0, uint8_t* win) {
  alignas(16) uint8_t scratch[64];
  int32_t cbPair[2][8], crPair[2][8];
  uint8_t* cb = win + 256;
  uint8_t* cr = win + 320;
  for (int r = 0; r < 16; ++r) {
    const uint8_t* px = src.pixels(std::min(y0 + r, h - 1), x0, scratch);
    jpeg::convertRow(px, win + 16 * r, cbPair[r & 1], crPair[r & 1]);
    if (r & 1) {
      for (int c = 0; c < 8; ++c) {
        cb[4 * (r - 1) + c] = static_cast<uint8_t>((cbPair[0][c] + cbPair[1][c] + 2) >> 2);
        cr[4 * (r - 1) + c] = static_cast<uint8_t>((crPair[0][c] + crPair[1][c] + 2) >> 2);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The scan, in rows of units: 16x16 pixels for colour, 8x8 for grey. A scan type codes the unit
// rows [r0, r1) with rows(), starting from the DC predictions dc, and gives with lastDc() the
// quantised DC values of the last unit of a row, which are the predictions after that row.

using Coefficients = int16_t[64];

// Three components in 16x16 units. unit(x0, y0, win, blocks) points blocks at the unit's four luma
// blocks, then Cb and Cr, using win (384 bytes) for samples it makes.
template <typename Unit>
class ColorScan {
 public:
  static constexpr int kUnit = 16;
  ColorScan(int w, int h, Unit unit) : w_(w), h_(h), unit_(std::move(unit)) {}

  Status rows(int r0, int r1, EntropyWriter& ew, int* dc) const {
    const jpeg::PairKernel kernel = jpeg::bestPairKernel();
    alignas(32) Coefficients coef[6];
    alignas(16) uint8_t win[384];
    uint64_t mask[6];
    const int y1 = std::min(h_, kUnit * r1);
    for (int y0 = kUnit * r0; y0 < y1; y0 += kUnit) {
      for (int x0 = 0; x0 < w_; x0 += kUnit) {
        transform(kernel, x0, y0, win, coef, mask);
        for (int b = 0; b < 4; ++b) ew.encodeBlock(coef[b], mask[b], dc[0], 0);
        ew.encodeBlock(coef[4], mask[4], dc[1], 1);
        ew.encodeBlock(coef[5], mask[5], dc[2], 1);
        if (auto s = ew.drain(); !s) return s;
      }
    }
    return {};
  }

  void lastDc(int r, int* dc) const {
    alignas(32) Coefficients coef[6];
    alignas(16) uint8_t win[384];
    uint64_t mask[6];
    transform(jpeg::bestPairKernel(), (w_ - 1) / kUnit * kUnit, kUnit * r, win, coef, mask);
    dc[0] = coef[3][0];
    dc[1] = coef[4][0];
    dc[2] = coef[5][0];
  }

 private:
  void transform(jpeg::PairKernel kernel, int x0, int y0, uint8_t* win, Coefficients* coef,
                 uint64_t* mask) const {
    BlockRef blocks[6];
    unit_(x0, y0, win, blocks);
    kernel(blocks[0], blocks[1], kDivisors[0], coef[0], coef[1], mask);
    kernel(blocks[2], blocks[3], kDivisors[0], coef[2], coef[3], mask + 2);
    kernel(blocks[4], blocks[5], kDivisors[1], coef[4], coef[5], mask + 4);
  }

  int w_, h_;
  Unit unit_;
};

// One component in 8x8 blocks, two neighbours of a row at a time.
class GrayScan {
 public:
  static constexpr int kUnit = 8;
  explicit GrayScan(const Image& img) : img_(img), w_(img.width()), h_(img.height()) {}

  Status rows(int r0, int r1, EntropyWriter& ew, int* dc) const {
    const jpeg::PairKernel kernel = jpeg::bestPairKernel();
    alignas(32) Coefficients coef[2];
    alignas(16) uint8_t win[2][64];
    uint64_t mask[2];
    const int y1 = std::min(h_, kUnit * r1);
    for (int y0 = kUnit * r0; y0 < y1; y0 += kUnit) {
      for (int x0 = 0; x0 < w_; x0 += 16) {
        const bool two = pair(kernel, x0, y0, win, coef, mask);
        ew.encodeBlock(coef[0], mask[0], dc[0], 0);
        if (two) ew.encodeBlock(coef[1], mask[1], dc[0], 0);
        if (auto s = ew.drain(); !s) return s;
      }
    }
    return {};
  }

  void lastDc(int r, int* dc) const {
    alignas(32) Coefficients coef[2];
    alignas(16) uint8_t win[2][64];
    uint64_t mask[2];
    const bool two = pair(jpeg::bestPairKernel(), (w_ - 1) / 16 * 16, kUnit * r, win, coef, mask);
    dc[0] = coef[two ? 1 : 0][0];
  }

 private:
  // The blocks at x0 and x0 + 8 of the block row at y0; false when the second lies past the edge.
  bool pair(jpeg::PairKernel kernel, int x0, int y0, uint8_t (*win)[64], Coefficients* coef,
            uint64_t* mask) const {
    const uint8_t* base = img_.row(0);
    const BlockRef a = block8(base, img_.stride, w_, h_, x0, y0, win[0]);
    const bool two = x0 + 8 < w_;
    const BlockRef b = two ? block8(base, img_.stride, w_, h_, x0 + 8, y0, win[1]) : a;
    kernel(a, b, kDivisors[0], coef[0], coef[1], mask);
    return two;
  }

  const Image& img_;
  int w_, h_;
};

// Images from this many pixels on are coded in bands shared with idle helpers; a band holds
// whole unit rows and at least kBandPixels pixels.
constexpr int64_t kShareFrom = int64_t{1} << 18;
constexpr int64_t kBandPixels = int64_t{1} << 16;
constexpr int kMaxHelpers = 7;

// Codes the whole scan, in bands shared with idle helpers of ctx.helpers when the image is large.
// Each band starts from the DC values of the unit before it, computed again from its samples,
// so that the bits do not depend on who codes which band.
template <typename Scan>
Status codeScan(const Scan& scan, int w, int h, EntropyWriter& ew, const CodecContext& ctx) {
  HelperPool* pool = ctx.helpers;
  const int unitRows = (h + Scan::kUnit - 1) / Scan::kUnit;
  const int64_t rowPixels = int64_t{w} * Scan::kUnit;
  const int bandRows = static_cast<int>((kBandPixels + rowPixels - 1) / rowPixels);
  const int bands = (unitRows + bandRows - 1) / bandRows;
  if (pool == nullptr || int64_t{w} * h < kShareFrom || bands < 2 || pool->idle() == 0) {
    int dc[3] = {0, 0, 0};
    return scan.rows(0, unitRows, ew, dc);
  }
  return jpeg::shareBands(*pool, bands, kMaxHelpers, ctx.memory, ew,
                          [&](int band, EntropyWriter& out) {
                            int dc[3] = {0, 0, 0};
                            const int r0 = band * bandRows;
                            if (r0 > 0) scan.lastDc(r0 - 1, dc);
                            return scan.rows(r0, std::min(unitRows, r0 + bandRows), out, dc);
                          });
}

template <typename Unit>
Status codeColor(int w, int h, EntropyWriter& ew, const CodecContext& ctx, Unit&& unit) {
  return codeScan(ColorScan<std::decay_t<Unit>>(w, h, std::forward<Unit>(unit)), w, h, ew, ctx);
}

template <typename Source>
Status encodeRgb(const Image& img, EntropyWriter& ew, const CodecContext& ctx, const Source& src) {
  const int h = img.height();
  return codeColor(img.width(), h, ew, ctx, [&](int x0, int y0, uint8_t* win, BlockRef* blocks) {
    rgbUnit(src, h, x0, y0, win);
    quarters(win, 16, blocks);
    blocks[4] = {win + 256, 8};
    blocks[5] = {win + 320, 8};
  });
}

Status encodeYCbCr(const Image& img, EntropyWriter& ew, const CodecContext& ctx) {
  const int w = img.width(), h = img.height();
  const uint8_t* luma = img.row(0);
  if (img.ratio == ChromaRatio::R420) {
    // Both pixels of a column pair and both rows of a row pair share one chroma sample, also
    // where the edge is repeated, so each 2x2 average is that sample: the chroma planes are
    // coded as they are, repeating their own last column and row.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const uint8_t* cb = img.cbRow(0);
    const uint8_t* cr = img.crRow(0);
    return codeColor(w, h, ew, ctx, [&](int x0, int y0, uint8_t* win, BlockRef* blocks) {
      lumaBlocks(luma, img.stride, w, h, x0, y0, win, blocks);
      blocks[4] = block8(cb, img.cStride, cw, ch, x0 / 2, y0 / 2, win + 256);
      blocks[5] = block8(cr, img.cStride, cw, ch, x0 / 2, y0 / 2, win + 320);
    });
  }
  return codeColor(w, h, ew, ctx, [&](int x0, int y0, uint8_t* win, BlockRef* blocks) {
    lumaBlocks(luma, img.stride, w, h, x0, y0, win, blocks);
    chromaAveraged(img, x0, y0, win + 256, win + 320);
    blocks[4] = {win + 256, 8};
    blocks[5] = {win + 320, 8};
  });
}

Status encodeScan(const Image& img, EntropyWriter& ew, const CodecContext& ctx) {
  switch (img.model) {
    case PixelModel::Gray8:
      return codeScan(GrayScan(img), img.width(), img.height(), ew, ctx);
    case PixelModel::YCbCr:
      return encodeYCbCr(img, ew, ctx);
    default: {
      // Opaque straight colour is the same colour premultiplied: its stored bytes serve.
      const bool opaque = img.model == PixelModel::StraightRGBA8 && isOpaque(img);
      const RowConverter conv(img, RowForm::PremulRgba8, opaque);
      return encodeRgb(img, ew, ctx, RgbaPixels{conv, img.width()});
    }
  }
}

}  // namespace

Status writeJpeg(const Image& img, ByteSink& out, const CodecContext& ctx) {
  const int64_t w = img.width(), h = img.height();
  if (w >= 65536 || h >= 65536)
    return fail(ErrorKind::TooLarge, "jpeg: image is too large to encode");
  // A frame needs at least one sample per line, and no DNL segment is written for the lines.
  if (w <= 0 || h <= 0) {
    return fail("jpeg: invalid image size: " + std::to_string(w) + "x" + std::to_string(h));
  }
  const int components = img.model == PixelModel::Gray8 ? 1 : 3;

  BufferedWriter bw(out, kOutputBuffer);
  const HeaderBytes head = headers(static_cast<int>(w), static_cast<int>(h), components);
  if (auto s = bw.write(head.bytes()); !s) return s;
  EntropyWriter ew(bw);
  if (auto s = encodeScan(img, ew, ctx); !s) return s;
  if (auto s = ew.finish(); !s) return s;
  static constexpr uint8_t kEnd[2] = {marker::kPrefix, marker::kEoi};
  if (auto s = bw.write(kEnd); !s) return s;
  return bw.flush();
}

}  // namespace imgbatch
