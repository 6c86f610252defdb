#include "cmd/main/task_queue.h"

namespace imgbatch {

void TaskQueue::push(Task t) {
  {
    std::lock_guard<std::mutex> g(m_);
    q_.push_back(std::move(t));
  }
  cv_.notify_one();
}

void TaskQueue::close() {
  {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Task> TaskQueue::take() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  Task t = std::move(q_.front());
  q_.pop_front();
  return t;
}

size_t TaskQueue::remaining() const {
  std::lock_guard<std::mutex> g(m_);
  return q_.size();
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> g(m_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard<std::mutex> g(m_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return count_ <= 0; });
}

}  // namespace imgbatch
