// The process's argument list and its exit.
#pragma once

#include <string>
#include <vector>

namespace imgbatch::platform {

// The arguments, the invocation name first, as UTF-8. POSIX hands argv over unchanged; Windows
// splits its own command line (GetCommandLineW) by the tool's splitting rules.
std::vector<std::string> commandLineArgs(int argc, char** argv);

[[noreturn]] void exitProcess(int status);

// Process-wide set-up before the run: on POSIX a write to a closed pipe or past the file-size
// limit fails with an error code instead of ending the process, so such failures are reported
// like any other write failure.
void initProcess();

}  // namespace imgbatch::platform
