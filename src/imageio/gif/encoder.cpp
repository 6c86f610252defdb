#include "imageio/gif/encoder.h"

namespace imgbatch {

// Placeholder until the GIF writer lands.
Status writeGif(const Image&, ByteSink&) { return fail("gif: writer not available"); }

}  // namespace imgbatch
