#include "cmd/main/run_driver.h"

#include <algorithm>
#include <thread>

#include "base/path_rules.h"
#include "cmd/main/duration_text.h"
#include "cmd/main/task_queue.h"
#include "cmd/main/worker.h"
#include "imageio/helper_pool.h"
#include "options/cmdline_split.h"
#include "options/flag_set.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace imgbatch {

bool isInSlice(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

namespace {

std::string toLowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Creates the directory after its parents; a path that ends up a directory is success.
Status makeDirWithParents(const std::string& path) {
  const platform::PathStatus st = platform::statPath(path);
  if (st.ok) {
    if (st.isDir) return {};
    return fail(ErrorKind::Host, "mkdir " + path + ": not a directory");
  }
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  if (cut > 0) {
    size_t parentEnd = cut;
    while (parentEnd > 0 && isSeparator(path[parentEnd - 1])) --parentEnd;
    const std::string parent = path.substr(0, parentEnd);
    if (parentEnd > volumePrefixLength(path)) {
      if (auto s = makeDirWithParents(parent); !s) return s;
    }
  }
  auto made = platform::makeDir(path);
  if (!made) {
    const platform::PathStatus again = platform::statPath(path);
    if (again.ok && again.isDir) return {};
    return made;
  }
  return {};
}

}  // namespace

Status createDirIfNotExist(const std::string& path) {
  const platform::PathStatus st = platform::statPath(path);
  if (!st.ok && st.absent) return makeDirWithParents(path);
  return {};
}

std::expected<std::vector<std::string>, Error> readImages(const std::string& path,
                                                          const std::vector<std::string>& sExt) {
  auto entries = platform::listDir(path);
  if (!entries) return std::unexpected(entries.error());
  std::sort(
      entries->begin(), entries->end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> out;
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir) continue;
    std::string ext = extensionOf(e.name);
    ext.erase(0, std::min(ext.find_first_not_of('.'), ext.size()));
    if (isInSlice(sExt, toLowerAscii(ext))) out.push_back(path + "/" + e.name);
  }
  return out;
}

void declareOptions(options::FlagSet& flags) {
  flags.declareString("file", "", "图片文件的路径");
  flags.declareString("dir", "", "图片目录,所有图片都会转换");
  flags.declareString("saveDir", "./", "图片转换后保存目录");
  flags.declareString("ext", "jpg", "转换后的格式");
  flags.declareInt("c", 5, "开启协程处理任务数量");
  flags.declareString("帮助", "",
                      "图片批量转换工具,支持单个文件和批量文件夹转换,支持jpg jpeg png gif bmp "
                      "tiff 互相转换");
}

// Threads that only serve the pool when -c exceeds the tasks: more than this would wait for
// work that no codec shares so widely.
constexpr int64_t kMaxSpare = 64;

uint64_t runMemoryBudget() {
  const uint64_t host = platform::hostMemoryLimit();
  return host == 0 ? UINT64_MAX : MemoryBudget::forHostLimit(host);
}

