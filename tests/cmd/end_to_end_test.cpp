// Runs the built tool and checks its streams, exit status and output files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/byte_sink.h"
#include "imageio/bmp/encoder.h"
#include "platform/file.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;
using test::runTool;
using test::TempDir;

std::vector<uint8_t> bmpBytes(int32_t w, int32_t h, uint8_t seed) {
  Image img = test::patternImage(PixelModel::PremulRGBA8, w, h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(p[0] + seed);
      p[3] = 255;
    }
  }
  MemorySink sink;
  EXPECT_TRUE(writeBmp(img, sink).has_value());
  return sink.data;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Splits standard output into progress lines and the summary, checking the summary's form.
struct Output {
  std::vector<std::string> progress;
  long count = -1;
};
Output parseOut(const std::string& out) {
  Output o;
  const size_t at = out.rfind("个文件处理完成 \r\n用时: ");
  if (at == std::string::npos) {
    o.progress = lines(out);
    return o;
  }
  size_t start = at;
  while (start > 0 && out[start - 1] != '\n') --start;
  const std::string count = out.substr(start, at - start);
  std::string rest = out.substr(at + std::strlen("个文件处理完成 \r\n用时: "));
  const bool countOk = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
  const bool endOk = rest.size() > 4 && rest.compare(rest.size() - 4, 4, "\r\n\r\n") == 0;
  if (endOk) rest.resize(rest.size() - 4);
  // The duration: digits, '.', h and m, ending in a unit.
  bool durationOk = false;
  for (const char* unit : {"ns", "\xC2\xB5s", "ms", "s"}) {
    const size_t n = std::strlen(unit);
    if (rest.size() > n && rest.compare(rest.size() - n, n, unit) == 0 &&
        rest.substr(0, rest.size() - n).find_first_not_of("0123456789.hm") == std::string::npos) {
      durationOk = true;
      break;
    }
  }
  if (countOk && endOk && durationOk) o.count = std::stol(count);
  o.progress = lines(out.substr(0, start));
  return o;
}

// Log lines: stamp, space, message.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : lines(err)) {
    // "YYYY/MM/DD HH:MM:SS " then the message and a line feed.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    bool ok = l.size() > shape.size() && l.back() == '\n';
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      ok = shape[i] == 'd' ? (l[i] >= '0' && l[i] <= '9') : l[i] == shape[i];
    }
    out.push_back(ok ? l.substr(shape.size(), l.size() - shape.size() - 1)
                     : "<not a log line: " + l + ">");
  }
  return out;
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string cwdOf(const TempDir& d) {
  return d.str();
}

TEST(EndToEnd, NoArgumentsDoesNothing) {
  TempDir d;
  const auto r = runTool({}, cwdOf(d));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(filesIn(d.path()).empty());
}

TEST(EndToEnd, HelpAndErrorsWriteOnlyToStandardError) {
  TempDir d;
  const auto help = runTool({"--help"}, cwdOf(d));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("Usage of ", 0), 0u) << help.err;
  EXPECT_NE(help.err.find("  -帮助 string\n    \t图片批量转换工具"), std::string::npos);

  const auto bad = runTool({"-ext", "png", "-saveDir", "made", "-nope"}, cwdOf(d));
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + help.err);
  // The parse ends the run before any directory is made.
  EXPECT_FALSE(fs::exists(d.path() / "made"));

  const auto last = runTool({"-c"}, cwdOf(d));
  EXPECT_EQ(last.status, 2);
  EXPECT_EQ(last.err, "flag needs an argument: -c\n" + help.err);
}

TEST(EndToEnd, FileListConvertsRelativeToWorkingDirectory) {
  TempDir d;
  test::writeFileBytes(d.path() / "a.bmp", bmpBytes(5, 3, 1));
  fs::create_directories(d.path() / "sub");
  test::writeFileBytes(d.path() / "sub" / "b.bmp", bmpBytes(2, 2, 2));
  const auto r = runTool(
      {"-file", "a.bmp,sub/b.bmp", "-ext", ".BMP.", "-saveDir", "out/x", "-c", "1"}, cwdOf(d));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const Output o = parseOut(r.out);
  EXPECT_EQ(o.count, 2);
  EXPECT_EQ(o.progress, (std::vector<std::string>{"处理中，线程：0 文件: a.bmp\n",
                                                  "处理中，线程：0 文件: sub/b.bmp\n"}));
  EXPECT_EQ(filesIn(d.path() / "out" / "x"), (std::set<std::string>{"a.bmp", "b.bmp"}));
  EXPECT_EQ(test::readFileBytes(d.path() / "out/x/a.bmp"), bmpBytes(5, 3, 1));
}

