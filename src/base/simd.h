// Which vector instructions the build uses, decided here and nowhere else.
//
//  IMGBATCH_SIMD_SSE2  SSE2 forms are compiled and always used (every x86-64 processor has them).
//  IMGBATCH_SIMD_AVX2  AVX2 forms are compiled (with the target attribute, so the rest of the
//                      build keeps its baseline) and used where cpuHasAvx2() says so.
//
// A build configured with IMGBATCH_SIMD=OFF defines IMGBATCH_SIMD_PLAIN: neither is defined
// then, and every kernel runs its plain twin.
#pragma once

#if !defined(IMGBATCH_SIMD_PLAIN) && (defined(__SSE2__) || defined(_M_X64))
#define IMGBATCH_SIMD_SSE2 1
#endif
#if defined(IMGBATCH_SIMD_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#define IMGBATCH_SIMD_AVX2 1
#endif

namespace imgbatch {

#ifdef IMGBATCH_SIMD_AVX2
// Whether this processor runs AVX2 instructions.
inline bool cpuHasAvx2() {
  return __builtin_cpu_supports("avx2");
}
#endif

// A hint to the processor inside a spin-wait loop (not a vector instruction: used in every
// build).
inline void cpuRelax() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_ia32_pause();
#endif
}

}  // namespace imgbatch
