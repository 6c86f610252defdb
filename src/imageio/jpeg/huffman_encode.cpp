#include "imageio/jpeg/huffman_encode.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace imgbatch::jpeg {

uint64_t nonzeroMaskPlain(const int16_t* zz) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= uint64_t{zz[k] != 0} << k;
  return m;
}

#if defined(__SSE2__) || defined(_M_X64)
uint64_t nonzeroMaskSimd(const int16_t* zz) {
  const __m128i zero = _mm_setzero_si128();
  auto half = [&](const int16_t* p) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const __m128i a = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(q), zero),
                                      _mm_cmpeq_epi16(_mm_loadu_si128(q + 1), zero));
    const __m128i b = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(q + 2), zero),
                                      _mm_cmpeq_epi16(_mm_loadu_si128(q + 3), zero));
    return static_cast<uint32_t>(_mm_movemask_epi8(a)) |
           (static_cast<uint32_t>(_mm_movemask_epi8(b)) << 16);
  };
  return ~(uint64_t{half(zz)} | (uint64_t{half(zz + 32)} << 32));
}
#endif

void EntropyWriter::encodeBlock(const int16_t* coef, int& lastDc, int table) {
  const HuffmanCodes& dc = kDcCodes[table];
  const HuffmanCodes& ac = kAcCodes[table];
  alignas(16) int16_t zz[64];
  for (int k = 0; k < 64; ++k) zz[k] = coef[kZigzag[k]];

  // A value v of size category n (the bit length of |v|) is sent as its n low bits, taken from
  // v - 1 when v is negative.
  const int diff = zz[0] - lastDc;
  lastDc = zz[0];
  {
    const int n = std::bit_width(static_cast<unsigned>(diff < 0 ? -diff : diff));
    const uint32_t extra = static_cast<uint32_t>(diff + (diff >> 31)) & ((1u << n) - 1);
    put((uint64_t{dc.code[n]} << n) | extra, dc.length[n] + n);
  }

#if defined(__SSE2__) || defined(_M_X64)
  uint64_t mask = nonzeroMaskSimd(zz) & ~uint64_t{1};
#else
  uint64_t mask = nonzeroMaskPlain(zz) & ~uint64_t{1};
#endif
  int last = 0;
  while (mask != 0) {
    const int k = std::countr_zero(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    last = k;
    while (run > 15) {
      put(ac.code[0xf0], ac.length[0xf0]);
      run -= 16;
    }
    const int v = zz[k];
    const int n = std::bit_width(static_cast<unsigned>(v < 0 ? -v : v));
    const uint32_t extra = static_cast<uint32_t>(v + (v >> 31)) & ((1u << n) - 1);
    const int sym = (run << 4) | n;
    put((uint64_t{ac.code[sym]} << n) | extra, ac.length[sym] + n);
  }
  if (last != 63) put(ac.code[0x00], ac.length[0x00]);
}

Status EntropyWriter::pass() {
  auto s = out_.write(std::span<const uint8_t>(buf_, n_));
  n_ = 0;
  return s;
}

Status EntropyWriter::finish() {
  const int pending = 64 - free_;
  if (const int pad = (8 - pending % 8) % 8; pad != 0) put((1u << pad) - 1, pad);
  const int bits = 64 - free_;
  for (int i = bits - 8; i >= 0; i -= 8) emitByte(static_cast<uint8_t>(acc_ >> i));
  acc_ = 0;
  free_ = 64;
  return pass();
}

}  // namespace imgbatch::jpeg
