#include "cmd/main/worker.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/path_rules.h"
#include "cmd/main/log.h"
#include "imageio/early_encode.h"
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
  ids.reserve(3 * tasks.size());
  std::vector<uint32_t> count;  // mentions per file
  std::vector<uint32_t> last;   // the last task that named each file, plus one
  slots_.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    Slot& s = slots_[i];
    s.direct = directOutputPath(tasks[i].path, saveDir, ext);
    s.collision = collisionOutputPath(tasks[i].path, saveDir, ext);
    const std::string* paths[3] = {&tasks[i].path, &s.direct, &s.collision};
    for (int r = 0; r < 3; ++r) {
      auto [it, added] =
          ids.try_emplace(identity.key(*paths[r]), static_cast<uint32_t>(count.size()));
      if (added) {
        count.push_back(0);
        last.push_back(0);
      }
      s.file[r] = it->second;
      // A file the task already names (its source as its direct name) keeps one mention.
      if (last[it->second] != i + 1) {
        last[it->second] = static_cast<uint32_t>(i + 1);
        ++count[it->second];
      }
    }
  }
  files_.resize(count.size());
  uint32_t at = 0;
  for (size_t f = 0; f < files_.size(); ++f) {
    files_[f].begin = files_[f].end = files_[f].settled = files_[f].written =
        files_[f].createdUpTo = at;
    at += count[f];
  }
  mentions_.assign(at, 0);
  std::fill(last.begin(), last.end(), 0);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    for (int r = 0; r < 3; ++r) {
      File& f = files_[s.file[r]];
      if (last[s.file[r]] != i + 1) {
        last[s.file[r]] = static_cast<uint32_t>(i + 1);
        ++f.end;
      }
      s.mention[r] = f.end - 1;
      mentions_[f.end - 1] |= r == 0 ? kRead : ((r == 1 ? kDirect : kCollision) | kUncreated);
    }
  }
}

bool OutputClaims::reached(const File& f, uint32_t at, Need need) const {
  switch (need) {
    case Need::kAll:
      return f.settled >= at;
    case Need::kWrites:
      return f.written >= at;
    case Need::kCreations:
      return f.createdUpTo >= at;
  }
  return false;
}

void OutputClaims::waitFor(const Slot& s, int index, Need need, std::unique_lock<std::mutex>& g,
                           MemoryBudget::Account* memory) {
  File& f = files_[s.file[index]];
  const uint32_t at = s.mention[index];
  if (reached(f, at, need)) return;
  Waiter w{at, need, {}, f.waiters};
  f.waiters = &w;
  {
    // Only a task that sleeps here counts as blocked: one that passes straight through may still
    // reserve more, and the budget must not let others exceed it meanwhile.
    std::optional<MemoryBudget::Account::Blocked> blocked;
    if (memory != nullptr) blocked.emplace(*memory);
    w.cv.wait(g, [&] { return reached(f, at, need); });
  }
  for (Waiter** p = &f.waiters; *p != nullptr; p = &(*p)->next) {
    if (*p == &w) {
      *p = w.next;
      break;
    }
  }
}

void OutputClaims::advance(File& f) {
  const uint32_t before = f.settled + f.written + f.createdUpTo;
  while (f.settled < f.end && mentions_[f.settled] == 0) ++f.settled;
  while (f.written < f.end && (mentions_[f.written] & (kDirect | kCollision | kUncreated)) == 0) {
    ++f.written;
  }
  while (f.createdUpTo < f.end && (mentions_[f.createdUpTo] & kUncreated) == 0) ++f.createdUpTo;
  if (f.settled + f.written + f.createdUpTo == before) return;
  for (Waiter* w = f.waiters; w != nullptr; w = w->next) {
    if (reached(f, w->at, w->need)) w->cv.notify_one();
  }
}

void OutputClaims::settle(const Slot& s, int index, uint8_t steps) {
  uint8_t& m = mentions_[s.mention[index]];
  m = static_cast<uint8_t>(m & ~steps);
  advance(files_[s.file[index]]);
}

