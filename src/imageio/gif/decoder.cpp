#include "imageio/gif/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "imageio/gif/lzw.h"

namespace imgbatch {

namespace {

constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImage = 0x2C;
constexpr uint8_t kTrailer = 0x3B;

constexpr uint8_t kPlainText = 0x01;
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint8_t kComment = 0xFE;
constexpr uint8_t kApplication = 0xFF;

constexpr uint8_t kColorTable = 0x80;
constexpr uint8_t kInterlace = 0x40;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A read fault: the data always ends early here, since every read needs its bytes.
std::unexpected<Error> readFailed(const char* prefix, const Error& e) {
  return std::unexpected(prefixed(prefix, truncated(e)));
}

std::unexpected<Error> failHex(const char* prefix, uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%.2x", b);
  return fail(std::string(prefix) + buf);
}

std::unexpected<Error> failNumber(const char* prefix, unsigned v) {
  return fail(std::string(prefix) + std::to_string(v));
}

Status readColorTable(Reader& r, uint8_t flags, std::vector<PaletteEntry>& table) {
  const size_t n = size_t{1} << ((flags & 7) + 1);
  uint8_t rgb[3 * 256];
  if (auto s = r.readFull(rgb, 3 * n); !s)
    return readFailed("gif: reading color table: ", s.error());
  table.resize(n);
  for (size_t i = 0; i < n; ++i)
    table[i] = PaletteEntry{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255};
  return {};
}

Status skipSubBlocks(Reader& r) {
  for (;;) {
    auto n = r.readByte();
    if (!n) return readFailed("gif: reading extension: ", n.error());
    if (*n == 0) return {};
    if (auto s = r.skip(*n); !s) return readFailed("gif: reading extension: ", s.error());
  }
}

struct Transparency {
  bool set = false;
  uint8_t index = 0;
};

Status readExtension(Reader& r, Transparency& t) {
  auto label = r.readByte();
  if (!label) return readFailed("gif: reading extension: ", label.error());
  switch (*label) {
    case kPlainText:
    case kComment:
    case kApplication:
      return skipSubBlocks(r);
    case kGraphicControl: {
      uint8_t g[6];
      if (auto s = r.readFull(g, 6); !s) {
        return readFailed("gif: can't read graphic control: ", s.error());
      }
      if (g[0] != 4) return failNumber("gif: invalid graphic control extension block size: ", g[0]);
      if (g[5] != 0) {
        return failNumber("gif: invalid graphic control extension block terminator: ", g[5]);
      }
      if (g[1] & 0x01) {
        t.set = true;
        t.index = g[4];
      }
      return {};
    }
    default:
      return failHex("gif: unknown extension ", *label);
  }
}

// The position of row y of an interlaced frame in the order the file stores it: the rows of the
// four passes (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1).
int32_t storedRow(int32_t y, int32_t h) {
  const int32_t n0 = (h + 7) / 8, n1 = (h + 3) / 8, n2 = (h + 1) / 4;
  if (y % 8 == 0) return y / 8;
  if (y % 8 == 4) return n0 + y / 8;
  if (y % 4 == 2) return n0 + n1 + y / 4;
  return n0 + n1 + n2 + y / 2;
}

// Moves the rows of an interlaced frame, decoded in stored order, into row order in place,
// following each cycle of the permutation with one spare row.
void deinterlace(Image& img) {
  const size_t w = static_cast<size_t>(img.width());
  const int32_t h = img.height();
  if (w == 0 || h < 3) return;  // nothing moves
  std::vector<uint8_t> spare(w);
  std::vector<bool> done(static_cast<size_t>(h));
  for (int32_t y0 = 0; y0 < h; ++y0) {
    if (done[y0]) continue;
    std::memcpy(spare.data(), img.row(y0), w);
    int32_t y = y0;
    for (;;) {
      done[y] = true;
      const int32_t from = storedRow(y, h);
      if (from == y0) {
        std::memcpy(img.row(y), spare.data(), w);
        break;
      }
      std::memcpy(img.row(y), img.row(from), w);
      y = from;
    }
  }
}

std::expected<Image, Error> readImage(Reader& r, const CodecContext& ctx, int32_t screenW,
                                      int32_t screenH, const std::vector<PaletteEntry>* global,
                                      Transparency t) {
  uint8_t d[9];
  if (auto s = r.readFull(d, 9); !s)
    return readFailed("gif: can't read image descriptor: ", s.error());
  const int32_t left = le16(d), top = le16(d + 2), w = le16(d + 4), h = le16(d + 6);
  const uint8_t flags = d[8];
  if (left + w > screenW || top + h > screenH) {
    return fail("gif: frame bounds larger than image bounds");
  }
  Palette palette;
  palette.form = PaletteForm::Straight8;
  if (flags & kColorTable) {
    if (auto s = readColorTable(r, flags, palette.entries); !s) return std::unexpected(s.error());
  } else if (global != nullptr) {
    palette.entries = *global;
  } else {
    return fail("gif: no color table");
  }
  if (t.set) {
    if (t.index >= palette.entries.size()) palette.entries.resize(size_t{t.index} + 1);
    palette.entries[t.index] = PaletteEntry{0, 0, 0, 0};
  }

  auto lit = r.readByte();
  if (!lit) return readFailed("gif: reading image data: ", lit.error());
  if (*lit < 2 || *lit > 8) return failNumber("gif: pixel size in decode out of range: ", *lit);

  auto img = makeImage(ctx, "gif: ", PixelModel::Indexed8, Rect{left, top, left + w, top + h});
  if (!img) return img;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  uint8_t* pixels = img->data.get();
  if (auto s = gif::decodeImageData(r, *lit, std::span<uint8_t>(pixels, count)); !s) {
    return std::unexpected(s.error());
  }
  if (palette.entries.size() < 256) {
    const uint8_t top = count == 0 ? 0 : *std::max_element(pixels, pixels + count);
    if (count != 0 && top >= palette.entries.size()) return fail("gif: invalid pixel value");
  }
  if (flags & kInterlace) deinterlace(*img);
  img->palette = std::move(palette);
  return img;
}

}  // namespace

std::expected<Image, Error> decodeGif(Reader& r, const CodecContext& ctx) {
  uint8_t h[13];
  if (auto s = r.readFull(h, 13); !s) return readFailed("gif: reading header: ", s.error());
  if (std::memcmp(h, "GIF87a", 6) != 0 && std::memcmp(h, "GIF89a", 6) != 0) {
    return fail("gif: can't recognize format " +
                quote(std::string_view(reinterpret_cast<const char*>(h), 6)));
  }
  const int32_t screenW = le16(h + 6), screenH = le16(h + 8);
  std::vector<PaletteEntry> global;
  const bool hasGlobal = (h[10] & kColorTable) != 0;
  if (hasGlobal) {
    if (auto s = readColorTable(r, h[10], global); !s) return std::unexpected(s.error());
  }
  Transparency t;
  for (;;) {
    auto b = r.readByte();
    if (!b) return readFailed("gif: reading frames: ", b.error());
    switch (*b) {
      case kExtension:
        if (auto s = readExtension(r, t); !s) return std::unexpected(s.error());
        break;
      case kImage:
        return readImage(r, ctx, screenW, screenH, hasGlobal ? &global : nullptr, t);
      case kTrailer:
        return fail("gif: missing image data");
      default:
        return failHex("gif: unknown block type: ", *b);
    }
  }
}

}  // namespace imgbatch
