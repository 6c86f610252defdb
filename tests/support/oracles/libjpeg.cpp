#include "support/oracles/libjpeg.h"

#if IMGBATCH_HAVE_LIBJPEG

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace imgbatch::test::libjpeg {

namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void onMessage(j_common_ptr, int) {}

void installErrors(ErrorMgr& e) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = onError;
  e.pub.emit_message = onMessage;
  e.message[0] = 0;
}

// The reading itself, in a frame of its own: nothing in the frame that called setjmp changes
// after it.
[[gnu::noinline]] void readRaw(jpeg_decompress_struct& d, const uint8_t* data, size_t size,
                               RawResult& res, std::vector<std::vector<JSAMPROW>>& rows,
                               std::vector<JSAMPARRAY>& arrays) {
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d, TRUE);
  d.raw_data_out = TRUE;
  d.do_fancy_upsampling = FALSE;
  d.do_block_smoothing = FALSE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  const int nc = d.num_components;
  res.planes.resize(nc);
  rows.resize(nc);
  arrays.resize(nc);
  const int iMcuRows = static_cast<int>(d.total_iMCU_rows);
  for (int i = 0; i < nc; ++i) {
    const jpeg_component_info& ci = d.comp_info[i];
    Plane& p = res.planes[i];
    p.stride = static_cast<size_t>(ci.width_in_blocks) * DCTSIZE;
    const size_t nrows = static_cast<size_t>(iMcuRows) * ci.v_samp_factor * DCTSIZE;
    p.data.assign(p.stride * nrows, 0);
    rows[i].resize(nrows);
    for (size_t r = 0; r < nrows; ++r) rows[i][r] = p.data.data() + r * p.stride;
    p.width = static_cast<int>(ci.downsampled_width);
    p.height = static_cast<int>(ci.downsampled_height);
  }
  for (int m = 0; m < iMcuRows; ++m) {
    for (int i = 0; i < nc; ++i) {
      arrays[i] = rows[i].data() + static_cast<size_t>(m) * d.comp_info[i].v_samp_factor * DCTSIZE;
    }
    jpeg_read_raw_data(&d, arrays.data(), static_cast<JDIMENSION>(d.max_v_samp_factor * DCTSIZE));
  }
}

// The whole decoding, in a frame of its own like readRaw.
[[gnu::noinline]] void readAll(jpeg_decompress_struct& d, std::span<const uint8_t> file,
                               const DecodeOptions& o, Decoded& out) {
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  out.fileComponents = d.num_components;
  d.out_color_space = o.space ? *o.space : d.jpeg_color_space;
  d.do_fancy_upsampling = o.fancyUpsampling ? TRUE : FALSE;
  d.do_block_smoothing = FALSE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  out.w = static_cast<int>(d.output_width);
  out.h = static_cast<int>(d.output_height);
  out.components = d.output_components;
  const size_t rowBytes = static_cast<size_t>(out.w) * out.components;
  out.pixels.resize(rowBytes * out.h);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(d.output_scanline) * rowBytes;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
}

}  // namespace

int componentsOf(Space s) {
  switch (s) {
    case Space::Gray:
      return 1;
    case Space::YCbCr:
    case Space::RGB:
      return 3;
    case Space::CMYK:
    case Space::YCCK:
      return 4;
  }
  return 3;
}

std::vector<uint8_t> photoPixels(int w, int h, int nc, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * nc);
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < nc; ++c) {
        s = s * 1103515245u + 12345u;
        const int noise = static_cast<int>((s >> 16) & 31) - 16;
        int v = 128 + ((x * (3 + c) + y * (5 - c)) % 160) - 80;
        if (((x / 37) + (y / 29) + c) % 3 == 0) v = 255 - v;  // hard edges
        if ((x * x + y * 3) % 97 < 8) v += 40;                // texture
        v += noise;
        px[(static_cast<size_t>(y) * w + x) * nc + c] =
            static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return px;
}

