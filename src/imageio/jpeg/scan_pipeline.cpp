#include "imageio/jpeg/scan_pipeline.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "imageio/jpeg/scan_common.h"
#include "platform/wait.h"

namespace imgbatch::jpeg {

bool ScanGate::wait(int rows) {
  for (int i = 0; i < deps_; ++i) {
    const Dependency& d = dep_[i];
    const int need = (interleaved_ ? rows * d.v : rows) + kLag;
    for (;;) {
      const int p = d.progress->load(std::memory_order_acquire);
      if (p >= kDone || (d.interleaved ? p * d.v : p) >= need) break;
      platform::waitWhileEqual(*d.progress, p);
    }
  }
  return firstFailed_->load(std::memory_order_acquire) > index_;
}

void ScanGate::passed(int rows) {
  progress_->store(rows, std::memory_order_release);
  platform::wakeAll(*progress_);
}

namespace {

// Reads a source from an offset on, through readAt, so that several readers can share it.
class OffsetSource final : public ByteSource {
 public:
  OffsetSource(Reader& whole, uint64_t offset) : whole_(whole), pos_(offset) {}
  std::expected<size_t, Error> read(uint8_t* dst, size_t n) override {
    auto got = whole_.readAt(pos_, dst, n);
    if (got) pos_ += *got;
    return got;
  }

 private:
  Reader& whole_;
  uint64_t pos_;
};

// The tables of a pending scan, built for its decoding.
Tables buildTables(const PendingScan& ps) {
  Tables t;
  for (int k = 0; k < 4; ++k) {
    if (ps.dc[k].defined) {
      t.dc[k] = std::make_unique<HuffTable>();
      t.dc[k]->build(true, ps.dc[k].counts, ps.dc[k].symbols);
    }
    if (ps.ac[k].defined) {
      t.ac[k] = std::make_unique<HuffTable>();
      t.ac[k]->build(false, ps.ac[k].counts, ps.ac[k].symbols);
    }
  }
  return t;
}

}  // namespace

class ScanRun {
 public:
  static constexpr int kWriterFromHelper = 5;

  ScanRun(Reader& whole, Frame& f, std::span<const PendingScan> scans, bool reconstruct,
          RowSignal* rows, const std::function<void()>* writer)
      : whole_(whole),
        f_(f),
        scans_(scans),
        rows_(reconstruct ? rows : nullptr),
        writer_(rows_ != nullptr ? writer : nullptr),
        progress_(new std::atomic<int>[scans.size()]),
        errors_(scans.size()) {
    for (size_t i = 0; i < scans.size(); ++i) progress_[i].store(0, std::memory_order_relaxed);
    planOrder();
    if (reconstruct) planBands();
    done_.assign(bands_.size(), 0);
  }

  void work(bool helper) {
    const int arrival = helper ? arrivals_.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
    for (std::optional<size_t> i; (i = take());) runOne(*i);
    // The writer goes to a helper only, and only to the fifth thread (helper or lender) to join or
    // a later one: with fewer, a thread is worth more to the bands. The calling thread does every
    // band no helper takes, so the rows the writer waits for always come.
    if (helper && writer_ != nullptr && arrival >= kWriterFromHelper &&
        !writerTaken_.exchange(true, std::memory_order_relaxed)) {
      (*writer_)();
    }
    // Every scan has a thread now: the bands follow them.
    for (size_t i; (i = nextBand_.fetch_add(1, std::memory_order_relaxed)) < bands_.size();) {
      const Band& b = bands_[i];
      Component& c = f_.comp[b.ci];
      if (b.last >= 0) {
        // Every scan of the component has passed the band once its last scan has.
        const std::atomic<int>& p = progress_[static_cast<size_t>(b.last)];
        const bool interleaved = scans_[static_cast<size_t>(b.last)].scan.n > 1;
        for (int v; (v = p.load(std::memory_order_acquire)) < ScanGate::kDone &&
                    (interleaved ? v * c.v : v) < b.endRow;) {
          platform::waitWhileEqual(p, v);
        }
      }
      // After a failure the frame is not used.
      if (firstFailed_.load(std::memory_order_acquire) < ScanGate::kDone) continue;
      reconstructBand(c, idct_, b.band);
      if (rows_ != nullptr) finished(i);
    }
  }

  // A thread lent by other work: one scan, if one is left.
  void lend() {
    arrivals_.fetch_add(1, std::memory_order_relaxed);
    if (const std::optional<size_t> i = take()) runOne(*i);
  }

  // The calling thread, its own work done: once every scan is, a failure ends the rows (the
  // bands after it are not reconstructed, so no more would come).
  void endRows() {
    if (rows_ == nullptr) return;
    for (size_t i = 0; i < scans_.size(); ++i) {
      for (int v; (v = progress_[i].load(std::memory_order_acquire)) < ScanGate::kDone;) {
        platform::waitWhileEqual(progress_[i], v);
      }
    }
    if (firstFailed_.load(std::memory_order_acquire) < ScanGate::kDone) rows_->fail();
  }

