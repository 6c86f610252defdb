// Writing an Image as a GIF file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

Status writeGif(const Image& img, ByteSink& out, const CodecContext& ctx = {});

}  // namespace imgbatch
