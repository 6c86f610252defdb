#include "imageio/jpeg/band_join.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "imageio/helper_pool.h"

namespace imgbatch::jpeg {

namespace {

// A band's bytes, reserved on the budget before they are allocated: the capacity doubles, from
// kFirst bytes, as the band needs it.
class BandBuffer final : public EntropyWriter::BandBytes {
 public:
  explicit BandBuffer(MemoryBudget::Account* memory) : memory_(memory) {}

  bool append(const uint8_t* p, size_t n) override {
    if (bytes_.size() + n > bytes_.capacity() && !grow(bytes_.size() + n)) return false;
    bytes_.insert(bytes_.end(), p, p + n);
    return true;
  }
  void clear() { bytes_.clear(); }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  static constexpr size_t kFirst = size_t{1} << 16;

  bool grow(size_t need) {
    const size_t cap = std::max({need, 2 * bytes_.capacity(), kFirst});
    if (memory_ != nullptr) {
      std::optional<MemoryBudget::Reservation> r = memory_->reserve(cap - bytes_.capacity());
      if (!r) return false;
      held_.push_back(std::move(*r));
    }
    bytes_.reserve(cap);
    return true;
  }

  MemoryBudget::Account* memory_;
  std::vector<uint8_t> bytes_;
  std::vector<MemoryBudget::Reservation> held_;
};

}  // namespace

Status shareBands(HelperPool& pool, int bands, int maxHelpers, MemoryBudget::Account* memory,
                  EntropyWriter& out, const CodeBand& code) {
  enum class State { Free, Coding, Done, NoRoom };
  struct Slot {
    explicit Slot(MemoryBudget::Account* memory) : buffer(memory) {}
    BandBuffer buffer;
    EntropyWriter::Tail tail;
    State state = State::Free;
  };
  // Band k uses slot k % window; it is taken only once band k - window has been appended.
  const int window = 2 * (maxHelpers + 1);
  std::vector<Slot> slots;
  slots.reserve(static_cast<size_t>(window));
  for (int i = 0; i < window; ++i) slots.emplace_back(memory);
  std::mutex m;
  std::condition_variable cv;  // a band finished or was appended, or the work ends
  int next = 0;                // the next band to take
  int joined = 0;              // bands appended to `out`
  bool stop = false;           // the work failed or is over
  bool noRoom = false;         // memory refused a band: helpers take no more
  std::optional<Error> failure;

  const auto slotOf = [&](int k) -> Slot& { return slots[static_cast<size_t>(k % window)]; };
  // Codes band k into its slot, without the lock; then, with it, marks the slot.
  const auto codeInMemory = [&](int k, std::unique_lock<std::mutex>& g) {
    Slot& s = slotOf(k);
    s.state = State::Coding;
    g.unlock();
    s.buffer.clear();
    bool fits = false;
    try {
      EntropyWriter ew(s.buffer);
      if (code(k, ew)) {
        if (auto t = ew.endBand()) {
          s.tail = *t;
          fits = true;
        }
      }
    } catch (const std::bad_alloc&) {
    }
    g.lock();
    s.state = fits ? State::Done : State::NoRoom;
    if (!fits) noRoom = true;
  };
  // With the lock held.
  const auto failWith = [&](const Status& s) {
    if (!s && !failure) failure = s.error();
    if (!s) stop = true;
  };

  const auto helper = [&] {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [&] { return stop || noRoom || next >= bands || next < joined + window; });
      if (stop || noRoom || next >= bands) return;
      codeInMemory(next++, g);
      cv.notify_all();
    }
  };

  const auto own = [&] {
    std::unique_lock<std::mutex> g(m);
    // Codes band k straight into `out`: every band before it is there.
    const auto codeHere = [&](int k) {
      g.unlock();
      const Status s = code(k, out);
      g.lock();
      ++joined;
      failWith(s);
      cv.notify_all();
    };
    try {
      while (!stop && joined < bands) {
        Slot& head = slotOf(joined);
        if (head.state == State::Done) {
          g.unlock();
          const Status s = out.append(head.buffer.bytes(), head.tail);
          g.lock();
          head.state = State::Free;
          ++joined;
          failWith(s);
          cv.notify_all();
        } else if (head.state == State::NoRoom) {
          head.state = State::Free;
          codeHere(joined);
        } else if (next == joined) {
          codeHere(next++);
        } else if (!noRoom && next < bands && next < joined + window) {
          codeInMemory(next++, g);
        } else {
          cv.wait(g, [&] {
            const State h = slotOf(joined).state;
            return stop || h == State::Done || h == State::NoRoom;
          });
        }
      }
    } catch (const std::bad_alloc&) {
      if (!g.owns_lock()) g.lock();
      failWith(fail(ErrorKind::OutOfMemory, "imageio: out of memory"));
    }
    stop = true;
    g.unlock();
    cv.notify_all();
  };

  pool.share(own, helper, maxHelpers);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace imgbatch::jpeg
