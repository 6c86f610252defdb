#include "support/test_support.h"

#include <atomic>
#include <fstream>
#include <random>

#include "base/byte_sink.h"
#include "imageio/byte_reader.h"
#include "imageio/open_image.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide_text.h"
#endif

namespace imgbatch::test {

std::string buildHostPath(const std::string& path) {
#ifdef _WIN32
  if (path.empty() || path[0] != '/') return path;
  // Wine's own export; absent on Windows, where the build's paths are Windows paths already.
  using DosName = wchar_t* (*)(const char*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto dosName = kernel ? reinterpret_cast<DosName>(reinterpret_cast<void*>(
                                    GetProcAddress(kernel, "wine_get_dos_file_name")))
                              : nullptr;
  if (dosName == nullptr) return path;
  wchar_t* wide = dosName(path.c_str());
  if (wide == nullptr) return path;
  std::string converted = platform::win::toUtf8(wide);
  HeapFree(GetProcessHeap(), 0, wide);
  return converted;
#else
  return path;
#endif
}

std::filesystem::path sharedDir() {
  return std::filesystem::u8path(buildHostPath(IMGBATCH_SHARED_DIR));
}

bool haveShared() {
  return std::filesystem::is_directory(sharedDir() / "corpus");
}

std::vector<uint8_t> readFileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::expected<Image, Error> decodeBytes(const std::vector<uint8_t>& bytes,
                                        const CodecContext& ctx) {
  MemorySource src(bytes);
  return decodeImage(src, ctx);
}

std::expected<std::vector<uint8_t>, Error> encodeBytes(const Image& img, OutputFormat format,
                                                       const CodecContext& ctx) {
  MemorySink sink;
  if (auto s = encodeImage(img, format, sink, ctx); !s) return std::unexpected(s.error());
  return std::move(sink.data);
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("imgbatch-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Image patternImage(PixelModel model, int32_t w, int32_t h, ChromaRatio ratio) {
  Image img = *makeImage("", model, Rect{0, 0, w, h}, ratio);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (size_t i = 0; i < img.size; ++i) img.data[i] = next();
  if (model == PixelModel::Indexed8) {
    img.palette.form = PaletteForm::Straight8;
    img.palette.entries.resize(256);
    for (int i = 0; i < 256; ++i) {
      img.palette.entries[i] =
          PaletteEntry{static_cast<uint16_t>(i), static_cast<uint16_t>(255 - i),
                       static_cast<uint16_t>(i * 7 & 255), 255};
    }
  }
  if (model == PixelModel::PremulRGBA8) {
    // Keep the colour at or below alpha.
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* p = img.row(y);
      for (int32_t x = 0; x < w; ++x, p += 4) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * p[3] / 255);
      }
    }
  }
  if (model == PixelModel::PremulRGBA16) {
    for (int32_t y = 0; y < h; ++y) {
      uint16_t* p = img.row16(y);
      for (int32_t x = 0; x < w; ++x, p += 4) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint16_t>(uint32_t{p[c]} * p[3] / 65535);
      }
    }
  }
  return img;
}

}  // namespace imgbatch::test
