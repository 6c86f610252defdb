#include "platform/clock.h"

#include <windows.h>

namespace imgbatch::platform {

int64_t monotonicNanos() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const int64_t ticks = c.QuadPart;
  // Whole seconds and the remainder apart, so the product never overflows.
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

LocalTime localNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace imgbatch::platform
