#include "support/oracles/libpng.h"

#if IMGBATCH_HAVE_LIBPNG

#include <bit>
#include <cstdio>
#include <cstring>

namespace imgbatch::test::libpng {

namespace {

struct Io {
  std::span<const uint8_t> file;
  size_t pos;
  char error[256];
};

void readFn(png_structp png, png_bytep dst, png_size_t len) {
  auto* io = static_cast<Io*>(png_get_io_ptr(png));
  if (len > io->file.size() - io->pos) png_error(png, "read past the end");
  std::memcpy(dst, io->file.data() + io->pos, len);
  io->pos += len;
}

void errorFn(png_structp png, png_const_charp msg) {
  auto* io = static_cast<Io*>(png_get_error_ptr(png));
  std::snprintf(io->error, sizeof io->error, "%s", msg);
  png_longjmp(png, 1);
}

void warningFn(png_structp, png_const_charp) {}

// The reading itself, in a frame of its own: no local of the frame that called setjmp changes
// after it, so libpng's longjmp clobbers nothing.
[[gnu::noinline]] void read(png_structp png, png_infop info, Io* io, const Options& o, Decoded& out,
                            std::vector<png_bytep>& rows) {
  png_set_read_fn(png, io, readFn);
  if (o.strict) png_set_benign_errors(png, 0);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.depth = png_get_bit_depth(png, info);
  out.colourType = png_get_color_type(png, info);
  png_colorp plte = nullptr;
  int nPlte = 0;
  if (png_get_PLTE(png, info, &plte, &nPlte) != 0) out.plte.assign(plte, plte + nPlte);
  png_bytep trns = nullptr;
  int nTrns = 0;
  png_color_16p trnsColour = nullptr;
  out.hasTrns = png_get_tRNS(png, info, &trns, &nTrns, &trnsColour) != 0;
  if (out.hasTrns && out.colourType == PNG_COLOR_TYPE_PALETTE) out.trns.assign(trns, trns + nTrns);
  switch (o.form) {
    case Form::Samples:
      if (out.depth < 8) png_set_packing(png);
      break;
    case Form::Rgba16:
      png_set_expand(png);
      png_set_gray_to_rgb(png);
      png_set_expand_16(png);
      png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
      break;
    case Form::AsReader:
      if (out.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_packing(png);
      } else if (out.depth <= 8 && out.colourType == PNG_COLOR_TYPE_GRAY && !out.hasTrns) {
        png_set_expand_gray_1_2_4_to_8(png);
      } else if (!(out.depth == 16 && out.colourType == PNG_COLOR_TYPE_GRAY && !out.hasTrns)) {
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
      }
      break;
  }
  if (o.hostOrder16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.rowBytes = png_get_rowbytes(png, info);
  out.pixels.assign(out.rowBytes * out.height, 0);
  rows.resize(out.height);
  for (uint32_t y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + y * out.rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
}

}  // namespace

Decoded decode(std::span<const uint8_t> file, const Options& options) {
  Decoded out;
  Io io{file, 0, {}};
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, errorFn, warningFn);
  if (png == nullptr) {
    out.error = "libpng: no read struct";
    return out;
  }
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    Decoded failed;
    failed.error = io.error[0] != 0 ? io.error : "libpng error";
    return failed;
  }
  read(png, info, &io, options, out, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

}  // namespace imgbatch::test::libpng

#endif  // IMGBATCH_HAVE_LIBPNG
