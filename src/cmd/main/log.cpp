#include "cmd/main/log.h"

#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/console.h"

namespace imgbatch {

std::string logLineText(std::string_view message) {
  const platform::LocalTime t = platform::localNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line = stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  platform::writeStderr(logLineText(message));
}

}  // namespace imgbatch
