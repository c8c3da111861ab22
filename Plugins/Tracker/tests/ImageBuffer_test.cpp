/*
 * Exercises ImageBuffer as a pixel array, as the target that an operator is rendered into, and as
 * an operator read by others. Buffers start from a formula of x, y and channel, or are filled from
 * RampSource, whose values encode their own coordinates, so a wrong offset, row or channel shows
 * up as a wrong number. Refused requests are checked twice: for the false result or the thrown
 * string, and for old contents that are still there. The scaling tests go from level sizes to a
 * bit-for-bit comparison with the host's Transform.
 */
#include "TrackerTestImages.h"

#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Transform.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace Norv::Image;
using TrackerTest::makeBytes;
using TrackerTest::makeFloat;
using TrackerTest::stderrOf;

namespace {

// A node-less source: value 100 c + 10 y + x in channel c (red 1 ... alpha 4)
// over a w x h format.
class RampSource : public Iop {
public:
    RampSource(int w, int h, ChannelSet channels) : Iop(nullptr), format_(w, h), channels_(channels) {}
    const char* Class() const override { return "RampSource"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    // Publishes the format as both the format and the full size, with a box that covers it. The
    // fill tests read these numbers back: an 8 x 6 source must give fullWidth 8 and fullHeight 6
    // even when only 3 x 3 pixels are taken.
    void _validate(bool) override
    {
        info_.format(format_);
        info_.full_size_format(format_);
        info_.set(0, 0, format_.width(), format_.height());
        info_.channels(channels_);
    }
    // Nothing to ask for: there are no inputs, and engine() computes its values from the
    // coordinates alone.
    void _request(int, int, int, int, ChannelSet, int) override {}
    // Writes only the requested channels over the half-open span x to r, indexing the row by
    // absolute x. Green at x = 2, y = 1 gives 200 + 10 + 2 = 212, so a value tells where it came
    // from.
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = 100.f * c + 10.f * y + i;
        }
    }

private:
    Format format_;
    ChannelSet channels_;
};

} // namespace

TEST(ImageBuffer, AllocateKeepsTheArrayWhileTheCountStaysAndEmptiesOnZero)
{
    ImageBuffer<float> b;
    b.allocate(4, 3, 2);
    // 4 * 3 * 2 = 24 elements. The later 3 x 4 x 2 has the same count, so the array and its values
    // stay while the width, height and row stride (3 * 2 = 6) change.
    for (int k = 0; k < 24; ++k)
        b.pixels[k] = float(k);
    float* array = b.pixels;
    b.allocate(3, 4, 2);
    EXPECT_EQ(array, b.pixels);
    EXPECT_EQ(3, b.width);
    EXPECT_EQ(4, b.height);
    EXPECT_EQ(6, b.rowStride);
    for (int k = 0; k < 24; ++k)
        EXPECT_EQ(float(k), b.pixels[k]);
    // One zero count is enough to empty the buffer: width and height drop to 0 as well, although 4
    // and 3 were passed.
    b.allocate(4, 3, 0);
    EXPECT_EQ(nullptr, b.pixels);
    EXPECT_EQ(0, b.width);
    EXPECT_EQ(0, b.height);
    EXPECT_EQ(0, b.depth);

    // A sized buffer of no elements still holds an array; emptying drops it.
    ImageBuffer<float> none(0, 4, 2);
    none.allocate(0, 0, 0);
    EXPECT_EQ(nullptr, none.pixels);
    EXPECT_EQ(0, none.height);
}

TEST(ImageBuffer, AllocatePublishesTheNewBoxAndResetsTheOrigin)
{
    ImageBuffer<float> b = makeFloat(4, 3, 2, [](int, int, int) { return 0.f; });
    // Stale values that allocate() has to replace: afterwards the origin is 0 and the full size
    // equals the new 5 x 2 box.
    b.originX = 7;
    b.fullWidth = 99;
    b.allocate(5, 2, 3);
    EXPECT_EQ(0, b.originX);
    EXPECT_EQ(5, b.fullWidth);
    EXPECT_EQ(2, b.fullHeight);
    EXPECT_EQ(5, b.r());
    EXPECT_EQ(2, b.t());
    EXPECT_EQ(3u, b.channels().size());
    EXPECT_EQ(5, b.format().width());
}

