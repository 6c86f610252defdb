// Batches in one process: each runs on the helper pool it is handed, one after the other on the
// same pool or side by side on pools of their own, and every batch writes the files a writer
// working alone writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/main/run_driver.h"
#include "imageio/helper_pool.h"
#include "support/helper_servers.h"
#include "support/test_support.h"

#if defined(IMGBATCH_HAVE_LIBJPEG)
#include "support/oracles/libjpeg.h"
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

// One image large enough for its writer to share the work (GIF dithering, PNG and TIFF
// compression) and small ones that leave the other worker idle early, so it serves the pool.
// A gated set holds its large image back in a named pipe until release(): the pipe has a writer
// from the start, so the worker that takes it waits for the bytes while the other, with nothing
// left to take, serves the pool.
class Sources {
 public:
  Sources(const fs::path& dir, bool gated) {
    fs::create_directories(dir);
    add(dir / "big.png", test::patternImage(PixelModel::PremulRGBA8, 768, 512), OutputFormat::PNG,
        gated);
    for (int i = 0; i < 6; ++i) {
      add(dir / ("small" + std::to_string(i) + ".bmp"),
          test::patternImage(PixelModel::PremulRGBA8, 5 + i, 3), OutputFormat::BMP, false);
    }
  }

  const std::vector<std::string>& paths() const { return paths_; }

  Sources(const Sources&) = delete;
  ~Sources() { closeGate(); }

  // Writes the held image into its pipe and closes it; returns once the worker has taken all
  // but what the pipe holds.
  void release() {
#ifndef _WIN32
    for (size_t at = 0; gateFd_ >= 0 && at < bytes_[0].size();) {
      const ssize_t k = ::write(gateFd_, bytes_[0].data() + at, bytes_[0].size() - at);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ADD_FAILURE() << "write to the FIFO: " << k;
        break;
      }
      at += static_cast<size_t>(k);
    }
#endif
    closeGate();
  }

  // The files a batch into `ext` must write: each source decoded and encoded on one thread.
  std::map<std::string, std::vector<uint8_t>> expected(OutputFormat format,
                                                       const std::string& ext) const {
    std::map<std::string, std::vector<uint8_t>> want;
    for (size_t i = 0; i < paths_.size(); ++i) {
      auto img = test::decodeBytes(bytes_[i]);
      EXPECT_TRUE(img) << img.error().text;
      if (!img) continue;
      auto bytes = test::encodeBytes(*img, format);
      EXPECT_TRUE(bytes) << bytes.error().text;
      if (bytes) want[fs::path(paths_[i]).stem().string() + "." + ext] = std::move(*bytes);
    }
    return want;
  }

 private:
  void add(const fs::path& p, const Image& img, OutputFormat format, bool gated) {
    auto bytes = test::encodeBytes(img, format);
    ASSERT_TRUE(bytes) << bytes.error().text;
#ifdef _WIN32
    (void)gated;  // no named pipes here: the image is in place from the start
#else
    if (gated) {
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
      gate_ = p;
      // Read and write, so that the open needs no reader and the pipe has its writer at once.
      gateFd_ = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(gateFd_, 0);
    }
#endif
    if (gate_ != p) test::writeFileBytes(p, *bytes);
    paths_.push_back(p.generic_string());
    bytes_.push_back(std::move(*bytes));
  }
  void closeGate() {
#ifndef _WIN32
    if (gateFd_ >= 0) ::close(gateFd_);
#endif
    gateFd_ = -1;
  }
  std::vector<std::string> paths_;
  std::vector<std::vector<uint8_t>> bytes_;
  fs::path gate_;
  int gateFd_ = -1;
};

std::map<std::string, std::vector<uint8_t>> filesIn(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> got;
  for (const auto& e : fs::directory_iterator(dir)) {
    got[e.path().filename().string()] = test::readFileBytes(e.path());
  }
  return got;
}

// Whether serve() waits for work on the pool rather than returning at once.
bool servesAgain(HelperPool& pool) {
  std::atomic<bool> returned{false};
  std::thread t([&] {
    pool.serve();
    returned = true;
  });
  while (pool.idle() == 0 && !returned.load()) std::this_thread::yield();
  const bool waiting = pool.idle() == 1;
  pool.stopServing();
  t.join();
  pool.restartServing();
  return waiting;
}

