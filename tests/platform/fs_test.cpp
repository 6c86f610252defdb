// The platform's file and directory calls, held to the same behaviour on every host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "imageio/open_image.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

#ifdef _WIN32
constexpr uint32_t kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr uint32_t kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
constexpr uint32_t kIsDirectory = 5;   // ERROR_ACCESS_DENIED, for a directory opened as a file
constexpr uint32_t kExists = 183;      // ERROR_ALREADY_EXISTS
#else
constexpr uint32_t kFileNotFound = ENOENT;
constexpr uint32_t kPathNotFound = ENOENT;
constexpr uint32_t kIsDirectory = EISDIR;
constexpr uint32_t kExists = EEXIST;
#endif

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

Status writeAll(platform::OutputFile& f, std::string_view s) {
  const std::vector<uint8_t> b = bytesOf(s);
  return f.write(b);
}

std::string readAll(platform::InputFile& f) {
  std::string s;
  uint8_t buf[7];  // small, so reads come back in pieces
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n || *n == 0) return s;
    s.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(PlatformFile, CreateReplacesAnExistingFileAndSharesItForReading) {
  test::TempDir dir;
  const std::string path = dir.str() + "/out.bin";
  test::writeFileBytes(dir.path() / "out.bin", bytesOf("an older and much longer content"));

  auto out = platform::OutputFile::create(path);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(writeAll(*out, "fresh"));
  // A reader can open the file while it is still being written.
  auto in = platform::InputFile::open(path);
  ASSERT_TRUE(in) << in.error().text;
  EXPECT_EQ(readAll(*in), "fresh");
  ASSERT_TRUE(in->close());
  ASSERT_TRUE(out->close());
  EXPECT_EQ(test::readFileBytes(dir.path() / "out.bin"), bytesOf("fresh"));
}

TEST(PlatformFile, LargeWriteArrivesWhole) {
  test::TempDir dir;
  const std::string path = dir.str() + "/big.bin";
  std::vector<uint8_t> big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 >> 3);
  auto out = platform::OutputFile::create(path);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->write(big));
  ASSERT_TRUE(out->close());
  EXPECT_EQ(test::readFileBytes(dir.path() / "big.bin"), big);
}

// Several threads read one open file at offsets at once, as the JPEG reader's scans do once its
// segment loop has read the file through: every read gets the bytes where it asked.
TEST(PlatformFile, ReadAtFromManyThreadsAtOnce) {
  test::TempDir dir;
  std::vector<uint8_t> big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 >> 3 ^ i >> 16);
  test::writeFileBytes(dir.path() / "big.bin", big);
  auto in = platform::InputFile::open(dir.str() + "/big.bin");
  ASSERT_TRUE(in) << in.error().text;
  ASSERT_EQ(in->size(), big.size());
  std::string all;
  for (uint8_t buf[4096];;) {
    auto n = in->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
    all.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_EQ(all.size(), big.size());
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<uint8_t> buf(70000);
      uint64_t at = 977 * static_cast<uint64_t>(t + 1);
      for (int i = 0; i < 300; ++i) {
        at = (at * 6364136223846793005ull + 1442695040888963407ull) % (big.size() + 1000);
        const size_t n = 1 + at % buf.size();
        auto got = in->readAt(at, buf.data(), n);
        // Up to n bytes, none only at the end.
        const size_t most = at >= big.size() ? 0 : std::min<size_t>(n, big.size() - at);
        if (!got || *got > most || (*got == 0) != (most == 0) ||
            !std::equal(
                buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got),
                big.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at, big.size())))) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(in->close());
}

// A regular file can go back over what it holds: the rewrite lands in place and later writes go
// on at the end. Going past the end is refused with the usual write error form.
TEST(PlatformFile, RewriteOverwritesInPlaceAndWritingGoesOnAtTheEnd) {
  test::TempDir dir;
  const std::string path = dir.str() + "/patched.bin";
  auto created = platform::OutputFile::create(path);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->position(), 0u);
  ASSERT_TRUE(writeAll(*created, "header...."));
  platform::OutputFile out(std::move(*created));  // the position moves with the file
  ASSERT_TRUE(writeAll(out, "tail"));
  EXPECT_EQ(out.position(), 14u);
  ASSERT_TRUE(out.rewrite(6, bytesOf("1234")));
  EXPECT_EQ(out.position(), 14u);
  ASSERT_TRUE(writeAll(out, "!"));
  const Status past = out.rewrite(12, bytesOf("xyzw"));
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().text.starts_with("write " + path + ": ")) << past.error().text;
  ASSERT_TRUE(out.close());
  EXPECT_EQ(test::readFileBytes(dir.path() / "patched.bin"), bytesOf("header1234tail!"));
}

