// The one run-time check of the AVX2 kernels, and the switch that forces the
// plain loops.
#include "VectorKernels.h"

#include <atomic>

namespace {

bool processorHasAvx2() {
#if defined(__x86_64__)
    // Also false where the operating system does not keep the AVX registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

std::atomic<bool> plainForced{false};

}  // namespace

bool useVectorKernels() {
    static const bool avx2 = processorHasAvx2();
    return avx2 && !plainForced.load(std::memory_order_relaxed);
}

void forcePlainLoops(bool plain) {
    plainForced.store(plain, std::memory_order_relaxed);
}
