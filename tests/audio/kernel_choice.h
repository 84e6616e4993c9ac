// AUDIO_KERNELS=plain puts the readers on the plain sample loops instead of
// the vector kernels, for the test suite and the digest tool alike.
#pragma once

#include <cstdlib>
#include <cstring>

#include "VectorKernels.h"

inline void chooseKernelsFromEnvironment()
{
    const char* kernels = std::getenv("AUDIO_KERNELS");
    forcePlainLoops(kernels != nullptr && std::strcmp(kernels, "plain") == 0);
}
