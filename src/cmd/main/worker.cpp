#include "cmd/main/worker.h"

#include "base/path_rules.h"
#include "cmd/main/log.h"
#include "imageio/open_image.h"
#include "imageio/save_image.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace imgbatch {

bool isFileExist(const std::string& path) {
  const platform::PathStatus st = platform::statPath(path);
  return st.ok || !st.absent;
}

std::string outputBaseName(const std::string& task) {
  std::string base = lastElement(task);
  const std::string ext = extensionOf(task);
  if (!ext.empty() && base.size() >= ext.size() &&
      base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
    base.resize(base.size() - ext.size());
  }
  return base;
}

std::string directOutputPath(const std::string& task, const std::string& saveDir,
                             const std::string& ext) {
  return saveDir + "/" + outputBaseName(task) + "." + ext;
}

std::string collisionOutputPath(const std::string& task, const std::string& saveDir,
                                const std::string& ext) {
  std::string srcExt = extensionOf(task);
  if (!srcExt.empty()) srcExt.erase(0, 1);
  return saveDir + "/" + outputBaseName(task) + "_" + srcExt + "." + ext;
}

std::string OutputClaims::key(const std::string& path) {
  return platform::pathIdentityKey(path);
}

OutputClaims::OutputClaims(const std::vector<Task>& tasks, const std::string& saveDir,
                           const std::string& ext) {
  slots_.resize(tasks.size());
  std::unordered_map<std::string, long> last;
  for (size_t i = 0; i < tasks.size(); ++i) {
    Slot& s = slots_[i];
    s.direct = directOutputPath(tasks[i].path, saveDir, ext);
    s.collision = collisionOutputPath(tasks[i].path, saveDir, ext);
    auto [it, inserted] = last.try_emplace(key(s.direct), static_cast<long>(i));
    if (!inserted) {
      s.previous = it->second;
      it->second = static_cast<long>(i);
    }
  }
}

std::string OutputClaims::claim(const Task& task, bool opened) {
  std::unique_lock<std::mutex> g(m_);
  Slot& s = slots_[task.index];
  // Earlier tasks with the same direct path decide first.
  if (s.previous >= 0) {
    cv_.wait(g, [&] { return slots_[static_cast<size_t>(s.previous)].resolved; });
  }
  bool takenBefore = false;
  for (long j = s.previous; j >= 0; j = slots_[static_cast<size_t>(j)].previous) {
    if (slots_[static_cast<size_t>(j)].opened) {
      takenBefore = true;
      break;
    }
  }
  s.opened = opened;
  if (!opened) {
    s.resolved = true;
    cv_.notify_all();
    return {};
  }
  std::string path = s.direct;
  if (takenBefore || claimed_.contains(key(path)) || isFileExist(path)) path = s.collision;
  // Never two writers on one path: wait for one that is still writing it.
  cv_.wait(g, [&] { return !inFlight_.contains(key(path)); });
  claimed_.insert(key(path));
  inFlight_.insert(key(path));
  s.resolved = true;
  cv_.notify_all();
  return path;
}

void OutputClaims::finish(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(m_);
    inFlight_.erase(key(path));
  }
  cv_.notify_all();
}

void runWorker(int index, WorkerShared& shared) {
  RasterCache rasters;
  const CodecContext ctx{shared.helpers, &rasters};
  while (auto task = shared.taskChan->take()) {
    platform::writeStdout("处理中，线程：" + std::to_string(index) + " 文件: " + task->path + "\n");
    auto img = openImage(task->path, ctx);
    if (!img) {
      shared.claims->claim(*task, false);
      logLine("failed to open image: " + img.error().text);
      continue;
    }
    const std::string newFile = shared.claims->claim(*task, true);
    auto saved = saveImage(*img, newFile, ctx);
    shared.claims->finish(newFile);
    if (!saved) logLine("failed to save image: " + saved.error().text);
  }
  // Idle workers keep no rasters while the others finish.
  rasters.release();
  shared.wg->done();
}

}  // namespace imgbatch
