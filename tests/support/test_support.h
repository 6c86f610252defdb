// Helpers shared by the tests: the corpus folder, files in memory, scratch folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/save_image.h"

namespace imgbatch::test {

// A path that the build wrote down (IMGBATCH_SHARED_DIR, IMGBATCH_EXE) in the form the tests'
// host opens: under Wine a Unix path becomes its DOS form (Z:\...), which stays valid whatever
// the current drive; on other hosts the path is returned unchanged.
std::string buildHostPath(const std::string& path);

// ../shared beside the project; tests that need it call GTEST_SKIP when it is absent.
std::filesystem::path sharedDir();
bool haveShared();
#define IMGBATCH_REQUIRE_SHARED()                                               \
  do {                                                                          \
    if (!::imgbatch::test::haveShared()) GTEST_SKIP() << "../shared is absent"; \
  } while (0)

std::vector<uint8_t> readFileBytes(const std::filesystem::path& p);
void writeFileBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);

// Recognises and decodes bytes held in memory.
std::expected<Image, Error> decodeBytes(const std::vector<uint8_t>& bytes,
                                        const CodecContext& ctx = {});
// Encodes into memory with the writer of the format.
std::expected<std::vector<uint8_t>, Error> encodeBytes(const Image& img, OutputFormat format,
                                                       const CodecContext& ctx = {});

// A fresh empty folder, removed again when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.generic_string(); }

 private:
  std::filesystem::path path_;
};

// An image of the model and size, filled with a pattern that differs from pixel to pixel.
Image patternImage(PixelModel model, int32_t w, int32_t h, ChromaRatio ratio = ChromaRatio::R444);

}  // namespace imgbatch::test
