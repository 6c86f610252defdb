// Standard output and standard error: each text goes out in one write under the stream's lock.
#pragma once

#include <string_view>

namespace imgbatch::platform {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace imgbatch::platform
