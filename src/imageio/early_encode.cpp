#include "imageio/early_encode.h"

#include <new>
#include <utility>

#include "imageio/save_image.h"
#include "platform/file.h"

namespace imgbatch {

void EarlyEncode::run(const Image& img, const RowSignal& rows, const CodecContext& ctx) {
  // The bytes are held until the file exists, in room set aside at once: GIF's codes take at
  // most twelve bits a pixel (with the clear codes, the blocks' length bytes and the tables, less
  // than this bound), so writing never allocates.
  const uint64_t pixels = static_cast<uint64_t>(img.width()) * static_cast<uint64_t>(img.height());
  const uint64_t bound = pixels / 2 * 3 + pixels / 64 + 4096;
  if (ctx.memory != nullptr) {
    auto r = ctx.memory->tryReserve(bound);
    if (!r) return;
    memory_ = std::move(*r);
  }
  try {
    bytes_.data.reserve(bound);
  } catch (const std::bad_alloc&) {
    memory_ = {};
    return;
  }
  CodecContext writing = ctx;
  writing.early = nullptr;
  writing.rows = &rows;
  status_ = writer_ ? writer_(img, bytes_, writing)
                    : encodeImage(img, OutputFormat::GIF, bytes_, writing);
  ran_ = true;
}

Status EarlyEncode::save(const std::string& path, const std::function<void()>& created) {
  auto file = platform::OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (created) created();
  const Status written = file->write(bytes_.data);
  bytes_.data = {};
  memory_ = {};
  auto closed = file->close();
  if (!status_) return status_;
  if (!written) return written;
  return closed;
}

}  // namespace imgbatch
