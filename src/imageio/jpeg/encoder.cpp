#include "imageio/jpeg/encoder.h"

namespace imgbatch {

// Placeholder until the JPEG writer lands.
Status writeJpeg(const Image&, ByteSink&) { return fail("jpeg: writer not available"); }

}  // namespace imgbatch
