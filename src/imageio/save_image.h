// Writing an image in the format its output name selects.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/byte_sink.h"
#include "imageio/codec_context.h"
#include "imageio/image.h"

namespace imgbatch {

enum class OutputFormat { JPEG, PNG, GIF, TIFF, BMP };

// The format for a path's extension: jpg, jpeg, png, gif, tif, tiff or bmp in any case.
std::expected<OutputFormat, Error> outputFormatFor(std::string_view path);

// Hands the image to the writer of the format, with what the writer may share.
Status encodeImage(const Image& img, OutputFormat format, ByteSink& out,
                   const CodecContext& ctx = {});

// Chooses the format, creates (or replaces) the file, encodes into it and closes it. `created`,
// when given, is called once the file has been created, before the encoding starts.
Status saveImage(const Image& img, const std::string& path, const CodecContext& ctx = {},
                 const std::function<void()>& created = {});

}  // namespace imgbatch
