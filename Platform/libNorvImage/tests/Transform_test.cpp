/*
 * Checks how an image operator resamples its input under a matrix, and how lookup tables convert
 * between bytes and floats. A synthetic input computes each pixel from a formula, so the expected
 * output of a transform can be worked out by hand. The transform tests connect that input, set the
 * matrix, validate, and then read the output box or single pixels through one helper. Validation
 * has to come before the box is read, because it is the step that works the box out. The table
 * tests stand apart and use neither the synthetic input nor the helper.
 */
#include <Norv/Image/LUT.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Transform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace Norv::Image;

namespace {

// A node-less picture: value(x, y, channel) over w x h, channels red and green.
class Picture : public Iop {
public:
    Picture(int w, int h, std::function<float(int, int, int)> value)
        : Iop(nullptr), format_(w, h), value_(std::move(value))
    {}
    const char* Class() const override { return "TestPicture"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_.format(format_);
        info_.set(0, 0, format_.width(), format_.height());
        info_.channels(ChannelSet{Chan_Red, Chan_Green});
    }
    void _request(int, int, int, int, ChannelSet, int) override {}
    // Writes by absolute x, not from the start of the span, so the row must cover x to r. Channels
    // outside the requested set are left untouched.
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = value_(i, y, c);
        }
    }

private:
    Format format_;
    std::function<float(int, int, int)> value_;
};

float pixel(Iop& op, int x, int y, Channel c)
{
    // The row is one pixel wide but is still indexed by absolute x, as in engine().
    Row row(x, x + 1);
    op.get(y, x, x + 1, ChannelSet(c), row);
    return row[c][x];
}

} // namespace

TEST(Transform, WithoutAnInputItIsEmptyAndTheIdentityPassesPixels)
{
    std::unique_ptr<Transform> t(new Transform(nullptr));
    t->validate(true);
    EXPECT_TRUE(t->info().is_empty());
    EXPECT_STREQ("Transform", t->Class());

    Picture p(4, 3, [](int x, int y, int c) { return x + 10.f * y + 100.f * c; });
    t->set_input(0, &p);
    // The transform has already been validated without an input, so that result is dropped before
    // it is validated again.
    t->invalidate();
    t->validate(true);
    EXPECT_EQ(4, t->r());
    EXPECT_EQ(3, t->t());
    // Red counts as channel 1 here and green as 2: 3 + 10*2 + 100*1 = 123, and below 1 + 0 + 100*2
    // = 201.
    EXPECT_FLOAT_EQ(123.f, pixel(*t, 3, 2, Chan_Red));
    EXPECT_FLOAT_EQ(201.f, pixel(*t, 1, 0, Chan_Green));
    EXPECT_FLOAT_EQ(0.f, pixel(*t, 1, 0, Chan_Blue)); // a channel the input lacks
}

TEST(Transform, AHalvingAveragesInsteadOfSkipping)
{
    // Columns alternate 0 and 1: sampling would keep one phase, averaging gives a half.
    Picture p(8, 6, [](int x, int, int) { return float(x % 2); });
    std::unique_ptr<Transform> t(new Transform(nullptr));
    t->set_input(0, &p);
    t->matrix().scale(0.5f, 0.5f, 1);
    t->validate(true);
    EXPECT_EQ(4, t->r());
    EXPECT_EQ(3, t->t());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_NEAR(0.5f, pixel(*t, x, y, Chan_Red), 0.05f) << x << "," << y;
}

TEST(Transform, ConstantsKeepTheirLevelUpToTheEdgesAndRampsStayOrdered)
{
    Picture flat(5, 3, [](int, int, int) { return 0.75f; });
    std::unique_ptr<Transform> t(new Transform(nullptr));
    t->set_input(0, &flat);
    // The factors shrink 5 x 3 to exactly 3 x 2. A filter that mixed in black from beyond the
    // border would pull the edge pixels below 0.75.
    t->matrix().scale(3 / 5.f, 2 / 3.f, 1);
    t->validate(true);
    EXPECT_EQ(3, t->r());
    EXPECT_EQ(2, t->t());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_NEAR(0.75f, pixel(*t, x, y, Chan_Red), 1e-5f);

    Picture ramp(6, 6, [](int x, int, int) { return float(x); });
    std::unique_ptr<Transform> up(new Transform(nullptr));
    up->set_input(0, &ramp);
    up->matrix().scale(2, 2, 1); // magnification reads between pixels
    up->validate(true);
    EXPECT_EQ(12, up->r());
    float previous = -1;
    // Columns 0 and 11 are left out: their centres map to 0.25 and 5.75, beyond the outermost
    // input pixel centres at 0.5 and 5.5.
    for (int x = 1; x < 11; ++x) {
        const float v = pixel(*up, x, 4, Chan_Red);
        EXPECT_GT(v, previous);
        previous = v;
    }
    // Output centre 6.5 halves to 3.25. Input pixel x has its centre at x + 0.5, so the ramp reads
    // 3.25 - 0.5 = 2.75.
    EXPECT_NEAR(2.75f, pixel(*up, 6, 4, Chan_Red), 1e-5f); // centre 3.25 in input pixels
}

TEST(Transform, TranslationMovesTheBoxAndASingularMatrixGivesNothing)
{
    Picture p(4, 4, [](int x, int y, int) { return x + 10.f * y; });
    std::unique_ptr<Transform> t(new Transform(nullptr));
    t->set_input(0, &p);
    t->matrix().translate(2, 1, 0);
    t->validate(true);
    EXPECT_EQ(2, t->x());
    EXPECT_EQ(1, t->y());
    // Output (3, 3) comes from input (3 - 2, 3 - 1) = (1, 2), whose value is 21.
    EXPECT_FLOAT_EQ(p.at(1, 2, Chan_Red), pixel(*t, 3, 3, Chan_Red));

    std::unique_ptr<Transform> flat(new Transform(nullptr));
    flat->set_input(0, &p);
    // A zero x scale has no inverse, so no output pixel can be traced back to the input; reading
    // one must still give 0.
    flat->matrix().scale(0, 1, 1);
    flat->validate(true);
    EXPECT_TRUE(flat->info().is_empty());
    EXPECT_FLOAT_EQ(0.f, pixel(*flat, 0, 0, Chan_Red));
}

TEST(LUT, LinearAndDisplayTablesReadBytesBack)
{
    const LUT* linear = LUT::Linear();
    const LUT* display = LUT::getLut(0);
    ASSERT_NE(linear, display);
    EXPECT_FLOAT_EQ(51.f / 255.f, linear->from_byte(51));
    EXPECT_EQ(51, linear->to_byte(51.f / 255.f));
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(b, display->to_byte(display->from_byte(static_cast<unsigned char>(b)))) << b;
        EXPECT_EQ(b, linear->to_byte(linear->from_byte(static_cast<unsigned char>(b)))) << b;
    }
    EXPECT_FLOAT_EQ(1.f, display->from_byte(255));
    EXPECT_LT(display->from_byte(128), 0.25f); // sRGB 0.5 is about 0.21 linear

    // Rows of interleaved bytes: every delta-th byte.
    const unsigned char bytes[6] = {0, 9, 255, 9, 51, 9};
    float out[3];
    // A step of 2 picks bytes 0, 2 and 4, which are 0, 255 and 51. The 9s between them must not
    // show up in the output.
    linear->from_byte(out, bytes, 3, 2);
    EXPECT_FLOAT_EQ(0.f, out[0]);
    EXPECT_FLOAT_EQ(51.f / 255.f, out[2]);
    EXPECT_FLOAT_EQ(1.f, out[1]);
}
