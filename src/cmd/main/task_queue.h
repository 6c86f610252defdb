// The task queue (a closable FIFO) and the completion counter shared by driver and workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace imgbatch {

struct Task {
  size_t index = 0;  // position in the task list
  std::string path;  // exactly as queued
};

class TaskQueue {
 public:
  void push(Task t);
  void close();
  // The next task; nullopt once the queue is closed and empty. Waits while open and empty.
  std::optional<Task> take();
  size_t remaining() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> q_;
  bool closed_ = false;
};

class WaitGroup {
 public:
  void add(int n);
  void done();
  void wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace imgbatch
