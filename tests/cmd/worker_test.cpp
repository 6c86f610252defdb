#include "cmd/main/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/main/run_driver.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

TEST(WorkerClaims, ParallelClaimsMatchTaskOrder) {
  test::TempDir d;
  const std::string out = d.str();
  // a.png, a.gif and a.bmp share a.jpg; a.gif fails to open, so a.bmp takes a_bmp.jpg.
  std::vector<Task> tasks;
  const char* names[] = {"x/a.png", "x/a.gif", "x/a.bmp", "x/b.png", "y/b.png", "x/c.png"};
  for (size_t i = 0; i < std::size(names); ++i) tasks.push_back(Task{i, names[i]});
  test::writeFileBytes(d.path() / "c.jpg", {'x'});  // exists before the run
  for (int round = 0; round < 50; ++round) {
    OutputClaims claims(tasks, out, "jpg");
    std::vector<std::string> chosen(tasks.size());
    std::vector<std::thread> threads;
    // Start the tasks in reverse order so later tasks try to claim first.
    for (size_t k = tasks.size(); k-- > 0;) {
      threads.emplace_back([&, k] {
        const bool opened = tasks[k].path != "x/a.gif";
        chosen[k] = claims.claim(tasks[k], opened);
        if (opened) claims.finish(chosen[k]);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(chosen,
              (std::vector<std::string>{out + "/a.jpg", "", out + "/a_bmp.jpg", out + "/b.jpg",
                                        out + "/b_png.jpg", out + "/c_png.jpg"}));
  }
}

TEST(WorkerClaims, CollisionPathIsNeverWrittenByTwoAtOnce) {
  test::TempDir d;
  std::vector<Task> tasks;
  for (size_t i = 0; i < 8; ++i) tasks.push_back(Task{i, "in/raw"});
  OutputClaims claims(tasks, d.str(), "bmp");
  std::atomic<int> writers{0}, maxWriters{0};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < tasks.size(); ++k) {
    threads.emplace_back([&, k] {
      const std::string p = claims.claim(tasks[k], true);
      if (p == d.str() + "/raw_.bmp") {
        const int now = ++writers;
        int prev = maxWriters.load();
        while (now > prev && !maxWriters.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --writers;
      }
      claims.finish(p);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxWriters.load(), 1);
}

TEST(WorkerExistence, AbsenceOnlyForMissingPaths) {
  test::TempDir d;
  test::writeFileBytes(d.path() / "f", {'x'});
  EXPECT_TRUE(isFileExist(d.str() + "/f"));
  EXPECT_TRUE(isFileExist(d.str()));
  EXPECT_FALSE(isFileExist(d.str() + "/nothing"));
  EXPECT_FALSE(isFileExist(d.str() + "/nothing/deeper"));
#ifndef _WIN32
  // Below a plain file the query fails with "not a directory", which counts as absence too.
  EXPECT_FALSE(isFileExist(d.str() + "/f/x"));
#endif
}

TEST(DriverDirs, CreateDirWithParentsAndReadImages) {
  test::TempDir d;
  EXPECT_TRUE(createDirIfNotExist(d.str() + "/a/b//c/").has_value());
  EXPECT_TRUE(fs::is_directory(d.path() / "a" / "b" / "c"));
  EXPECT_TRUE(createDirIfNotExist(d.str() + "/a").has_value());
  test::writeFileBytes(d.path() / "file", {'x'});
  EXPECT_TRUE(createDirIfNotExist(d.str() + "/file").has_value());  // exists: accepted
  EXPECT_FALSE(createDirIfNotExist(d.str() + "/file/sub").has_value());

  for (const char* n : {"b.PNG", "B.jpg", "a.png", "a.gif", "c..jpeg", "d.tif", "e", ".bmp"}) {
    test::writeFileBytes(d.path() / "a" / n, {'x'});
  }
  fs::create_directories(d.path() / "a" / "dir.png");
  auto got = readImages(d.str() + "/a", SExt);
  ASSERT_TRUE(got.has_value());
  const std::string p = d.str() + "/a/";
  EXPECT_EQ(*got, (std::vector<std::string>{p + ".bmp", p + "B.jpg", p + "a.gif", p + "a.png",
                                            p + "b.PNG", p + "c..jpeg"}));
  EXPECT_FALSE(readImages(d.str() + "/missing", SExt).has_value());
  EXPECT_TRUE(isInSlice(SExt, "tiff"));
  EXPECT_FALSE(isInSlice(SExt, "tif"));
  EXPECT_FALSE(isInSlice(SExt, "JPG"));
}

}  // namespace
}  // namespace imgbatch