  Status result() const {
    for (const auto& e : errors_) {
      if (e) return std::unexpected(*e);
    }
    return {};
  }

 private:
  void runOne(size_t i) {
    const PendingScan& ps = scans_[i];
    ScanGate gate;
    gate.interleaved_ = ps.scan.n > 1;
    gate.index_ = static_cast<int>(i);
    gate.progress_ = &progress_[i];
    gate.firstFailed_ = &firstFailed_;
    for (int k = 0; k < ps.scan.n; ++k) {
      const int j = before_[i][k];
      if (j < 0) continue;
      ScanGate::Dependency& d = gate.dep_[gate.deps_++];
      d.progress = &progress_[static_cast<size_t>(j)];
      d.interleaved = scans_[static_cast<size_t>(j)].scan.n > 1;
      d.v = f_.comp[ps.scan.c[k].ci].v;
    }
    Status st;
    if (firstFailed_.load(std::memory_order_acquire) > static_cast<int>(i)) {
      const Tables t = buildTables(ps);
      OffsetSource src(whole_, ps.offset);
      Reader r(src);
      st = decodeProgressive(r, f_, ps.scan, t, ps.restartInterval, &gate);
    }
    if (!st) {
      errors_[i] = st.error();
      for (int seen = firstFailed_.load(std::memory_order_relaxed);
           seen > static_cast<int>(i) &&
           !firstFailed_.compare_exchange_weak(seen, static_cast<int>(i), std::memory_order_release,
                                               std::memory_order_relaxed);) {
      }
    }
    gate.passed(ScanGate::kDone);
  }

  // The latest earlier scan of each of a scan's components, which it waits for (and which waits in
  // turn for the ones before it), and the order in which threads take the scans: a scan may be
  // taken once every scan it waits for has been, so the earliest scan not yet taken always may,
  // and a taken scan always has threads on what it waits for. Of those that may be taken, the one
  // heading the longest chain of data still to decode (each scan's bytes in the file, through the
  // scans that wait for it) goes first: a frame's heavy luma scans then get their threads early,
  // when threads come one at a time. Frames of more than kChosenScans scans (no encoder writes
  // that many) take them in file order, so that taking one stays cheap.
  static constexpr size_t kChosenScans = 64;

  void planOrder() {
    const size_t n = scans_.size();
    before_.assign(n, {-1, -1, -1, -1});
    int latest[4] = {-1, -1, -1, -1};  // per component
    for (size_t i = 0; i < n; ++i) {
      const Scan& s = scans_[i].scan;
      for (int k = 0; k < s.n; ++k) before_[i][k] = latest[s.c[k].ci];
      for (int k = 0; k < s.n; ++k) latest[s.c[k].ci] = static_cast<int>(i);
    }
    if (n > kChosenScans) return;
    const std::optional<uint64_t> size = whole_.sourceSize();
    chain_.assign(n, 0);
    std::vector<uint64_t> after(n, 0);  // the longest chain among the scans that wait for each
    for (size_t i = n; i-- > 0;) {
      const uint64_t end = i + 1 < n ? scans_[i + 1].offset : size.value_or(scans_[i].offset);
      chain_[i] = (end > scans_[i].offset ? end - scans_[i].offset : 0) + after[i];
      for (const int j : before_[i]) {
        if (j >= 0)
          after[static_cast<size_t>(j)] = std::max(after[static_cast<size_t>(j)], chain_[i]);
      }
    }
    taken_.assign(n, 0);
  }

  std::optional<size_t> take() {
    if (scans_.size() > kChosenScans) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      return i < scans_.size() ? std::optional<size_t>(i) : std::nullopt;
    }
    std::lock_guard<std::mutex> g(takeLock_);
    std::optional<size_t> best;
    for (size_t i = 0; i < scans_.size(); ++i) {
      if (taken_[i] != 0) continue;
      bool ready = true;
      for (const int j : before_[i]) ready &= j < 0 || taken_[static_cast<size_t>(j)] != 0;
      if (ready && (!best || chain_[i] > chain_[*best])) best = i;
    }
    if (best) taken_[*best] = 1;
    return best;
  }

  // Band i is reconstructed: the rows that every component has finished are final.
  void finished(size_t i) {
    std::lock_guard<std::mutex> g(doneLock_);
    done_[i] = 1;
    bool moved = false;
    for (; frontier_ < bands_.size() && done_[frontier_] != 0; ++frontier_) {
      const Band& b = bands_[frontier_];
      compRows_[b.ci] = int64_t{b.endRow} * 8 * f_.vmax / f_.comp[b.ci].v;
      moved = true;
    }
    if (!moved) return;
    int64_t rows = f_.height;
    for (int ci = 0; ci < f_.nComp; ++ci) rows = std::min(rows, compRows_[ci]);
    rows_->publish(static_cast<int>(rows));
  }

