// Reading PNG sources into an Image.
#pragma once

#include <expected>

#include "imageio/byte_reader.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

// Reads the file from its first byte; returns the image or the error text for the log.
std::expected<Image, Error> decodePng(Reader& r, const CodecContext& ctx = {});

}  // namespace imgbatch
