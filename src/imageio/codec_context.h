// What a reader or writer may use beyond the bytes it is given: the threads it may share its work
// with and the cache its rasters come from. The run driver builds one for each worker from the
// services that run owns and hands it down through openImage and saveImage; a codec uses only
// what it is handed, so two runs in one process never meet.
//
// The default context shares nothing: no helpers (all work on the calling thread) and rasters
// straight from the allocator. Tests, tools and fuzz targets use it.
#pragma once

#include "imageio/memory_budget.h"

namespace imgbatch {

class EarlyEncode;
class HelperPool;
class RasterCache;
class RowSignal;

struct CodecContext {
  // Idle threads of the run that lend themselves to the work of one image; none when null.
  HelperPool* helpers = nullptr;
  // The worker's cache of freed rasters; rasters are allocated and freed plainly when null. It
  // must outlive every image made with this context.
  RasterCache* rasters = nullptr;
  // The task's share of the run's memory budget: rasters and large working buffers are reserved
  // on it before they are allocated; nothing is counted when null.
  MemoryBudget::Account* memory = nullptr;
  // For a reader: the writer that may run beside it, encoding the rows as they are produced (see
  // EarlyEncode); readers that cannot hand out rows early ignore it.
  EarlyEncode* early = nullptr;
  // For the GIF writer, run beside the reader (see EarlyEncode): the image is still being read,
  // and row y may be read only once rows->ready() exceeds y.
  const RowSignal* rows = nullptr;
};

}  // namespace imgbatch
