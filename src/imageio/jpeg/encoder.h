// Writing an Image as a JPEG file.
#pragma once

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

// A large image is coded in bands shared with the idle helpers of ctx.helpers; the file is the
// same, byte for byte, with any number of helpers.
Status writeJpeg(const Image& img, ByteSink& out, const CodecContext& ctx = {});

}  // namespace imgbatch
