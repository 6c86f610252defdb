// giflib as an independent encoder of test files and as the reference decoder of first frames.
#pragma once

#ifdef IMGBATCH_HAVE_GIFLIB

#include <gif_lib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace imgbatch::test::giflib {

using Rgb = std::array<uint8_t, 3>;

struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  std::vector<Rgb> localColors;  // empty: the frame uses the global table
  int transparent = -1;
  std::vector<uint8_t> pixels;  // row order
};

// The rows of an interlaced frame in the order they are stored.
inline std::vector<int> storedRowOrder(int height, bool interlace) {
  std::vector<int> order;
  if (!interlace) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int p = 0; p < 4; ++p) {
    for (int y = first[p]; y < height; y += step[p]) order.push_back(y);
  }
  return order;
}

inline ColorMapObject* makeMap(const std::vector<Rgb>& colors) {
  std::vector<GifColorType> c(colors.size());
  for (size_t i = 0; i < colors.size(); ++i)
    c[i] = GifColorType{colors[i][0], colors[i][1], colors[i][2]};
  return GifMakeMapObject(static_cast<int>(colors.size()), c.data());
}

struct Encoded {
  std::vector<uint8_t> bytes;
  std::vector<size_t> frameEnds;  // offset just past each frame's image data
};

// Encodes frames with EGif. Table sizes must be powers of two.
inline Encoded encode(int screenW, int screenH, const std::vector<Rgb>& global,
                      const std::vector<Frame>& frames, bool gif89 = true) {
  Encoded out;
  int err = 0;
  GifFileType* g = EGifOpen(
      &out.bytes,
      [](GifFileType* f, const GifByteType* p, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(f->UserData);
        v->insert(v->end(), p, p + n);
        return n;
      },
      &err);
  if (g == nullptr) return {};
  EGifSetGifVersion(g, gif89);
  ColorMapObject* gm = global.empty() ? nullptr : makeMap(global);
  bool ok = EGifPutScreenDesc(g, screenW, screenH, 8, 0, gm) == GIF_OK;
  for (const Frame& f : frames) {
    if (!ok) break;
    if (f.transparent >= 0) {
      GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    }
    ColorMapObject* lm = f.localColors.empty() ? nullptr : makeMap(f.localColors);
    ok = ok && EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, lm) == GIF_OK;
    for (int y : storedRowOrder(f.height, f.interlace)) {
      if (!ok) break;
      std::vector<uint8_t> row(f.pixels.begin() + static_cast<ptrdiff_t>(y) * f.width,
                               f.pixels.begin() + static_cast<ptrdiff_t>(y + 1) * f.width);
      ok = EGifPutLine(g, row.data(), f.width) == GIF_OK;
    }
    out.frameEnds.push_back(out.bytes.size());
    if (lm != nullptr) GifFreeMapObject(lm);
  }
  EGifCloseFile(g, &err);
  if (gm != nullptr) GifFreeMapObject(gm);
  if (!ok) return {};
  return out;
}

// The first frame as giflib reads it, with the colours of its table as the GIF holds them
// (before any transparency is applied); nothing when giflib fails before the frame is complete.
struct Decoded {
  int left, top, width, height;
  std::vector<Rgb> colors;
  int transparent = -1;
  std::vector<uint8_t> pixels;  // row order
};

inline std::optional<Decoded> decodeFirstFrame(const std::vector<uint8_t>& bytes) {
  struct Source {
    const std::vector<uint8_t>* data;
    size_t pos;
  } src{&bytes, 0};
  int err = 0;
  GifFileType* g = DGifOpen(
      &src,
      [](GifFileType* f, GifByteType* p, int n) {
        auto* s = static_cast<Source*>(f->UserData);
        const size_t k = std::min<size_t>(static_cast<size_t>(n), s->data->size() - s->pos);
        std::memcpy(p, s->data->data() + s->pos, k);
        s->pos += k;
        return static_cast<int>(k);
      },
      &err);
  if (g == nullptr) return std::nullopt;
  std::optional<Decoded> result;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) != GIF_OK) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) != GIF_OK) break;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK &&
            gcb.TransparentColor != NO_TRANSPARENT_COLOR) {
          transparent = gcb.TransparentColor;
        }
      }
      bool failed = false;
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) != GIF_OK) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) break;
    if (DGifGetImageDesc(g) != GIF_OK) break;
    const GifImageDesc& d = g->Image;
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (map == nullptr) break;
    Decoded out{d.Left, d.Top, d.Width, d.Height, {}, transparent, {}};
    for (int i = 0; i < map->ColorCount; ++i) {
      out.colors.push_back(Rgb{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    }
    out.pixels.resize(static_cast<size_t>(d.Width) * static_cast<size_t>(d.Height));
    bool ok = true;
    for (int y : storedRowOrder(d.Height, d.Interlace)) {
      if (DGifGetLine(g, out.pixels.data() + static_cast<size_t>(y) * d.Width, d.Width) != GIF_OK) {
        ok = false;
        break;
      }
    }
    if (ok) result = std::move(out);
    break;
  }
  DGifCloseFile(g, &err);
  return result;
}

}  // namespace imgbatch::test::giflib

#endif  // IMGBATCH_HAVE_GIFLIB
