// libjpeg-turbo as the independent JPEG encoder (to make fixtures) and reader of the tests and the
// benchmarks. Declared only when libjpeg is linked (IMGBATCH_HAVE_LIBJPEG).
#pragma once

#if IMGBATCH_HAVE_LIBJPEG

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace imgbatch::test::libjpeg {

enum class Space { Gray, YCbCr, RGB, CMYK, YCCK };

struct EncodeOptions {
  int width = 16, height = 16;
  Space space = Space::YCbCr;
  int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
  bool progressive = false;
  unsigned restartInterval = 0;  // in MCUs
  int quality = 90;
  int jfif = -1, adobe = -1;  // -1 keeps libjpeg's choice for the colour space
  int ids[4] = {0, 0, 0, 0};  // 0 keeps libjpeg's identifiers
  bool optimize = false;      // Huffman tables fitted to the image
  // Sequential files in several scans: 1 gives {first component}, {the others interleaved};
  // 2 gives one scan per component.
  int scanScript = 0;
  // A progressive file with these scans in place of libjpeg's usual progression.
  std::vector<jpeg_scan_info> progressiveScans;
};

int componentsOf(Space s);

// Photo-like content: smooth shading, edges, texture and a little noise.
std::vector<uint8_t> photoPixels(int w, int h, int nc, uint32_t seed = 1);

// Compresses interleaved samples (grey, RGB or CMYK as the colour space needs). Empty on failure.
std::vector<uint8_t> encode(const EncodeOptions& o, const std::vector<uint8_t>& pixels);

// Planes compressed as they stand (raw data in): Y of w x h samples and, unless `gray`, Cb and Cr
// of w / 2 x h / 2 (4:2:0); w and h multiples of 16.
struct RawPlanes {
  int w = 0, h = 0;
  bool gray = false;
  const uint8_t *y = nullptr, *cb = nullptr, *cr = nullptr;
};

// Accurate integer DCT, `quality` with baseline tables, the standard Huffman tables, no restart
// interval. Empty on failure, with libjpeg's message in `error`.
std::vector<uint8_t> encodeRaw(const RawPlanes& p, int quality, std::string& error);

struct Plane {
  int width = 0, height = 0;
  size_t stride = 0;
  std::vector<uint8_t> data;
  uint8_t at(int x, int y) const { return data[static_cast<size_t>(y) * stride + x]; }
};

struct RawResult {
  std::vector<Plane> planes;  // each cropped to the component's own size
  std::string error;          // libjpeg's message when it failed
};

// The component planes as libjpeg reconstructs them: raw data out, accurate integer IDCT, no
// smoothing, no upsampling, no colour conversion. The planes keep libjpeg's padded stride.
RawResult decodeRaw(const uint8_t* data, size_t size);

struct DecodeOptions {
  std::optional<J_COLOR_SPACE> space;  // the output colour space; none keeps the file's own
  bool fancyUpsampling = true;         // false: chroma repeated (box upsampling)
};

struct Decoded {
  bool ok = false;
  std::string error;  // libjpeg's message when it failed
  int w = 0, h = 0;
  int components = 0;           // of the output
  int fileComponents = 0;       // of the file
  std::vector<uint8_t> pixels;  // interleaved rows
};

// A whole decoding with the accurate integer IDCT and no block smoothing.
Decoded decode(std::span<const uint8_t> file, const DecodeOptions& options = {});

// decode() into `space` with box upsampling; empty on failure.
std::vector<uint8_t> decodeTo(const std::vector<uint8_t>& file, J_COLOR_SPACE space);

}  // namespace imgbatch::test::libjpeg

#endif  // IMGBATCH_HAVE_LIBJPEG
