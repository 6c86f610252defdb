// Threads serving a helper pool for the length of a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_sink.h"
#include "base/error.h"
#include "imageio/codec_context.h"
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

// Until when a test tries again for a serving thread to join: a thread joins only when it wakes
// before the work is used up, which a loaded machine may delay for many images.
inline std::chrono::steady_clock::time_point joinDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// Runs `once` (which returns false to stop, on a failure) with all `servers` idle each time,
// until a serving thread has joined the pool's work or ten seconds have passed: a thread joins
// only when it wakes before the work is used up, which a loaded machine may delay for many
// images. Returns whether one joined (true at once when there are no servers).
template <class Once>
bool runUntilJoined(HelperPool& pool, int servers, Once once) {
  const uint64_t before = pool.joins();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    while (pool.idle() < servers) std::this_thread::yield();
    if (!once()) return false;
    if (servers == 0) return true;
  } while (pool.joins() == before && std::chrono::steady_clock::now() < until);
  return pool.joins() > before;
}

// Writes `img` with `write(img, sink, ctx)` while `servers` threads serve the pool, until one has
// joined; each file must be `alone`, the one written without helpers.
template <class Write, class Img>
void expectSameFileWithHelpers(HelperPool& pool, int servers, const Img& img,
                               const std::vector<uint8_t>& alone, Write write) {
  const bool joined = runUntilJoined(pool, servers, [&] {
    MemorySink sink;
    const Status s = write(img, sink, CodecContext{&pool, nullptr});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
    EXPECT_TRUE(sink.data == alone);
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(joined);
}

}  // namespace imgbatch
