// The conversion worker: takes tasks until the queue is closed and empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/main/task_queue.h"
#include "imageio/helper_pool.h"

namespace imgbatch {

// True unless the status query fails because the path does not exist.
bool isFileExist(const std::string& path);

// The output base name of a task: its last element without the task's extension.
std::string outputBaseName(const std::string& task);
// saveDir/base.ext, and the collision name saveDir/base_srcext.ext.
std::string directOutputPath(const std::string& task, const std::string& saveDir,
                             const std::string& ext);
std::string collisionOutputPath(const std::string& task, const std::string& saveDir,
                                const std::string& ext);

// Chooses output paths so that no two workers write one path and every run gives the files a
// single worker would: tasks sharing a direct output path decide in task order (an earlier task
// that opened its source counts as having taken that path), a path claimed in this run counts as
// taken, and a collision path being written by another worker is waited for, never shared.
class OutputClaims {
 public:
  OutputClaims(const std::vector<Task>& tasks, const std::string& saveDir, const std::string& ext);

  // Called once per task after its source was read (opened = true) or failed (false).
  // Returns the path to write when opened; the caller must call finish() after writing.
  std::string claim(const Task& task, bool opened);
  void finish(const std::string& path);

 private:
  struct Slot {
    std::string direct, collision;
    long previous = -1;  // the previous task with the same direct path
    bool resolved = false;
    bool opened = false;
  };
  static std::string key(const std::string& path);

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::unordered_set<std::string> claimed_;   // every path chosen in this run
  std::unordered_set<std::string> inFlight_;  // paths being written now
};

struct WorkerShared {
  TaskQueue* taskChan = nullptr;
  WaitGroup* wg = nullptr;
  std::string saveDir;
  std::string ext;
  OutputClaims* claims = nullptr;
  // The run's pool, handed to the codecs so they can share an image's work with idle workers.
  HelperPool* helpers = nullptr;
};

// Converts tasks until the queue is closed and empty. The worker owns the cache its rasters come
// from and go back to, and hands it to the codecs with the run's helper pool.
void runWorker(int index, WorkerShared& shared);

}  // namespace imgbatch
