// The whole run: options, directories, task list, worker pool and summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "options/flag_set.h"

namespace imgbatch {

// The source extensions a directory scan picks up, in this order.
inline const std::vector<std::string> SExt = {"jpg", "jpeg", "png", "gif", "bmp", "tiff"};

bool isInSlice(const std::vector<std::string>& list, std::string_view value);

// Makes sure the directory exists, creating missing parents; only a failed creation is an error.
Status createDirIfNotExist(const std::string& path);

// The files of `path` (not recursing) whose lower-cased extension is in `sExt`, sorted by name
// byte by byte, each as path + "/" + name.
std::expected<std::vector<std::string>, Error> readImages(const std::string& path,
                                                          const std::vector<std::string>& sExt);

// Declares the six options of the tool, in order, with their defaults and usage texts.
void declareOptions(options::FlagSet& flags);

// Runs the tool; returns when the run is over (help requests and option errors exit inside).
void Handle(int argc, char** argv);

}  // namespace imgbatch