TEST(ImageBuffer, CopiesAreDeepAndKeepOriginFullSizeAndTable)
{
    // The formula gives every element its own value, for example 2 + 10 + 100 = 112 at (2, 1, 1),
    // so a mixed-up axis in the copy would be noticed.
    ImageBuffer<float> a = makeFloat(3, 2, 2, [](int x, int y, int c) { return float(x + 10 * y + 100 * c); });
    a.originX = 5;
    a.originY = 6;
    a.fullWidth = 30;
    a.fullHeight = 20;
    ImageBuffer<float> b(a);
    EXPECT_NE(a.pixels, b.pixels);
    EXPECT_EQ(5, b.originX);
    EXPECT_EQ(6, b.originY);
    EXPECT_EQ(30, b.fullWidth);
    EXPECT_EQ(20, b.fullHeight);
    EXPECT_EQ(a.at(2, 1, 1), b.at(2, 1, 1));
    // Changes the copy only; a still reads 0 here, which proves that the two share no pixels.
    b.at(0, 0, 0) = -1;
    EXPECT_EQ(0.f, a.at(0, 0, 0));
    b = b; // self-assignment leaves it alone
    EXPECT_EQ(-1.f, b.at(0, 0, 0));

    ImageBuffer<unsigned char> p = makeBytes(2, 2, 3, [](int x, int, int) { return x; });
    // The table has to travel with copy assignment too, not just the pixels, because it decides
    // how the bytes are read as floats.
    p.lut = LUT::Linear();
    ImageBuffer<unsigned char> q;
    q = p;
    EXPECT_EQ(LUT::Linear(), q.lut);
    EXPECT_EQ(1, q.at(1, 0, 2));
}

TEST(ImageBuffer, ExtractRegionInsideOutsideAndNestedOrigins)
{
    ImageBuffer<float> a = makeFloat(4, 3, 2, [](int x, int y, int c) { return float(x + 10 * y + 100 * c); });
    a.originX = 10;
    a.originY = 20;
    a.fullWidth = 64;
    a.fullHeight = 32;
    ImageBuffer<float> whole;
    // The arguments are x, y, width and height, relative to the buffer's own first pixel and not
    // to originX and originY.
    ASSERT_TRUE(a.extractRegion(0, 0, 4, 3, whole));
    EXPECT_TRUE(whole.sameDimensions(a));
    for (long k = 0; k < a.elementCount(); ++k)
        EXPECT_EQ(a.pixels[k], whole.pixels[k]);

    ImageBuffer<float> untouched = makeFloat(1, 1, 1, [](int, int, int) { return 42.f; });
    // Each request leaves the 4 x 3 buffer on one side: 1 + 4 = 5 is past the width, -1 lies
    // before the first column, and 1 + 3 = 4 is past the height. The output keeps its old size and
    // value.
    EXPECT_FALSE(a.extractRegion(1, 0, 4, 1, untouched));
    EXPECT_FALSE(a.extractRegion(-1, 0, 1, 1, untouched));
    EXPECT_FALSE(a.extractRegion(0, 1, 1, 3, untouched));
    EXPECT_EQ(1, untouched.width);
    EXPECT_EQ(42.f, untouched.at(0, 0, 0));

    ImageBuffer<float> inner, innermost;
    // Origins add up through nested extractions: 10 + 1 + 1 = 12 and 20 + 1 + 1 = 22. The full
    // size is passed on unchanged, so a piece of a piece still knows its place in the 64 x 32
    // image.
    ASSERT_TRUE(a.extractRegion(1, 1, 3, 2, inner));
    ASSERT_TRUE(inner.extractRegion(1, 1, 2, 1, innermost));
    EXPECT_EQ(12, innermost.originX);
    EXPECT_EQ(22, innermost.originY);
    EXPECT_EQ(64, innermost.fullWidth);
    EXPECT_EQ(32, innermost.fullHeight);
    EXPECT_EQ(a.at(2, 2, 1), innermost.at(0, 0, 1));
    EXPECT_EQ(a.at(3, 2, 0), innermost.at(1, 0, 0));
}

