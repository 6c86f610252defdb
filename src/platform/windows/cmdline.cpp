#include "platform/cmdline.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace imgbatch::platform {

namespace {

std::wstring programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);  // truncated
  }
}

}  // namespace

// The C runtime's argv follows other rules; the tool splits the command line itself.
HostCommandLine hostCommandLine(int, char**) {
  HostCommandLine cl;
  cl.text = win::toUtf8(GetCommandLineW());
  cl.programPath = win::toUtf8(programPath());
  return cl;
}

void exitProcess(int status) {
  ExitProcess(static_cast<UINT>(status));
}

void initProcess() {
  // A drive without its medium and the like fail the call with an error code instead of
  // stopping the run at a system dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace imgbatch::platform