  struct Band {
    int ci;
    size_t band;
    int endRow;  // block row after the band
    int last;    // the component's last scan, or -1
    int64_t at;  // where the band ends, in frame rows of 8 / vmax pixels
  };

  // The bands of every component, in the order in which the scans finish them.
  void planBands() {
    idct_ = bestIdct();
    for (int ci = 0; ci < f_.nComp; ++ci) {
      const Component& c = f_.comp[ci];
      int last = -1;
      for (size_t j = 0; j < scans_.size(); ++j) {
        for (int m = 0; m < scans_[j].scan.n; ++m) {
          if (scans_[j].scan.c[m].ci == ci) last = static_cast<int>(j);
        }
      }
      const int rows = c.coef.bandRows();
      for (size_t band = 0; band < c.coef.bands(); ++band) {
        const int end = std::min(static_cast<int>(band + 1) * rows, c.bh);
        bands_.push_back(Band{ci, band, end, last, int64_t{end} * (f_.vmax / c.v)});
      }
    }
    std::stable_sort(bands_.begin(), bands_.end(),
                     [](const Band& a, const Band& b) { return a.at < b.at; });
  }

  Reader& whole_;
  Frame& f_;
  std::span<const PendingScan> scans_;
  std::vector<Band> bands_;
  std::atomic<size_t> nextBand_{0};
  RowSignal* const rows_;
  const std::function<void()>* const writer_;
  std::atomic<bool> writerTaken_{false};
  std::atomic<int> arrivals_{0};  // helpers and lenders that have joined
  std::mutex doneLock_;
  std::vector<uint8_t> done_;  // bands reconstructed, in the order of bands_
  size_t frontier_ = 0;        // bands_ before this are all reconstructed
  int64_t compRows_[4] = {};   // frame rows each component has finished
  IdctFn idct_ = nullptr;
  std::unique_ptr<std::atomic<int>[]> progress_;
  std::vector<std::optional<Error>> errors_;  // each written by the thread of its scan
  std::vector<std::array<int, 4>> before_;    // per scan and component: the scan it waits for
  std::vector<uint64_t> chain_;               // bytes to decode from a scan on, through its waiters
  std::mutex takeLock_;
  std::vector<uint8_t> taken_;
  std::atomic<size_t> next_{0};  // the next scan to take, in file order
  std::atomic<int> firstFailed_{ScanGate::kDone};
};

Status decodeScansTogether(Reader& whole, Frame& f, std::span<const PendingScan> scans,
                           HelperPool* pool, bool reconstruct, RowSignal* rows, int maxHelpers,
                           const std::function<void()>* writer) {
  ScanRun run(whole, f, scans, reconstruct, rows, writer);
  const auto own = [&] {
    run.work(false);
    run.endRows();
  };
  const auto help = [&] { run.work(true); };
  // Only the last scans are lent to: the others are decoded as far as the file goes.
  const std::function<void()> lent = [&] { run.lend(); };
  shareWork(pool, own, help, maxHelpers, reconstruct ? &lent : nullptr,
            static_cast<uint64_t>(f.width) * static_cast<uint64_t>(f.height));
  if (reconstruct) {
    for (int ci = 0; ci < f.nComp; ++ci) f.comp[ci].coef.clear();
  }
  return run.result();
}

Status decodeScanParts(const PendingScan& ps, std::span<const uint8_t> data,
                       const std::optional<Error>& end, Frame& f, HelperPool* pool) {
  struct Part {
    int64_t first, last;
    uint64_t offset;
  };
  std::vector<Part> parts;
  int64_t first = 0;
  uint64_t offset = ps.offset;
  for (const auto& [unit, at] : ps.parts) {
    parts.push_back(Part{first, unit, offset});
    first = unit;
    offset = at;
  }
  parts.push_back(Part{first, sequentialUnits(f, ps.scan), offset});
  std::vector<std::optional<Error>> errors(parts.size());
  const Tables tables = buildTables(ps);
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{parts.size()};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();) {
      // Parts after a failure do not matter.
      if (firstFailed.load(std::memory_order_relaxed) < i) continue;
      const Part& p = parts[i];
      HeldSource src(data.subspan(std::min<size_t>(p.offset, data.size())), end ? &*end : nullptr);
      Reader r(src);
      const Status st =
          decodeSequentialPart(r, f, ps.scan, tables, ps.restartInterval, p.first, p.last);
      if (st) continue;
      errors[i] = st.error();
      for (size_t seen = firstFailed.load(std::memory_order_relaxed);
           seen > i && !firstFailed.compare_exchange_weak(seen, i, std::memory_order_relaxed);) {
      }
    }
  };
  shareWork(parts.size() > 1 ? pool : nullptr, work, work, kMaxScanHelpers);
  for (const auto& e : errors) {
    if (e) return std::unexpected(*e);
  }
  return {};
}

}  // namespace imgbatch::jpeg