void OutputClaims::beforeRead(const Task& task, MemoryBudget::Account* memory) {
  std::unique_lock<std::mutex> g(m_);
  waitFor(slots_[task.index], 0, Need::kWrites, g, memory);
}

std::string OutputClaims::claim(const Task& task, bool opened, MemoryBudget::Account* memory) {
  std::unique_lock<std::mutex> g(m_);
  Slot& s = slots_[task.index];
  settle(s, 0, kRead);
  if (!opened) {
    // Nothing is tested or written: both names stay as they are for the tasks after this one.
    settle(s, 1, kDirect | kUncreated);
    settle(s, 2, kCollision | kUncreated);
    return {};
  }
  waitFor(s, 1, Need::kCreations, g, memory);
  // Every earlier task has created the direct name or gone elsewhere, and no later one creates it
  // before this test is over.
  g.unlock();
  const bool taken = isFileExist(s.direct);
  g.lock();
  s.chosen = taken ? 2 : 1;
  if (taken) {
    settle(s, 1, kDirect | kUncreated);
  } else {
    settle(s, 2, kCollision | kUncreated);
  }
  waitFor(s, s.chosen, Need::kAll, g, memory);
  return taken ? s.collision : s.direct;
}

void OutputClaims::created(const Task& task) {
  std::lock_guard<std::mutex> g(m_);
  const Slot& s = slots_[task.index];
  settle(s, s.chosen, kUncreated);
}

void OutputClaims::finish(const Task& task) {
  std::lock_guard<std::mutex> g(m_);
  const Slot& s = slots_[task.index];
  settle(s, s.chosen, (s.chosen == 1 ? kDirect : kCollision) | kUncreated);
}

void runWorker(int index, WorkerShared& shared) {
  RasterCache rasters(shared.memory);
  // GIF's coder is serial: a helper may run it beside a large image's decoding, the bytes held
  // until the output's name is known.
  const bool gifBeside =
      shared.helpers != nullptr && outputFormatFor("." + shared.ext) == OutputFormat::GIF;
  while (auto task = shared.taskChan->take()) {
    platform::writeStdout("处理中，线程：" + std::to_string(index) + " 文件: " + task->path + "\n");
    std::optional<MemoryBudget::Account> account;
    if (shared.memory != nullptr) account.emplace(*shared.memory);
    MemoryBudget::Account* memory = account ? &*account : nullptr;
    const CodecContext ctx{shared.helpers, &rasters, memory};
    std::optional<EarlyEncode> early;
    if (gifBeside) early.emplace();
    CodecContext readCtx = ctx;
    readCtx.early = early ? &*early : nullptr;
    shared.claims->beforeRead(*task, memory);
    auto img = openImage(task->path, readCtx);
    // Waiting for an earlier task's name, this one holds its image but frees nothing: the claims
    // count it as blocked on the budget while it sleeps.
    auto claim = [&](bool opened) { return shared.claims->claim(*task, opened, memory); };
    if (!img) {
      claim(false);
      logLine("failed to open image: " + img.error().text);
      continue;
    }
    // Between its reading and its writing, a worker may decode a scan of a much larger image
    // whose decoding would otherwise have no other thread until the batch runs out of tasks.
    if (shared.helpers != nullptr) {
      shared.helpers->lend(static_cast<uint64_t>(img->width()) *
                           static_cast<uint64_t>(img->height()));
    }
    const std::string newFile = claim(true);
    const auto created = [&] { shared.claims->created(*task); };
    auto saved = early && early->ran() ? early->save(newFile, created)
                                       : saveImage(*img, newFile, ctx, created);
    shared.claims->finish(*task);
    if (!saved) logLine("failed to save image: " + saved.error().text);
  }
  // Idle workers keep no rasters while the others finish.
  rasters.release();
  shared.wg->done();
}

}  // namespace imgbatch
