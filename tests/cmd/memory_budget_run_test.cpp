// Batches under a small memory budget: workers wait for each other's rasters instead of holding
// more than the budget, every task still writes what it writes alone, and an image larger than
// the whole budget fails with the reader's text whatever the number of workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/main/run_driver.h"
#include "imageio/helper_pool.h"
#include "imageio/memory_budget.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::vector<uint8_t>> filesIn(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> got;
  for (const auto& e : fs::directory_iterator(dir)) {
    got[e.path().filename().string()] = test::readFileBytes(e.path());
  }
  return got;
}

TEST(MemoryBudgetRun, TasksWaitForMemoryAndWriteWhatTheyWriteAlone) {
  test::TempDir d;
  const fs::path src = d.path() / "src";
  fs::create_directories(src);
  std::vector<std::string> sources;
  // RGBA rasters of 1.1 to 1.7 MB, and one of 4.8 MB that no budget below can ever hold.
  const std::pair<int, int> sizes[] = {{600, 480}, {700, 520},   {640, 600}, {720, 560},
                                       {660, 500}, {1200, 1000}, {610, 470}, {690, 610}};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto img = test::patternImage(PixelModel::StraightRGBA8, sizes[i].first, sizes[i].second);
    auto bytes = test::encodeBytes(img, OutputFormat::PNG);
    ASSERT_TRUE(bytes) << bytes.error().text;
    const fs::path p = src / ("img" + std::to_string(i) + ".png");
    test::writeFileBytes(p, *bytes);
    sources.push_back(p.generic_string());
  }
  HelperPool pool;
  const fs::path alone = d.path() / "alone";
  fs::create_directories(alone);
  ASSERT_EQ(runBatch(sources, alone.generic_string(), "tiff", 1, pool), sources.size());
  auto want = filesIn(alone);
  ASSERT_EQ(want.size(), std::size(sizes));
  want.erase("img5.tiff");

  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    MemoryBudget budget(4u << 20);
    const fs::path out = d.path() / ("budget" + std::to_string(workers));
    fs::create_directories(out);
    ASSERT_EQ(runBatch(sources, out.generic_string(), "tiff", workers, pool, &budget),
              sources.size());
    EXPECT_EQ(filesIn(out), want);  // img5 fails: its raster exceeds the whole budget
    EXPECT_EQ(budget.inUse(), 0u);
    // One raster a task and no task waiting on another: the budget is never exceeded.
    EXPECT_GT(budget.peak(), 0u);
    EXPECT_LE(budget.peak(), budget.total());
  }
}

}  // namespace
}  // namespace imgbatch
