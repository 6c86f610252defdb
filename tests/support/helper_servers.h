// Threads serving a helper pool for the length of a test.
#pragma once

#include <thread>
#include <vector>

#include "imageio/helper_pool.h"

namespace imgbatch {

class Servers {
 public:
  Servers(HelperPool& pool, int n) : pool_(pool) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { pool_.serve(); });
    while (pool_.idle() < n) std::this_thread::yield();
  }
  ~Servers() {
    pool_.stopServing();
    for (std::thread& t : threads_) t.join();
  }

 private:
  HelperPool& pool_;
  std::vector<std::thread> threads_;
};

}  // namespace imgbatch
