#include "imageio/save_image.h"

#include <new>
#include <string>

#include "imageio/bmp/encoder.h"
#include "imageio/gif/encoder.h"
#include "imageio/jpeg/encoder.h"
#include "imageio/png/encoder.h"
#include "imageio/tiff/encoder.h"
#include "platform/file.h"

namespace imgbatch {

std::expected<OutputFormat, Error> outputFormatFor(std::string_view path) {
  std::string ext;
  for (size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = path.substr(i + 1);
      break;
    }
  }
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "jpg" || ext == "jpeg") return OutputFormat::JPEG;
  if (ext == "png") return OutputFormat::PNG;
  if (ext == "gif") return OutputFormat::GIF;
  if (ext == "tif" || ext == "tiff") return OutputFormat::TIFF;
  if (ext == "bmp") return OutputFormat::BMP;
  return fail(ErrorKind::Unsupported, "imageio: unsupported image format");
}

Status encodeImage(const Image& img, OutputFormat format, ByteSink& out, const CodecContext& ctx) {
  try {
    switch (format) {
      case OutputFormat::JPEG:
        return writeJpeg(img, out, ctx);
      case OutputFormat::PNG:
        return writePng(img, out, ctx);
      case OutputFormat::GIF:
        return writeGif(img, out, ctx);
      case OutputFormat::TIFF:
        return writeTiff(img, out, ctx);
      case OutputFormat::BMP:
        return writeBmp(img, out, ctx);
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::OutOfMemory, "imageio: out of memory");
  }
  return fail(ErrorKind::Unsupported, "imageio: unsupported image format");
}

Status saveImage(const Image& img, const std::string& path, const CodecContext& ctx,
                 const std::function<void()>& created) {
  auto format = outputFormatFor(path);
  if (!format) return std::unexpected(format.error());
  auto file = platform::OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (created) created();
  auto encoded = encodeImage(img, *format, *file, ctx);
  auto closed = file->close();
  if (!encoded) return encoded;
  return closed;
}

}  // namespace imgbatch
