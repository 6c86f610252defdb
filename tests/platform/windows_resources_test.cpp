// The resources built into imgbatch.exe: version record, manifest and icon, read back from the
// file the way Windows reads them.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using platform::win::toWide;

std::wstring versionString(const std::vector<uint8_t>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT len = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &len) || len == 0) return L"<none>";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsResources, VersionRecord) {
  const std::wstring exe = toWide(test::toolPath());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version record in " << test::toolPath();
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  EXPECT_EQ(versionString(block, L"FileVersion"), L"v1.1.0.0");
  EXPECT_EQ(versionString(block, L"ProductVersion"), L"v1.1.0.0");
  EXPECT_EQ(versionString(block, L"OriginalFilename"), L"imgbatch.exe");
}

// The tool's image, loaded as data: its resources can be read, its code is never run.
class ToolImage {
 public:
  ToolImage()
      : module_(LoadLibraryExW(toWide(test::toolPath()).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ToolImage() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool loaded() const { return module_ != nullptr; }
  std::vector<uint8_t> resource(const wchar_t* type, const wchar_t* name) const {
    const HRSRC r = FindResourceW(module_, name, type);
    if (r == nullptr) return {};
    const HGLOBAL g = LoadResource(module_, r);
    const auto* p = static_cast<const uint8_t*>(LockResource(g));
    if (p == nullptr) return {};
    return std::vector<uint8_t>(p, p + SizeofResource(module_, r));
  }

 private:
  HMODULE module_;
};

TEST(WindowsResources, ManifestAsksForTheInvokersLevelWithoutUiAccess) {
  ToolImage tool;
  ASSERT_TRUE(tool.loaded()) << test::toolPath();
  const std::vector<uint8_t> bytes = tool.resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(bytes.empty()) << "no application manifest";
  const std::string xml(bytes.begin(), bytes.end());
  const size_t at = xml.find("<requestedExecutionLevel");
  ASSERT_NE(at, std::string::npos) << xml;
  const std::string element = xml.substr(at, xml.find('>', at) - at);
  EXPECT_NE(element.find("level=\"asInvoker\""), std::string::npos) << element;
  EXPECT_NE(element.find("uiAccess=\"false\""), std::string::npos) << element;
}

// The resource types by number: RT_ICON and friends name the narrow forms without UNICODE.
const wchar_t* const kIconType = MAKEINTRESOURCEW(3);
const wchar_t* const kIconGroupType = MAKEINTRESOURCEW(14);

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

TEST(WindowsResources, IconIsTheProjectsIcon) {
  // The .ico file holds a directory of 16-byte entries and the images; the executable holds the
  // same directory as an icon group of 14-byte entries naming one icon resource per image.
  const std::vector<uint8_t> ico =
      test::readFileBytes(std::filesystem::u8path(test::buildHostPath(IMGBATCH_ICON_FILE)));
  ASSERT_GE(ico.size(), 6u);
  const size_t count = le16(ico.data() + 4);
  ASSERT_GE(ico.size(), 6 + 16 * count);

  ToolImage tool;
  ASSERT_TRUE(tool.loaded());
  const std::vector<uint8_t> group = tool.resource(kIconGroupType, MAKEINTRESOURCEW(1));
  ASSERT_EQ(group.size(), 6 + 14 * count) << "icon group missing or of another size";
  EXPECT_EQ(le16(group.data() + 2), 1);  // icons, not cursors
  EXPECT_EQ(le16(group.data() + 4), count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* fileEntry = ico.data() + 6 + 16 * i;
    const uint8_t* groupEntry = group.data() + 6 + 14 * i;
    // Width, height, colours, reserved, planes, bit count and byte count agree.
    EXPECT_EQ(std::memcmp(fileEntry, groupEntry, 12), 0) << "entry " << i;
    const uint32_t size = le32(fileEntry + 8), offset = le32(fileEntry + 12);
    ASSERT_LE(offset + size, ico.size());
    const std::vector<uint8_t> image =
        tool.resource(kIconType, MAKEINTRESOURCEW(le16(groupEntry + 12)));
    EXPECT_TRUE(image == std::vector<uint8_t>(ico.begin() + offset, ico.begin() + offset + size))
        << "image " << i << " differs from the icon file";
  }
}

}  // namespace
}  // namespace imgbatch

#endif  // _WIN32
