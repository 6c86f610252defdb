// File-system faults during a run: each hits only its own task, with one log line.
#include <gtest/gtest.h>

#include <filesystem>

#include "imageio/bmp/encoder.h"
#include "imageio/byte_sink.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bmpOf(int32_t w, int32_t h) {
  Image img = test::patternImage(PixelModel::Gray8, w, h);
  MemorySink sink;
  EXPECT_TRUE(writeBmp(img, sink).has_value());
  return sink.data;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(EndToEndFaults, OutputPathsThatAreDirectories) {
  test::TempDir d;
  test::writeFileBytes(d.path() / "a.bmp", bmpOf(3, 3));
  test::writeFileBytes(d.path() / "b.bmp", bmpOf(3, 3));
  fs::create_directories(d.path() / "out" / "a.bmp");
  fs::create_directories(d.path() / "out" / "a_bmp.bmp");
  const auto r =
      test::runTool({"-file", "a.bmp,b.bmp", "-saveDir", "out", "-ext", "bmp", "-c", "2"}, d.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("2个文件处理完成"), std::string::npos);
  EXPECT_EQ(countOf(r.err, "failed to save image: open " + d.str() + "/out/a_bmp.bmp: "), 1u)
      << r.err;
  EXPECT_EQ(countOf(r.err, "\n"), 1u);
  EXPECT_EQ(test::readFileBytes(d.path() / "out" / "b.bmp"), bmpOf(3, 3));
}

TEST(EndToEndFaults, SourceThatIsADirectory) {
  test::TempDir d;
  fs::create_directories(d.path() / "dir.bmp");
  const auto r = test::runTool({"-file", "dir.bmp", "-saveDir", "out", "-ext", "bmp"}, d.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countOf(r.err, "failed to open image: "), 1u) << r.err;
  EXPECT_TRUE(fs::is_empty(d.path() / "out"));
}

#ifndef _WIN32
// The output device fills up: outputs that fit are complete, the others log one write error
// each, and the summary still comes.
TEST(EndToEndFaults, FileSizeLimitReached) {
  test::TempDir d;
  std::string list;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "s" + std::to_string(i) + ".bmp";
    test::writeFileBytes(d.path() / name, i % 2 ? bmpOf(200, 200) : bmpOf(4, 4));
    list += (list.empty() ? "" : ",") + name;
  }
  // ulimit -f counts 512-byte blocks: 40 blocks let the small files through, not the large ones.
  const std::string cmd =
      "ulimit -f 40; exec '" + test::toolPath() + "' -file " + list + " -saveDir out -ext bmp -c 3";
  const std::string outFile = d.str() + "/stdout.txt", errFile = d.str() + "/stderr.txt";
  const int rc = std::system(
      ("cd '" + d.str() + "' && sh -c \"" + cmd + "\" > '" + outFile + "' 2> '" + errFile + "'")
          .c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  const auto outBytes = test::readFileBytes(outFile), errBytes = test::readFileBytes(errFile);
  const std::string out(outBytes.begin(), outBytes.end()), err(errBytes.begin(), errBytes.end());
  EXPECT_NE(out.find("6个文件处理完成"), std::string::npos) << out;
  EXPECT_EQ(countOf(err, "failed to save image: write "), 3u) << err;
  EXPECT_EQ(countOf(err, "\n"), 3u) << err;
  for (int i = 0; i < 6; i += 2) {
    EXPECT_EQ(test::readFileBytes(d.path() / "out" / ("s" + std::to_string(i) + ".bmp")),
              bmpOf(4, 4));
  }
}
#endif

}  // namespace
}  // namespace imgbatch
