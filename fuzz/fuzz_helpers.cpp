// Decodes any input alone and again with two idle threads serving the decoder (scans decoded side
// by side, parts of a scan from restart markers on, bands reconstructed by helpers); both
// decodings must give the same image, or fail with the same text and kind of error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "imageio/helper_pool.h"
#include "support/split_reads.h"

namespace {

// Serves for the life of the process; never destroyed, so no thread is left joinable at exit.
imgbatch::HelperPool& servedPool() {
  static imgbatch::HelperPool* pool = [] {
    auto* p = new imgbatch::HelperPool;
    for (int i = 0; i < 2; ++i) std::thread([p] { p->serve(); }).detach();
    return p;
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  imgbatch::HelperPool& pool = servedPool();
  const imgbatch::test::DecodeOutcome alone = imgbatch::test::decodeWhole(bytes);
  const imgbatch::test::DecodeOutcome shared =
      imgbatch::test::decodeWhole(bytes, imgbatch::CodecContext{&pool, nullptr});
  if (!(alone == shared)) __builtin_trap();
  return 0;
}
