// The scans of a large progressive frame decoded side by side.
//
// Each scan has entropy-coded data of its own, so once the headers have all been read, the scans
// can be decoded by several threads at once, each reading its data where it lies in the file. A
// scan depends on the earlier scans of its components only row by row: a scan may decode a block
// row once every earlier scan of the same component has finished with that row. So every scan
// runs right behind the ones before it, and the frame takes little more than its longest scan.
// The coefficients come out as those of decoding the scans one after the other, and the first
// scan (in file order) that fails gives the error.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imageio/byte_reader.h"
#include "imageio/helper_pool.h"
#include "imageio/jpeg/decoder_scan.h"
#include "imageio/row_signal.h"

namespace imgbatch::jpeg {

// Scans decoded at most this many at once beside the calling thread.
inline constexpr int kMaxScanHelpers = 15;

// A Huffman table as its DHT entry defines it.
struct HuffDefinition {
  bool defined = false;
  uint8_t counts[16] = {};
  uint8_t symbols[256] = {};
};

// A scan whose header has been read and whose data is still to be decoded.
struct PendingScan {
  Scan scan;
  int restartInterval = 0;
  uint64_t offset = 0;  // of the first byte of entropy-coded data in the source
  // The tables the scan uses, as they were defined when its header was read.
  HuffDefinition dc[4], ac[4];
  // A sequential scan's parts beyond the first: the unit each starts at (the start of a restart
  // interval) and the offset of the data after the restart marker in front of it, counted from
  // the first byte of the scan's data.
  std::vector<std::pair<int64_t, uint64_t>> parts;
};

// The row progress of a scan decoded beside others.
class ScanGate {
 public:
  // A progress value that means the scan is done (or has failed).
  static constexpr int kDone = 1 << 30;
  // Rows a scan stays behind the scans it waits for: right behind them, two threads would write
  // the same cache lines of the coefficients at once (measured: one 5640x3172 frame at -c 15
  // decodes about a tenth faster four rows behind).
  static constexpr int kLag = 4;

  // Waits until every earlier scan of this scan's components has passed its first `rows` rows
  // and kLag more, or is done (MCU rows for a scan of several components, block rows of its
  // component otherwise); false when an earlier scan has failed, which makes this scan's outcome
  // irrelevant.
  bool wait(int rows);
  // This scan has decoded its first `rows` rows.
  void passed(int rows);

 private:
  friend class ScanRun;
  struct Dependency {
    const std::atomic<int>* progress = nullptr;
    bool interleaved = false;  // the earlier scan counts MCU rows
    int v = 1;                 // vertical sampling factor of the shared component
  };
  bool interleaved_ = false;
  int deps_ = 0;
  Dependency dep_[4];
  int index_ = 0;
  std::atomic<int>* progress_ = nullptr;
  const std::atomic<int>* firstFailed_ = nullptr;
};

// Decodes the scans, reading each at its offset through `whole` (Reader::readAt), on this thread
// and on idle helpers of `pool`. Returns the error of the first scan that fails. With
// `reconstruct`, these scans are the frame's last and the frame's samples are produced as well
// (as reconstructProgressive does), each band once the scans are done with it; `rows`, when given,
// then counts the frame's rows whose samples are final in every component (the frame's planes
// are one image whose chroma rows are whole multiples of its luma rows). `writer`, when given
// with `rows`, is a writer of those rows that a helper runs once every scan has a thread, if it is
// the fifth thread to join or a later one (with fewer, a thread is worth more to the bands); the
// rows are published to the end, or failed, before this call waits for its helpers. Threads busy
// with an image of less than half the frame's pixels may lend themselves to one scan each
// (HelperPool::lend) while the frame's last scans are decoded. Scans are taken heaviest chain
// first, as far as what they wait for allows.
Status decodeScansTogether(Reader& whole, Frame& f, std::span<const PendingScan> scans,
                           HelperPool* pool, bool reconstruct, RowSignal* rows = nullptr,
                           int maxHelpers = kMaxScanHelpers,
                           const std::function<void()>* writer = nullptr);

// The restart intervals of each part of a sequential scan of `units` units: parts of at least
// 512 units, and no more than 64 parts beyond that.
inline int64_t intervalsPerPart(int64_t units, int restartInterval) {
  const int64_t perPart = std::max<int64_t>(512, units / 64);
  return (perPart + restartInterval - 1) / restartInterval;
}

// Decodes a sequential scan in its parts on this thread and idle helpers of `pool`, from its
// entropy-coded data held in `data` (the parts' offsets count from its first byte); past the
// data, reads meet `end` (the read error that cut the data short) or the end of the data. Parts
// share nothing but the planes, where each writes its own units. Returns the error of the first
// part that fails.
Status decodeScanParts(const PendingScan& scan, std::span<const uint8_t> data,
                       const std::optional<Error>& end, Frame& f, HelperPool* pool);

}  // namespace imgbatch::jpeg
