// Idle threads lent to the work of one image.
//
// A thread with nothing left to do calls serve() and stays there until stopServing(). Code whose
// work several threads can share calls share(): the calling thread runs its own part while every
// serving thread that is idle now or becomes idle before the work is used up, up to a limit, runs
// the helpers' part, and share() returns once every one of them has returned. The two parts
// divide the work between them (rows taken from an atomic counter, say); the helpers' part returns
// only when nothing is left to take, and the caller's part finishes everything even when no helper
// comes.
//
// A pool serves one run at a time: whoever starts the threads that serve it owns it and ends their
// serving, after which it can serve another run. There is no pool of the process; code that
// shares work is handed the pool to share it with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace imgbatch {

class HelperPool {
 public:
  // Threads waiting in serve() for work now.
  int idle() const;
  // Times a serving thread has taken part in shared work.
  uint64_t joins() const;

  // Runs own() here and work() on at most maxHelpers helpers; returns when all have returned.
  // A helper joins the open work of the largest `weight` (the pixels of the image it serves), the
  // oldest among equals; `lent`, when given, is what a busy thread may run through lend().
  void share(const std::function<void()>& own, const std::function<void()>& work, int maxHelpers,
             const std::function<void()>* lent = nullptr, uint64_t weight = 0);
  // A busy thread between two steps of its own work: runs `lent` of the heaviest open job that
  // offers one and weighs more than twice `weight`; whether there was one.
  bool lend(uint64_t weight);

  // Takes part in shared work until stopServing() is called.
  void serve();
  // Makes every thread in serve() return, and every later call return at once.
  void stopServing();
  // Lets serve() take part again. Call it only once every thread that served has returned and
  // no thread will call serve() for the run that ended.
  void restartServing();

 private:
  struct Job {
    const std::function<void()>* work;
    int maxHelpers;
    int joined = 0;  // helpers that have taken part
    int active = 0;  // helpers inside work() now
    bool usedUp = false;
    const std::function<void()>* lent = nullptr;
    uint64_t weight = 0;
  };
  Job* openJob();

  mutable std::mutex m_;
  std::condition_variable wake_;  // serving threads: a job was posted or serving ends
  std::condition_variable left_;  // share(): a helper left its job
  std::list<Job*> jobs_;
  int idle_ = 0;
  uint64_t joins_ = 0;
  bool stopped_ = false;
};

// share() on `pool`, or own() alone when there is no pool to share with.
void shareWork(HelperPool* pool, const std::function<void()>& own,
               const std::function<void()>& work, int maxHelpers,
               const std::function<void()>* lent = nullptr, uint64_t weight = 0);

}  // namespace imgbatch
