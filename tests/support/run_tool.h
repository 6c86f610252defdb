// Runs the built imgbatch executable with standard output and standard error kept apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace imgbatch::test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// args excludes the program name; cwd empty means the test's own working directory.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd = "");

// The path of the built executable, in the form the test's host opens.
std::string toolPath();

// One argument quoted so that the Windows command-line rules give it back unchanged, and a
// whole command line made of such arguments, separated by single spaces.
std::string quoteWindowsArg(std::string_view arg);
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace imgbatch::test