struct Target {
  OutputFormat format;
  const char* ext;
};
constexpr Target kTargets[] = {
    {OutputFormat::GIF, "gif"}, {OutputFormat::PNG, "png"}, {OutputFormat::TIFF, "tiff"}};

TEST(DriverBatches, OneAfterAnotherOnOnePool) {
  test::TempDir d;
  Sources sources(d.path() / "in", false);
  HelperPool pool;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.ext);
    const auto want = sources.expected(t.format, t.ext);
    const uint64_t before = pool.joins();
    // Whether the idle worker comes before the large image's work is used up is up to the
    // scheduler; within some batches it must have helped.
    int attempt = 0;
    for (const auto until = joinDeadline();
         pool.joins() == before && std::chrono::steady_clock::now() < until; ++attempt) {
      const fs::path out = d.path() / (t.ext + std::to_string(attempt));
      fs::create_directories(out);
      ASSERT_EQ(runBatch(sources.paths(), out.generic_string(), t.ext, 2, pool),
                sources.paths().size());
      ASSERT_EQ(filesIn(out), want);
      // Nobody serves the pool once the batch is over, and it can serve the next one.
      EXPECT_EQ(pool.idle(), 0);
      ASSERT_TRUE(servesAgain(pool));
    }
    EXPECT_GT(pool.joins(), before);
  }
}

TEST(DriverBatches, SideBySideOnPoolsOfTheirOwn) {
  test::TempDir d;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.ext);
    const std::string ext = t.ext;
    Sources first(d.path() / ("a_in_" + ext), true), second(d.path() / ("b_in_" + ext), true);
    const fs::path outA = d.path() / ("a_" + ext), outB = d.path() / ("b_" + ext);
    fs::create_directories(outA);
    fs::create_directories(outB);
    HelperPool poolA, poolB;
    size_t handledA = 0, handledB = 0;
    std::thread a(
        [&] { handledA = runBatch(first.paths(), outA.generic_string(), ext, 2, poolA); });
    std::thread b(
        [&] { handledB = runBatch(second.paths(), outB.generic_string(), ext, 2, poolB); });
#ifndef _WIN32
    // While each batch's large image waits in its pipe, the batch's other worker serves the
    // batch's own pool, and only that one.
    while (poolA.idle() == 0 || poolB.idle() == 0) std::this_thread::yield();
    EXPECT_EQ(poolA.idle(), 1);
    EXPECT_EQ(poolB.idle(), 1);
#endif
    first.release();
    second.release();
    a.join();
    b.join();
    EXPECT_EQ(handledA, first.paths().size());
    EXPECT_EQ(handledB, second.paths().size());
    EXPECT_EQ(filesIn(outA), first.expected(t.format, ext));
    EXPECT_EQ(filesIn(outB), second.expected(t.format, ext));
    EXPECT_EQ(poolA.idle(), 0);
    EXPECT_EQ(poolB.idle(), 0);
  }
}

