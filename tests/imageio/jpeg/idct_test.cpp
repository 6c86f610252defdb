// The SIMD inverse DCT and the DC-only shortcut must give exactly what the plain transform gives,
// for ordinary blocks and for the out-of-range values a corrupt file can produce.
#include "imageio/jpeg/idct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace imgbatch::jpeg {
namespace {

struct Block {
  alignas(16) int16_t coef[64];
  alignas(16) uint16_t quant[64];
};

Block randomBlock(std::mt19937& rng, int kind) {
  Block b{};
  std::uniform_int_distribution<int> any16(-32768, 32767), q8(1, 255), q16(0, 65535), pos(0, 63);
  switch (kind) {
    case 0:  // what an encoder produces: a few small coefficients, low frequencies first
      for (int i = 0; i < 64; ++i) b.quant[i] = static_cast<uint16_t>(q8(rng) / 4 + 1);
      for (int n = pos(rng) / 4; n >= 0; --n) {
        const int k = std::min(pos(rng), pos(rng));
        b.coef[k] = static_cast<int16_t>(std::uniform_int_distribution<int>(-60, 60)(rng));
      }
      b.coef[0] = static_cast<int16_t>(std::uniform_int_distribution<int>(-1024, 1023)(rng) / 4);
      break;
    case 1:  // anything 16 bits can hold
      for (int i = 0; i < 64; ++i) {
        b.coef[i] = static_cast<int16_t>(any16(rng));
        b.quant[i] = static_cast<uint16_t>(q16(rng));
      }
      break;
    default:  // large dequantised values near the limits, to provoke saturation and wrapping
      for (int i = 0; i < 64; ++i) {
        b.quant[i] = 1;
        b.coef[i] = static_cast<int16_t>((pos(rng) & 1) ? 32767 - pos(rng) : -32768 + pos(rng));
      }
      break;
  }
  return b;
}

#ifdef IMGBATCH_SIMD_SSE2
TEST(JpegIdct, Sse2EqualsPlain) {
  std::mt19937 rng(7);
  for (int kind = 0; kind < 3; ++kind) {
    for (int i = 0; i < 20000; ++i) {
      const Block b = randomBlock(rng, kind);
      uint8_t plain[8 * 11], simd[8 * 11];
      std::memset(plain, 0xaa, sizeof plain);
      std::memset(simd, 0xaa, sizeof simd);
      idctPlain(b.coef, b.quant, plain, 11);
      idctSse2(b.coef, b.quant, simd, 11);
      ASSERT_EQ(std::memcmp(plain, simd, sizeof plain), 0) << "kind " << kind << " block " << i;
    }
  }
}
#else
TEST(JpegIdct, Sse2EqualsPlain) {
  GTEST_SKIP() << "no SSE2 variant on this target";
}
#endif

TEST(JpegIdct, DcOnlyShortcutEqualsTransform) {
  const uint16_t quants[] = {0, 1, 2, 7, 16, 99, 255, 256, 1000, 32767, 32768, 65535};
  for (uint16_t q : quants) {
    for (int dc = -32768; dc <= 32767; dc += (dc > -2100 && dc < 2100) ? 1 : 97) {
      Block b{};
      b.coef[0] = static_cast<int16_t>(dc);
      for (auto& e : b.quant) e = q;
      uint8_t out[64];
      idctPlain(b.coef, b.quant, out, 8);
      const uint8_t s = dcOnlySample(static_cast<int16_t>(dc), q);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], s) << "dc " << dc << " q " << q;
    }
  }
}

// A flat block: the DC term alone sets the level (DC 8*(v-128) with quantiser 1 gives v).
TEST(JpegIdct, FlatBlockLevels) {
  for (int v : {0, 1, 100, 128, 200, 255}) {
    Block b{};
    b.coef[0] = static_cast<int16_t>(8 * (v - 128));
    for (auto& e : b.quant) e = 1;
    uint8_t out[64];
    bestIdct()(b.coef, b.quant, out, 8);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], v);
  }
}

}  // namespace
}  // namespace imgbatch::jpeg
