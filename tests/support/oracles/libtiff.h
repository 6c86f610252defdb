// libtiff as the independent TIFF reader of the tests and the benchmarks. Declared only when
// libtiff is linked (IMGBATCH_HAVE_LIBTIFF).
#pragma once

#if IMGBATCH_HAVE_LIBTIFF

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace imgbatch::test::libtiff {

struct Memory;
// Closes the handle, then frees what a handle opened on memory reads.
struct Closer {
  std::shared_ptr<Memory> memory;
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, Closer>;

// A libtiff handle reading bytes held in memory, which must outlive it (mapped, as libtiff maps
// a file). Null when libtiff refuses the header.
TiffPtr openMemory(std::span<const uint8_t> bytes);

// The stored samples of the current page as libtiff decodes them (16-bit ones in host order), from
// strips or tiles alike: rows of (width * samples per pixel * bits per sample + 7) / 8 bytes.
// Empty when a strip or tile does not decode.
std::vector<uint8_t> readSamples(TIFF* t);

// The first strip, decompressed; empty when it does not decode.
std::vector<uint8_t> firstStrip(TIFF* t);

// Collects libtiff's complaints for as long as it lives, instead of letting libtiff print them.
class Messages {
 public:
  Messages();
  ~Messages();
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  static const std::string& text();

 private:
  TIFFErrorHandler oldError_, oldWarning_;
};

}  // namespace imgbatch::test::libtiff

#endif  // IMGBATCH_HAVE_LIBTIFF
