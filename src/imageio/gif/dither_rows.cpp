#include "imageio/gif/dither_rows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/simd.h"
#include "imageio/gif/dither.h"
#include "imageio/row_convert.h"

namespace imgbatch::gif {

namespace {

constexpr int32_t kPiece = 64;   // pixels taken between two reports of a row's progress
constexpr int32_t kWindow = 16;  // rows diffused ahead of the next row to emit
constexpr int32_t kSlots = kWindow + 1;
constexpr uint64_t kEnded = 0xffffffffu;

void relax(int& spins) {
  if (++spins < 64) {
    cpuRelax();
  } else {
    spins = 0;
    std::this_thread::yield();
  }
}

// The rows in flight: row y reads the error cells of slot y % kSlots, written by row y - 1, and
// writes those of slot (y + 1) % kSlots; its indices go to slot y % kWindow until emitted. A row
// is taken only while it is fewer than kWindow rows ahead of the next row to emit, so no slot is
// reused while a row still needs it. Progress of row y is published as y << 32 | pixels taken
// (kEnded once its last cells are written) in slot y % kSlots: values only grow, so a stale one of
// an older row never satisfies a wait.
class Wavefront {
 public:
  Wavefront(const Image& img, int threads, const RowSignal* rows)
      : conv_(img, RowForm::Color16),
        rows_(rows),
        width_(img.width()),
        height_(img.height()),
        cells_(3 * (static_cast<size_t>(width_) + 2)),
        errors_(cells_ * kSlots),
        indices_(static_cast<size_t>(width_) * kWindow),
        colors_(static_cast<size_t>(width_) * static_cast<size_t>(threads)),
        progress_(std::make_unique<std::atomic<uint64_t>[]>(kSlots)) {
    for (int i = 0; i < kSlots; ++i) progress_[i].store(0, std::memory_order_relaxed);
  }

  // The emitting thread: diffuses rows too while the next one to emit is not ready.
  Status own(const std::function<Status(std::span<const uint8_t>)>& emit) {
    Color16* colors = colorsFor(0);
    int spins = 0;
    for (int32_t y = 0; y < height_;) {
      if (ready(y)) {
        Status st = emit(std::span<const uint8_t>(indexSlot(y), static_cast<size_t>(width_)));
        if (!st) {
          stop_.store(true, std::memory_order_relaxed);
          return st;
        }
        emitted_.store(++y, std::memory_order_release);
        spins = 0;
      } else if (auto row = take()) {
        diffuse(*row, colors);
      } else if (next_.load(std::memory_order_relaxed) == y && unread(y)) {
        // Every row taken so far has been emitted and the next is still being read.
        if (!rows_->waitBeyond(y)) {
          stop_.store(true, std::memory_order_relaxed);
          return fail("gif: the image was not read");
        }
      } else {
        relax(spins);
      }
    }
    return {};
  }

  // A helper: diffuses rows until none is left to take.
  void help() {
    Color16* colors = colorsFor(nextBuffer_.fetch_add(1, std::memory_order_relaxed));
    int spins = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const int32_t y = next_.load(std::memory_order_relaxed);
      if (auto row = take()) {
        diffuse(*row, colors);
        spins = 0;
      } else if (y >= height_) {
        return;
      } else if (unread(y)) {
        if (!rows_->waitBeyond(y)) return;
      } else {
        relax(spins);
      }
    }
  }

 private:
  Color16* colorsFor(int thread) {
    return colors_.data() + static_cast<size_t>(thread) * static_cast<size_t>(width_);
  }
  uint8_t* indexSlot(int32_t y) {
    return indices_.data() + static_cast<size_t>(y % kWindow) * static_cast<size_t>(width_);
  }
  int32_t* errorSlot(int32_t y) {
    return errors_.data() + static_cast<size_t>(y % kSlots) * cells_;
  }
  static uint64_t mark(int32_t y, uint64_t taken) { return static_cast<uint64_t>(y) << 32 | taken; }

  bool ready(int32_t y) const {
    return progress_[y % kSlots].load(std::memory_order_acquire) >= mark(y, kEnded);
  }

  // Whether row y is still being read.
  bool unread(int32_t y) const { return rows_ != nullptr && rows_->ready() <= y; }

  // The next row to diffuse, if there is one, it has been read and the window has room for it.
  std::optional<int32_t> take() {
    int32_t y = next_.load(std::memory_order_relaxed);
    const int32_t limit = rows_ == nullptr ? height_ : std::min(height_, rows_->ready());
    while (y < limit && y < emitted_.load(std::memory_order_acquire) + kWindow) {
      if (next_.compare_exchange_weak(y, y + 1, std::memory_order_relaxed)) return y;
    }
    return std::nullopt;
  }

  void diffuse(int32_t y, Color16* colors) {
    conv_.colors(y, colors);
    const int32_t* cur = errorSlot(y);
    int32_t* next = errorSlot(y + 1);
    uint8_t* out = indexSlot(y);
    std::atomic<uint64_t>& mine = progress_[y % kSlots];
    const std::atomic<uint64_t>& above = progress_[(y + kSlots - 1) % kSlots];
    FloydSteinberg::Carry carry;
    for (int32_t x0 = 0; x0 < width_; x0 += kPiece) {
      const int32_t x1 = std::min(width_, x0 + kPiece);
      if (y > 0) {
        // Cell x1 of this row's errors is final once the row above has taken pixel x1.
        const uint64_t need = mark(y - 1, x1 < width_ ? static_cast<uint64_t>(x1) + 1 : kEnded);
        int spins = 0;
        while (above.load(std::memory_order_acquire) < need) {
          if (stop_.load(std::memory_order_relaxed)) return;
          relax(spins);
        }
      }
      FloydSteinberg::span(carry, colors, cur, next, out, x0, x1);
      mine.store(mark(y, static_cast<uint64_t>(x1)), std::memory_order_release);
    }
    FloydSteinberg::endRow(carry, next, width_);
    mine.store(mark(y, kEnded), std::memory_order_release);
  }

  const RowConverter conv_;      // pixelColor, row by row
  const RowSignal* const rows_;  // the rows read so far, when the image is still being read
  const int32_t width_, height_;
  const size_t cells_;
  std::vector<int32_t> errors_;  // zero: the row above the first sends nothing
  std::vector<uint8_t> indices_;
  std::vector<Color16> colors_;  // one row per thread
  std::unique_ptr<std::atomic<uint64_t>[]> progress_;
  std::atomic<int32_t> next_{0};     // the next row to take
  std::atomic<int32_t> emitted_{0};  // rows emitted
  std::atomic<int> nextBuffer_{1};   // colour rows handed to helpers
  std::atomic<bool> stop_{false};
};

}  // namespace

Status ditherRows(const Image& img, const std::function<Status(std::span<const uint8_t>)>& emit,
                  HelperPool* pool, int maxHelpers, const RowSignal* rows) {
  maxHelpers = pool == nullptr ? 0 : std::max(0, maxHelpers);
  Wavefront wave(img, maxHelpers + 1, rows);
  Status result;
  // Helpers go to the heaviest work first: the image's pixels.
  shareWork(
      pool, [&] { result = wave.own(emit); }, [&] { wave.help(); }, maxHelpers, nullptr,
      static_cast<uint64_t>(img.width()) * static_cast<uint64_t>(img.height()));
  return result;
}

}  // namespace imgbatch::gif
