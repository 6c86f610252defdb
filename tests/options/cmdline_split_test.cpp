#include "options/cmdline_split.h"

#include <gtest/gtest.h>

namespace imgbatch::options {
namespace {

TEST(SplitCommandLine, WindowsRules) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"", {"C:\\prog.exe"}},
      {"prog", {"prog"}},
      {"  prog \t a  b ", {"prog", "a", "b"}},
      {"prog \"D:\\my pics\"", {"prog", "D:\\my pics"}},
      // A backslash before the closing quote makes it literal; quoting stays on to the end.
      {"prog \"D:\\my pics\\\" -ext png", {"prog", "D:\\my pics\" -ext png"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog \"a\"\" b\"", {"prog", "a\"", "b"}},
      {"prog \"\" x", {"prog", "", "x"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},    // three backslashes, literal quote
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},  // two backslashes, quote toggles
      {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}},  // backslashes without a quote are literal
      {"prog \\\\server\\share\\", {"prog", "\\\\server\\share\\"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"\"C:\\Program Files\\imgbatch.exe\" -c 3", {"C:\\Program Files\\imgbatch.exe", "-c", "3"}},
      {"prog \"unterminated", {"prog", "unterminated"}},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(splitCommandLine(line, "C:\\prog.exe"), want) << line;
  }
}

}  // namespace
}  // namespace imgbatch::options
