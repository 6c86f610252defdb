// Clocks: monotonic for elapsed time, local wall clock for log stamps.
#pragma once

#include <cstdint>

namespace imgbatch::platform {

int64_t monotonicNanos();

struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime localNow();

}  // namespace imgbatch::platform
