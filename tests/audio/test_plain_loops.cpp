// AUDIO_KERNELS=plain runs the whole reader suite on the plain sample loops
// instead of the vector kernels. ctest runs the suite both ways (see
// CMakeLists.txt), so every case checks both paths, and the delivered-bytes
// table holds both to the same recorded bytes.
#include <gtest/gtest.h>

#include "kernel_choice.h"

namespace {

class SampleLoops : public ::testing::Environment {
public:
    void SetUp() override { chooseKernelsFromEnvironment(); }
};

[[maybe_unused]] ::testing::Environment* const kSampleLoops = ::testing::AddGlobalTestEnvironment(new SampleLoops);

}  // namespace