#ifndef _WIN32
// What is not a regular file never holds an open: a FIFO without a writer reads as empty and one
// with a writer gives what it wrote; devices and sockets are refused as sources; FIFOs and
// sockets are refused as outputs, whether a reader is there or not.
TEST(PlatformFile, NonRegularFilesNeverHoldTheOpen) {
  test::TempDir dir;
  const std::string fifo = dir.str() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    auto in = platform::InputFile::open(fifo);
    ASSERT_TRUE(in) << in.error().text;
    EXPECT_EQ(readAll(*in), "");
  }
  {
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(::write(fd, "piece", 5), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd);
    });
    // The writer's open waits for a reader; the reader must not wait for the writer's open.
    auto in = platform::InputFile::open(fifo);
    ASSERT_TRUE(in) << in.error().text;
    // Until the writer is there the FIFO reads as empty; then reads wait for it to close.
    std::string got;
    while (got.empty()) got = readAll(*in);
    writer.join();
    EXPECT_EQ(got, "piecepiecepiece");
  }
  auto out = platform::OutputFile::create(fifo);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "open " + fifo + ": not a regular file");

  auto device = platform::InputFile::open("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text, "open /dev/null: not a regular file");

  const std::string sock = dir.str() + "/sock.png";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto sockIn = platform::InputFile::open(sock);
  ASSERT_FALSE(sockIn);
  EXPECT_EQ(sockIn.error().text, platform::fileErrorText("open", sock, ENXIO));
  auto sockOut = platform::OutputFile::create(sock);
  ASSERT_FALSE(sockOut);
  EXPECT_EQ(sockOut.error().text, platform::fileErrorText("open", sock, ENXIO));
  ::close(s);
}

// A device cannot go back; writers that need to then hold their data in memory.
TEST(PlatformFile, DeviceOutputHasNoPosition) {
  auto out = platform::OutputFile::create("/dev/null");
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(writeAll(*out, "gone"));
  EXPECT_EQ(out->position(), std::nullopt);
  EXPECT_FALSE(out->rewrite(0, bytesOf("g")));
}
#endif

TEST(PlatformFile, FailuresCarryTheOperationThePathAndTheHostMessage) {
  test::TempDir dir;
  const std::string missing = dir.str() + "/missing.png";
  const std::string inMissingDir = dir.str() + "/no/such/dir/a.png";

  auto open = platform::InputFile::open(missing);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "open " + missing + ": " + platform::hostMessage(kFileNotFound));
  EXPECT_EQ(open.error().kind, ErrorKind::Host);

  auto create = platform::OutputFile::create(inMissingDir);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().text,
            "open " + inMissingDir + ": " + platform::hostMessage(kPathNotFound));
  EXPECT_EQ(create.error().kind, ErrorKind::Host);

  auto onDir = platform::OutputFile::create(dir.str());
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().text, "open " + dir.str() + ": " + platform::hostMessage(kIsDirectory));
  EXPECT_EQ(onDir.error().kind, ErrorKind::Host);
}

TEST(PlatformFile, ADirectoryAsSourceIsAnUnknownFormat) {
  // The directory opens like a file, its reads fail, and recognition finds no format.
  test::TempDir dir;
  auto img = openImage(dir.str());
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().text, "image: unknown format");
}

TEST(PlatformFs, StatusOfPresentAndAbsentPaths) {
  test::TempDir dir;
  test::writeFileBytes(dir.path() / "f.png", bytesOf("x"));
  std::filesystem::create_directory(dir.path() / "sub");
  struct Case {
    std::string path;
    bool ok, isDir, absent;
  } cases[] = {
      {dir.str() + "/f.png", true, false, false},
      {dir.str() + "/sub", true, true, false},
      {dir.str() + "/sub/", true, true, false},
      {dir.str() + "/missing.png", false, false, true},
      {dir.str() + "/missing/a.png", false, false, true},
      {dir.str() + "/f.png/inner", false, false, true},  // a file where a folder should be
  };
  for (const Case& c : cases) {
    const platform::PathStatus st = platform::statPath(c.path);
    EXPECT_EQ(st.ok, c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(st.isDir, c.isDir) << c.path;
    }
    EXPECT_EQ(st.absent, c.absent) << c.path;
  }
}

TEST(PlatformFs, ListingNamesFilesAndFoldersInUtf8) {
  test::TempDir dir;
  test::writeFileBytes(dir.path() / "a.png", bytesOf("x"));
  test::writeFileBytes(dir.path() / std::filesystem::path(u8"图片 ü.gif"), bytesOf("x"));
  std::filesystem::create_directory(dir.path() / "sub.png");

  for (const std::string& path : {dir.str(), dir.str() + "/"}) {
    auto entries = platform::listDir(path);
    ASSERT_TRUE(entries) << entries.error().text;
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : *entries) got.emplace_back(e.name, e.isDir);
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, bool>> want = {
        {"a.png", false}, {"sub.png", true}, {"图片 ü.gif", false}};
    EXPECT_EQ(got, want) << path;
  }

  auto missing = platform::listDir(dir.str() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("open " + dir.str() + "/missing: ", 0), 0u)
      << missing.error().text;
  EXPECT_EQ(missing.error().kind, ErrorKind::Host);
}

TEST(PlatformFs, UnicodeNamesReachTheDisk) {
  test::TempDir dir;
  const std::string name = "输出 é.png";
  auto out = platform::OutputFile::create(dir.str() + "/" + name);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(writeAll(*out, "x"));
  ASSERT_TRUE(out->close());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / std::filesystem::path(u8"输出 é.png")));
  EXPECT_TRUE(platform::statPath(dir.str() + "/" + name).ok);
}

TEST(PlatformFs, MakeDirCreatesOnceThenReportsTheHostError) {
  test::TempDir dir;
  const std::string path = dir.str() + "/made";
  ASSERT_TRUE(platform::makeDir(path));
  EXPECT_TRUE(platform::statPath(path).isDir);
  auto again = platform::makeDir(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "mkdir " + path + ": " + platform::hostMessage(kExists));
  EXPECT_EQ(again.error().kind, ErrorKind::Host);
}

}  // namespace
}  // namespace imgbatch
