// What only the Windows host does: its message texts, absence codes, attributes, junctions, the
// console streams and the clock.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "cmd/main/worker.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/windows/host_codes.h"
#include "platform/windows/wide_text.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using platform::win::toUtf8;
using platform::win::toWide;

// FormatMessageW's own text for the code in the language, untouched; empty when it has none.
std::wstring systemText(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring s = n > 0 ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  return s;
}

TEST(WindowsHost, MessagesAreTheSystemTextsWithoutTheLineBreak) {
  const DWORD usEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  for (const DWORD code : {2u, 3u, 5u, 53u, 123u, 183u}) {
    std::wstring raw = systemText(code, usEnglish);
    if (raw.empty()) raw = systemText(code, 0);
    ASSERT_FALSE(raw.empty()) << code;
    ASSERT_TRUE(raw.ends_with(L"\n")) << "the host's text for " << code << " has no line break";
    while (raw.ends_with(L"\n") || raw.ends_with(L"\r")) raw.pop_back();
    EXPECT_EQ(platform::hostMessage(code), toUtf8(raw)) << code;
  }
  // A code the system has no text for in any language.
  const DWORD unknown = 0x2000ABCD;
  ASSERT_TRUE(systemText(unknown, usEnglish).empty() && systemText(unknown, 0).empty());
  EXPECT_EQ(platform::hostMessage(unknown), "winapi error #536914893");
  EXPECT_EQ(platform::fileErrorText("open", "D:/in/a.png", 2),
            "open D:/in/a.png: " + platform::hostMessage(2));
}

TEST(WindowsHost, OnlyNotFoundCodesMeanAbsence) {
  for (const uint32_t code : {2u, 3u, 53u}) EXPECT_TRUE(platform::win::isAbsenceCode(code)) << code;
  // Access denied, bad network name, bad device type (Wine's answer for an unknown server),
  // invalid name, not ready.
  for (const uint32_t code : {5u, 66u, 67u, 123u, 21u}) {
    EXPECT_FALSE(platform::win::isAbsenceCode(code)) << code;
  }
  test::TempDir dir;
  // An invalid name is a failure other than absence: the path counts as taken.
  const std::string invalid = dir.str() + "/a<b>.png";
  const platform::PathStatus st = platform::statPath(invalid);
  EXPECT_FALSE(st.ok);
  EXPECT_FALSE(st.absent);
  EXPECT_TRUE(isFileExist(invalid));
  EXPECT_FALSE(isFileExist(dir.str() + "/free.png"));
}

TEST(WindowsHost, CreatedFilesHaveNormalAttributes) {
  test::TempDir dir;
  const std::string path = dir.str() + "/new.png";
  {
    auto out = platform::OutputFile::create(path);
    ASSERT_TRUE(out) << out.error().text;
  }
  const DWORD attrs = GetFileAttributesW(toWide(path).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
}

TEST(WindowsHost, AReadOnlyFileIsNotReplaced) {
  test::TempDir dir;
  const std::string locked = dir.str() + "/locked.png";
  const std::wstring wide = toWide(locked);
  test::writeFileBytes(dir.path() / "locked.png", {1, 2, 3});
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this host lets the read-only file be written (Wine run by root)";
  }
  auto refused = platform::OutputFile::create(locked);
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "open " + locked + ": " + platform::hostMessage(5));
  EXPECT_EQ(test::readFileBytes(dir.path() / "locked.png"), (std::vector<uint8_t>{1, 2, 3}));
}

// Makes `link` a junction to `target`; false when the host cannot (Wine has no junctions).
bool makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target;
  const size_t subBytes = substitute.size() * 2, printBytes = target.size() * 2;
  // Mount-point reparse data: tag, length, reserved, four offsets and lengths, then the names.
  std::vector<uint8_t> buf(16 + subBytes + 2 + printBytes + 2);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<uint8_t>(v);
    buf[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, subBytes);
  put16(12, subBytes + 2);
  put16(14, printBytes);
  std::memcpy(buf.data() + 16, substitute.c_str(), subBytes);
  std::memcpy(buf.data() + 16 + subBytes + 2, target.c_str(), printBytes);
  DWORD ret = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                  static_cast<DWORD>(buf.size()), nullptr, 0, &ret, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok != 0;
}

TEST(WindowsHost, AJunctionIsFollowedByStatusAndListedAsAFile) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "target");
  const std::wstring target = (dir.path() / "target").make_preferred().wstring();
  const std::wstring link = (dir.path() / "link.png").make_preferred().wstring();
  if (!makeJunction(link, target)) GTEST_SKIP() << "this host cannot make a junction";

  const platform::PathStatus st = platform::statPath(dir.str() + "/link.png");
  EXPECT_TRUE(st.ok);
  EXPECT_TRUE(st.isDir);
  auto entries = platform::listDir(dir.str());
  ASSERT_TRUE(entries) << entries.error().text;
  bool seen = false;
  for (const auto& e : *entries) {
    if (e.name == "link.png") {
      seen = true;
      EXPECT_FALSE(e.isDir);
    }
  }
  EXPECT_TRUE(seen);
  RemoveDirectoryW(link.c_str());
}

TEST(WindowsHost, WorkingDirectoryInTheHostFormAsUtf8) {
  test::TempDir dir;
  const std::filesystem::path inner = dir.path() / std::filesystem::path(u8"工作 ä");
  std::filesystem::create_directory(inner);
  wchar_t saved[MAX_PATH * 4];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH * 4, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(inner.c_str()));
  auto wd = platform::workingDir();
  SetCurrentDirectoryW(saved);
  ASSERT_TRUE(wd) << wd.error().text;
  const std::u8string want = std::filesystem::path(inner).make_preferred().u8string();
  EXPECT_EQ(*wd, std::string(want.begin(), want.end()));
  EXPECT_EQ(wd->find('/'), std::string::npos);
}