TEST(ImageBuffer, FillBufferTakesTheInclusiveBoxInTheSetsOrder)
{
    RampSource source(8, 6, Mask_RGBA);
    ImageBuffer<float> b;
    // The box is given as first x, last x, first y, last y, both ends included, so 2 to 4 is three
    // columns. Pixels are then addressed from the box's corner: (0, 0) is source pixel (2, 1), and
    // (2, 2) is (4, 3). Depth 0 holds green and depth 1 alpha, the order of the set.
    ASSERT_TRUE(b.FillBuffer(&source, 2, 4, 1, 3, ChannelSet{Chan_Green, Chan_Alpha}, false, false));
    EXPECT_EQ(3, b.width);
    EXPECT_EQ(3, b.height);
    EXPECT_EQ(2, b.depth);
    EXPECT_EQ(2, b.originX);
    EXPECT_EQ(1, b.originY);
    EXPECT_EQ(8, b.fullWidth);
    EXPECT_EQ(6, b.fullHeight);
    EXPECT_EQ(200.f + 10 + 2, b.at(0, 0, 0));
    EXPECT_EQ(400.f + 30 + 4, b.at(2, 2, 1));

    ImageBuffer<float> one;
    // Equal ends are a valid box of one pixel, since both are included.
    ASSERT_TRUE(one.FillBuffer(&source, 5, 5, 4, 4, Mask_Red, false, true));
    EXPECT_EQ(1, one.width);
    EXPECT_EQ(1, one.height);
    EXPECT_EQ(100.f + 40 + 5, one.at(0, 0, 0));
}

TEST(ImageBuffer, FillBufferRefusesEmptyBoxesAndAbsentChannelsLeavingTheBuffer)
{
    RampSource source(8, 6, Mask_RGB);
    ImageBuffer<float> b = makeFloat(2, 2, 1, [](int, int, int) { return 7.f; });
    bool result = true;
    // The first x, 3, is beyond the last, 2. Such a box is reported on stderr and by a false
    // result, without an exception.
    const std::string err = stderrOf([&] { result = b.FillBuffer(&source, 3, 2, 0, 1, Mask_RGB, false, false); });
    EXPECT_FALSE(result);
    EXPECT_EQ("ImageBuffer::FillBuffer invalid dimensions \n", err);
    EXPECT_EQ(2, b.width);

    // The source offers no alpha, so no channel is left to fetch. Unlike a bad box, a depth of 0
    // is thrown as a std::string, and the buffer must still hold its 2 x 2 x 1 pixels afterwards.
    try {
        b.FillBuffer(&source, 0, 1, 0, 1, Mask_Alpha, false, false);
        FAIL() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ("ImageBuffer error: requested image has depth of 0.", text);
    }
    EXPECT_EQ(2, b.width);
    EXPECT_EQ(1, b.depth);
    EXPECT_EQ(7.f, b.at(1, 1, 0));
}

TEST(ImageBuffer, FillBufferWholeFormatPlacesTheBoxAndRefusesOneOutsideTheFormat)
{
    RampSource source(6, 4, Mask_Red);
    ImageBuffer<float> b;
    // With the whole-format flag the buffer takes the format's 6 x 4 size and the box is written
    // at its own coordinates. Source pixel (1, 2) is therefore at (1, 2) here, not at (0, 0) as in
    // a buffer cut to the box.
    ASSERT_TRUE(b.FillBuffer(&source, 1, 2, 2, 3, Mask_Red, true, false));
    EXPECT_EQ(6, b.width);
    EXPECT_EQ(4, b.height);
    EXPECT_EQ(100.f + 20 + 1, b.at(1, 2, 0));
    EXPECT_EQ(100.f + 30 + 2, b.at(2, 3, 0));

    ImageBuffer<float> kept = makeFloat(2, 2, 1, [](int, int, int) { return 3.f; });
    // The 6 x 4 format has columns 0 to 5 and rows 0 to 3. The boxes overstep it on the right (6),
    // on the left (-1) and in y (4), each by a single pixel.
    for (auto box : std::vector<std::vector<int>>{{4, 6, 0, 1}, {-1, 1, 0, 1}, {0, 1, 3, 4}}) {
        bool result = true;
        const std::string err =
            stderrOf([&] { result = kept.FillBuffer(&source, box[0], box[1], box[2], box[3], Mask_Red, true, false); });
        EXPECT_FALSE(result);
        EXPECT_EQ("ImageBuffer::FillBuffer invalid dimensions \n", err);
        EXPECT_EQ(2, kept.width);
        EXPECT_EQ(3.f, kept.at(1, 1, 0));
    }
}

