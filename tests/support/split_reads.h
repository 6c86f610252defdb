// Decoding the same bytes whole and through short reads: a source that hands out at most a few
// bytes a call, and what a decoding yields reduced to what two decodings must share. Used by a
// fuzz target and by the replay of the fuzz regressions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "imageio/image.h"
#include "imageio/open_image.h"

namespace imgbatch::test {

// The read sizes the split decodings use: single bytes, an odd small size, and sizes on either
// side of the 4096-byte buffers the readers fill.
inline constexpr size_t kSplitReadSizes[] = {1, 3, 4095, 4097};

// Hands out the bytes `most` at a time (fewer at the end).
class ShortReadSource final : public ByteSource {
 public:
  ShortReadSource(std::span<const uint8_t> data, size_t most) : data_(data), most_(most) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override {
    const size_t k = std::min({n, most_, data_.size() - pos_});
    if (k != 0) std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::span<const uint8_t> data_;
  size_t most_;
  size_t pos_ = 0;
};

// Gives the first `limit` bytes, then fails every read with `text`, as a failing disk would. A
// source that tells its size is a damaged regular file: it also reads at offsets, which fail in
// the same way from `limit` on.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::span<const uint8_t> data, size_t limit, std::string text,
                bool tellsSize = false)
      : data_(data),
        limit_(std::min(limit, data.size())),
        text_(std::move(text)),
        tellsSize_(tellsSize) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override {
    auto got = readAt(pos_, dst, n);
    if (got) pos_ += *got;
    return got;
  }
  std::optional<uint64_t> size() const override {
    if (!tellsSize_) return std::nullopt;
    return data_.size();
  }
  std::expected<size_t, Error> readAt(uint64_t offset, uint8_t* dst, size_t n) override {
    if (offset >= limit_) return fail(ErrorKind::Host, text_);
    const size_t k = std::min<uint64_t>(n, limit_ - offset);
    std::memcpy(dst, data_.data() + offset, k);
    return k;
  }

 private:
  std::span<const uint8_t> data_;
  size_t limit_;
  std::string text_;
  bool tellsSize_;
  size_t pos_ = 0;
};

// The result of a decoding: the error's text and kind, or the image's model, bounds, palette and
// the bytes of its pixels (row padding left out).
struct DecodeOutcome {
  bool ok = false;
  std::string error;
  ErrorKind kind = ErrorKind::Format;
  PixelModel model = PixelModel::Gray8;
  Rect bounds;
  ChromaRatio ratio = ChromaRatio::R444;
  PaletteForm paletteForm = PaletteForm::Straight8;
  std::vector<uint16_t> palette;  // r, g, b, a of each entry
  std::vector<uint8_t> pixels;

  bool operator==(const DecodeOutcome& o) const {
    return ok == o.ok && error == o.error && kind == o.kind && model == o.model &&
           bounds.x0 == o.bounds.x0 && bounds.y0 == o.bounds.y0 && bounds.x1 == o.bounds.x1 &&
           bounds.y1 == o.bounds.y1 && ratio == o.ratio && paletteForm == o.paletteForm &&
           palette == o.palette && pixels == o.pixels;
  }
};

inline DecodeOutcome decodeOutcome(ByteSource& src, const CodecContext& ctx = {}) {
  DecodeOutcome out;
  auto img = decodeImage(src, ctx);
  if (!img) {
    out.error = img.error().text;
    out.kind = img.error().kind;
    return out;
  }
  out.ok = true;
  out.model = img->model;
  out.bounds = img->bounds;
  const int32_t w = img->width(), h = w == 0 ? 0 : img->height();
  const size_t rowBytes = static_cast<size_t>(w) * bytesPerPixel(img->model);
  for (int32_t y = 0; y < h; ++y) {
    out.pixels.insert(out.pixels.end(), img->row(y), img->row(y) + rowBytes);
  }
  if (img->model == PixelModel::YCbCr) {
    out.ratio = img->ratio;
    const int32_t ch = img->cWidth == 0 ? 0 : img->cHeight;
    for (int32_t cy = 0; cy < ch; ++cy) {
      out.pixels.insert(out.pixels.end(), img->cbRow(cy), img->cbRow(cy) + img->cWidth);
      out.pixels.insert(out.pixels.end(), img->crRow(cy), img->crRow(cy) + img->cWidth);
    }
  }
  if (img->model == PixelModel::Indexed8) {
    out.paletteForm = img->palette.form;
    for (const PaletteEntry& e : img->palette.entries)
      out.palette.insert(out.palette.end(), {e.r, e.g, e.b, e.a});
  }
  return out;
}

inline DecodeOutcome decodeWhole(std::span<const uint8_t> data, const CodecContext& ctx = {}) {
  MemorySource src(data);
  return decodeOutcome(src, ctx);
}

inline DecodeOutcome decodeInReadsOf(std::span<const uint8_t> data, size_t most) {
  ShortReadSource src(data, most);
  return decodeOutcome(src);
}

}  // namespace imgbatch::test