TEST(EndToEnd, DirectoryScanPicksKnownExtensionsInNameOrder) {
  TempDir d;
  fs::create_directories(d.path() / "photos" / "sub.png");
  for (const char* n : {"A.JPG", "b.tif", "c.png", "d.txt", "B.gif", "e.tiff", "noext"}) {
    test::writeFileBytes(d.path() / "photos" / n, {'x'});
  }
  const auto r = runTool({"-dir", "photos", "-c", "1", "-saveDir", "out"}, cwdOf(d));
  EXPECT_EQ(r.status, 0);
  const Output o = parseOut(r.out);
  const std::string base = d.str() + "/photos/";
  EXPECT_EQ(o.progress, (std::vector<std::string>{
                            "处理中，线程：0 文件: " + base + "A.JPG\n",
                            "处理中，线程：0 文件: " + base + "B.gif\n",
                            "处理中，线程：0 文件: " + base + "c.png\n",
                            "处理中，线程：0 文件: " + base + "e.tiff\n",
                        }));
  EXPECT_EQ(o.count, 4);
  const auto logs = logMessages(r.err);
  ASSERT_EQ(logs.size(), 4u);
  for (const auto& m : logs) EXPECT_EQ(m, "failed to open image: image: unknown format");
  EXPECT_TRUE(filesIn(d.path() / "out").empty());
}

TEST(EndToEnd, EmptyOrMissingDirectoryGivesCountZero) {
  TempDir d;
  fs::create_directories(d.path() / "empty");
  for (const char* dir : {"empty", "missing"}) {
    const auto r = runTool({"-dir", dir}, cwdOf(d));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parseOut(r.out).count, 0) << r.out;
    EXPECT_TRUE(parseOut(r.out).progress.empty());
  }
  // A file list whose first piece is empty scans the directory instead.
  test::writeFileBytes(d.path() / "empty" / "z.bmp", bmpBytes(1, 1, 0));
  const auto r =
      runTool({"-file", ",nothere.bmp", "-dir", "empty", "-saveDir", "o", "-ext", "bmp"}, cwdOf(d));
  EXPECT_EQ(parseOut(r.out).count, 1);
  EXPECT_TRUE(fs::exists(d.path() / "o" / "z.bmp"));
}

TEST(EndToEnd, WorkerCountLimits) {
  TempDir d;
  test::writeFileBytes(d.path() / "a.bmp", bmpBytes(1, 1, 0));
  for (const char* c : {"0", "-3"}) {
    const auto r = runTool({"-file", "a.bmp,a.bmp", "-c", c, "-saveDir", "o"}, cwdOf(d));
    const Output o = parseOut(r.out);
    EXPECT_EQ(o.count, 0) << c;
    EXPECT_TRUE(o.progress.empty()) << c;
  }
  const auto r = runTool(
      {"-file", "a.bmp,a.bmp,a.bmp", "-c", "100", "-saveDir", "o2", "-ext", "bmp"}, cwdOf(d));
  const Output o = parseOut(r.out);
  EXPECT_EQ(o.count, 3);
  ASSERT_EQ(o.progress.size(), 3u);
  for (const auto& l : o.progress) {
    EXPECT_TRUE(l.rfind("处理中，线程：0 ", 0) == 0 || l.rfind("处理中，线程：1 ", 0) == 0 ||
                l.rfind("处理中，线程：2 ", 0) == 0)
        << l;
  }
  // Threads beyond the tasks only help: one task is still worker 0's alone.
  const auto one =
      runTool({"-file", "a.bmp", "-c", "8", "-saveDir", "o3", "-ext", "bmp"}, cwdOf(d));
  const Output p = parseOut(one.out);
  EXPECT_EQ(p.count, 1);
  ASSERT_EQ(p.progress.size(), 1u);
  EXPECT_EQ(p.progress[0].rfind("处理中，线程：0 ", 0), 0u) << p.progress[0];
}

TEST(EndToEnd, CollisionNamesStepAsideOnce) {
  TempDir d;
  fs::create_directories(d.path() / "in");
  test::writeFileBytes(d.path() / "in" / "a.bmp", bmpBytes(3, 3, 1));
  test::writeFileBytes(d.path() / "in" / "raw", bmpBytes(3, 3, 2));
  // Converting into the source directory: the direct path is the source itself.
  auto r = runTool({"-dir", "in", "-saveDir", "in", "-ext", "bmp", "-c", "1"}, cwdOf(d));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(filesIn(d.path() / "in"), (std::set<std::string>{"a.bmp", "a_bmp.bmp", "raw"}));
  EXPECT_EQ(test::readFileBytes(d.path() / "in" / "a.bmp"), bmpBytes(3, 3, 1));

  r = runTool({"-file", "in/raw,in/raw,in/raw", "-saveDir", "out", "-ext", "bmp", "-c", "3"},
              cwdOf(d));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(filesIn(d.path() / "out"), (std::set<std::string>{"raw.bmp", "raw_.bmp"}));

  // A second run replaces the collision file and leaves the first output alone.
  fs::resize_file(d.path() / "out" / "raw_.bmp", 0);
  const auto firstTime = fs::last_write_time(d.path() / "out" / "raw.bmp");
  r = runTool({"-file", "in/raw", "-saveDir", "out", "-ext", "bmp"}, cwdOf(d));
  EXPECT_EQ(fs::file_size(d.path() / "out" / "raw_.bmp"), bmpBytes(3, 3, 2).size());
  EXPECT_EQ(fs::last_write_time(d.path() / "out" / "raw.bmp"), firstTime);
}

