// Arrangements of sources drawn at random: stems whose step-aside names are other stems' direct
// names, every source format under every extension, broken sources, large sources that keep a
// worker busy while the small ones race ahead, output folders that hold files or folders with
// output names, sources inside the output folder, the same source listed many times. Each one is
// converted with one worker and then with several; the folders must hold the same files, byte for
// byte, and the log the same lines.
//
// IMGBATCH_ORDERING_ARRANGEMENTS sets how many are drawn (60 by default) and
// IMGBATCH_ORDERING_SEED the first seed (1 by default); a failure names the seed it came from.
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <tuple>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

uint32_t envNumber(const char* name, uint32_t fallback) {
  if (const char* v = std::getenv(name)) {
    const long n = std::atol(v);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  return fallback;
}

#ifdef __SANITIZE_THREAD__
constexpr uint32_t kDefaultArrangements = 20;  // every run of the tool is instrumented
#else
constexpr uint32_t kDefaultArrangements = 60;
#endif

// A generator whose draws are the same on every host and standard library.
class Draw {
 public:
  explicit Draw(uint32_t seed) : gen_(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<uint32_t>(v.size()))];
  }

 private:
  std::mt19937 gen_;
};

const OutputFormat kFormats[] = {OutputFormat::JPEG, OutputFormat::PNG, OutputFormat::GIF,
                                 OutputFormat::BMP, OutputFormat::TIFF};

// Encoded sources, kept for the whole test: large ones take long to encode.
std::vector<uint8_t> sourceBytes(OutputFormat format, int32_t w, int32_t h) {
  static std::map<std::tuple<int, int32_t, int32_t>, std::vector<uint8_t>> cache;
  const auto key = std::make_tuple(static_cast<int>(format), w, h);
  auto it = cache.find(key);
  if (it == cache.end()) {
    const PixelModel model = format == OutputFormat::GIF ? PixelModel::Indexed8 : PixelModel::Gray8;
    auto bytes = test::encodeBytes(test::patternImage(model, w, h), format);
    EXPECT_TRUE(bytes.has_value());
    it = cache.emplace(key, bytes.value_or(std::vector<uint8_t>{})).first;
  }
  return it->second;
}

struct Entry {
  std::string name;
  bool folder = false;
  std::vector<uint8_t> bytes;
};

struct Arrangement {
  uint32_t seed = 0;
  std::vector<Entry> sources;  // in src
  std::vector<Entry> outputs;  // in out before the run, when it is apart from src
  bool inPlace = false;
  std::string saveDir;  // relative to the run's folder
  std::string ext;
  std::vector<std::string> list;  // the -file pieces, or empty for a scan of src

  std::string describe() const {
    std::ostringstream s;
    s << "seed " << seed << ": -ext " << ext << " -saveDir " << saveDir;
    if (list.empty()) s << " -dir src";
    s << "\n  src:";
    for (const Entry& e : sources) s << ' ' << e.name << '(' << e.bytes.size() << ')';
    if (!outputs.empty()) {
      s << "\n  out before:";
      for (const Entry& e : outputs) s << ' ' << e.name << (e.folder ? "/" : "");
    }
    if (!list.empty()) {
      s << "\n  -file:";
      for (const std::string& t : list) s << ' ' << t;
    }
    return s.str();
  }
};

bool sameName(const std::string& a, const std::string& b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
#else
  return a == b;
#endif
}

bool hasName(const std::vector<Entry>& v, const std::string& name) {
  return std::any_of(v.begin(), v.end(), [&](const Entry& e) { return sameName(e.name, name); });
}

