// File-system faults during a run: each hits only its own task, with one log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "base/byte_sink.h"
#include "imageio/bmp/encoder.h"
#include "platform/file.h"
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

std::vector<uint8_t> bmpAgain(const std::vector<uint8_t>& source) {
  auto img = test::decodeBytes(source);
  EXPECT_TRUE(img.has_value());
  auto out = test::encodeBytes(*img, OutputFormat::BMP);
  EXPECT_TRUE(out.has_value());
  return *out;
}

// The messages of the log; a line without the "YYYY/MM/DD HH:MM:SS " stamp is kept whole.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    const std::string l = err.substr(pos, nl - pos);
    const bool stamped = l.size() > 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' &&
                         l[13] == ':' && l[16] == ':' && l[19] == ' ';
    out.push_back(stamped ? l.substr(20) : "<bad line> " + l);
    pos = nl + 1;
  }
  return out;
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

// A source that is renamed over and removed again while the run goes on: each task either
// converts one whole version of it or logs that it is missing; the other tasks are untouched.
TEST(EndToEndFaults, SourceReplacedAndRemovedMidRun) {
  test::TempDir d;
  const std::vector<uint8_t> versions[] = {bmpOf(5, 3), bmpOf(9, 7)};
  std::string list;
  for (int i = 0; i < 300; ++i) {
    if (i % 30 == 0) {
      const std::string name = "g" + std::to_string(i) + ".bmp";
      test::writeFileBytes(d.path() / name, bmpOf(1 + i / 30, 2));
      list += name + ",";
    }
    list += "v.bmp,";
  }
  list.pop_back();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::error_code ec;
    for (unsigned k = 0; !stop; ++k) {
      const fs::path next = d.path() / ("next" + std::to_string(k % 2));
      test::writeFileBytes(next, versions[k % 2]);
      fs::rename(next, d.path() / "v.bmp", ec);  // the new version appears whole
      if (k % 3 == 2) fs::remove(d.path() / "v.bmp", ec);
      std::this_thread::yield();
    }
  });
  const auto r =
      test::runTool({"-file", list, "-saveDir", "out", "-ext", "bmp", "-c", "8"}, d.str());
  stop = true;
  flipper.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("310个文件处理完成 \r\n"), std::string::npos);
  const std::string missing =
      "failed to open image: " + platform::fileErrorText("open", "v.bmp", 2);
  for (const std::string& m : logMessages(r.err)) {
#ifdef _WIN32
    // Windows refuses to open a file whose removal is pending, with another text.
    if (m.rfind("failed to open image: open v.bmp: ", 0) == 0) continue;
#endif
    EXPECT_EQ(m, missing);
  }
  const std::vector<uint8_t> allowed[] = {bmpAgain(versions[0]), bmpAgain(versions[1])};
  for (const char* name : {"v.bmp", "v_bmp.bmp"}) {
    if (fs::exists(d.path() / "out" / name)) {
      const auto got = test::readFileBytes(d.path() / "out" / name);
      EXPECT_TRUE(got == allowed[0] || got == allowed[1]) << name;
    }
  }
  for (int i = 0; i < 300; i += 30) {
    const std::string name = "g" + std::to_string(i) + ".bmp";
    EXPECT_EQ(test::readFileBytes(d.path() / "out" / name), bmpAgain(bmpOf(1 + i / 30, 2))) << name;
  }
}

#ifndef _WIN32
// A directory entry that is gone when its task opens it (here a link whose target is missing,
// which the scan takes as a file): one open failure for it, every other source converts.
TEST(EndToEndFaults, SourceGoneBetweenScanAndOpen) {
  test::TempDir d;
  fs::create_directories(d.path() / "in");
  test::writeFileBytes(d.path() / "in" / "a.bmp", bmpOf(3, 2));
  test::writeFileBytes(d.path() / "in" / "c.bmp", bmpOf(2, 3));
  fs::create_symlink(d.path() / "in" / "nowhere.bmp", d.path() / "in" / "b.bmp");
  const auto r =
      test::runTool({"-dir", "in", "-saveDir", "out", "-ext", "bmp", "-c", "2"}, d.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("3个文件处理完成 \r\n"), std::string::npos);
  const auto logs = logMessages(r.err);
  ASSERT_EQ(logs.size(), 1u) << r.err;
  EXPECT_EQ(logs[0],
            "failed to open image: " + platform::fileErrorText("open", d.str() + "/in/b.bmp", 2));
  EXPECT_EQ(test::readFileBytes(d.path() / "out" / "a.bmp"), bmpAgain(bmpOf(3, 2)));
  EXPECT_EQ(test::readFileBytes(d.path() / "out" / "c.bmp"), bmpAgain(bmpOf(2, 3)));
  EXPECT_FALSE(fs::exists(d.path() / "out" / "b.bmp"));
}

