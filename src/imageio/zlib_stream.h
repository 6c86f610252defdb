// zlib-framed deflate streams (RFC 1950/1951), shared by the PNG and TIFF readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "imageio/helper_pool.h"

namespace imgbatch {

// Streaming decompression. Feed compressed input with setInput(), pull output with inflate().
// Faults read "zlib: invalid header", "zlib: invalid dictionary", "zlib: invalid checksum" or
// "flate: corrupt input before offset N" (N counted in the deflate data after the 2-byte header:
// the fault lies in the bytes before that offset). Output decoded before a fault is never lost:
// the call that meets the fault returns what it produced, and the fault comes from the next call.
// A fault is final; every later call returns it again.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The bytes must stay valid until they are consumed (remainingInput() == 0) or replaced.
  void setInput(std::span<const uint8_t> in);
  size_t remainingInput() const;

  struct Step {
    size_t produced = 0;     // bytes written to out
    bool streamEnd = false;  // the stream and its checksum are complete
  };
  // Fills out as far as the input allows. Produces 0 bytes without streamEnd when it needs input
  // (or when out is empty). After the end of the stream it produces nothing and leaves the rest of
  // the input unconsumed.
  std::expected<Step, Error> inflate(std::span<uint8_t> out);

  bool finished() const { return finished_; }
  // The deflate data is complete (its last block was read); only the checksum may be left.
  bool dataComplete() const;
  // Compressed bytes consumed so far, the zlib header included.
  uint64_t totalIn() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool finished_ = false;
};

// Decodes the zlib stream at the start of `in` into `out` in one call, for a caller that knows how
// many bytes to expect. Gives the bytes produced, or nothing when `in` does not start with a whole
// valid stream that fits into `out`; the caller then goes through Inflater, which finds the fault
// and names it.
std::optional<size_t> inflateWhole(std::span<const uint8_t> in, std::span<uint8_t> out);

// Decodes `in` in one call when it is exactly one whole valid zlib stream (no byte before or after
// it) that decodes to exactly out.size() bytes; false otherwise, `out` then holding anything. The
// caller then goes through Inflater, which finds the fault and names it.
bool inflateExact(std::span<const uint8_t> in, std::span<uint8_t> out);

// The level a piece of 16-bit samples is compressed at in a stream of `level`: from level 6 on, a
// piece of 4 KiB or more whose bytes spread over most values (the low bytes of photographs
// widened to 16 bits are next to noise) takes one or two levels less.
int deflatePieceLevel(std::span<const uint8_t> piece, int level);

// What a writer tells the compressor of its data.
enum class DeflateData : uint8_t {
  Plain,      // every piece at the stream's level
  Samples16,  // 16-bit samples: each piece at deflatePieceLevel
};

// Streaming compression at a level into one zlib stream. Compressed bytes collect in a
// buffer of `bufferSize`; each time it is full, and once at the end with the rest, `emit` receives
// them.
//
// The input is cut into pieces of kDeflatePiece bytes, each compressed on its own with libdeflate,
// so that several threads can compress pieces at once. All but the last piece lose the final mark
// of their last block and end on a byte boundary (with an empty stored block where needed). The
// bytes of the stream depend only on the input and the level, never on how many threads took
// part; a stream of one piece is exactly what libdeflate writes for the input in one call (at the
// piece's level, which the frame does not name, for DeflateData::Samples16).
class Deflater {
 public:
  using Emit = std::function<Status(std::span<const uint8_t>)>;
  Deflater(int level, size_t bufferSize, Emit emit, DeflateData data = DeflateData::Plain);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Status write(std::span<const uint8_t> in);
  // Ends the stream and emits what is left in the buffer.
  Status finish();

  // Calls produce(), which writes the input, then finish(), while up to maxHelpers idle threads
  // of `pool` compress pieces (none without a pool). Returns produce()'s fault if it has one.
  Status run(const std::function<Status()>& produce, HelperPool* pool = nullptr,
             int maxHelpers = kDeflateHelpers);

  // Makes bytes [offset, offset + out.size()) of the input. Called by whichever thread compresses
  // the piece that holds them, for several pieces at once: it must only read what it shares.
  using Fill = std::function<void(uint64_t offset, std::span<uint8_t> out)>;
  // The whole stream of an input of `total` bytes that fill() makes piece by piece, so that the
  // threads compressing the pieces also make their input; then finish(). The bytes are those of
  // write() with the same input.
  Status runFilled(uint64_t total, const Fill& fill, HelperPool* pool = nullptr,
                   int maxHelpers = kDeflateHelpers);

  static constexpr size_t kDeflatePiece = size_t{2} << 20;
  // Helpers taking part at most. With runFilled a queued piece holds nothing until a thread takes
  // it, so every idle worker of a large -c may help at the memory of a few pieces each.
  static constexpr int kDeflateHelpers = 15;

 private:
  struct Piece;
  struct State;
  Status queue(bool last);
  Status endStream();
  void abandon();
  Status drain(bool all);
  void help();
  bool compressOldest(std::unique_lock<std::mutex>& lock);
  void compress(Piece& p);
  std::unique_ptr<State> s_;
};

// Where the last block of the raw deflate stream `stream` starts (its header) and ends, in bits
// from the start; nothing when the stream is not valid deflate data or ends early.
struct DeflateBlockSpan {
  uint64_t header = 0;
  uint64_t end = 0;
};
std::optional<DeflateBlockSpan> findLastDeflateBlock(std::span<const uint8_t> stream);

// One whole zlib stream of `in` at `level`, in memory.
std::expected<std::vector<uint8_t>, Error> zlibCompress(std::span<const uint8_t> in, int level);

uint32_t crc32Update(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace imgbatch
