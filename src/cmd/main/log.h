// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message".
#pragma once

#include <string>
#include <string_view>

namespace imgbatch {

std::string logLineText(std::string_view message);
void logLine(std::string_view message);

}  // namespace imgbatch
