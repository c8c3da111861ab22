#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Panorama/RenderGuards.h"
#include "Qir/QirLibrary.h"

namespace {

using Quennel::Research::BasicScopedContextLock;
using Quennel::Research::ScopedContextLock;
using Quennel::Research::ScopedMemoryPoolSettings;

// Restores the process CPU device's pool after a test.
class RenderGuards : public ::testing::Test {
protected:
    void SetUp() override
    {
        enabled_ = device_->memoryPoolEnabled();
        bytes_ = device_->memoryPoolMaxBytes();
        block_ = device_->memoryPoolMaxBlockSize();
    }
    // Runs even when a check in the test has failed, so altered pool settings do not leak into
    // later tests.
    void TearDown() override
    {
        device_->setMemoryPoolEnabled(enabled_);
        device_->setMemoryPoolMaxBytes(bytes_);
        device_->setMemoryPoolMaxBlockSize(block_);
    }
    Qir::Compute::DevicePtr device_ = QirLibrary::GetCurrentCPUContext();
    bool enabled_ = false;
    unsigned long bytes_ = 0, block_ = 0;
};

TEST_F(RenderGuards, PoolSettingsAreRenderSettingsInsideAndRestoredAfter)
{
    for (bool before : {false, true}) {
        device_->setMemoryPoolEnabled(before);
        device_->setMemoryPoolMaxBytes(12345678);
        // 777 is neither the render size nor 1024, so the last check can tell a fixed end value
        // from a restored one.
        device_->setMemoryPoolMaxBlockSize(777);
        {
            ScopedMemoryPoolSettings guard(device_, Quennel::Research::kRenderMemoryPoolBytes,
                                           Quennel::Research::kRenderMemoryPoolMaxBlockSize);
            EXPECT_TRUE(device_->memoryPoolEnabled());
            EXPECT_EQ(device_->memoryPoolMaxBytes(), 1500000000ul);
            EXPECT_EQ(device_->memoryPoolMaxBlockSize(), 200000000ul);
        }
        EXPECT_EQ(device_->memoryPoolEnabled(), before);
        EXPECT_EQ(device_->memoryPoolMaxBytes(), 12345678ul);
        // Whatever it was before, the largest pooled block ends at 1024.
        EXPECT_EQ(device_->memoryPoolMaxBlockSize(), 1024ul);
    }
}

TEST_F(RenderGuards, ContextLockHoldsTheDeviceForItsScope)
{
    // The device is shared and may already be held, so the checks count from this balance, not
    // from zero.
    const int before = device_->acquireBalance();
    {
        ScopedContextLock lock(device_);
        EXPECT_EQ(device_->acquireBalance(), before + 1);
        {
            // The pool guard changes settings only; it takes no hold of its own.
            ScopedMemoryPoolSettings pool(device_, 1000, 100);
            EXPECT_EQ(device_->acquireBalance(), before + 1);
        }
    }
    EXPECT_EQ(device_->acquireBalance(), before);
}

TEST_F(RenderGuards, GuardsOverAnEmptyHandleDoNothing)
{
    // A guard with a device would leave 1024 here, so 777 surviving shows that the empty one
    // touched nothing.
    device_->setMemoryPoolMaxBlockSize(777);
    {
        ScopedContextLock lock{Qir::Compute::DevicePtr()};
        ScopedMemoryPoolSettings pool(Quennel::Device::DeviceBasePtr(), 1, 1);
    }
    EXPECT_EQ(device_->memoryPoolMaxBlockSize(), 777ul);
}

struct Recorder {
    std::vector<std::string> calls;
    void acquire(int n, const char* what) { calls.push_back("acquire " + std::to_string(n) + " " + what); }
    void release() { calls.push_back("release"); }
};

TEST_F(RenderGuards, OtherContextHandlesGetTheirArgumentsPassedThrough)
{
    Recorder r;
    {
        BasicScopedContextLock<Recorder*> lock(&r, 3, "queue");
        EXPECT_EQ(r.calls, (std::vector<std::string>{"acquire 3 queue"}));
    }
    EXPECT_EQ(r.calls, (std::vector<std::string>{"acquire 3 queue", "release"}));
    {
        // With a null handle there is nothing to record; getting past the closing brace without a
        // crash is the check.
        BasicScopedContextLock<Recorder*> none(nullptr, 1, "x");
    }
}

} // namespace
