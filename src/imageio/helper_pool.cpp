#include "imageio/helper_pool.h"

namespace imgbatch {

int HelperPool::idle() const {
  std::lock_guard<std::mutex> g(m_);
  return idle_;
}

uint64_t HelperPool::joins() const {
  std::lock_guard<std::mutex> g(m_);
  return joins_;
}

HelperPool::Job* HelperPool::openJob() {
  // The heaviest job first, then the oldest.
  Job* best = nullptr;
  for (Job* job : jobs_) {
    if (!job->usedUp && job->joined < job->maxHelpers &&
        (best == nullptr || job->weight > best->weight)) {
      best = job;
    }
  }
  return best;
}

bool HelperPool::lend(uint64_t weight) {
  std::unique_lock<std::mutex> g(m_);
  Job* job = nullptr;
  for (Job* j : jobs_) {
    if (j->lent != nullptr && !j->usedUp && j->joined < j->maxHelpers && j->weight > 2 * weight &&
        (job == nullptr || j->weight > job->weight)) {
      job = j;
    }
  }
  if (job == nullptr) return false;
  // A lender takes no helper's place: what it takes is bounded by the part it runs.
  ++job->active;
  g.unlock();
  (*job->lent)();
  g.lock();
  if (--job->active == 0) left_.notify_all();
  return true;
}

void HelperPool::share(const std::function<void()>& own, const std::function<void()>& work,
                       int maxHelpers, const std::function<void()>* lent, uint64_t weight) {
  Job job{&work, maxHelpers};
  job.lent = lent;
  job.weight = weight;
  if (maxHelpers <= 0) {
    own();
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  own();
  std::unique_lock<std::mutex> g(m_);
  jobs_.remove(&job);
  left_.wait(g, [&] { return job.active == 0; });
}

void HelperPool::serve() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    ++idle_;
    Job* job = nullptr;
    wake_.wait(g, [&] { return stopped_ || (job = openJob()) != nullptr; });
    --idle_;
    if (stopped_) return;
    ++job->joined;
    ++joins_;
    ++job->active;
    g.unlock();
    (*job->work)();
    g.lock();
    // The work function returns only once nothing is left to take.
    job->usedUp = true;
    if (--job->active == 0) left_.notify_all();
  }
}

void HelperPool::stopServing() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void HelperPool::restartServing() {
  std::lock_guard<std::mutex> g(m_);
  stopped_ = false;
}

void shareWork(HelperPool* pool, const std::function<void()>& own,
               const std::function<void()>& work, int maxHelpers, const std::function<void()>* lent,
               uint64_t weight) {
  if (pool == nullptr) {
    own();
    return;
  }
  pool->share(own, work, maxHelpers, lent, weight);
}

}  // namespace imgbatch
