#include "imageio/open_image.h"

#include <array>
#include <new>
#include <string_view>

#include "imageio/bmp/decoder.h"
#include "imageio/gif/decoder.h"
#include "imageio/jpeg/decoder.h"
#include "imageio/png/decoder.h"
#include "imageio/tiff/decoder.h"
#include "platform/file.h"

namespace imgbatch {

namespace {

using DecodeFn = std::expected<Image, Error> (*)(Reader&, const CodecContext&);

struct Signature {
  std::string_view name;
  std::string_view pattern;  // '?' matches any byte
  DecodeFn decode;
};

// Tried in this order; the first match selects the decoder.
constexpr std::array kSignatures = {
    Signature{"bmp", std::string_view("BM????\0\0\0\0", 10), decodeBmp},
    Signature{"tiff", std::string_view("II\x2a\0", 4), decodeTiff},
    Signature{"tiff", std::string_view("MM\0\x2a", 4), decodeTiff},
    Signature{"gif", std::string_view("GIF8?a", 6), decodeGif},
    Signature{"jpeg", std::string_view("\xff\xd8", 2), decodeJpeg},
    Signature{"png", std::string_view("\x89PNG\r\n\x1a\n", 8), decodePng},
};

bool matches(std::span<const uint8_t> head, std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && static_cast<uint8_t>(pattern[i]) != head[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Image, Error> decodeImage(ByteSource& src, const CodecContext& ctx) {
  Reader r(src);
  for (const Signature& s : kSignatures) {
    auto head = r.peek(s.pattern.size());
    if (!head || !matches(*head, s.pattern)) continue;
    try {
      return s.decode(r, ctx);
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::OutOfMemory, std::string(s.name) + ": out of memory");
    }
  }
  return fail("image: unknown format");
}

std::expected<Image, Error> openImage(const std::string& path, const CodecContext& ctx) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto img = decodeImage(*file, ctx);
  (void)file->close();
  return img;
}

}  // namespace imgbatch
