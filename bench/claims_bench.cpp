// The output claims of a whole run: 60,000 tasks that share one output name (and one source)
// against 60,000 that share nothing, with sources that open and sources that fail, in list order
// on one thread and handed out in order to eight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/main/worker.h"

namespace {

using imgbatch::OutputClaims;
using imgbatch::Task;

constexpr size_t kTasks = 60000;

std::vector<Task> claimTasks(const std::string& dir, bool namesakes) {
  std::vector<Task> tasks;
  tasks.reserve(kTasks);
  for (size_t i = 0; i < kTasks; ++i) {
    tasks.push_back(
        Task{i, namesakes ? dir + "/in/a.png" : dir + "/in/a" + std::to_string(i) + ".png"});
  }
  return tasks;
}

const std::string& benchDir() {
  static const std::string dir = [] {
    const auto d = std::filesystem::temp_directory_path() / "imgbatch-claims-bench";
    std::filesystem::create_directories(d / "in");
    std::filesystem::create_directories(d / "out");
    return d.generic_string();
  }();
  return dir;
}

// One task's round through the claims, as a worker makes it (nothing is written).
void runTask(OutputClaims& claims, const Task& t, bool opened) {
  claims.beforeRead(t);
  std::string path = claims.claim(t, opened);
  benchmark::DoNotOptimize(path);
  if (opened) {
    claims.created(t);
    claims.finish(t);
  }
}

void BM_Claims(benchmark::State& state) {
  const bool namesakes = state.range(0) != 0, opened = state.range(1) != 0;
  const std::vector<Task> tasks = claimTasks(benchDir(), namesakes);
  for (auto _ : state) {
    OutputClaims claims(tasks, benchDir() + "/out", "bmp");
    for (const Task& t : tasks) runTask(claims, t, opened);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_Claims)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"namesakes", "opened"})
    ->Unit(benchmark::kMillisecond);

void BM_ClaimsEightWorkers(benchmark::State& state) {
  const bool namesakes = state.range(0) != 0, opened = state.range(1) != 0;
  const std::vector<Task> tasks = claimTasks(benchDir(), namesakes);
  for (auto _ : state) {
    OutputClaims claims(tasks, benchDir() + "/out", "bmp");
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < tasks.size();) runTask(claims, tasks[i], opened);
      });
    }
    for (std::thread& w : workers) w.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_ClaimsEightWorkers)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"namesakes", "opened"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
