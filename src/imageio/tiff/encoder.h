// Writing an Image as a TIFF file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

Status writeTiff(const Image& img, ByteSink& out, const CodecContext& ctx = {});

}  // namespace imgbatch