TEST(ImageBuffer, AnAbortedBufferThrowsBeforeItIsFilled)
{
    RampSource source(4, 4, Mask_Red);
    ImageBuffer<float> b = makeFloat(1, 1, 1, [](int, int, int) { return 5.f; });
    // Aborted ahead of the fill, so the error must surface before any pixel is replaced; the 5
    // checked at the end shows that.
    b.abort();
    try {
        b.FillBuffer(&source, 0, 1, 0, 1, Mask_Red, false, false);
        FAIL() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(
            "NorvImage error encountered by fillBuffer(). Operator ImageBufferIop reported: unexpected error state",
            text);
    }
    EXPECT_EQ(5.f, b.at(0, 0, 0));
}

TEST(ImageBuffer, FillFromOperatorTakesTheFirstChannels)
{
    RampSource source(5, 3, Mask_RGBA);
    ImageBuffer<float> b;
    // With -1 for both sizes the result has the operator's own 5 x 3. A count of 2 takes red and
    // green, so depth index 1 reads 200 + 20 + 4 = 224.
    ASSERT_TRUE(b.fillFromOperator(&source, 2, -1, -1, false));
    EXPECT_EQ(5, b.width);
    EXPECT_EQ(3, b.height);
    EXPECT_EQ(2, b.depth);
    EXPECT_EQ(200.f + 20 + 4, b.at(4, 2, 1));
}

TEST(ImageBuffer, ReadAsAnOperatorFloatCopiesAndAnEmptyBufferPublishesNothing)
{
    ImageBuffer<float> b = makeFloat(3, 2, 2, [](int x, int y, int c) { return float(x + 10 * y + 100 * c); });
    b.validate(true);
    EXPECT_EQ((ChannelSet{Chan_Red, Chan_Green}), b.channels());
    Row row(0, 3);
    // Takes y, then the half-open x range. Two depths appear as red and green, so
    // row[Chan_Green][1] is 1 + 10 + 100 = 111.
    b.get(1, 0, 3, ChannelSet{Chan_Red, Chan_Green}, row);
    EXPECT_EQ(12.f, row[Chan_Red][2]);
    EXPECT_EQ(111.f, row[Chan_Green][1]);
    EXPECT_STREQ("ImageBufferIop", b.Class());
    EXPECT_STREQ("No HELP", b.node_help());

    ImageBuffer<float> empty;
    empty.invalidate();
    empty.validate(true);
    EXPECT_TRUE(empty.channels().empty());
    EXPECT_TRUE(empty.info().is_empty());
}

// A buffer allocated again publishes its new box and channels, whether the
// size stays (skipping the validation) or any of its three counts changes,
// also after the buffer was invalidated.
TEST(ImageBuffer, AllocatedAgainPublishesItsSize)
{
    struct Case {
        int w, h, d;
        bool invalidateFirst;
    };
    const Case cases[] = {{4, 3, 3, false}, {4, 3, 3, false}, {5, 3, 3, false}, {5, 2, 3, false},
                          {5, 2, 2, false}, {5, 2, 2, true},  {6, 2, 2, false}, {1, 1, 4, false}};
    // One buffer goes through all the cases, so their order matters: each row is a change from the
    // one before. The second repeats the size, the next three change width, height and depth in
    // turn, the sixth repeats the size after invalidate(), and the last changes all three.
    ImageBuffer<float> b;
    for (const Case& c : cases) {
        if (c.invalidateFirst)
            b.invalidate();
        b.allocate(c.w, c.h, c.d);
        // The test never calls validate() itself: allocate() alone must leave the buffer valid.
        ASSERT_TRUE(b.valid()) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(0, b.info().x());
        EXPECT_EQ(0, b.info().y());
        EXPECT_EQ(c.w, b.info().r()) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(c.h, b.info().t()) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(static_cast<std::size_t>(c.d), b.channels().size()) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(c.w, b.format().width());
        EXPECT_EQ(c.h, b.format().height());
    }
}

