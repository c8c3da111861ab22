// Tiny float and 8-bit buffers made in the test, and stderr capture.
#pragma once

#include <Tracker/ImageBuffer.h>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Thread.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

namespace TrackerTest {

using Norv::Image::ImageBuffer;

// value(x, y, c) in every element.
inline ImageBuffer<float> makeFloat(int w, int h, int d, const std::function<float(int, int, int)>& value)
{
    ImageBuffer<float> b;
    b.allocate(w, h, d);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < d; ++c)
                b.at(x, y, c) = value(x, y, c);
    return b;
}

inline ImageBuffer<unsigned char> makeBytes(int w, int h, int d, const std::function<int(int, int, int)>& value)
{
    ImageBuffer<unsigned char> b;
    b.allocate(w, h, d);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < d; ++c)
                b.at(x, y, c) = static_cast<unsigned char>(value(x, y, c));
    return b;
}

// What fn writes to standard error.
inline std::string stderrOf(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// The host's diagnostic lines written in a scope (the matchers' notes go
// there); standard output is watched too, as nothing may reach it.
class DiagnosticLines : public Norv::Image::HostServices {
public:
    DiagnosticLines()
    {
        testing::internal::CaptureStdout();
        Norv::Image::setHostServices(this);
    }
    ~DiagnosticLines() override
    {
        Norv::Image::setHostServices(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    DiagnosticLines(const DiagnosticLines&) = delete;
    DiagnosticLines& operator=(const DiagnosticLines&) = delete;
    void diagnostic(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += line;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Sets the host's CPU count for a scope.
struct CpuCount {
    explicit CpuCount(int n) : saved(Norv::Image::Thread::numCPUs) { Norv::Image::Thread::numCPUs = n; }
    ~CpuCount() { Norv::Image::Thread::numCPUs = saved; }
    CpuCount(const CpuCount&) = delete;
    CpuCount& operator=(const CpuCount&) = delete;
    int saved;
};

} // namespace TrackerTest
