/*
 * Two GPUs described in an environment variable must turn up when devices are looked up under the
 * numbers 8 and 4; the variable is written during static initialisation, ahead of the test body.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Qir/QirLibrary.h"

namespace {

// Set before any device lookup of this process.
const bool environmentSet = [] {
    setenv("QIR_FAKE_GPUS", "CUDA:Env GPU:16:4294967296;OpenCL:Env CL:8:1073741824:4096", 1);
    return true;
}();

TEST(QirFakeGpuEnvironment, DevicesComeFromTheEnvironment)
{
    ASSERT_TRUE(environmentSet);
    const auto cuda = QirLibrary::GetGPUContexts(8);
    ASSERT_EQ(cuda.size(), 1u);
    EXPECT_EQ(cuda[0]->info()->name(), "Env GPU");
    EXPECT_EQ(cuda[0]->info()->coreCount(), 16);
    EXPECT_EQ(cuda[0]->info()->memorySize(), 4294967296ul);
    const auto cl = QirLibrary::GetGPUContexts(4);
    ASSERT_EQ(cl.size(), 1u);
    // The second entry's extra last field, 4096, comes back as the memory limit.
    EXPECT_EQ(cl[0]->memoryLimit(), 4096u);
}

} // namespace