TEST(ImageBuffer, EightBitRowsUseTheTableForColourAndTheLinearTableBeyond)
{
    // At x = 1 the four channels hold the bytes 1, 61, 121 and 181.
    ImageBuffer<unsigned char> b = makeBytes(2, 1, 4, [](int x, int, int c) { return 60 * c + x; });
    b.validate(true);
    Row row(0, 2);
    b.get(0, 0, 2, Mask_RGBA, row);
    const LUT* table = LUT::getLut(0);
    // Depth index c is read as channel c + 1, because channel numbers start at red = 1. Alpha, the
    // fourth, is checked apart as plain 181 / 255.
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(table->from_byte(static_cast<unsigned char>(60 * c + 1)), row[c + 1][1]);
    EXPECT_FLOAT_EQ(181.f / 255.f, row[Chan_Alpha][1]);
    // The display table is not linear: channel 2 differs from its linear reading.
    EXPECT_GT(std::fabs(row[Chan_Green][1] - 61.f / 255.f), 0.01f);
}

TEST(ImageBuffer, ScaleHalvesSizesFromLevelToLevel)
{
    ImageBuffer<float> b = makeFloat(5, 3, 2, [](int x, int y, int c) { return float(x + y + c); });
    std::vector<ImageBuffer<float>> up;
    // Rounding up gives 5 x 3, then 3 x 2, 2 x 1 and 1 x 1. The source itself is not among the
    // levels, as the third argument is false.
    b.scale(up, 3, false, true);
    ASSERT_EQ(3u, up.size());
    EXPECT_EQ(3, up[0].width);
    EXPECT_EQ(2, up[0].height);
    EXPECT_EQ(2, up[1].width);
    EXPECT_EQ(1, up[1].height);
    EXPECT_EQ(1, up[2].width);
    EXPECT_EQ(1, up[2].height);
    EXPECT_EQ(2, up[2].depth);

    std::vector<ImageBuffer<float>> down;
    // Rounding down gives 2 x 1 and then 1 x 0. A level with one side of 0 is left wholly empty,
    // so its width is 0 too. Two of the three levels end that way, hence two identical lines on
    // stderr.
    const std::string err = stderrOf([&] { b.scale(down, 3, false, false); });
    ASSERT_EQ(3u, down.size());
    EXPECT_EQ(2, down[0].width);
    EXPECT_EQ(1, down[0].height);
    EXPECT_EQ(0, down[1].width);
    EXPECT_EQ(0, down[2].height);
    const std::string line =
        "ImageBuffer::scale: dest_img is too small: width = 0 height = 0, did you forget to allocate it?\n";
    EXPECT_EQ(line + line, err);

    std::vector<ImageBuffer<float>> kept;
    // With the third argument true the first level is a copy of the source and counts towards the
    // 2, so only one halving follows.
    b.scale(kept, 2, true, true);
    EXPECT_TRUE(kept[0].sameDimensions(b));
    EXPECT_EQ(b.at(4, 2, 1), kept[0].at(4, 2, 1));
    EXPECT_EQ(3, kept[1].width);

    b.scale(kept, 0, true, true);
    EXPECT_TRUE(kept.empty());
}