// Runs `write` with the standard handle sent to a file and returns the bytes that arrived.
template <typename Write>
std::string captureStream(DWORD which, Write write) {
  test::TempDir dir;
  const std::wstring path = (dir.path() / "stream.txt").wstring();
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<no file>";
  const HANDLE saved = GetStdHandle(which);
  SetStdHandle(which, file);
  write();
  SetStdHandle(which, saved);
  CloseHandle(file);
  const std::vector<uint8_t> bytes = test::readFileBytes(dir.path() / "stream.txt");
  return std::string(bytes.begin(), bytes.end());
}

TEST(WindowsHost, RedirectedStreamsGetTheUtf8BytesUnchanged) {
  const std::string line = "处理中，线程：0 文件: D:\\in\\a.png\n";
  const std::string summary = "1个文件处理完成 \r\n用时: 1.5ms\r\n\r\n";
  EXPECT_EQ(captureStream(STD_OUTPUT_HANDLE,
                          [&] {
                            platform::writeStdout(line);
                            platform::writeStdout(summary);
                          }),
            line + summary);
  const std::string log = "2024/01/02 03:04:05 failed to open image: open x: y\n";
  EXPECT_EQ(captureStream(STD_ERROR_HANDLE, [&] { platform::writeStderr(log); }), log);
}

TEST(WindowsHost, MonotonicClockCountsNanoseconds) {
  const int64_t t0 = platform::monotonicNanos();
  const ULONGLONG ms0 = GetTickCount64();
  Sleep(300);
  const int64_t t1 = platform::monotonicNanos();
  const ULONGLONG ms1 = GetTickCount64();
  const double clockMs = static_cast<double>(t1 - t0) / 1e6;
  const double tickMs = static_cast<double>(ms1 - ms0);
  // The tick count moves in steps of up to 16 ms; a wrong unit would be off by 1000 or more.
  EXPECT_NEAR(clockMs, tickMs, 40.0);
  EXPECT_GE(t1, t0);
}

// A pipe served by a thread of the test: it takes one client, writes `bytes` to it and
// disconnects.
class PipeServer {
 public:
  explicit PipeServer(const std::string& name, std::vector<uint8_t> bytes = {})
      : path_("\\\\.\\pipe\\" + name), bytes_(std::move(bytes)) {
    pipe_ = CreateNamedPipeW(toWide(path_).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                             1, 65536, 65536, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      if (!bytes_.empty()) {
        DWORD put = 0;
        WriteFile(pipe_, bytes_.data(), static_cast<DWORD>(bytes_.size()), &put, nullptr);
        FlushFileBuffers(pipe_);  // until the client has read it all
      }
      DisconnectNamedPipe(pipe_);
    });
  }
  ~PipeServer() {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    // A server still waiting for its client is released by one.
    const HANDLE h = CreateFileW(toWide(path_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    thread_.join();
    CloseHandle(pipe_);
  }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

std::string pipeName(const char* what) {
  return "imgbatch-test-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// A pipe as a source is read like a file, to what its server wrote; a device (NUL, or a name
// Windows takes for one) is refused, and so is a pipe as an output. Nothing waits.
TEST(WindowsHost, PipesAndDevicesNeverHoldTheOpen) {
  const std::vector<uint8_t> bytes = {'p', 'i', 'p', 'e', 'd'};
  {
    PipeServer server(pipeName("in"), bytes);
    ASSERT_TRUE(server.ok());
    auto in = platform::InputFile::open(server.path());
    ASSERT_TRUE(in) << in.error().text;
    std::vector<uint8_t> got(64);
    size_t n = 0;
    for (;;) {
      auto k = in->read(got.data() + n, got.size() - n);
      ASSERT_TRUE(k) << k.error().text;
      if (*k == 0) break;
      n += *k;
    }
    got.resize(n);
    EXPECT_EQ(got, bytes);
  }
  for (const char* device : {"NUL", "nul.png", "aux.bmp"}) {
    auto in = platform::InputFile::open(device);
    ASSERT_FALSE(in) << device;
    EXPECT_EQ(in.error().text, std::string("open ") + device + ": not a regular file");
  }
  {
    PipeServer server(pipeName("out.bmp"));
    ASSERT_TRUE(server.ok());
    auto out = platform::OutputFile::create(server.path());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "open " + server.path() + ": not a regular file");
  }
}

// The same through the tool: the piped source converts, the device ends in its log line.
TEST(WindowsHost, APipedSourceConvertsAndADeviceSourceFails) {
  test::TempDir d;
  Image img = test::patternImage(PixelModel::Gray8, 5, 4);
  auto bmp = test::encodeBytes(img, OutputFormat::BMP);
  ASSERT_TRUE(bmp.has_value());
  PipeServer server(pipeName("piped"), *bmp);
  ASSERT_TRUE(server.ok());
  const auto r = test::runTool(
      {"-file", "NUL," + server.path(), "-saveDir", "out", "-ext", "bmp", "-c", "2"}, d.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("2个文件处理完成 \r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("failed to open image: open NUL: not a regular file\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  auto decoded = test::decodeBytes(*bmp);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(test::readFileBytes(d.path() / "out" / (pipeName("piped") + ".bmp")),
            test::encodeBytes(*decoded, OutputFormat::BMP).value_or(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace imgbatch

#endif  // _WIN32
