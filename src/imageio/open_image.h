// Reading a source image, recognised by its first bytes.
#pragma once

#include <expected>
#include <string>

#include "imageio/byte_reader.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

// Opens the file, recognises its format, decodes it with what the decoder may share and closes it
// again.
std::expected<Image, Error> openImage(const std::string& path, const CodecContext& ctx = {});

// Recognition and decoding from any byte source, from its first byte.
std::expected<Image, Error> decodeImage(ByteSource& src, const CodecContext& ctx = {});

}  // namespace imgbatch
