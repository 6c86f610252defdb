// The process's argument list and its exit.
#pragma once

#include <string>
#include <vector>

namespace imgbatch::platform {

// The arguments, the invocation name first, as UTF-8. POSIX hands argv over unchanged; Windows
// splits its own command line (GetCommandLineW) by the tool's splitting rules.
std::vector<std::string> commandLineArgs(int argc, char** argv);

[[noreturn]] void exitProcess(int status);

}  // namespace imgbatch::platform
