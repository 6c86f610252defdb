// The inputs kept in fuzz/regressions: each decodes or fails with one non-empty text, and decoding
// it through short reads gives exactly what decoding it whole gives (the same error text and kind,
// or the same image).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/split_reads.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

std::string describe(const test::DecodeOutcome& o) {
  if (!o.ok) return "error \"" + o.error + "\" of kind " + std::to_string(static_cast<int>(o.kind));
  return "image of model " + std::to_string(static_cast<int>(o.model)) + ", " +
         std::to_string(o.bounds.width()) + "x" + std::to_string(o.bounds.height()) + ", " +
         std::to_string(o.pixels.size()) + " pixel bytes";
}

TEST(FuzzRegressions, WholeAndShortReadsAgree) {
  const fs::path dir = fs::u8path(test::buildHostPath(IMGBATCH_FUZZ_REGRESSIONS_DIR));
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::vector<uint8_t> bytes = test::readFileBytes(f);
    const test::DecodeOutcome whole = test::decodeWhole(bytes);
    EXPECT_TRUE(whole.ok || !whole.error.empty()) << "failed without a text";
    for (size_t most : test::kSplitReadSizes) {
      const test::DecodeOutcome split = test::decodeInReadsOf(bytes, most);
      EXPECT_TRUE(split == whole) << "reads of at most " << most << " bytes: " << describe(split)
                                  << "; whole: " << describe(whole);
    }
  }
}

// The short-read source itself: it must never hand out more than asked or than its limit, or the
// test above would compare two whole decodings.
TEST(FuzzRegressions, ShortReadSourceHandsOutAtMostItsLimit) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (size_t most : test::kSplitReadSizes) {
    test::ShortReadSource src(data, most);
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    for (;;) {
      auto n = src.read(buf, sizeof buf);
      ASSERT_TRUE(n);
      ASSERT_LE(*n, most);
      if (*n == 0) break;
      got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_EQ(got, data) << most;
  }
}

}  // namespace
}  // namespace imgbatch
