// Writing an Image as a JPEG file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/image.h"

namespace imgbatch {

Status writeJpeg(const Image& img, ByteSink& out);

}  // namespace imgbatch
