// A run of a few thousand tasks: good files of every readable format, truncated and broken ones,
// missing ones and names that collide. One worker and sixty-four must both give exactly the
// outputs and the log lines that converting each task in list order predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/run_tool.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

namespace fs = std::filesystem;

// Tasks in one run. Windows limits a command line to 32767 characters, which caps the -file
// list there. IMGBATCH_LOAD_TASKS sets another count: a larger soak run (Linux caps one argument
// at 128 KiB, about 12000 tasks of this list) or a smaller one on a slow host.
#ifdef _WIN32
constexpr int kDefaultTasks = 2000;
#else
constexpr int kDefaultTasks = 3000;
#endif

int taskCount() {
  if (const char* v = std::getenv("IMGBATCH_LOAD_TASKS")) {
    const int n = std::atoi(v);
    if (n >= 30) return n;
  }
  return kDefaultTasks;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size() - 1;
    out.push_back(s.substr(pos, nl - pos + 1));
    pos = nl + 1;
  }
  return out;
}

// The messages of the log, each checked for the "YYYY/MM/DD HH:MM:SS " stamp and the line feed.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (const std::string& l : splitLines(err)) {
    bool ok = l.size() > shape.size() && l.back() == '\n';
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      ok = shape[i] == 'd' ? (l[i] >= '0' && l[i] <= '9') : l[i] == shape[i];
    }
    out.push_back(ok ? l.substr(shape.size(), l.size() - shape.size() - 1) : "<bad line> " + l);
  }
  return out;
}

struct Planned {
  std::map<std::string, std::vector<uint8_t>> outputs;  // file name in the output folder
  std::vector<std::string> logs;                        // messages, sorted
  std::string list;                                     // the -file value
  int tasks = 0;
};

// Writes the sources into `dir` and predicts the run with -ext png and the output folder `out`.
Planned plan(const fs::path& dir, int n) {
  const OutputFormat formats[] = {OutputFormat::BMP, OutputFormat::PNG, OutputFormat::GIF,
                                  OutputFormat::JPEG, OutputFormat::TIFF};
  const PixelModel models[] = {PixelModel::Gray8, PixelModel::PremulRGBA8,
                               PixelModel::StraightRGBA8, PixelModel::Indexed8, PixelModel::Gray16};
  // Three tasks share each stem, under different extensions: their direct outputs collide.
  const char* exts[] = {"png", "GIF", "jpg"};
  const int stems = n / 3;
  Planned p;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    const std::string stem = "s" + std::to_string(i % stems);
    const std::string ext = exts[(i / stems) % 3];
    const std::string name = stem + "." + ext + (i >= 3 * stems ? "x" : "");
    const int kind = (i * 7 + i / stems) % 10;
    if (kind == 9) {
      names.push_back(name);  // missing
      continue;
    }
    Image img = test::patternImage(models[i % 5], 1 + i % 17, 1 + i % 11);
    img.data[0] = static_cast<uint8_t>(i);
    auto bytes = test::encodeBytes(img, formats[(i / 5) % 5]);
    EXPECT_TRUE(bytes.has_value());
    if (kind == 7) bytes->resize(bytes->size() * 2 / 3);  // truncated
    if (kind == 8) {
      bytes->resize(std::min<size_t>(bytes->size(), 40));  // a known signature, then noise
      for (size_t k = 12; k < bytes->size(); ++k) (*bytes)[k] = static_cast<uint8_t>(k * 37 + i);
    }
    test::writeFileBytes(dir / name, *bytes);
    names.push_back(name);
  }
  // Some sources are listed twice in a row.
  std::vector<std::string> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(names[i]);
    if (i % 11 == 0) tasks.push_back(names[i]);
  }
  std::map<std::string, bool> directTaken;
  for (const std::string& t : tasks) {
    p.list += (p.list.empty() ? "" : ",") + t;
    if (!fs::exists(dir / t)) {
      p.logs.push_back("failed to open image: " + platform::fileErrorText("open", t, 2));
      continue;
    }
    auto img = test::decodeBytes(test::readFileBytes(dir / t));
    if (!img) {
      p.logs.push_back("failed to open image: " + img.error().text);
      continue;
    }
    const size_t dot = t.rfind('.');
    const std::string stem = t.substr(0, dot), srcExt = t.substr(dot + 1);
    std::string out = stem + ".png";
    if (directTaken[out]) out = stem + "_" + srcExt + ".png";
    directTaken[stem + ".png"] = true;
    auto png = test::encodeBytes(*img, OutputFormat::PNG);
    EXPECT_TRUE(png.has_value());
    p.outputs[out] = *png;
  }
  p.tasks = static_cast<int>(tasks.size());
  std::sort(p.logs.begin(), p.logs.end());
  return p;
}

TEST(EndToEndLoad, ThousandsOfTasksGiveThePredictedOutputsAtAnyWorkerCount) {
  test::TempDir d;
  const Planned p = plan(d.path(), taskCount());
  ASSERT_GT(p.logs.size(), 300u);
  ASSERT_GT(p.outputs.size(), 1000u);
  for (const char* c : {"1", "64"}) {
    SCOPED_TRACE(std::string("-c ") + c);
    const std::string out = std::string("out") + c;
    const auto r =
        test::runTool({"-file", p.list, "-saveDir", out, "-ext", "png", "-c", c}, d.str());
    EXPECT_EQ(r.status, 0);
    // Progress lines, then the summary with every task counted.
    const std::string summary = std::to_string(p.tasks) + "个文件处理完成 \r\n用时: ";
    const size_t at = r.out.rfind(summary);
    ASSERT_NE(at, std::string::npos) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n');
    EXPECT_EQ(r.out.compare(r.out.size() - 4, 4, "\r\n\r\n"), 0);
    EXPECT_EQ(static_cast<int>(std::count(r.out.begin(), r.out.begin() + at, '\n')), p.tasks);

    std::vector<std::string> logs = logMessages(r.err);
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs.size(), p.logs.size());
    EXPECT_TRUE(logs == p.logs);

    std::map<std::string, std::vector<uint8_t>> got;
    for (const auto& e : fs::directory_iterator(d.path() / out)) {
      got[e.path().filename().string()] = test::readFileBytes(e.path());
    }
    EXPECT_EQ(got.size(), p.outputs.size());
    size_t wrong = 0;
    for (const auto& [name, bytes] : p.outputs) {
      auto it = got.find(name);
      if (it == got.end() || it->second != bytes) {
        if (++wrong <= 5) ADD_FAILURE() << name << (it == got.end() ? " missing" : " differs");
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace imgbatch
