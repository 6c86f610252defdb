#include "imageio/jpeg/band_join.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "imageio/helper_pool.h"

namespace imgbatch::jpeg {

Status shareBands(HelperPool& pool, int bands, int maxHelpers, EntropyWriter& out,
                  const CodeBand& code) {
  struct Slot {
    std::vector<uint8_t> bytes;
    EntropyWriter::Tail tail;
    bool done = false;
  };
  // Band k uses slot k % window; it is taken only once band k - window has been appended.
  const int window = 2 * (maxHelpers + 1);
  std::vector<Slot> slots(static_cast<size_t>(window));
  std::mutex m;
  std::condition_variable cv;  // a band finished or was appended, or the work ends
  int next = 0;                // the next band to take
  int joined = 0;              // bands appended to `out`
  bool stop = false;
  std::optional<Error> failure;

  const auto outOfMemory = [] { return fail(ErrorKind::OutOfMemory, "imageio: out of memory"); };
  // Codes band k into its slot.
  const auto codeInMemory = [&](int k) -> Status {
    Slot& s = slots[static_cast<size_t>(k % window)];
    s.bytes.clear();
    try {
      EntropyWriter ew(s.bytes);
      if (auto r = code(k, ew); !r) return r;
      s.tail = ew.endBand();
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
    return {};
  };
  // With the lock held.
  const auto failWith = [&](const Status& s) {
    if (!s && !failure) failure = s.error();
    if (!s) stop = true;
  };

  const auto helper = [&] {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [&] { return stop || next >= bands || next < joined + window; });
      if (stop || next >= bands) return;
      const int k = next++;
      g.unlock();
      const Status s = codeInMemory(k);
      g.lock();
      failWith(s);
      slots[static_cast<size_t>(k % window)].done = true;
      cv.notify_all();
    }
  };

  const auto own = [&] {
    std::unique_lock<std::mutex> g(m);
    try {
      while (!stop && joined < bands) {
        Slot& head = slots[static_cast<size_t>(joined % window)];
        if (head.done) {
          g.unlock();
          const Status s = out.append(head.bytes, head.tail);
          g.lock();
          head.done = false;
          ++joined;
          failWith(s);
          cv.notify_all();
        } else if (next == joined) {
          // Every band before this one is in the writer: code it there.
          const int k = next++;
          g.unlock();
          const Status s = code(k, out);
          g.lock();
          ++joined;
          failWith(s);
          cv.notify_all();
        } else if (next < bands && next < joined + window) {
          const int k = next++;
          g.unlock();
          const Status s = codeInMemory(k);
          g.lock();
          failWith(s);
          slots[static_cast<size_t>(k % window)].done = true;
        } else {
          cv.wait(g, [&] { return stop || slots[static_cast<size_t>(joined % window)].done; });
        }
      }
    } catch (const std::bad_alloc&) {
      if (!g.owns_lock()) g.lock();
      failWith(outOfMemory());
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
