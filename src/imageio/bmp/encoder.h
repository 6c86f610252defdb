// Writing an Image as a BMP file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/image.h"

namespace imgbatch {

Status writeBmp(const Image& img, ByteSink& out);

}  // namespace imgbatch