Arrangement drawArrangement(uint32_t seed) {
  Draw r(seed);
  Arrangement a;
  a.seed = seed;
  const std::vector<std::string> exts = {"jpg", "jpeg", "png", "gif", "bmp", "tiff"};
  const std::vector<std::string> targets = {"png", "jpg", "gif", "bmp", "tiff"};
  a.ext = r.chance(3) ? "webp" : r.pick(targets);
  // Stems whose step-aside names are other stems' direct names, and one that meets no other.
  std::vector<std::string> stems = {"a"};
  for (int k = 0; k < 3; ++k) {
    const std::string& from = r.pick(stems);
    std::string e = r.chance(60) ? r.pick(exts) : r.pick(targets);
    if (r.chance(10)) e[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(e[0])));
    stems.push_back(from + "_" + e);
  }
  stems.push_back("b");
  const uint32_t count = 3 + r.below(6);
  int large = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    std::string ext = r.pick(exts);
    if (r.chance(15)) {
      for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    e.name = r.pick(stems) + "." + ext;
    if (hasName(a.sources, e.name)) continue;
    // The content's own format, mostly the one the name says.
    OutputFormat format = kFormats[r.below(5)];
    for (size_t k = 0; k < 5; ++k) {
      const std::vector<std::string> names[] = {
          {"jpg", "jpeg"}, {"png"}, {"gif"}, {"bmp"}, {"tiff"}};
      std::string lower = ext;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(names[k].begin(), names[k].end(), lower) != names[k].end() && r.chance(80)) {
        format = kFormats[k];
      }
    }
    int32_t w = static_cast<int32_t>(1 + r.below(9)), h = static_cast<int32_t>(1 + r.below(9));
    if (large < 2 && r.chance(25)) {
      ++large;
      w = static_cast<int32_t>(300 + 20 * r.below(6));
      h = static_cast<int32_t>(300 + 20 * r.below(6));
    }
    e.bytes = sourceBytes(format, w, h);
    if (r.chance(8)) e.bytes.resize(e.bytes.size() / 2);  // broken
    a.sources.push_back(std::move(e));
  }
  a.inPlace = r.chance(50);
  const std::vector<std::string> forms = {"", "/", "/.", "//"};
  a.saveDir = (a.inPlace ? "src" : "out") + r.pick(forms);
  // Names a run has already taken, as files or folders.
  const uint32_t before = r.below(3);
  for (uint32_t i = 0; i < before; ++i) {
    const std::string& stem = r.pick(stems);
    Entry e;
    e.name = r.chance(50) ? stem + "." + a.ext : stem + "_" + r.pick(exts) + "." + a.ext;
    e.folder = r.chance(20);
    if (!e.folder) e.bytes = {'o', 'l', 'd', static_cast<uint8_t>('0' + i)};
    if (a.inPlace) {
      if (!hasName(a.sources, e.name)) a.sources.push_back(std::move(e));
    } else if (!hasName(a.outputs, e.name)) {
      a.outputs.push_back(std::move(e));
    }
  }
  if (r.chance(30)) {
    // A list: sources in any order, some many times, under different spellings of their folder.
    const std::vector<std::string> prefixes = {"src/", "src/./", "src//", "./src/"};
    const uint32_t n = 3 + r.below(8);
    for (uint32_t i = 0; i < n; ++i) {
      const std::string name = r.chance(5) ? "missing.png" : r.pick(a.sources).name;
      a.list.push_back(r.pick(prefixes) + name);
      if (r.chance(20)) a.list.push_back(a.list.back());
    }
  }
  return a;
}

struct Outcome {
  int status = -1;
  std::map<std::string, std::string> files;  // path under the run's folder: bytes, or "<folder>"
  std::vector<std::string> logs;             // messages, sorted
  std::string summary;                       // the count
  size_t progress = 0;

  bool operator==(const Outcome&) const = default;
};

