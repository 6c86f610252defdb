#include "imageio/tiff/encoder.h"

namespace imgbatch {

// Placeholder until the TIFF writer lands.
Status writeTiff(const Image&, ByteSink&) { return fail("tiff: writer not available"); }

}  // namespace imgbatch
