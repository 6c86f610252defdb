// Writes the small sample images of samples/ with the tool's own writers.
#include <cstdio>
#include <string>

#include "imageio/image.h"
#include "imageio/save_image.h"

using namespace imgbatch;

namespace {

Image gradient(int32_t w, int32_t h) {
  Image img = *makeImage("", PixelModel::PremulRGBA8, Rect{0, 0, w, h});
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.row(y);
    for (int32_t x = 0; x < w; ++x, p += 4) {
      p[0] = static_cast<uint8_t>(255 * x / (w - 1));
      p[1] = static_cast<uint8_t>(255 * y / (h - 1));
      p[2] = static_cast<uint8_t>(128 + 127 * ((x / 8 + y / 8) % 2));
      p[3] = 255;
    }
  }
  return img;
}

Image rings(int32_t w, int32_t h) {
  Image img = *makeImage("", PixelModel::Indexed8, Rect{0, 0, w, h});
  img.palette.form = PaletteForm::Straight8;
  for (int i = 0; i < 16; ++i) {
    img.palette.entries.push_back(PaletteEntry{static_cast<uint16_t>(i * 17),
                                               static_cast<uint16_t>(255 - i * 17),
                                               static_cast<uint16_t>((i * 97) & 255), 255});
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int dx = x - w / 2, dy = y - h / 2;
      img.row(y)[x] = static_cast<uint8_t>((dx * dx + dy * dy) / 64 % 16);
    }
  }
  return img;
}

Image translucent(int32_t w, int32_t h) {
  Image img = *makeImage("", PixelModel::StraightRGBA8, Rect{0, 0, w, h});
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.row(y);
    for (int32_t x = 0; x < w; ++x, p += 4) {
      p[0] = 240;
      p[1] = static_cast<uint8_t>(40 + 200 * y / h);
      p[2] = 60;
      p[3] = static_cast<uint8_t>(255 * x / (w - 1));
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "samples";
  struct Item {
    std::string name;
    Image img;
  } items[] = {{"gradient", gradient(96, 64)},
               {"rings", rings(64, 64)},
               {"translucent", translucent(80, 48)}};
  const char* exts[] = {"bmp", "png", "gif", "jpg", "tiff"};
  int failures = 0;
  for (auto& it : items) {
    for (const char* ext : exts) {
      const std::string path = dir + "/" + it.name + "." + ext;
      if (auto s = saveImage(it.img, path); !s) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), s.error().text.c_str());
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