std::vector<std::string> sortedMessages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS message"
    out.push_back(line.size() > 20 ? line.substr(20) : "<short line> " + line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Outcome runOnce(const Arrangement& a, const fs::path& root, int workers) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "src");
  auto lay = [](const fs::path& dir, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      if (e.folder) {
        fs::create_directories(dir / e.name);
      } else {
        test::writeFileBytes(dir / e.name, e.bytes);
      }
    }
  };
  lay(root / "src", a.sources);
  if (!a.outputs.empty()) {
    fs::create_directories(root / "out");
    lay(root / "out", a.outputs);
  }
  std::vector<std::string> args;
  if (a.list.empty()) {
    args = {"-dir", "src"};
  } else {
    std::string joined;
    for (const std::string& t : a.list) joined += (joined.empty() ? "" : ",") + t;
    args = {"-file", joined};
  }
  args.insert(args.end(), {"-saveDir", a.saveDir, "-ext", a.ext, "-c", std::to_string(workers)});
  const test::ToolRun run = test::runTool(args, root.generic_string());
  Outcome o;
  o.status = run.status;
  o.logs = sortedMessages(run.err);
  const size_t at = run.out.rfind("个文件处理完成");
  size_t start = at == std::string::npos ? 0 : at;
  while (start > 0 && run.out[start - 1] != '\n') --start;
  if (at != std::string::npos) o.summary = run.out.substr(start, at - start);
  o.progress = static_cast<size_t>(std::count(run.out.begin(), run.out.begin() + start, '\n'));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    o.files[rel] = e.is_directory() ? "<folder>" : [&] {
      const auto b = test::readFileBytes(e.path());
      return std::string(b.begin(), b.end());
    }();
  }
  return o;
}

std::string difference(const Outcome& want, const Outcome& got) {
  std::ostringstream s;
  if (want.status != got.status) s << "\n  status " << want.status << " / " << got.status;
  if (want.summary != got.summary) s << "\n  count " << want.summary << " / " << got.summary;
  if (want.progress != got.progress) s << "\n  progress " << want.progress << " / " << got.progress;
  std::set<std::string> names;
  for (const auto& [n, b] : want.files) names.insert(n);
  for (const auto& [n, b] : got.files) names.insert(n);
  for (const std::string& n : names) {
    const auto w = want.files.find(n), g = got.files.find(n);
    if (w == want.files.end()) {
      s << "\n  only with more workers: " << n;
    } else if (g == got.files.end()) {
      s << "\n  missing with more workers: " << n;
    } else if (w->second != g->second) {
      s << "\n  differs: " << n << " (" << w->second.size() << " / " << g->second.size()
        << " bytes)";
    }
  }
  if (want.logs != got.logs) {
    s << "\n  log with one worker:";
    for (const std::string& l : want.logs) s << "\n    " << l;
    s << "\n  log with more:";
    for (const std::string& l : got.logs) s << "\n    " << l;
  }
  return s.str();
}

TEST(EndToEndOrdering, AnyWorkerCountGivesTheFilesAndLogOfOne) {
  const uint32_t n = envNumber("IMGBATCH_ORDERING_ARRANGEMENTS", kDefaultArrangements);
  const uint32_t first = envNumber("IMGBATCH_ORDERING_SEED", 1);
  test::TempDir d;
  const fs::path root = d.path() / "run";
  size_t differing = 0;
  for (uint32_t seed = first; seed < first + n; ++seed) {
    const Arrangement a = drawArrangement(seed);
    const Outcome one = runOnce(a, root, 1);
    ASSERT_EQ(one.status, 0) << a.describe();
    ASSERT_FALSE(one.summary.empty()) << a.describe();
    for (const int c : {2, 3, 8, 64}) {
      const Outcome more = runOnce(a, root, c);
      if (!(more == one)) {
        ++differing;
        ADD_FAILURE() << "-c " << c << " differs from -c 1 for " << a.describe()
                      << difference(one, more);
      }
    }
  }
  std::cout << n << " arrangements from seed " << first << ", " << 4 * n
            << " runs with more than one worker, " << differing << " differing from -c 1\n";
}

}  // namespace
}  // namespace imgbatch
