#include "imageio/png/encoder.h"

namespace imgbatch {

// Placeholder until the PNG writer lands.
Status writePng(const Image&, ByteSink&) { return fail("png: writer not available"); }

}  // namespace imgbatch
