#include "support/oracles/giflib.h"

#if IMGBATCH_HAVE_GIFLIB

#include <algorithm>
#include <cstring>

namespace imgbatch::test::giflib {

namespace {

ColorMapObject* makeMap(const std::vector<Rgb>& colors) {
  std::vector<GifColorType> c(colors.size());
  for (size_t i = 0; i < colors.size(); ++i)
    c[i] = GifColorType{colors[i][0], colors[i][1], colors[i][2]};
  return GifMakeMapObject(static_cast<int>(colors.size()), c.data());
}

struct MemoryInput {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

int readMemory(GifFileType* f, GifByteType* p, int n) {
  auto* in = static_cast<MemoryInput*>(f->UserData);
  const size_t k = std::min<size_t>(static_cast<size_t>(n), in->bytes.size() - in->pos);
  std::memcpy(p, in->bytes.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

}  // namespace

std::vector<int> storedRowOrder(int height, bool interlace) {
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

Encoded encode(int screenW, int screenH, const std::vector<Rgb>& global,
               const std::vector<Frame>& frames, bool gif89) {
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

void Closer::operator()(GifFileType* g) const {
  auto* in = static_cast<MemoryInput*>(g->UserData);
  int err = 0;
  DGifCloseFile(g, &err);
  delete in;
}

GifPtr openMemory(std::span<const uint8_t> bytes) {
  auto* in = new MemoryInput{bytes};
  int err = 0;
  GifFileType* g = DGifOpen(in, readMemory, &err);
  if (g == nullptr) {
    delete in;
    return nullptr;
  }
  return GifPtr(g);
}

std::optional<Decoded> decodeFirstFrame(const std::vector<uint8_t>& bytes) {
  GifPtr handle = openMemory(bytes);
  GifFileType* g = handle.get();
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
  return result;
}

}  // namespace imgbatch::test::giflib

#endif  // IMGBATCH_HAVE_GIFLIB