// A FIFO among the sources, FIFOs at the paths two outputs go to (one output larger than a pipe
// holds) and a socket among the sources: the run ends, each with one log line of its own, and
// the task beside them converts.
TEST(EndToEndFaults, FifosAndSocketsEndInOneLogLineEach) {
  test::TempDir d;
  fs::create_directories(d.path() / "in");
  fs::create_directories(d.path() / "out");
  const std::string in = d.str() + "/in", out = d.str() + "/out";
  ASSERT_EQ(::mkfifo((in + "/x.bmp").c_str(), 0600), 0);
  test::writeFileBytes(d.path() / "in" / "y.bmp", bmpOf(200, 150));  // more than a pipe holds
  test::writeFileBytes(d.path() / "in" / "z.bmp", bmpOf(3, 2));
  test::writeFileBytes(d.path() / "out" / "z.bmp", {'o', 'l', 'd'});
  test::writeFileBytes(d.path() / "out" / "y.bmp", {'o', 'l', 'd'});
  ASSERT_EQ(::mkfifo((out + "/y_bmp.bmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((out + "/z_bmp.bmp").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = in + "/w.bmp";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  test::writeFileBytes(d.path() / "in" / "v.bmp", bmpOf(4, 5));
  for (const char* c : {"1", "4"}) {
    SCOPED_TRACE(std::string("-c ") + c);
    fs::remove(d.path() / "out" / "v.bmp");
    const auto r =
        test::runTool({"-dir", "in", "-saveDir", "out", "-ext", "bmp", "-c", c}, d.str());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("5个文件处理完成 \r\n"), std::string::npos) << r.out;
    std::vector<std::string> logs = logMessages(r.err);
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "failed to open image: image: unknown format",
                        "failed to open image: " + platform::fileErrorText("open", sock, ENXIO),
                        "failed to save image: open " + out + "/y_bmp.bmp: not a regular file",
                        "failed to save image: open " + out + "/z_bmp.bmp: not a regular file",
                    }));
    EXPECT_EQ(test::readFileBytes(d.path() / "out" / "v.bmp"), bmpAgain(bmpOf(4, 5)));
    EXPECT_EQ(test::readFileBytes(d.path() / "out" / "z.bmp"),
              std::vector<uint8_t>({'o', 'l', 'd'}));
  }
  ::close(s);
}

// Every writer reports a device that refuses every write once, as a "write" failure of its
// own task; the task beside it converts completely.
TEST(EndToEndFaults, WritesToAFullDeviceFailOncePerTask) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
  test::TempDir d;
  test::writeFileBytes(d.path() / "a.bmp", bmpOf(40, 30));
  test::writeFileBytes(d.path() / "b.bmp", bmpOf(30, 40));
  const std::pair<const char*, OutputFormat> formats[] = {{"jpg", OutputFormat::JPEG},
                                                          {"png", OutputFormat::PNG},
                                                          {"gif", OutputFormat::GIF},
                                                          {"tiff", OutputFormat::TIFF},
                                                          {"bmp", OutputFormat::BMP}};
  for (const auto& [ext, format] : formats) {
    SCOPED_TRACE(ext);
    const fs::path out = d.path() / (std::string("out_") + ext);
    fs::create_directories(out);
    // a.<ext> is taken, so a's output goes to a_bmp.<ext>, which leads to the full device.
    fs::create_symlink("/dev/full", out / (std::string("a.") + ext));
    fs::create_symlink("/dev/full", out / (std::string("a_bmp.") + ext));
    const auto r = test::runTool(
        {"-file", "a.bmp,b.bmp", "-saveDir", out.filename().string(), "-ext", ext, "-c", "2"},
        d.str());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("2个文件处理完成 \r\n"), std::string::npos);
    const auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_EQ(logs[0], "failed to save image: write " + out.generic_string() + "/a_bmp." + ext +
                           ": " + platform::hostMessage(ENOSPC));
    auto img = test::decodeBytes(bmpOf(30, 40));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(test::readFileBytes(out / (std::string("b.") + ext)),
              *test::encodeBytes(*img, format));
  }
}

// The output folder is a small file system of its own that fills up during the run. Each task
// either has its complete output or one "write" failure; the summary counts them all. Needs
// root (or the right to mount in a namespace of its own); skips otherwise.
TEST(EndToEndFaults, OutputFileSystemFillsUp) {
  test::TempDir d;
  std::string list;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("s" + std::to_string(i));
    test::writeFileBytes(d.path() / (names.back() + ".bmp"), i % 3 ? bmpOf(4, 4) : bmpOf(150, 150));
    list += (list.empty() ? "" : ",") + names.back() + ".bmp";
  }
  fs::create_directories(d.path() / "out");
  fs::create_directories(d.path() / "kept");
  // The mount lives in a private namespace and vanishes with the shell, which first copies out
  // what the run left on it.
  const std::string script =
      "mount -t tmpfs -o size=48k tmpfs out || exit 77; '" + test::toolPath() + "' -file " + list +
      " -saveDir out -ext bmp -c 4 > stdout.txt 2> stderr.txt; cp -a out/. kept/";
  const int rc = std::system(
      ("cd '" + d.str() + "' && unshare -m sh -c \"" + script + "\" > /dev/null 2>&1").c_str());
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) == 77 || !fs::exists(d.path() / "stdout.txt")) {
    GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
  }
  const auto outBytes = test::readFileBytes(d.path() / "stdout.txt");
  const auto errBytes = test::readFileBytes(d.path() / "stderr.txt");
  const std::string out(outBytes.begin(), outBytes.end()), err(errBytes.begin(), errBytes.end());
  EXPECT_NE(out.find("12个文件处理完成 \r\n"), std::string::npos) << out;
  const auto logs = logMessages(err);
  const std::string full = ": " + platform::hostMessage(ENOSPC);
  size_t complete = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string path = d.str() + "/out/" + names[i] + ".bmp";
    const std::string failure = "failed to save image: write " + path + full;
    const auto n = std::count(logs.begin(), logs.end(), failure);
    const fs::path kept = d.path() / "kept" / (names[i] + ".bmp");
    const bool whole = fs::exists(kept) &&
                       test::readFileBytes(kept) == bmpAgain(i % 3 ? bmpOf(4, 4) : bmpOf(150, 150));
    EXPECT_EQ(n + (whole ? 1 : 0), 1) << names[i];
    complete += whole;
  }
  EXPECT_EQ(logs.size() + complete, 12u) << err;
  EXPECT_GT(complete, 0u);
  EXPECT_GT(logs.size(), 0u);
}
#endif

}  // namespace
}  // namespace imgbatch
