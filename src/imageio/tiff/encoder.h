// Writing an Image as a TIFF file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/image.h"

namespace imgbatch {

Status writeTiff(const Image& img, ByteSink& out);

}  // namespace imgbatch
