// The JPEG reader shares its work with idle helpers: the transforms of sequential scans run in
// bands behind the entropy decoding, the scans of progressive frames are decoded side by side and
// the frames and colour conversions are reconstructed in bands. Every result must be the one a lone
// thread produces, byte for byte, and so must every failure, whatever number of helpers serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imageio/codec_context.h"
#include "imageio/early_encode.h"
#include "imageio/helper_pool.h"
#include "imageio/jpeg/decoder.h"
#include "imageio/jpeg/scan_pipeline.h"
#include "imageio/memory_budget.h"
#include "imageio/open_image.h"
#include "imageio/save_image.h"
#include "support/helper_servers.h"
#include "support/split_reads.h"
#include "support/test_support.h"

#if defined(IMGBATCH_HAVE_LIBJPEG)
#include "support/oracles/libjpeg.h"

namespace imgbatch {
namespace {

using test::libjpeg::EncodeOptions;
using test::libjpeg::Space;

// Equal models, bounds, ratios and samples; reports the first row that differs.
void expectSameImage(const Image& a, const Image& b, const std::string& what) {
  ASSERT_EQ(a.model, b.model) << what;
  ASSERT_EQ(a.bounds.x0, b.bounds.x0) << what;
  ASSERT_EQ(a.bounds.y0, b.bounds.y0) << what;
  ASSERT_EQ(a.bounds.x1, b.bounds.x1) << what;
  ASSERT_EQ(a.bounds.y1, b.bounds.y1) << what;
  const size_t rowBytes = static_cast<size_t>(a.width()) * bytesPerPixel(a.model);
  for (int y = 0; y < a.height(); ++y) {
    ASSERT_EQ(std::memcmp(a.row(y), b.row(y), rowBytes), 0) << what << ": row " << y;
  }
  if (a.model == PixelModel::YCbCr) {
    ASSERT_EQ(a.ratio, b.ratio) << what;
    for (int y = 0; y < a.cHeight; ++y) {
      ASSERT_EQ(std::memcmp(a.cbRow(y), b.cbRow(y), static_cast<size_t>(a.cWidth)), 0)
          << what << ": Cb row " << y;
      ASSERT_EQ(std::memcmp(a.crRow(y), b.crRow(y), static_cast<size_t>(a.cWidth)), 0)
          << what << ": Cr row " << y;
    }
  }
}

struct HelperCase {
  const char* name;
  Space space;
  int h0, v0;  // the first component's sampling factors; the others are 1x1
  bool progressive;
  unsigned restart;
  int scanScript = 0;
  int quality = 90;
  const std::vector<jpeg_scan_info>* scans = nullptr;  // progressive scans of our own
};

// Scans that refine the components in turn, split the luma bands unevenly and code the DC
// values interleaved and then one component at a time, so that scans of every kind wait for
// scans of other kinds.
const std::vector<jpeg_scan_info> kMixedScans = {
    {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 5, 0, 2},  {1, {1}, 1, 63, 0, 1},
    {1, {0}, 6, 20, 0, 2},      {1, {2}, 1, 63, 0, 1}, {1, {0}, 21, 63, 0, 2},
    {1, {0}, 0, 0, 1, 0},       {1, {0}, 1, 63, 2, 1}, {2, {1, 2}, 0, 0, 1, 0},
    {1, {1}, 1, 63, 1, 0},      {1, {0}, 1, 63, 1, 0}, {1, {2}, 1, 63, 1, 0},
};

// Frames of many bands: 640 x 720 holds at least three bands of every scan's blocks.
constexpr int kW = 640, kH = 720;

std::vector<uint8_t> makeFile(const HelperCase& c, int w = kW, int h = kH) {
  EncodeOptions o;
  o.width = w;
  o.height = h;
  o.space = c.space;
  o.h[0] = c.h0;
  o.v[0] = c.v0;
  if (c.space == Space::CMYK) {
    o.h[3] = c.h0;
    o.v[3] = c.v0;
  }
  o.progressive = c.progressive;
  o.restartInterval = c.restart;
  o.scanScript = c.scanScript;
  o.quality = c.quality;
  if (c.scans != nullptr) o.progressiveScans = *c.scans;
  const int nc = test::libjpeg::componentsOf(c.space);
  return test::libjpeg::encode(o, test::libjpeg::photoPixels(w, h, nc, 5));
}

const HelperCase kCases[] = {
    {"gray", Space::Gray, 1, 1, false, 0},
    {"gray_rst", Space::Gray, 1, 1, false, 7},
    {"ycc444", Space::YCbCr, 1, 1, false, 0},
    {"ycc444_rst", Space::YCbCr, 1, 1, false, 40},
    {"ycc420", Space::YCbCr, 2, 2, false, 0},
    {"ycc420_rst", Space::YCbCr, 2, 2, false, 1},
    {"ycc420_q100", Space::YCbCr, 2, 2, false, 0, 0, 100},
    {"ycc422", Space::YCbCr, 2, 1, false, 0},
    {"ycc422_rst", Space::YCbCr, 2, 1, false, 13},
    {"ycc420_scan_per_comp", Space::YCbCr, 2, 2, false, 5, 2},
    {"rgb444", Space::RGB, 1, 1, false, 0},
    {"cmyk_2x2", Space::CMYK, 2, 2, false, 0},
    {"ycck", Space::YCCK, 1, 1, false, 3},
    {"gray_prog", Space::Gray, 1, 1, true, 0},
    {"ycc420_prog", Space::YCbCr, 2, 2, true, 0},
    {"ycc422_prog_rst", Space::YCbCr, 2, 1, true, 9},
    {"rgb444_prog", Space::RGB, 1, 1, true, 0},
    {"ycc420_prog_mixed", Space::YCbCr, 2, 2, true, 0, 0, 90, &kMixedScans},
    {"ycc420_prog_mixed_rst", Space::YCbCr, 2, 2, true, 5, 0, 90, &kMixedScans},
};

class JpegDecoderHelpers : public ::testing::TestWithParam<HelperCase> {};

// Alone, with a pool no thread serves, and with one and four serving threads.
TEST_P(JpegDecoderHelpers, SameImageWithAnyNumberOfHelpers) {
  const HelperCase& c = GetParam();
  const std::vector<uint8_t> file = makeFile(c);
  ASSERT_FALSE(file.empty());
  auto alone = test::decodeBytes(file);
  ASSERT_TRUE(alone) << alone.error().text;
  if (c.space == Space::Gray || c.space == Space::YCbCr) {
    // The lone result is the oracle's, so every result below is too.
    const auto raw = test::libjpeg::decodeRaw(file.data(), file.size());
    ASSERT_TRUE(raw.error.empty()) << raw.error;
    ASSERT_EQ(raw.planes[0].at(kW - 1, kH - 1), alone->row(kH - 1)[kW - 1]);
    ASSERT_EQ(raw.planes[0].at(kW / 2, kH / 3), alone->row(kH / 3)[kW / 2]);
  }
  for (int servers : {0, 1, 4}) {
    HelperPool pool;
    Servers serving(pool, servers);
    const bool joined = runUntilJoined(pool, servers, [&] {
      auto shared = test::decodeBytes(file, CodecContext{&pool, nullptr});
      EXPECT_TRUE(shared) << servers << " helpers: " << shared.error().text;
      if (shared) expectSameImage(*alone, *shared, std::to_string(servers) + " helpers");
      return !::testing::Test::HasFailure();
    });
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_TRUE(joined) << servers << " helpers";
  }
}

INSTANTIATE_TEST_SUITE_P(All, JpegDecoderHelpers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The restart markers after the first scan header.
std::vector<size_t> restartMarkers(const std::vector<uint8_t>& f) {
  size_t sos = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == 0xff && f[i + 1] == 0xda) {
      sos = i;
      break;
    }
  }
  std::vector<size_t> at;
  for (size_t i = sos; sos != 0 && i + 1 < f.size(); ++i) {
    if (f[i] == 0xff && f[i + 1] >= 0xd0 && f[i + 1] <= 0xd7) at.push_back(i);
  }
  return at;
}

// The first restart marker after the scan header, or 0.
size_t firstRestartMarker(const std::vector<uint8_t>& f) {
  const std::vector<size_t> at = restartMarkers(f);
  return at.empty() ? 0 : at.front();
}

// The offset of the component selector of the n-th scan header (n from 0), or 0.
size_t scanSelector(const std::vector<uint8_t>& f, int n) {
  for (size_t i = 0; i + 5 < f.size(); ++i) {
    if (f[i] == 0xff && f[i + 1] == 0xda && n-- == 0) return i + 5;
  }
  return 0;
}

// Broken files fail with the lone thread's text at any number of helpers: cut short in the middle
// of a band, a restart marker out of turn, a damaged byte in the entropy-coded data, a read error
// of the host.
TEST(JpegDecoderHelpers, BrokenFilesFailAsAlone) {
  struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> damaged;
  for (const HelperCase& c :
       {kCases[4], kCases[5], kCases[9], kCases[14], kCases[15], kCases[17], kCases[18]}) {
    const std::vector<uint8_t> file = makeFile(c);
    ASSERT_FALSE(file.empty());
    for (size_t cut : {file.size() * 2 / 5, file.size() * 3 / 5, file.size() - 2}) {
      damaged.push_back({c.name, std::vector<uint8_t>(file.begin(), file.begin() + cut)});
    }
    std::vector<uint8_t> flipped = file;
    flipped[file.size() / 2] ^= 0x5a;
    damaged.push_back({c.name, flipped});
    if (c.restart != 0) {
      std::vector<uint8_t> rst = file;
      const size_t at = firstRestartMarker(rst);
      ASSERT_NE(at, 0u) << c.name;
      rst[at + 1] = static_cast<uint8_t>(0xd0 + (rst[at + 1] - 0xd0 + 3) % 8);
      damaged.push_back({c.name, rst});
      auto img = test::decodeBytes(rst);
      ASSERT_FALSE(img) << c.name;
      EXPECT_EQ(img.error().text, "invalid JPEG format: bad RST marker") << c.name;
      // Further on: markers out of turn on either side of the first seam where a part decoded
      // apart begins (after marker `seam`), and the last one; a marker lost.
      const std::vector<size_t> markers = restartMarkers(file);
      ASSERT_GT(markers.size(), 8u) << c.name;
      const int64_t units =
          c.scanScript == 2 || c.h0 == 1 ? (kW / 8) * (kH / 8) : (kW / 16) * (kH / (8 * c.v0));
      const size_t seam = static_cast<size_t>(jpeg::intervalsPerPart(units, c.restart)) - 1;
      ASSERT_LT(seam + 1, markers.size()) << c.name;
      for (size_t k : {seam - 1, seam, seam + 1, markers.size() - 1}) {
        std::vector<uint8_t> renumbered = file;
        renumbered[markers[k] + 1] = static_cast<uint8_t>(0xd0 + (file[markers[k] + 1] + 1) % 8);
        damaged.push_back({c.name, renumbered});
      }
      std::vector<uint8_t> lost = file;
      lost[markers[markers.size() / 3]] = 0x12;
      lost[markers[markers.size() / 3] + 1] = 0x34;
      damaged.push_back({c.name, lost});
    }
    if (c.scanScript == 2) {
      // A later scan names the first component again.
      std::vector<uint8_t> again = file;
      const size_t at = scanSelector(again, 1);
      ASSERT_NE(at, 0u) << c.name;
      again[at] = again[scanSelector(again, 0)];
      damaged.push_back({c.name, again});
    }
  }
  HelperPool pool;
  Servers serving(pool, 3);
  int failures = 0;
  for (const Damage& d : damaged) {
    auto alone = test::decodeBytes(d.bytes);
    while (pool.idle() < 3) std::this_thread::yield();
    auto shared = test::decodeBytes(d.bytes, CodecContext{&pool, nullptr});
    ASSERT_EQ(alone.has_value(), shared.has_value()) << d.name;
    if (alone) {
      expectSameImage(*alone, *shared, d.name);
      continue;
    }
    ++failures;
    EXPECT_EQ(alone.error().text, shared.error().text) << d.name;
    EXPECT_EQ(alone.error().kind, shared.error().kind) << d.name;
  }
  EXPECT_GE(failures, 20);
}

TEST(JpegDecoderHelpers, HostReadErrorInTheMiddleOfABand) {
  HelperPool pool;
  Servers serving(pool, 3);
  for (const HelperCase& c : {kCases[4], kCases[5], kCases[14], kCases[17]}) {
    const std::vector<uint8_t> file = makeFile(c);
    for (size_t limit : {file.size() / 3, file.size() * 3 / 4}) {
      for (bool tellsSize : {false, true}) {
        while (pool.idle() < 3) std::this_thread::yield();
        test::FailingSource src(file, limit, "read x.jpg: input/output error", tellsSize);
        Reader r(src);
        auto img = decodeJpeg(r, CodecContext{&pool, nullptr});
        ASSERT_FALSE(img) << c.name;
        EXPECT_EQ(img.error().text, "read x.jpg: input/output error") << c.name;
      }
    }
  }
}

// The band buffers are reserved on the task's budget and given back: the most in use at once is
// the raster and no more than a band for each thread (a band holds well under 1 MiB), and nothing
// is held afterwards.
TEST(JpegDecoderHelpers, BandsAreReservedOnTheBudget) {
  const std::vector<uint8_t> file = makeFile(kCases[4]);  // 4:2:0
  auto alone = test::decodeBytes(file);
  ASSERT_TRUE(alone);
  const uint64_t raster = alone->size;
  HelperPool pool;
  Servers serving(pool, 4);
  {
    MemoryBudget budget(uint64_t{1} << 30);
    MemoryBudget::Account account(budget);
    const uint64_t before = pool.joins();
    for (const auto until = joinDeadline();
         pool.joins() == before && std::chrono::steady_clock::now() < until;) {
      while (pool.idle() < 4) std::this_thread::yield();
      auto shared = test::decodeBytes(file, CodecContext{&pool, nullptr, &account});
      ASSERT_TRUE(shared) << shared.error().text;
      expectSameImage(*alone, *shared, "roomy budget");
    }
    EXPECT_GT(budget.peak(), raster);
    EXPECT_LE(budget.peak(), raster + 5 * (uint64_t{1} << 20));
    EXPECT_EQ(budget.inUse(), 0u);
  }
}

// Memory read at offsets a little at a time and slowly, as a slow disk gives it: the scans then
// take long enough for a writer beside them to catch up with the rows they finish.
class SlowSource final : public ByteSource {
 public:
  explicit SlowSource(std::span<const uint8_t> data) : data_(data) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override {
    auto got = readAt(pos_, dst, n);
    if (got) pos_ += *got;
    return got;
  }
  std::optional<uint64_t> size() const override { return data_.size(); }
  std::expected<size_t, Error> readAt(uint64_t offset, uint8_t* dst, size_t n) override {
    if (offset >= data_.size()) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const size_t k = std::min<uint64_t>({n, 2048, data_.size() - offset});
    std::memcpy(dst, data_.data() + offset, k);
    return k;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// With eight idle helpers, one of them writes the GIF while the last scans are decoded, row by
// row as they are finished: the file is the one written after the decoding. Frames whose image is
// not the frame's own planes (red, green and blue components) never start the writer early.
// Broken files fail as alone, whether the writer started or not.
TEST(JpegDecoderHelpers, GifWrittenBesideTheScansIsTheSameFile) {
  test::TempDir dir;
  // Eight idle helpers start the writer with the scans; with six, the fifth helper to join takes
  // it once every scan has a thread.
  for (const int servers : {8, 6}) {
    HelperPool pool;
    Servers serving(pool, servers);
    for (const HelperCase& c : {kCases[13], kCases[14], kCases[15], kCases[16], kCases[17]}) {
      SCOPED_TRACE(testing::Message() << c.name << " with " << servers << " helpers");
      const std::vector<uint8_t> file = makeFile(c);
      auto alone = test::decodeBytes(file);
      ASSERT_TRUE(alone) << alone.error().text;
      auto want = test::encodeBytes(*alone, OutputFormat::GIF);
      ASSERT_TRUE(want) << want.error().text;
      const bool rgb = c.space == Space::RGB;
      bool ran = false;
      for (const auto until = joinDeadline(); !ran && std::chrono::steady_clock::now() < until;) {
        while (pool.idle() < servers) std::this_thread::yield();
        EarlyEncode early;
        CodecContext ctx{&pool, nullptr};
        ctx.early = &early;
        auto img = test::decodeBytes(file, ctx);
        ASSERT_TRUE(img) << img.error().text;
        expectSameImage(*alone, *img, "beside the writer");
        ran = early.ran();
        if (ran) {
          const auto path = dir.path() / (std::string(c.name) + ".gif");
          ASSERT_TRUE(early.save(path.string()));
          ASSERT_EQ(test::readFileBytes(path), *want);
        }
        if (rgb) break;
      }
      EXPECT_EQ(ran, !rgb);
    }
    int failed = 0;
    for (const HelperCase& c : {kCases[14], kCases[17]}) {
      const std::vector<uint8_t> file = makeFile(c);
      std::vector<std::vector<uint8_t>> damaged;
      for (size_t cut : {file.size() * 2 / 5, file.size() - 2}) {
        damaged.emplace_back(file.begin(), file.begin() + cut);
      }
      for (size_t at : {file.size() / 3, file.size() / 2, file.size() * 4 / 5}) {
        damaged.push_back(file);
        damaged.back()[at] ^= 0x5a;
      }
      for (const std::vector<uint8_t>& d : damaged) {
        auto alone = test::decodeBytes(d);
        while (pool.idle() < servers) std::this_thread::yield();
        EarlyEncode early;
        CodecContext ctx{&pool, nullptr};
        ctx.early = &early;
        auto img = test::decodeBytes(d, ctx);
        ASSERT_EQ(img.has_value(), alone.has_value()) << c.name;
        if (alone) {
          expectSameImage(*alone, *img, c.name);
        } else {
          ++failed;
          EXPECT_EQ(img.error().text, alone.error().text) << c.name;
        }
      }
    }
    EXPECT_GE(failed, 4);
  }
}

// Threads busy with smaller images lend themselves to the last scans of a large frame: the image,
// and every failure, are those of the lone thread. A file cut short has no last scans to lend to
// (its scans are decoded only as far as they go).
TEST(JpegDecoderHelpers, ScansDecodedByLentThreadsAsAlone) {
  for (const HelperCase& c : {kCases[13], kCases[14], kCases[17]}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = makeFile(c);
    std::vector<std::vector<uint8_t>> inputs{file, {file.begin(), file.begin() + file.size() / 2}};
    for (size_t at : {file.size() / 3, file.size() * 4 / 5}) {
      inputs.push_back(file);
      inputs.back()[at] ^= 0x5a;
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::vector<uint8_t>& in = inputs[k];
      const bool cut = k == 1;
      auto alone = test::decodeBytes(in);
      HelperPool pool;  // nobody serves: the only other thread is a busy one that lends itself
      std::atomic<int> lent{0};
      for (const auto until = joinDeadline();
           lent.load() == 0 && std::chrono::steady_clock::now() < until;) {
        std::atomic<bool> done{false};
        std::thread busy([&] {
          while (!done.load()) {
            if (pool.lend(1)) lent.fetch_add(1);
          }
        });
        auto img = test::decodeBytes(in, CodecContext{&pool, nullptr});
        done = true;
        busy.join();
        ASSERT_EQ(img.has_value(), alone.has_value());
        if (alone) {
          expectSameImage(*alone, *img, "with a lent thread");
        } else {
          EXPECT_EQ(img.error().text, alone.error().text);
        }
        if (cut) break;
      }
      EXPECT_EQ(lent.load() > 0, !cut);
    }
  }
}

// A writer beside the scans is handed a row only once it is final: one that copies each row the
// moment it may (the frame read slowly, in several bands of coefficients that the scans finish
// one after the other) sees the rows of the finished image.
TEST(JpegDecoderHelpers, RowsReachTheWriterBesideTheScansOnlyWhenFinal) {
  HelperPool pool;
  Servers serving(pool, 8);
  for (const HelperCase& c : {kCases[13], kCases[14], kCases[17]}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = makeFile(c, 1536, 1536);
    auto alone = test::decodeBytes(file);
    ASSERT_TRUE(alone) << alone.error().text;
    // Row y's luma and then its chroma, appended to `to`.
    const auto append = [](const Image& img, int y, std::vector<uint8_t>& to) {
      to.insert(to.end(), img.row(y), img.row(y) + img.width());
      if (img.model == PixelModel::YCbCr) {
        const Image::ChromaRow ch = img.chromaRow(y);
        to.insert(to.end(), ch.cb, ch.cb + img.cWidth);
        to.insert(to.end(), ch.cr, ch.cr + img.cWidth);
      }
    };
    std::vector<uint8_t> seen;
    int steps = 0;
    EarlyEncode early([&](const Image& img, ByteSink&, const CodecContext& ctx) -> Status {
      for (int y = 0, last = 0; y < img.height(); ++y) {
        if (!ctx.rows->waitBeyond(y)) return fail("not read");
        if (ctx.rows->ready() != last) ++steps, last = ctx.rows->ready();
        append(img, y, seen);
      }
      return {};
    });
    while (pool.idle() < 8) std::this_thread::yield();
    CodecContext ctx{&pool, nullptr};
    ctx.early = &early;
    SlowSource src(file);
    auto img = decodeImage(src, ctx);
    ASSERT_TRUE(img) << img.error().text;
    ASSERT_TRUE(early.ran());
    EXPECT_GE(steps, 2);
    std::vector<uint8_t> want;
    for (int y = 0; y < alone->height(); ++y) append(*alone, y, want);
    EXPECT_TRUE(seen == want);
  }
}

}  // namespace
}  // namespace imgbatch

#else

TEST(JpegDecoderHelpers, NeedsLibjpeg) {
  GTEST_SKIP() << "libjpeg is not available";
}

#endif  // IMGBATCH_HAVE_LIBJPEG