std::vector<uint8_t> encode(const EncodeOptions& o, const std::vector<uint8_t>& pixels) {
  jpeg_compress_struct c;
  ErrorMgr err;
  installErrors(err);
  c.err = &err.pub;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  std::vector<uint8_t> result;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &outSize);
  const int nc = componentsOf(o.space);
  c.image_width = static_cast<JDIMENSION>(o.width);
  c.image_height = static_cast<JDIMENSION>(o.height);
  c.input_components = nc;
  J_COLOR_SPACE in = JCS_RGB, target = JCS_YCbCr;
  switch (o.space) {
    case Space::Gray:
      in = target = JCS_GRAYSCALE;
      break;
    case Space::YCbCr:
      in = JCS_RGB, target = JCS_YCbCr;
      break;
    case Space::RGB:
      in = target = JCS_RGB;
      break;
    case Space::CMYK:
      in = target = JCS_CMYK;
      break;
    case Space::YCCK:
      in = JCS_CMYK, target = JCS_YCCK;
      break;
  }
  c.in_color_space = in;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, target);
  jpeg_set_quality(&c, o.quality, TRUE);
  for (int i = 0; i < nc; ++i) {
    c.comp_info[i].h_samp_factor = o.h[i];
    c.comp_info[i].v_samp_factor = o.v[i];
    if (o.ids[i] != 0) c.comp_info[i].component_id = o.ids[i];
  }
  if (o.jfif >= 0) c.write_JFIF_header = o.jfif != 0;
  if (o.adobe >= 0) c.write_Adobe_marker = o.adobe != 0;
  c.restart_interval = o.restartInterval;
  c.dct_method = JDCT_ISLOW;
  c.optimize_coding = o.optimize;
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.progressive && !o.progressiveScans.empty()) {
    c.scan_info = o.progressiveScans.data();
    c.num_scans = static_cast<int>(o.progressiveScans.size());
  }
  jpeg_scan_info script[4];
  if (o.scanScript != 0 && !o.progressive) {
    int n = 0;
    for (int i = 0; i < nc; ++i) {
      if (o.scanScript == 1 && i > 1) {
        script[1].component_index[script[1].comps_in_scan++] = i;
        continue;
      }
      script[n] = jpeg_scan_info{1, {i, 0, 0, 0}, 0, 63, 0, 0};
      ++n;
    }
    c.scan_info = script;
    c.num_scans = n;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(pixels.data() + static_cast<size_t>(c.next_scanline) * o.width * nc);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  result.assign(out, out + outSize);
  jpeg_destroy_compress(&c);
  std::free(out);
  return result;
}

std::vector<uint8_t> encodeRaw(const RawPlanes& p, int quality, std::string& error) {
  jpeg_compress_struct c{};
  ErrorMgr err;
  installErrors(err);
  c.err = &err.pub;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> result;
  if (setjmp(err.jump)) {
    error = err.message;
    jpeg_destroy_compress(&c);
    std::free(buf);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = p.w;
  c.image_height = p.h;
  c.input_components = p.gray ? 1 : 3;
  c.in_color_space = p.gray ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.dct_method = JDCT_ISLOW;
  c.optimize_coding = FALSE;
  c.restart_interval = 0;
  c.raw_data_in = TRUE;
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = p.gray ? 1 : 2;
  for (int i = 1; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  const int rows = p.gray ? 8 : 16;
  const int cw = p.w / 2;
  std::vector<JSAMPROW> yr(rows), cbr(8), crr(8);
  for (int y0 = 0; y0 < p.h; y0 += rows) {
    for (int r = 0; r < rows; ++r) yr[r] = const_cast<uint8_t*>(p.y + size_t(y0 + r) * p.w);
    if (!p.gray) {
      for (int r = 0; r < 8; ++r) {
        cbr[r] = const_cast<uint8_t*>(p.cb + size_t(y0 / 2 + r) * cw);
        crr[r] = const_cast<uint8_t*>(p.cr + size_t(y0 / 2 + r) * cw);
      }
    }
    JSAMPARRAY planes[3] = {yr.data(), cbr.data(), crr.data()};
    jpeg_write_raw_data(&c, planes, rows);
  }
  jpeg_finish_compress(&c);
  result.assign(buf, buf + size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return result;
}

RawResult decodeRaw(const uint8_t* data, size_t size) {
  jpeg_decompress_struct d;
  ErrorMgr err;
  installErrors(err);
  d.err = &err.pub;
  RawResult res;
  std::vector<std::vector<JSAMPROW>> rows;
  std::vector<JSAMPARRAY> arrays;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    res.planes.clear();
    res.error = err.message;
    return res;
  }
  readRaw(d, data, size, res, rows, arrays);
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return res;
}

Decoded decode(std::span<const uint8_t> file, const DecodeOptions& options) {
  jpeg_decompress_struct d;
  ErrorMgr err;
  installErrors(err);
  d.err = &err.pub;
  Decoded out;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    Decoded failed;
    failed.error = err.message;
    return failed;
  }
  readAll(d, file, options, out);
  jpeg_destroy_decompress(&d);
  out.ok = true;
  return out;
}

std::vector<uint8_t> decodeTo(const std::vector<uint8_t>& file, J_COLOR_SPACE space) {
  return decode(file, DecodeOptions{space, false}).pixels;
}

}  // namespace imgbatch::test::libjpeg

#endif  // IMGBATCH_HAVE_LIBJPEG