size_t runBatch(const std::vector<std::string>& sources, const std::string& saveDir,
                const std::string& ext, int64_t concurrency, HelperPool& helpers,
                MemoryBudget* memory) {
  const size_t length = sources.size();
  std::vector<Task> tasks;
  tasks.reserve(length);
  for (size_t i = 0; i < length; ++i) tasks.push_back(Task{i, sources[i]});
  TaskQueue taskChan;
  for (const Task& t : tasks) taskChan.push(t);
  taskChan.close();

  // -c bounds the threads doing work: the workers, never more than the tasks, and beside them
  // threads that only serve the pool, so that a batch of fewer files than -c still uses -c
  // threads on its images. The workers and their indexes stay what the rule says.
  int64_t spare = 0;
  if (concurrency > static_cast<int64_t>(length)) {
    spare = length == 0 ? 0 : std::min(concurrency - static_cast<int64_t>(length), kMaxSpare);
    concurrency = static_cast<int64_t>(length);
  }

  OutputClaims claims(tasks, saveDir, ext);
  WaitGroup wg;
  // One thread alone has nobody to share an image with: its codecs work without the pool.
  HelperPool* const pool = concurrency + spare > 1 ? &helpers : nullptr;
  WorkerShared shared{&taskChan, &wg, saveDir, ext, &claims, pool, memory};
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < concurrency; ++i) {
    wg.add(1);
    std::thread t;
    // A worker whose queue has run dry lends itself to the images still being converted.
    auto body = [&shared, &helpers, i] {
      runWorker(static_cast<int>(i), shared);
      helpers.serve();
    };
    if (!platform::tryStartThread(body, t)) {
      // The host refused another thread: the workers already running take every task, and
      // with none running this thread works the queue itself.
      if (threads.empty()) {
        runWorker(0, shared);
      } else {
        wg.done();
      }
      break;
    }
    threads.push_back(std::move(t));
  }
  // Started after the workers, so that a refused thread takes nothing from the queue's pace; a
  // host that refuses one leaves the work to the threads already running.
  for (int64_t i = 0; i < spare && !threads.empty(); ++i) {
    std::thread t;
    if (!platform::tryStartThread([&helpers] { helpers.serve(); }, t)) break;
    threads.push_back(std::move(t));
  }
  wg.wait();
  helpers.stopServing();
  for (std::thread& t : threads) t.join();
  helpers.restartServing();

  return length - taskChan.remaining();
}

void Handle(int argc, char** argv) {
  const int64_t start = platform::monotonicNanos();

  const platform::HostCommandLine cl = platform::hostCommandLine(argc, argv);
  const std::vector<std::string> args =
      cl.text ? options::splitCommandLine(*cl.text, cl.programPath) : cl.args;
  options::FlagSet flags(args.empty() ? std::string() : args[0]);
  declareOptions(flags);
  const auto parsed =
      flags.parse(args.size() > 1 ? std::vector<std::string>(args.begin() + 1, args.end())
                                  : std::vector<std::string>{});
  if (!parsed) {
    platform::writeStderr(parsed.error().text + "\n" + flags.helpListing());
    platform::exitProcess(2);
  }
  if (*parsed == options::FlagSet::Outcome::Help) {
    platform::writeStderr(flags.helpListing());
    platform::exitProcess(0);
  }
  const std::string file = flags.stringValue("file");
  std::string dir = flags.stringValue("dir");
  std::string saveDir = flags.stringValue("saveDir");
  std::string ext = flags.stringValue("ext");
  int64_t concurrency = flags.intValue("c");

  const std::string workDir = platform::workingDir().value_or(std::string());
  const bool noSource = dir.empty() && file.empty();
  if (!platform::isHostAbsolutePath(dir)) dir = workDir + "/" + dir;
  if (!platform::isHostAbsolutePath(saveDir)) saveDir = workDir + "/" + saveDir;
  std::replace(dir.begin(), dir.end(), '\\', '/');
  std::replace(saveDir.begin(), saveDir.end(), '\\', '/');
  const size_t first = ext.find_first_not_of('.');
  ext = first == std::string::npos ? std::string()
                                   : ext.substr(first, ext.find_last_not_of('.') - first + 1);
  ext = toLowerAscii(ext);

  if (!createDirIfNotExist(saveDir)) return;
  if (noSource) return;

  std::vector<std::string> sFiles;
  for (size_t pos = 0;;) {
    const size_t comma = file.find(',', pos);
    sFiles.push_back(
        file.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  std::vector<std::string> arrImg;
  if (sFiles.empty() || sFiles[0].empty()) {
    arrImg = readImages(dir, SExt).value_or(std::vector<std::string>{});
  } else {
    arrImg = std::move(sFiles);
  }

  // The run's own pool: nothing is left of it when the run is over.
  HelperPool helpers;
  MemoryBudget memory(runMemoryBudget());
  const size_t count = runBatch(arrImg, saveDir, ext, concurrency, helpers, &memory);
  platform::writeStdout(std::to_string(count) + "个文件处理完成 \r\n用时: " +
                        durationText(platform::monotonicNanos() - start) + "\r\n\r\n");
}

}  // namespace imgbatch
