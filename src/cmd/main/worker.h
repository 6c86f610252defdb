// The conversion worker: takes tasks until the queue is closed and empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/main/task_queue.h"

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
// order: before reading its source or testing its direct name a task waits until every earlier
// task that may write that file has written it or chosen its other name; before writing a file it
// waits until every earlier task that names the file is done with it. Every other step goes at
// once. Waits only ever point to earlier tasks and the queue hands tasks out in list order, so the
// earliest unfinished task can always go on. For each file the tasks that name it form one list
// with two finished prefixes, so the bookkeeping is linear in the number of tasks.
class OutputClaims {
 public:
  OutputClaims(const std::vector<Task>& tasks, const std::string& saveDir, const std::string& ext);

  // Before the task reads its source: waits until the source is as the earlier tasks leave it.
  void beforeRead(const Task& task);
  // After the read, which gave an image (opened = true) or failed. When it did, tests the direct
  // name, steps aside when it is taken and returns the path to write once no earlier task needs
  // that file any more; the caller then calls finish() when the write is over, however it ended.
  std::string claim(const Task& task, bool opened);
  void finish(const Task& task);

 private:
  // One task naming one file, in one or more roles.
  struct Mention {
    uint32_t task;
    uint8_t pending;  // bit r: the steps on file[r] of the task are still to come
    bool mayWrite;    // named as an output
  };
  struct File {
    std::vector<Mention> mentions;  // in task order
    size_t settled = 0;             // mentions before this one are all done
    size_t writesSettled = 0;       // the outputs among the mentions before this one are done
  };
  struct Slot {
    std::string direct, collision;
    uint32_t file[3];  // source, direct, collision
    uint32_t at[3];    // the task's mention in each
    int chosen = 0;    // the index written: 1 (direct) or 2 (collision)
  };

  // The task is done with its file of that index (0 source, 1 direct, 2 collision).
  void settle(const Slot& s, int index);
  void advance(File& f);

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::vector<File> files_;
};

struct WorkerShared {
  TaskQueue* taskChan = nullptr;
  WaitGroup* wg = nullptr;
  std::string saveDir;
  std::string ext;
  OutputClaims* claims = nullptr;
};

void runWorker(int index, WorkerShared& shared);

}  // namespace imgbatch
