// The whole run: options, directories, task list, worker pool and summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imageio/error.h"

namespace imgbatch {

// Runs the tool; returns when the run is over (help requests and option errors exit inside).
void Handle(int argc, char** argv);

}  // namespace imgbatch
