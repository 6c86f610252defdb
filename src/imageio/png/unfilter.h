// Reversing the per-row filters of PNG image data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgbatch::png {

enum FilterType : uint8_t { kFilterNone = 0, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth };
inline constexpr uint8_t kFilterCount = 5;

// Undoes filter `type` (below kFilterCount) on one row of `n` bytes. `raw` holds the filtered
// bytes, `prev` the unfiltered previous row of the same pass (all zero for a pass's first row) and
// `out` receives the unfiltered row; `out` may be `raw` or lie before it in the same buffer (each
// pixel is read before the one it lands on is written) but must not overlap `prev`. `bpp` is the
// distance to the byte of the same channel in the pixel to the left: the bytes of one whole pixel,
// rounded up to 1. Uses vector instructions where they pay.
void unfilterRow(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
                 size_t bpp);

// The same with scalar code only; its results equal unfilterRow's byte for byte.
void unfilterRowPlain(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out, size_t n,
                      size_t bpp);

}  // namespace imgbatch::png
