// Arguments reach the tool exactly: quoted by the Windows rules, split back by the tool.
#include <gtest/gtest.h>

#include "options/cmdline_split.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

const std::vector<std::string> kAwkwardArgs = {
    "plain",
    "",
    "D:\\my pics\\a b.png",
    "ends in backslash\\",
    "two\\\\",
    "quote\"inside",
    "\\\"",
    "\\\\\"x",
    "tab\there",
    "\"",
    "图片 文件.png",
};

TEST(WindowsQuoting, SplittingGivesEveryArgumentBack) {
  std::vector<std::string> argv = {"C:\\Program Files\\imgbatch\\imgbatch.exe"};
  argv.insert(argv.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
  EXPECT_EQ(options::splitCommandLine(test::windowsCommandLine(argv), "unused"), argv);
  for (const std::string& a : kAwkwardArgs) {
    EXPECT_EQ(options::splitCommandLine("x " + test::quoteWindowsArg(a), "unused"),
              (std::vector<std::string>{"x", a}))
        << test::quoteWindowsArg(a);
  }
}

TEST(WindowsQuoting, TheToolReceivesTheArgumentsAsTyped) {
  // Each task is printed exactly as it arrived; none of them exists, so each is logged too.
  test::TempDir out;
  for (const std::string& task : kAwkwardArgs) {
    if (task.empty()) continue;  // an empty list means "scan the directory"
    const test::ToolRun run = test::runTool({"-file", task, "-saveDir", out.str(), "-c", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("处理中，线程：0 文件: " + task + "\n")) << run.out;
    EXPECT_NE(run.err.find("failed to open image: open " + task + ": "), std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace imgbatch
