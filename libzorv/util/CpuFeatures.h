#pragma once
// The processor's instruction-set extensions, read once with cpuid (x86 only; every flag is
// false elsewhere).

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace i2p {
namespace util {

struct CpuFeatures {
  bool ssse3 = false, sse41 = false, pclmul = false, sha = false;
  bool avx = false;  // AVX, and the OS saves its registers
};

inline const CpuFeatures& GetCpuFeatures() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
      f.ssse3 = c & (1u << 9);
      f.sse41 = c & (1u << 19);
      f.pclmul = c & (1u << 1);
      f.avx = (c & (1u << 28)) && (c & (1u << 27));
      if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.sha = b & (1u << 29);
    }
#endif
    return f;
  }();
  return features;
}

// Legacy-encoded SSE instructions run after AVX code that left the upper register halves dirty
// (the AEAD) pay a transition on every instruction; clearing the halves first avoids that.
inline void ClearAvxUpperHalves() {
#if defined(__x86_64__) || defined(__i386__)
  if (GetCpuFeatures().avx) __asm__ __volatile__("vzeroupper" ::: "memory");
#endif
}

}  // namespace util
}  // namespace i2p
