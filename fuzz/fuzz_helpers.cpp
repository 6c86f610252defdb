// Decodes any input alone and again with idle threads serving the decoder (scans decoded side by
// side, parts of a scan from restart markers on, bands reconstructed by helpers); both decodings
// must give the same image, or fail with the same text and kind of error. The shared decoding
// also offers a writer to run beside the last scans of a large progressive frame: the rows it is
// handed, each copied the moment it may be read, must be those of the image decoded. Inputs of odd
// length are decoded with six serving threads instead (the writer then starts only once a fifth
// thread has joined the scans) and a busy thread lending itself to the scans.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "imageio/early_encode.h"
#include "imageio/helper_pool.h"
#include "imageio/row_signal.h"
#include "support/split_reads.h"

namespace {

// Serves for the life of the process; never destroyed, so no thread is left joinable at exit.
imgbatch::HelperPool* servedPool(int threads) {
  auto* p = new imgbatch::HelperPool;
  for (int i = 0; i < threads; ++i) std::thread([p] { p->serve(); }).detach();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imgbatch;
  const std::span<const uint8_t> bytes(data, size);
  // Eight threads: a writer beside the scans starts with them when seven or more are idle.
  static HelperPool* const eight = servedPool(8);
  static HelperPool* const six = servedPool(6);
  const bool late = size % 2 == 1;
  const int servers = late ? 6 : 8;
  HelperPool& pool = late ? *six : *eight;
  const test::DecodeOutcome alone = test::decodeWhole(bytes);
  // The rows as the writer saw them, laid out as the outcome holds them: luma, then chroma.
  std::vector<uint8_t> luma, chroma;
  EarlyEncode early([&](const Image& img, ByteSink&, const CodecContext& ctx) -> Status {
    const size_t rowBytes = static_cast<size_t>(img.width()) * bytesPerPixel(img.model);
    const int b = img.model == PixelModel::YCbCr ? ratioFactors(img.ratio).b : 1;
    for (int32_t y = 0; y < img.height(); ++y) {
      if (!ctx.rows->waitBeyond(y)) return fail("not read");
      luma.insert(luma.end(), img.row(y), img.row(y) + rowBytes);
      if (img.model == PixelModel::YCbCr && y % b == 0 && y / b < img.cHeight) {
        chroma.insert(chroma.end(), img.cbRow(y / b), img.cbRow(y / b) + img.cWidth);
        chroma.insert(chroma.end(), img.crRow(y / b), img.crRow(y / b) + img.cWidth);
      }
    }
    return {};
  });
  while (pool.idle() < servers) std::this_thread::yield();
  CodecContext ctx{&pool, nullptr};
  ctx.early = &early;
  std::atomic<bool> done{false};
  std::thread lender;
  if (late) {
    lender = std::thread([&] {
      while (!done.load()) {
        if (!pool.lend(1)) std::this_thread::yield();
      }
    });
  }
  const test::DecodeOutcome shared = test::decodeWhole(bytes, ctx);
  done = true;
  if (lender.joinable()) lender.join();
  if (!(alone == shared)) __builtin_trap();
  if (shared.ok && early.ran()) {
    luma.insert(luma.end(), chroma.begin(), chroma.end());
    if (luma != shared.pixels) __builtin_trap();
  }
  return 0;
}
