// Elapsed time as text: 0s, 999ns, 1.5µs, 1.5ms, 1h2m3.5s.
#pragma once

#include <cstdint>
#include <string>

namespace imgbatch {

std::string durationText(int64_t nanos);

}  // namespace imgbatch
