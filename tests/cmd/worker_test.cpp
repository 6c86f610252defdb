#include "cmd/main/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/main/run_driver.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

// One task's steps as the workers would run them, with a pause inside each step so that a task
// that goes too early overlaps the one it should follow.
struct Step {
  size_t task;
  bool write;
  std::string path;
  std::chrono::steady_clock::time_point begin, end;
};

struct ClaimCase {
  const char* name;
  std::vector<std::string> tasks;   // relative to the folder; "@" stands for the output folder
  std::vector<std::string> before;  // files in the output folder before the run
  std::vector<std::string> unreadable;
  std::vector<std::string> chosen;  // per task, relative to the output folder; "" for none
};

// Runs the tasks on one thread each, later tasks started first, and checks the names chosen and
// that every two steps on one file of which one writes it ran one after the other, in task order.
void runClaimCase(const ClaimCase& c, int rounds) {
  SCOPED_TRACE(c.name);
  for (int round = 0; round < rounds; ++round) {
    test::TempDir d;
    const std::string out = d.str() + "/out";
    fs::create_directories(out);
    for (const std::string& f : c.before) test::writeFileBytes(fs::path(out) / f, {'x'});
    std::vector<Task> tasks;
    for (size_t i = 0; i < c.tasks.size(); ++i) {
      std::string t = c.tasks[i];
      if (t.starts_with("@/")) t = out + t.substr(1);
      tasks.push_back(Task{i, t});
    }
    OutputClaims claims(tasks, out, "jpg");
    std::mutex m;
    std::vector<Step> steps;
    std::vector<std::string> chosen(tasks.size());
    auto pause = [&](size_t k) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * ((k * 7 + round) % 5)));
    };
    std::vector<std::thread> threads;
    for (size_t k = tasks.size(); k-- > 0;) {
      threads.emplace_back([&, k] {
        claims.beforeRead(tasks[k]);
        Step read{k, false, tasks[k].path, std::chrono::steady_clock::now(), {}};
        pause(k);
        read.end = std::chrono::steady_clock::now();
        const bool opened =
            std::find(c.unreadable.begin(), c.unreadable.end(), c.tasks[k]) == c.unreadable.end();
        chosen[k] = claims.claim(tasks[k], opened);
        Step write{k, true, chosen[k], std::chrono::steady_clock::now(), {}};
        if (opened) {
          test::writeFileBytes(chosen[k], {static_cast<uint8_t>('0' + k)});
          claims.created(tasks[k]);
          pause(k + 1);
          write.end = std::chrono::steady_clock::now();
          claims.finish(tasks[k]);
        }
        std::lock_guard<std::mutex> g(m);
        steps.push_back(read);
        if (opened) steps.push_back(write);
      });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> expected;
    for (const std::string& e : c.chosen) expected.push_back(e.empty() ? e : out + "/" + e);
    ASSERT_EQ(chosen, expected) << "round " << round;
    for (const Step& a : steps) {
      for (const Step& b : steps) {
        if (a.task >= b.task || a.path != b.path || !(a.write || b.write)) continue;
        EXPECT_LE(a.end, b.begin) << "task " << a.task << (a.write ? " writes " : " reads ")
                                  << "before task " << b.task << (b.write ? " writes " : " reads ")
                                  << a.path << ", round " << round;
      }
    }
  }
}

TEST(WorkerClaims, ParallelClaimsMatchTaskOrder) {
  const ClaimCase cases[] = {
      // a.png, a.gif and a.bmp share a.jpg; a.gif fails to open, so a.bmp takes a_bmp.jpg.
      {"namesakes",
       {"x/a.png", "x/a.gif", "x/a.bmp", "x/b.png", "y/b.png", "x/c.png"},
       {"c.jpg"},
       {"x/a.gif"},
       {"a.jpg", "", "a_bmp.jpg", "b.jpg", "b_png.jpg", "c_png.jpg"}},
      // One task's step-aside name is the next one's direct name, and that one's the next.
      {"chain",
       {"x/p.gif", "x/p.png", "x/p_png.gif", "x/p_png_gif.bmp"},
       {},
       {},
       {"p.jpg", "p_png.jpg", "p_png_gif.jpg", "p_png_gif_bmp.jpg"}},
      // A task that fails to read writes nothing: had q.png opened, q.gif would step aside to
      // q_gif.jpg and q_gif.png onto q_gif_png.jpg.
      {"failed link",
       {"x/q.png", "x/q.gif", "x/q_gif.png"},
       {},
       {"x/q.png"},
       {"", "q.jpg", "q_gif.jpg"}},
      // Sources in the output folder: a later task reads what an earlier one writes, and writes
      // over what an earlier one reads.
      {"in place",
       {"@/m.jpg", "@/m_jpg.jpg", "@/n_png.jpg", "@/n.png"},
       {"m.jpg", "m_jpg.jpg", "n_png.jpg", "n.jpg"},
       {},
       {"m_jpg.jpg", "m_jpg_jpg.jpg", "n_png_jpg.jpg", "n_png.jpg"}},
      // The same source listed again and again, written over itself.
      {"repeated",
       {"@/r.jpg", "@/r.jpg", "@/r.jpg", "@/r_jpg.jpg"},
       {"r.jpg"},
       {},
       {"r_jpg.jpg", "r_jpg.jpg", "r_jpg.jpg", "r_jpg_jpg.jpg"}},
  };
  for (const ClaimCase& c : cases) runClaimCase(c, 20);
}

// Tasks that share no file with any other never wait: with the first task held before its
// write, every other task still gets its name.
TEST(WorkerClaims, UnrelatedTasksDoNotWait) {
  test::TempDir d;
  std::vector<Task> tasks;
  for (size_t i = 0; i < 6; ++i) tasks.push_back(Task{i, "in/t" + std::to_string(i) + ".png"});
  OutputClaims claims(tasks, d.str(), "gif");
  claims.beforeRead(tasks[0]);
  ASSERT_EQ(claims.claim(tasks[0], true), d.str() + "/t0.gif");
  for (size_t k = 1; k < tasks.size(); ++k) {
    claims.beforeRead(tasks[k]);
    EXPECT_EQ(claims.claim(tasks[k], k % 2 == 0),
              k % 2 ? "" : d.str() + "/t" + std::to_string(k) + ".gif");
    if (k % 2 == 0) claims.finish(tasks[k]);
  }
  claims.finish(tasks[0]);
}

TEST(WorkerClaims, CollisionPathIsNeverWrittenByTwoAtOnce) {
  test::TempDir d;
  test::writeFileBytes(d.path() / "raw.bmp", {'x'});
  std::vector<Task> tasks;
  for (size_t i = 0; i < 8; ++i) tasks.push_back(Task{i, "in/raw"});
  OutputClaims claims(tasks, d.str(), "bmp");
  std::atomic<int> writers{0}, maxWriters{0};
  std::vector<std::string> chosen(tasks.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < tasks.size(); ++k) {
    threads.emplace_back([&, k] {
      claims.beforeRead(tasks[k]);
      chosen[k] = claims.claim(tasks[k], true);
      const int now = ++writers;
      int prev = maxWriters.load();
      while (now > prev && !maxWriters.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --writers;
      claims.finish(tasks[k]);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxWriters.load(), 1);
  EXPECT_EQ(chosen, std::vector<std::string>(tasks.size(), d.str() + "/raw_.bmp"));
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
