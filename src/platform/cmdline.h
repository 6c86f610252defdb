// The process's argument list and its exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace imgbatch::platform {

// The command line as the host hands it over, as UTF-8. POSIX gives the argument list; Windows
// gives one text (GetCommandLineW), which the caller splits by the tool's own rules, and the
// program's path, which an empty command line stands for.
struct HostCommandLine {
  std::vector<std::string> args;    // POSIX: argv unchanged, the invocation name first
  std::optional<std::string> text;  // Windows: the whole command line
  std::string programPath;          // Windows: the executable's path
};
HostCommandLine hostCommandLine(int argc, char** argv);

[[noreturn]] void exitProcess(int status);

// Process-wide set-up before the run: on POSIX a write to a closed pipe or past the file-size
// limit fails with an error code instead of ending the process, so such failures are reported
// like any other write failure.
void initProcess();

}  // namespace imgbatch::platform
