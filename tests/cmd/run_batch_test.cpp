// Batches in one process: each runs on the helper pool it is handed, one after the other on the
// same pool or side by side on pools of their own, and every batch writes the files a writer
// working alone writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/main/run_driver.h"
#include "imageio/helper_pool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

// One image large enough for its writer to share the work (GIF dithering, PNG and TIFF
// compression) and small ones that leave the other worker idle early, so it serves the pool.
class Sources {
 public:
  explicit Sources(const fs::path& dir) {
    fs::create_directories(dir);
    add(dir / "big.png", test::patternImage(PixelModel::PremulRGBA8, 768, 512), OutputFormat::PNG);
    for (int i = 0; i < 6; ++i) {
      add(dir / ("small" + std::to_string(i) + ".bmp"),
          test::patternImage(PixelModel::PremulRGBA8, 5 + i, 3), OutputFormat::BMP);
    }
  }

  const std::vector<std::string>& paths() const { return paths_; }

  // The files a batch into `ext` must write: each source decoded and encoded on one thread.
  std::map<std::string, std::vector<uint8_t>> expected(OutputFormat format,
                                                       const std::string& ext) const {
    std::map<std::string, std::vector<uint8_t>> want;
    for (const std::string& p : paths_) {
      auto img = test::decodeBytes(test::readFileBytes(p));
      EXPECT_TRUE(img) << img.error().text;
      if (!img) continue;
      auto bytes = test::encodeBytes(*img, format);
      EXPECT_TRUE(bytes) << bytes.error().text;
      if (bytes) want[fs::path(p).stem().string() + "." + ext] = std::move(*bytes);
    }
    return want;
  }

 private:
  void add(const fs::path& p, const Image& img, OutputFormat format) {
    auto bytes = test::encodeBytes(img, format);
    ASSERT_TRUE(bytes) << bytes.error().text;
    test::writeFileBytes(p, *bytes);
    paths_.push_back(p.generic_string());
  }
  std::vector<std::string> paths_;
};

std::map<std::string, std::vector<uint8_t>> filesIn(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> got;
  for (const auto& e : fs::directory_iterator(dir)) {
    got[e.path().filename().string()] = test::readFileBytes(e.path());
  }
  return got;
}

struct Target {
  OutputFormat format;
  const char* ext;
};
constexpr Target kTargets[] = {
    {OutputFormat::GIF, "gif"}, {OutputFormat::PNG, "png"}, {OutputFormat::TIFF, "tiff"}};

TEST(DriverBatches, OneAfterAnotherOnOnePool) {
  test::TempDir d;
  const Sources sources(d.path() / "in");
  HelperPool pool;
  uint64_t joins = pool.joins();
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.ext);
    const fs::path out = d.path() / t.ext;
    fs::create_directories(out);
    EXPECT_EQ(runBatch(sources.paths(), out.generic_string(), t.ext, 2, pool),
              sources.paths().size());
    EXPECT_EQ(filesIn(out), sources.expected(t.format, t.ext));
    // The idle worker helped with the large image in this batch too, and serves no longer.
    EXPECT_GT(pool.joins(), joins);
    EXPECT_EQ(pool.idle(), 0);
    joins = pool.joins();
  }
}

TEST(DriverBatches, SideBySideOnPoolsOfTheirOwn) {
  test::TempDir d;
  const Sources first(d.path() / "a"), second(d.path() / "b");
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.ext);
    const fs::path outA = d.path() / (std::string("a_") + t.ext);
    const fs::path outB = d.path() / (std::string("b_") + t.ext);
    fs::create_directories(outA);
    fs::create_directories(outB);
    HelperPool poolA, poolB;
    size_t handledA = 0, handledB = 0;
    std::thread a(
        [&] { handledA = runBatch(first.paths(), outA.generic_string(), t.ext, 2, poolA); });
    std::thread b(
        [&] { handledB = runBatch(second.paths(), outB.generic_string(), t.ext, 3, poolB); });
    a.join();
    b.join();
    EXPECT_EQ(handledA, first.paths().size());
    EXPECT_EQ(handledB, second.paths().size());
    EXPECT_EQ(filesIn(outA), first.expected(t.format, t.ext));
    EXPECT_EQ(filesIn(outB), second.expected(t.format, t.ext));
    // Each batch's idle workers served its own pool; the end of one did not end the other's.
    EXPECT_GT(poolA.joins(), 0u);
    EXPECT_GT(poolB.joins(), 0u);
  }
}

}  // namespace
}  // namespace imgbatch
