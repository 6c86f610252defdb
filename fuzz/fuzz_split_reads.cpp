// Decodes any input once from memory whole and again through reads of at most 1, 3, 4095 and 4097
// bytes; every decoding must give the same image, or fail with the same text and kind of error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/split_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const imgbatch::test::DecodeOutcome whole = imgbatch::test::decodeWhole(bytes);
  if (!whole.ok && whole.error.empty()) __builtin_trap();  // every failure carries a text
  for (size_t most : imgbatch::test::kSplitReadSizes) {
    if (!(imgbatch::test::decodeInReadsOf(bytes, most) == whole)) __builtin_trap();
  }
  return 0;
}
