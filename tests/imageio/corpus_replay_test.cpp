// Every file of the shared corpus goes through recognition, decoding and all five writers: each
// either decodes or fails with one non-empty text, and nothing crashes (the asan preset runs this).
#include <gtest/gtest.h>

#include <filesystem>

#include "imageio/open_image.h"
#include "imageio/save_image.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

TEST(CorpusReplay, EveryFileDecodesOrFailsWithOneText) {
  IMGBATCH_REQUIRE_SHARED();
  size_t files = 0, decoded = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(test::sharedDir() / "corpus")) {
    if (!e.is_regular_file()) continue;
    const auto name = e.path().filename().string();
    if (name == "README.md" || name == "README" || name == "LICENSE") continue;
    ++files;
    auto img = openImage(e.path().string());
    if (!img) {
      EXPECT_FALSE(img.error().text.empty()) << e.path();
      EXPECT_EQ(img.error().text.find('\n'), std::string::npos) << e.path();
      continue;
    }
    ++decoded;
    const uint64_t pixels = uint64_t(img->width()) * uint64_t(img->height());
    if (pixels > (uint64_t{1} << 22)) continue;
    for (auto f : {OutputFormat::JPEG, OutputFormat::PNG, OutputFormat::GIF, OutputFormat::TIFF,
                   OutputFormat::BMP}) {
      auto bytes = test::encodeBytes(*img, f);
      if (!bytes) {
        EXPECT_FALSE(bytes.error().text.empty()) << e.path();
        continue;
      }
      // What we write, we read back.
      auto back = test::decodeBytes(*bytes);
      EXPECT_TRUE(back.has_value())
          << e.path() << " as format " << int(f) << ": " << (back ? "" : back.error().text);
      if (back) {
        EXPECT_EQ(back->width(), img->width()) << e.path();
        EXPECT_EQ(back->height(), img->height()) << e.path();
      }
    }
  }
  EXPECT_GT(files, 500u);
  RecordProperty("files", static_cast<int>(files));
  RecordProperty("decoded", static_cast<int>(decoded));
  std::printf("corpus replay: %zu files, %zu decoded\n", files, decoded);
}

}  // namespace
}  // namespace imgbatch