TEST(EndToEnd, FailuresAreLoggedOncePerTask) {
  TempDir d;
  test::writeFileBytes(d.path() / "good.bmp", bmpBytes(4, 4, 0));
  std::vector<uint8_t> truncated = bmpBytes(40, 40, 0);
  truncated.resize(truncated.size() / 2);
  test::writeFileBytes(d.path() / "trunc.bmp", truncated);
  std::vector<uint8_t> lying = bmpBytes(4, 4, 0);
  lying[18] = 0xff, lying[19] = 0xff, lying[20] = 0xff, lying[21] = 0x7f;  // width 2^31-1
  test::writeFileBytes(d.path() / "lying.bmp", lying);
  const std::string missing = "missing.bmp";
  auto r = runTool({"-file", "trunc.bmp,missing.bmp,lying.bmp,good.bmp", "-saveDir", "o", "-ext",
                    "bmp", "-c", "1"},
                   cwdOf(d));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parseOut(r.out).count, 4);
  const auto logs = logMessages(r.err);
  ASSERT_EQ(logs.size(), 3u) << r.err;
  EXPECT_EQ(logs[0], "failed to open image: unexpected EOF");
  EXPECT_EQ(logs[1], "failed to open image: " + platform::fileErrorText("open", missing, 2));
  EXPECT_EQ(logs[2].rfind("failed to open image: bmp: ", 0), 0u) << logs[2];
  EXPECT_EQ(filesIn(d.path() / "o"), (std::set<std::string>{"good.bmp"}));

  // An unknown target extension: every opened task logs one save failure and writes nothing.
  r = runTool({"-file", "good.bmp,missing.bmp", "-saveDir", "o2", "-ext", "webp"}, cwdOf(d));
  const auto saveLogs = logMessages(r.err);
  EXPECT_EQ(std::count(saveLogs.begin(), saveLogs.end(),
                       "failed to save image: imageio: unsupported image format"),
            1);
  EXPECT_EQ(saveLogs.size(), 2u);
  EXPECT_TRUE(filesIn(d.path() / "o2").empty());
}

TEST(EndToEnd, OutputDirectoryThatIsAFile) {
  TempDir d;
  test::writeFileBytes(d.path() / "a.bmp", bmpBytes(2, 2, 0));
  test::writeFileBytes(d.path() / "plain", {'x'});
  const auto r = runTool({"-file", "a.bmp", "-saveDir", "plain", "-ext", "bmp"}, cwdOf(d));
  EXPECT_EQ(parseOut(r.out).count, 1);
  const auto logs = logMessages(r.err);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("failed to save image: open " + d.str() + "/plain/a.bmp: ", 0), 0u)
      << logs[0];
}

// A few hundred tasks with colliding names, missing and broken files: one worker and sixteen
// give the same files with the same bytes, and one log line per failed task.
TEST(EndToEnd, ParallelRunMatchesSerialRun) {
  TempDir d;
  fs::create_directories(d.path() / "in");
  std::string list;
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string stem = "f" + std::to_string(i % 60);
    std::string name;
    switch (i % 5) {
      case 0:
        name = stem + ".bmp";
        break;
      case 1:
        name = stem + ".BMP";
        break;
      case 2:
        name = stem;
        break;
      case 3:
        name = stem + ".x.bmp";
        break;
      default:
        name = stem + ".dat";
        break;
    }
    const fs::path p = d.path() / "in" / (std::to_string(i / 60) + "_" + name);
    const std::string rel = "in/" + p.filename().string();
    if (i % 17 == 0) {
      ++failures;  // missing
    } else if (i % 13 == 0) {
      test::writeFileBytes(p, {'B', 'M', 0, 0});
      ++failures;
    } else {
      test::writeFileBytes(p, bmpBytes(1 + i % 7, 1 + i % 5, static_cast<uint8_t>(i)));
    }
    // Every source is listed twice so that names collide.
    list += (list.empty() ? "" : ",") + rel + "," + rel;
  }
  failures *= 2;
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> results;
  for (const char* c : {"1", "16"}) {
    const std::string out = std::string("out") + c;
    const auto r = runTool({"-file", list, "-saveDir", out, "-ext", "bmp", "-c", c}, cwdOf(d));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parseOut(r.out).count, 600);
    EXPECT_EQ(parseOut(r.out).progress.size(), 600u);
    EXPECT_EQ(logMessages(r.err).size(), static_cast<size_t>(failures));
    for (const auto& f : filesIn(d.path() / out))
      results[c][f] = test::readFileBytes(d.path() / out / f);
  }
  EXPECT_EQ(results["1"].size(), results["16"].size());
  EXPECT_TRUE(results["1"] == results["16"]);
}

}  // namespace
}  // namespace imgbatch
