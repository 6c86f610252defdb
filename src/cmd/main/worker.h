// The conversion worker: takes tasks until the queue is closed and empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/main/task_queue.h"
#include "imageio/helper_pool.h"
#include "imageio/memory_budget.h"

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

// Orders the file steps of the tasks so that any number of workers leaves the files and writes
// the log lines of one worker taking the tasks in list order.
//
// A task touches up to three files: it reads its source, tests its direct output name, and writes
// either that name or its step-aside name. Files are told apart by platform::FileIdentity. Two
// steps on one file conflict when one of them may write it, and conflicting steps keep the task
// order. Before reading its source a task waits until every earlier task that may write that file
// has written it or chosen its other name; before testing its direct name, until each of them
// has created the file or chosen the other name (a file once created stays, so the test already
// has its answer while the earlier task still encodes); before writing a file, until every
// earlier task that names the file is done with it. Every other step goes at once. Waits only
// ever point to earlier tasks and the queue hands tasks out in list order, so the earliest
// unfinished task can always go on. The tasks that name one file form one list in task order
// with three finished prefixes, so the bookkeeping is linear in the number of tasks, and a wait
// wakes only the task it is for.
class OutputClaims {
 public:
  OutputClaims(const std::vector<Task>& tasks, const std::string& saveDir, const std::string& ext);

  // Before the task reads its source: waits until the source is as the earlier tasks leave it.
  // A task that sleeps in a wait counts as blocked on `memory`, its account on the run's budget,
  // if it has one: it frees nothing until an earlier task goes on.
  void beforeRead(const Task& task, MemoryBudget::Account* memory = nullptr);
  // After the read, which gave an image (opened = true) or failed. When it did, tests the direct
  // name, steps aside when it is taken and returns the path to write once no earlier task needs
  // that file any more; the caller then calls created() once the file is created, if it is, and
  // finish() when the write is over, however it ended.
  std::string claim(const Task& task, bool opened, MemoryBudget::Account* memory = nullptr);
  void created(const Task& task);
  void finish(const Task& task);

 private:
  // The steps still to come of one task on one file; a task names each file once.
  enum Pending : uint8_t { kRead = 1, kDirect = 2, kCollision = 4, kUncreated = 8 };
  enum class Need : uint8_t { kAll, kWrites, kCreations };
  struct Waiter {
    uint32_t at;
    Need need;
    std::condition_variable cv;
    Waiter* next = nullptr;
  };
  struct File {
    // Its mentions, mentions_[begin, end), in task order; before each prefix every mention is
    // done, every output is written (or declined), every output is created (or declined).
    uint32_t begin = 0, end = 0;
    uint32_t settled = 0, written = 0, createdUpTo = 0;
    Waiter* waiters = nullptr;
  };
  struct Slot {
    std::string direct, collision;
    uint32_t file[3];     // source, direct name, step-aside name
    uint32_t mention[3];  // the task's entry in mentions_ for each
    int chosen = 0;       // 1 (direct) or 2 (step-aside)
  };

  bool reached(const File& f, uint32_t at, Need need) const;
  void waitFor(const Slot& s, int index, Need need, std::unique_lock<std::mutex>& g,
               MemoryBudget::Account* memory);
  // The task is done with these steps on its file of that index (0 source, 1 direct, 2 aside).
  void settle(const Slot& s, int index, uint8_t steps);
  void advance(File& f);

  std::mutex m_;
  std::vector<Slot> slots_;
  std::vector<File> files_;
  std::vector<uint8_t> mentions_;  // the pending steps
};

struct WorkerShared {
  TaskQueue* taskChan = nullptr;
  WaitGroup* wg = nullptr;
  std::string saveDir;
  std::string ext;
  OutputClaims* claims = nullptr;
  // The run's pool, handed to the codecs so they can share an image's work with idle workers.
  HelperPool* helpers = nullptr;
  // The run's memory budget: each task reserves its rasters and large buffers on it.
  MemoryBudget* memory = nullptr;
};

// Converts tasks until the queue is closed and empty. The worker owns the cache its rasters come
// from and go back to, and hands it to the codecs with the run's helper pool and, for each task,
// an account on the run's memory budget.
void runWorker(int index, WorkerShared& shared);

}  // namespace imgbatch
