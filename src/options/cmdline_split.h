// Splitting one command-line text into arguments, by the Windows rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace imgbatch::options {

// An empty command line gives the program path alone. Otherwise arguments are separated by spaces
// and tabs outside quotes; '"' toggles quoting, "" inside quotes is a literal '"' that ends
// quoting, and n backslashes before a '"' give n/2 backslashes, the '"' being literal when n is
// odd.
std::vector<std::string> splitCommandLine(std::string_view commandLine,
                                          std::string_view programPath);

}  // namespace imgbatch::options
