// Windows error codes that the file-system layer gives a meaning of its own.
#pragma once

#include <cstdint>

namespace imgbatch::platform::win {

// File not found, path not found and network path not found: the path is not there.
inline bool isAbsenceCode(uint32_t code) {
  return code == 2 || code == 3 || code == 53;
}

// ERROR_INVALID_NAME, reported for a path that the wide APIs cannot be given.
inline constexpr uint32_t kInvalidNameCode = 123;

}  // namespace imgbatch::platform::win
