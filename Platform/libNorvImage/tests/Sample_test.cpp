// Iop::sample: filtered reads of an operator's pixels from many threads.
#include <Norv/Image/Filter.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace Norv::Image;

namespace {

// red = x, green = 10 * y over an 8 x 4 box at (2, 1).
class Ramp : public Iop {
public:
    Ramp() : Iop(nullptr) {}
    const char* Class() const override { return "TestRamp"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        static const Format* f = Format::add(Format(16, 8, 1.0));
        info_ = IopInfo();
        info_.format(*f);
        info_.set(2, 1, 10, 5);
        info_.channels(Mask_RGB);
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = c == Chan_Red ? static_cast<float>(i) : c == Chan_Green ? 10.0f * y : 0.0f;
        }
    }
};

float sampleRed(Iop& op, float x, float y, float w, float h, Filter* f)
{
    Pixel p;
    p.channels = Mask_RGB;
    op.sample(x, y, w, h, f, p);
    return p[Chan_Red];
}

TEST(IopSample, FiltersAverageAroundTheCentre)
{
    Ramp op;
    // The host's list has no box kernel; its triangle is the Linear filter.
    Filter impulse(Filter::Impulse), linear(Filter::Linear), cubic(Filter::Cubic);
    EXPECT_FLOAT_EQ(sampleRed(op, 4.5f, 2.5f, 1, 1, &impulse), 4.0f);
    EXPECT_FLOAT_EQ(sampleRed(op, 4.9f, 2.5f, 1, 1, &impulse), 4.0f);
    // Symmetric kernels over a linear ramp give the ramp's value at the centre.
    for (Filter* f : {&linear, &cubic, static_cast<Filter*>(nullptr)})
        EXPECT_NEAR(sampleRed(op, 6.0f, 3.0f, 2, 2, f), 5.5f, 1e-4f) << (f ? f->type() : -1);
    EXPECT_NEAR(sampleRed(op, 5.0f, 3.0f, 1, 1, &linear), 4.5f, 1e-5f);
}

TEST(IopSample, OutsideAndNonFinitePositionsStayInTheBox)
{
    Ramp op;
    Filter impulse(Filter::Impulse);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y;
        float red, green;
    };
    const Case cases[] = {
        {nan, nan, 2.0f, 10.0f},     // the box's corner pixel (2, 1)
        {nan, 3.5f, 2.0f, 30.0f},    // a non-finite x alone
        {1e30f, 1e30f, 9.0f, 40.0f}, // clamped to the far corner
        {-1e30f, -1e30f, 2.0f, 10.0f}, {inf, -inf, 9.0f, 10.0f},
    };
    for (const Case& c : cases) {
        Pixel p;
        p.channels = Mask_RGB;
        op.sample(c.x, c.y, 1, 1, &impulse, p);
        EXPECT_EQ(p[Chan_Red], c.red) << c.x << " " << c.y;
        EXPECT_EQ(p[Chan_Green], c.green) << c.x << " " << c.y;
        Pixel q;
        q.channels = Mask_RGB;
        op.sample(c.x, c.y, nan, 1e30f, nullptr, q); // odd footprints too
        EXPECT_TRUE(std::isfinite(q[Chan_Red]));
    }
}

TEST(IopSample, SixteenThreadsReadWhatOneReads)
{
    Ramp single, shared;
    Filter cubic(Filter::Cubic);
    auto at = [](int i) { return std::make_pair(1.0f + 0.37f * (i % 29), 0.5f + 0.21f * (i % 23)); };
    const int n = 4000;
    std::vector<float> want(n), got(n);
    for (int i = 0; i < n; ++i)
        want[i] = sampleRed(single, at(i).first, at(i).second, 1.5f, 1.5f, &cubic);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < n; i += 16)
                got[i] = sampleRed(shared, at(i).first, at(i).second, 1.5f, 1.5f, &cubic);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(got, want);
}

// Rows are read once, before the first sample, and never again while the op stays as it is.
TEST(IopSample, PreparedPixelsAreReadOnceForAllThreads)
{
    struct CountingRamp : Ramp {
        std::atomic<int> rows{0};
        void engine(int y, int x, int r, ChannelSet channels, Row& row) override
        {
            ++rows;
            Ramp::engine(y, x, r, channels, row);
        }
    } op;
    op.prepareSampling();
    EXPECT_EQ(op.rows.load(), 4); // the box's rows 1 to 4
    std::vector<std::thread> threads;
    std::vector<float> got(16);
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] { got[t] = sampleRed(op, 4.5f, 2.5f, 1, 1, nullptr); });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(op.rows.load(), 4);
    EXPECT_EQ(got, std::vector<float>(16, 4.0f));
}

} // namespace
