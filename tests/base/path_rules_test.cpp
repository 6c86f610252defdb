#include "base/path_rules.h"

#include <gtest/gtest.h>

#include "cmd/main/duration_text.h"
#include "cmd/main/worker.h"

namespace imgbatch {
namespace {

TEST(PathRules, VolumePrefix) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"D:", 2},
      {"d:\\x", 2},
      {"1:\\x", 0},
      {"\\\\host\\share\\x", 12},
      {"//host/share", 12},
      {"\\\\host", 6},
      {"\\\\.\\C:\\x", 6},
      {"\\\\?\\UNC\\host\\share\\x", 18},
      {"\\\\.\\unc\\host", 12},
      {"\\images", 0},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(volumePrefixLength(path), want) << path;
}

TEST(PathRules, AbsoluteByWindowsRules) {
  for (const char* p : {"D:/x", "D:\\", "\\\\host\\share", "//x", "\\/x"}) {
    EXPECT_TRUE(isAbsolutePath(p)) << p;
  }
  for (const char* p : {"", "D:", "D:images", "\\images", "/images", "images", "./"}) {
    EXPECT_FALSE(isAbsolutePath(p)) << p;
  }
}

TEST(PathRules, LastElementAndExtension) {
  const std::pair<const char*, const char*> last[] = {
      {"", "."},
      {"D:/in/a.png", "a.png"},
      {"D:/in/a.png/", "a.png"},
      {"D:a.png", "a.png"},
      {"D:\\", "\\"},
      {"///", "\\"},
      {"E:\\pics\\cat.gif", "cat.gif"},
      {"\\\\host\\share", "\\"},
      {"a", "a"},
  };
  for (const auto& [path, want] : last) EXPECT_EQ(lastElement(path), want) << path;
  const std::pair<const char*, const char*> ext[] = {
      {"a.b.PNG", ".PNG"}, {"D:/in.d/raw", ""}, {".png", ".png"}, {"a.", "."}, {"x\\y.gif", ".gif"},
  };
  for (const auto& [path, want] : ext) EXPECT_EQ(extensionOf(path), want) << path;
}

TEST(OutputNaming, DirectAndCollisionPaths) {
  struct Case {
    const char* task;
    const char* direct;
    const char* collision;
  };
  const Case cases[] = {
      {"D:/in/photo.PNG", "D:/out/photo.jpg", "D:/out/photo_PNG.jpg"},
      {"E:\\in\\b.gif", "D:/out/b.jpg", "D:/out/b_gif.jpg"},
      {"D:/in/a.b.c.png", "D:/out/a.b.c.jpg", "D:/out/a.b.c_png.jpg"},
      {"D:/in/raw", "D:/out/raw.jpg", "D:/out/raw_.jpg"},
      {".png", "D:/out/.jpg", "D:/out/_png.jpg"},
      {"D:/in.d/raw", "D:/out/raw.jpg", "D:/out/raw_.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directOutputPath(c.task, "D:/out", "jpg"), c.direct) << c.task;
    EXPECT_EQ(collisionOutputPath(c.task, "D:/out", "jpg"), c.collision) << c.task;
  }
  EXPECT_EQ(directOutputPath("a.png", "D:/work/./", "jpg"), "D:/work/.//a.jpg");
}

TEST(DurationText, Units) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {1500000, "1.5ms"},
      {123456789, "123.456789ms"},
      {1000000000, "1s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500, "-1.5\xC2\xB5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(durationText(ns), want) << ns;
}

}  // namespace
}  // namespace imgbatch
