// The five PNG row filters, their scores and the adaptive choice between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/simd.h"

namespace imgbatch {

// Filter type bytes as they stand in front of each row of PNG image data.
enum class PngFilter : uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };
inline constexpr size_t kPngFilterCount = 5;

// Output of one filtering pass: out[t] receives the row filtered with type t, and score[t]
// the sum over its bytes of b for b below 128 and 256 - b otherwise.
struct PngFilterRows {
  std::array<uint8_t*, kPngFilterCount> out{};
  std::array<uint64_t, kPngFilterCount> score{};
};

// Filters the n bytes of `cur` against `prev` (the row above; all zeros above the first row)
// with every filter type in one pass. `bpp` is the distance to the corresponding byte of the
// pixel to the left, 1 to 8. The output rows must not overlap the inputs.
void pngFilterRow(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                  PngFilterRows& rows);

// The same, byte by byte without vector instructions. pngFilterRow gives identical results.
void pngFilterRowPlain(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                       PngFilterRows& rows);

#ifdef IMGBATCH_SIMD_SSE2
// The SSE2 form behind pngFilterRow on x86-64.
void pngFilterRowSse2(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                      PngFilterRows& rows);
#endif

// The filter with the smallest score. Candidates are taken in the order Up, Paeth, None, Sub,
// Average, and a later one wins only with a strictly smaller score.
PngFilter choosePngFilter(const std::array<uint64_t, kPngFilterCount>& score);

}  // namespace imgbatch
