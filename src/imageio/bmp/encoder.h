// Writing an Image as a BMP file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

// Large images have their rows made by idle helpers of the context as well; the bytes are the same.
Status writeBmp(const Image& img, ByteSink& out, const CodecContext& ctx = {});

}  // namespace imgbatch
