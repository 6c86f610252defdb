// Writing an Image as a PNG file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

Status writePng(const Image& img, ByteSink& out, const CodecContext& ctx = {});

}  // namespace imgbatch
