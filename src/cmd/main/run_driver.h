// The whole run: options, directories, task list, worker pool and summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imageio/helper_pool.h"
#include "imageio/memory_budget.h"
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

// Converts each source into saveDir with the extension ext on up to `concurrency` workers (never
// more than one per source) and returns the number of tasks handled. When `concurrency` exceeds
// the sources, the threads left over serve `helpers` from the start, so that even one image is
// worked on by `concurrency` threads. The batch owns what its
// workers share: the task queue and the output claims; a worker with nothing left to take serves
// `helpers` until the batch ends, and the codecs of the other workers share their work with it.
// When the batch returns nobody serves the pool any more, and it can serve another batch; two
// batches side by side each need a pool of their own. With `memory`, every task reserves its
// rasters and large buffers on it, waiting while others hold what it needs.
size_t runBatch(const std::vector<std::string>& sources, const std::string& saveDir,
                const std::string& ext, int64_t concurrency, HelperPool& helpers,
                MemoryBudget* memory = nullptr);

// The budget for a run: what the host gives this process less a margin, or no bound when the
// host tells nothing.
uint64_t runMemoryBudget();

// Runs the tool; returns when the run is over (help requests and option errors exit inside).
void Handle(int argc, char** argv);

}  // namespace imgbatch
