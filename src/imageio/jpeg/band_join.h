// The entropy-coded data of a scan coded in bands by several threads and joined in order.
//
// The calling thread and the helpers that join take bands in order. A helper codes its band into
// memory; the calling thread appends finished bands to the scan's writer, oldest first, and codes
// a band straight into the writer when every band before it has been appended, so that no band
// waits in memory while no helper takes part. Bands are taken at most a few ahead of the oldest
// one not yet appended, which bounds the memory held by the bits of finished bands. That memory is
// reserved on the task's budget as it grows; a band the budget has no room for is coded by the
// calling thread in its turn, straight into the writer, and no more bands go to helpers.
#pragma once

#include <functional>

#include "base/error.h"
#include "imageio/jpeg/huffman_encode.h"
#include "imageio/memory_budget.h"

namespace imgbatch {
class HelperPool;
}

namespace imgbatch::jpeg {

// Codes band `band` into `ew` from its first unit, its DC predictions taken from the units before
// it. Writing into memory does not fail; writing into the scan's writer fails as the sink does.
using CodeBand = std::function<Status(int band, EntropyWriter& ew)>;

// Codes bands [0, bands) into `out` as a lone thread coding them one after another would, shared
// with at most maxHelpers helpers of `pool`; `memory` may be null. Fails with the first failure of
// a write to `out`.
Status shareBands(HelperPool& pool, int bands, int maxHelpers, MemoryBudget::Account* memory,
                  EntropyWriter& out, const CodeBand& code);

}  // namespace imgbatch::jpeg
