#include "cmd/main/worker.h"

#include <unordered_map>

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

OutputClaims::OutputClaims(const std::vector<Task>& tasks, const std::string& saveDir,
                           const std::string& ext) {
  platform::FileIdentity identity;
  std::unordered_map<std::string, uint32_t> ids;
  slots_.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    Slot& s = slots_[i];
    s.direct = directOutputPath(tasks[i].path, saveDir, ext);
    s.collision = collisionOutputPath(tasks[i].path, saveDir, ext);
    const std::string* paths[3] = {&tasks[i].path, &s.direct, &s.collision};
    for (int r = 0; r < 3; ++r) {
      auto [it, added] =
          ids.try_emplace(identity.key(*paths[r]), static_cast<uint32_t>(files_.size()));
      if (added) files_.emplace_back();
      const uint32_t id = it->second;
      s.file[r] = id;
      std::vector<Mention>& list = files_[id].mentions;
      const uint8_t role = static_cast<uint8_t>(1 << r);
      // A file this task already names (its source as its direct name) keeps one mention.
      if (!list.empty() && list.back().task == i) {
        list.back().pending |= role;
        list.back().mayWrite = list.back().mayWrite || r > 0;
      } else {
        list.push_back(Mention{static_cast<uint32_t>(i), role, r > 0});
      }
      s.at[r] = static_cast<uint32_t>(list.size() - 1);
    }
  }
  for (File& f : files_) advance(f);
}

void OutputClaims::advance(File& f) {
  const size_t n = f.mentions.size();
  while (f.settled < n && f.mentions[f.settled].pending == 0) ++f.settled;
  while (f.writesSettled < n &&
         (!f.mentions[f.writesSettled].mayWrite || f.mentions[f.writesSettled].pending == 0)) {
    ++f.writesSettled;
  }
}

void OutputClaims::settle(const Slot& s, int index) {
  File& f = files_[s.file[index]];
  Mention& m = f.mentions[s.at[index]];
  m.pending = static_cast<uint8_t>(m.pending & ~(1 << index));
  if (m.pending != 0) return;
  const size_t settled = f.settled, writesSettled = f.writesSettled;
  advance(f);
  if (f.settled != settled || f.writesSettled != writesSettled) cv_.notify_all();
}

void OutputClaims::beforeRead(const Task& task) {
  std::unique_lock<std::mutex> g(m_);
  const Slot& s = slots_[task.index];
  const File& f = files_[s.file[0]];
  cv_.wait(g, [&] { return f.writesSettled >= s.at[0]; });
}

std::string OutputClaims::claim(const Task& task, bool opened) {
  std::unique_lock<std::mutex> g(m_);
  Slot& s = slots_[task.index];
  settle(s, 0);
  if (!opened) {
    // Nothing is tested or written: both names stay as they are for the tasks after this one.
    settle(s, 1);
    settle(s, 2);
    return {};
  }
  const File& direct = files_[s.file[1]];
  cv_.wait(g, [&] { return direct.writesSettled >= s.at[1]; });
  // No earlier task writes the direct name any more and no later one before this test is over.
  g.unlock();
  const bool taken = isFileExist(s.direct);
  g.lock();
  s.chosen = taken ? 2 : 1;
  settle(s, taken ? 1 : 2);
  const File& out = files_[s.file[s.chosen]];
  cv_.wait(g, [&] { return out.settled >= s.at[s.chosen]; });
  return taken ? s.collision : s.direct;
}

void OutputClaims::finish(const Task& task) {
  std::lock_guard<std::mutex> g(m_);
  const Slot& s = slots_[task.index];
  settle(s, s.chosen);
}

void runWorker(int index, WorkerShared& shared) {
  while (auto task = shared.taskChan->take()) {
    platform::writeStdout("处理中，线程：" + std::to_string(index) + " 文件: " + task->path + "\n");
    shared.claims->beforeRead(*task);
    auto img = openImage(task->path);
    if (!img) {
      shared.claims->claim(*task, false);
      logLine("failed to open image: " + img.error().text);
      continue;
    }
    const std::string newFile = shared.claims->claim(*task, true);
    auto saved = saveImage(*img, newFile);
    shared.claims->finish(*task);
    if (!saved) logLine("failed to save image: " + saved.error().text);
  }
  // Idle workers keep no rasters while the others finish.
  releaseCachedRasters();
  shared.wg->done();
}

}  // namespace imgbatch
