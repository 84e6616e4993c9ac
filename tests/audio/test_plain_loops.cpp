// AUDIO_KERNELS=plain runs the whole reader suite on the plain sample loops
// instead of the vector kernels. ctest runs the suite both ways (see
// CMakeLists.txt), so every case checks both paths, and the delivered-bytes
// table holds both to the same recorded bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "VectorKernels.h"

namespace {

class SampleLoops : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* kernels = std::getenv("AUDIO_KERNELS");
        forcePlainLoops(kernels != nullptr && std::strcmp(kernels, "plain") == 0);
    }
};

[[maybe_unused]] ::testing::Environment* const kSampleLoops = ::testing::AddGlobalTestEnvironment(new SampleLoops);

}  // namespace
