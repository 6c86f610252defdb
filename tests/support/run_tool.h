// Runs the built imgbatch executable with standard output and standard error kept apart.
#pragma once

#include <string>
#include <vector>

namespace imgbatch::test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// args excludes the program name; cwd empty means the test's own working directory.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd = "");

// The path of the built executable.
std::string toolPath();

}  // namespace imgbatch::test
