#include "platform/clock.h"

#include <ctime>

namespace imgbatch::platform {

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

LocalTime localNow() {
  const time_t t = time(nullptr);
  tm lt;
  localtime_r(&t, &lt);
  return LocalTime{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec};
}

}  // namespace imgbatch::platform
