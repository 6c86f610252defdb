#include "platform/memory.h"

#include <gtest/gtest.h>

namespace imgbatch::platform {
namespace {

TEST(HostMemory, LimitFilesAndProcTexts) {
  EXPECT_EQ(cgroup::parseLimit("3221225472\n"), 3221225472u);
  EXPECT_EQ(cgroup::parseLimit("max\n"), std::nullopt);
  EXPECT_EQ(cgroup::parseLimit("9223372036854771712\n"), std::nullopt);  // v1's "no limit"
  EXPECT_EQ(cgroup::parseLimit(""), std::nullopt);
  EXPECT_EQ(cgroup::parseLimit("12x"), std::nullopt);

  const std::string_view v1 = "5:cpu,cpuacct:/\n4:memory:/jobs/a\n0::/other\n";
  EXPECT_EQ(cgroup::groupPath(v1, false), "/jobs/a");
  EXPECT_EQ(cgroup::groupPath(v1, true), "/other");
  EXPECT_EQ(cgroup::groupPath("0::/user.slice/x\n", false), std::nullopt);
  EXPECT_EQ(cgroup::groupPath("3:memory,blkio:/m", false), "/m");

  EXPECT_EQ(cgroup::availableFromMeminfo("MemTotal: 100 kB\nMemAvailable:    2048 kB\n"),
            2048u * 1024);
  EXPECT_EQ(cgroup::availableFromMeminfo("MemTotal: 100 kB\n"), std::nullopt);
}

TEST(HostMemory, TheHostTellsSomething) {
  EXPECT_GT(hostMemoryLimit(), uint64_t{16} << 20);
}

}  // namespace
}  // namespace imgbatch::platform