// One task at -c 4: one worker, and the three threads left over serve the pool from the start,
// so the image's writer shares its work with them. The source waits in a pipe, whose writing end
// the test holds open, until the spare threads are seen serving; they stop when the batch ends.
TEST(DriverBatches, FewerTasksThanThreadsLendTheRestToThePool) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a named pipe to hold the source back";
#else
  test::TempDir d;
  const Image img = test::patternImage(PixelModel::PremulRGBA8, 1100, 700);
  auto bytes = test::encodeBytes(img, OutputFormat::PNG);
  ASSERT_TRUE(bytes) << bytes.error().text;
  // The writers that share their work: GIF's dithering, the Deflate pieces of PNG and TIFF.
  constexpr Target kAll[] = {
      {OutputFormat::GIF, "gif"}, {OutputFormat::PNG, "png"}, {OutputFormat::TIFF, "tiff"}};
  for (const Target& t : kAll) {
    SCOPED_TRACE(t.ext);
    const fs::path src = d.path() / (std::string("one_") + t.ext + ".png");
    ASSERT_EQ(mkfifo(src.c_str(), 0600), 0);
    // Opened for reading and writing, a FIFO does not wait for a reader, and the worker's reads
    // wait for the bytes instead of ending at once for want of a writer.
    const int fifo = open(src.c_str(), O_RDWR);
    ASSERT_GE(fifo, 0);
    const fs::path out = d.path() / (std::string("out_") + t.ext);
    fs::create_directories(out);
    HelperPool pool;
    size_t handled = 0;
    std::thread run(
        [&] { handled = runBatch({src.generic_string()}, out.generic_string(), t.ext, 4, pool); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.idle() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The worker itself waits for its source, not for work.
    EXPECT_EQ(pool.idle(), 3);
    const uint64_t before = pool.joins();
    for (size_t done = 0; done < bytes->size();) {
      const ssize_t k = write(fifo, bytes->data() + done, bytes->size() - done);
      if (k <= 0) {
        ADD_FAILURE() << "write to the FIFO: " << k;
        break;
      }
      done += static_cast<size_t>(k);
    }
    close(fifo);
    run.join();
    EXPECT_EQ(handled, 1u);
    EXPECT_GT(pool.joins(), before);
    EXPECT_EQ(pool.idle(), 0);
    auto decoded = test::decodeBytes(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().text;
    auto want = test::encodeBytes(*decoded, t.format);
    ASSERT_TRUE(want) << want.error().text;
    const auto got = filesIn(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, src.stem().string() + "." + t.ext);
    EXPECT_TRUE(got.begin()->second == *want);
    EXPECT_TRUE(servesAgain(pool));
  }
#endif
}

#if defined(IMGBATCH_HAVE_LIBJPEG)
// A large progressive JPEG and a large one with restart intervals, each alone at -c 4: the three
// spare threads decode its scans (or the parts of its scan) side by side, reading the source file
// at offsets, and the BMP written is the one of a lone thread. The progressive one alone to gif at
// -c 10: a spare thread writes the GIF beside the decoding of the last scans, the bytes held until
// the output's name is known (an existing prog.gif makes it step aside), and the file is the one
// written after the decoding. A cut copy fails with the lone thread's text and writes nothing.
TEST(DriverBatches, LargeJpegFilesDecodedSideBySideFromTheirFiles) {
  struct Target {
    const char* ext;
    OutputFormat format;
    int workers;
  };
  test::TempDir d;
  const std::vector<uint8_t> pixels = test::libjpeg::photoPixels(640, 720, 3, 9);
  const std::vector<uint8_t> existing = {1, 2, 3};
  for (const bool progressive : {true, false}) {
    test::libjpeg::EncodeOptions o;
    o.width = 640;
    o.height = 720;
    o.h[0] = o.v[0] = 2;
    o.progressive = progressive;
    o.restartInterval = progressive ? 0 : 3;
    const std::vector<uint8_t> file = test::libjpeg::encode(o, pixels);
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> cut(file.begin(), file.begin() + file.size() * 3 / 5);
    const std::string stem = progressive ? "prog" : "rst";
    std::vector<Target> targets = {{"bmp", OutputFormat::BMP, 4}};
    if (progressive) targets.push_back({"gif", OutputFormat::GIF, 10});
    for (const Target& t : targets) {
      for (const std::vector<uint8_t>* bytes : {&file, &cut}) {
        SCOPED_TRACE(stem + " to " + t.ext + (bytes == &cut ? ", cut" : ""));
        const fs::path src = d.path() / (stem + ".jpg");
        test::writeFileBytes(src, *bytes);
        const bool stepsAside = t.format == OutputFormat::GIF;
        std::map<std::string, std::vector<uint8_t>> want;
        if (stepsAside) want[stem + "." + t.ext] = existing;
        auto alone = test::decodeBytes(*bytes);
        if (alone) {
          auto encoded = test::encodeBytes(*alone, t.format);
          ASSERT_TRUE(encoded);
          want[stem + (stepsAside ? "_jpg." : ".") + t.ext] = *encoded;
        }
        // Until a spare thread has taken part, which a loaded machine may delay.
        HelperPool pool;
        const uint64_t before = pool.joins();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
          const fs::path out = d.path() / "out";
          fs::remove_all(out);
          fs::create_directories(out);
          if (stepsAside) test::writeFileBytes(out / (stem + "." + t.ext), existing);
          EXPECT_EQ(runBatch({src.generic_string()}, out.generic_string(), t.ext, t.workers, pool),
                    1u);
          EXPECT_TRUE(filesIn(out) == want);
          ASSERT_FALSE(::testing::Test::HasFailure());
        } while (pool.joins() == before && std::chrono::steady_clock::now() < until);
        if (alone) {
          EXPECT_GT(pool.joins(), before);
        }
      }
    }
  }
}
#endif

}  // namespace
}  // namespace imgbatch
