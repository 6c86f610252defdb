// zlib-framed deflate streams (RFC 1950/1951), shared by the PNG and TIFF readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "imageio/error.h"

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
  // Compressed bytes consumed so far, the zlib header included.
  uint64_t totalIn() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool finished_ = false;
};

// Streaming compression at a fixed level. Compressed bytes collect in a buffer of `bufferSize`;
// each time it is full, and once at the end with the rest, `emit` receives them.
class Deflater {
 public:
  using Emit = std::function<Status(std::span<const uint8_t>)>;
  Deflater(int level, size_t bufferSize, Emit emit);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Status write(std::span<const uint8_t> in);
  // Ends the stream and emits what is left in the buffer.
  Status finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One whole zlib stream of `in` at `level`, in memory.
std::expected<std::vector<uint8_t>, Error> zlibCompress(std::span<const uint8_t> in, int level);

uint32_t crc32Update(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace imgbatch