// The pyramid's levels are the host Transform's box filter of the buffer,
// read back as fillFromOperator reads an operator: the same bits for even,
// odd and one-pixel sizes, both roundings, several depths and values far
// from ordinary (huge, tiny, negative, not a number).
TEST(ImageBuffer, ScaleGivesTheHostTransformsPixels)
{
    struct Case {
        int w, h, d;
    };
    const Case cases[] = {{108, 108, 3}, {21, 21, 3}, {5, 3, 2}, {1, 1, 1}, {1, 7, 4}, {64, 9, 3}, {37, 50, 6}};
    for (const Case& c : cases)
        for (bool roundUp : {false, true}) {
            // Mixes ordinary values with extreme ones in a pattern that repeats every 23 steps:
            // (7, 0, 0) gives 49 % 23 = 3 and so 3e37, while (18, 0, 0) gives 126 % 23 = 11 and so
            // a NaN.
            ImageBuffer<float> b = makeFloat(c.w, c.h, c.d, [](int x, int y, int k) {
                const int n = (x * 7 + y * 13 + k * 5) % 23;
                if (n == 3)
                    return 3e37f;
                if (n == 5)
                    return -1e-30f;
                if (n == 11)
                    return std::nanf("");
                return std::sin(0.37f * x + 0.91f * y + k) * 5.0f;
            });
            std::vector<ImageBuffer<float>> levels;
            b.scale(levels, 4, false, roundUp);
            int w = b.width, h = b.height;
            for (std::size_t i = 0; i < levels.size(); ++i) {
                // Sizes are halved from level to level, so 21 becomes 11, 6, 3, 2 when rounding up
                // and 10, 5, 2, 1 when rounding down.
                w = w / 2 + (roundUp ? w % 2 : 0);
                h = h / 2 + (roundUp ? h % 2 : 0);
                // No pixels can be compared from here on, and later levels cannot grow again.
                if (w < 1 || h < 1)
                    break;
                Transform transform(nullptr);
                transform.set_input(0, &b);
                // Each level is measured against the full buffer, not the level before it: for 21
                // pixels, the second level rounding up scales by 6 / 21. The division is done in
                // double and rounded once to float; another order could change the last bits,
                // which this test compares.
                transform.matrix().scale(static_cast<float>(static_cast<double>(w) / b.width),
                                         static_cast<float>(static_cast<double>(h) / b.height), 1.f);
                transform.invalidate();
                transform.validate(true);
                ImageBuffer<float> want;
                want.fillFromOperator(&transform, c.d, w, h, true);
                const ImageBuffer<float>& got = levels[i];
                // Has to stop the test on a mismatch, since the loop below indexes both arrays
                // with one count.
                ASSERT_TRUE(got.sameDimensions(want)) << c.w << "x" << c.h << " level " << i;
                EXPECT_EQ(got.fullWidth, want.fullWidth);
                EXPECT_EQ(got.fullHeight, want.fullHeight);
                EXPECT_EQ(got.originX, want.originX);
                // Compares bytes because a NaN is unequal even to itself, and because == would
                // accept 0 for -0.
                for (long k = 0; k < got.elementCount(); ++k)
                    ASSERT_EQ(0, std::memcmp(&got.pixels[k], &want.pixels[k], sizeof(float)))
                        << c.w << "x" << c.h << "x" << c.d << (roundUp ? " up" : " down") << " level " << i
                        << " element " << k << ": " << got.pixels[k] << " against " << want.pixels[k];
            }
        }
}

TEST(ImageBuffer, ScaleAveragesAConstantAndKeepsItsLevel)
{
    ImageBuffer<float> b = makeFloat(8, 6, 1, [](int, int, int) { return 0.25f; });
    std::vector<ImageBuffer<float>> levels;
    // The levels are 4 x 3 and 2 x 1, so the second squeezes an odd number of rows as well.
    b.scale(levels, 2, false, false);
    for (const auto& level : levels)
        for (long k = 0; k < level.elementCount(); ++k)
            EXPECT_NEAR(0.25f, level.pixels[k], 1e-6f);
    // A halving of a checkerboard averages rather than picking one phase.
    ImageBuffer<float> check = makeFloat(8, 8, 1, [](int x, int y, int) { return float((x + y) % 2); });
    // Picking single pixels would give 0 or 1, which is 0.5 away from the mean and far outside the
    // 0.2 allowed.
    check.scale(levels, 1, false, false);
    for (long k = 0; k < levels[0].elementCount(); ++k)
        EXPECT_NEAR(0.5f, levels[0].pixels[k], 0.2f);
}
