#include "support/oracles/libtiff.h"

#if IMGBATCH_HAVE_LIBTIFF

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace imgbatch::test::libtiff {

struct Memory {
  std::span<const uint8_t> bytes;
  toff_t pos = 0;
};

namespace {

tsize_t memRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  const toff_t left = m->bytes.size() > m->pos ? m->bytes.size() - m->pos : 0;
  const tsize_t k = static_cast<tsize_t>(std::min<toff_t>(static_cast<toff_t>(n), left));
  if (k > 0) std::memcpy(buf, m->bytes.data() + m->pos, static_cast<size_t>(k));
  m->pos += static_cast<toff_t>(k);
  return k;
}
tsize_t memWrite(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  if (whence == SEEK_SET) m->pos = off;
  if (whence == SEEK_CUR) m->pos += off;
  if (whence == SEEK_END) m->pos = m->bytes.size() + off;
  return m->pos;
}
int memClose(thandle_t) {
  return 0;
}
toff_t memSize(thandle_t h) {
  return static_cast<Memory*>(h)->bytes.size();
}
int memMap(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<Memory*>(h);
  *base = const_cast<uint8_t*>(m->bytes.data());
  *size = m->bytes.size();
  return 1;
}
void memUnmap(thandle_t, tdata_t, toff_t) {}

std::string& collected() {
  static std::string s;
  return s;
}

void collect(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  collected() += std::string(module ? module : "") + ": " + buf + "\n";
}

}  // namespace

TiffPtr openMemory(std::span<const uint8_t> bytes) {
  auto m = std::make_shared<Memory>(Memory{bytes});
  TIFF* t = TIFFClientOpen("memory", "r", m.get(), memRead, memWrite, memSeek, memClose, memSize,
                           memMap, memUnmap);
  return TiffPtr(t, Closer{std::move(m)});
}

std::vector<uint8_t> readSamples(TIFF* t) {
  uint32_t width = 0, height = 0;
  uint16_t spp = 1, bps = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  const size_t rowBytes = (size_t{width} * spp * bps + 7) / 8;
  std::vector<uint8_t> raster(rowBytes * height);
  if (TIFFIsTiled(t)) {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
    if (tw == 0 || tl == 0) return {};
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(t)));
    const size_t tileRow = static_cast<size_t>(TIFFTileRowSize(t));
    for (uint32_t ty = 0; ty < height; ty += tl) {
      for (uint32_t tx = 0; tx < width; tx += tw) {
        if (TIFFReadTile(t, tile.data(), tx, ty, 0, 0) < 0) return {};
        const size_t bx = (size_t{tx} * spp * bps) / 8;
        for (uint32_t y = 0; y < tl && ty + y < height; ++y) {
          std::memcpy(raster.data() + (ty + y) * rowBytes + bx, tile.data() + y * tileRow,
                      std::min(tileRow, rowBytes - bx));
        }
      }
    }
  } else {
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(t, raster.data() + y * rowBytes, y, 0) != 1) return {};
    }
  }
  return raster;
}

std::vector<uint8_t> firstStrip(TIFF* t) {
  std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(t)));
  const tmsize_t n = TIFFReadEncodedStrip(t, 0, buf.data(), static_cast<tmsize_t>(buf.size()));
  if (n < 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Messages::Messages() {
  collected().clear();
  oldError_ = TIFFSetErrorHandler(collect);
  oldWarning_ = TIFFSetWarningHandler(collect);
}
Messages::~Messages() {
  TIFFSetErrorHandler(oldError_);
  TIFFSetWarningHandler(oldWarning_);
}
const std::string& Messages::text() {
  return collected();
}

}  // namespace imgbatch::test::libtiff

#endif  // IMGBATCH_HAVE_LIBTIFF
