/*
 * Exercises textures from the bottom up: index arithmetic on one axis, then the two-axis indexer,
 * then pixel storage and sampling, and last the mip pyramid built on top. Most tests fill a small
 * texture with values that can be worked out by hand and compare samples or pixels with them.
 * Positions are continuous, with pixel i centred at i + 0.5 from the origin, so a sample at a
 * centre returns that pixel alone. Storage tests watch reference counts and pixel pointers to tell
 * sharing from copying.
 */
#include <libTessimVR/Base/qnTexture.h>

#include <Norv/Image/Memory.h>
#include <gtest/gtest.h>

#include <string>

#include <libTessimVR/Base/qnImage.h>
#include <libTessimVR/Base/qnKernel.h>

namespace {

using Quennel::Exceptions::ExceptionI;

QnTexAxis axis(int size, int origin, int mode)
{
    QnTexAxis a;
    a.size = size;
    a.origin = origin;
    a.edgeMode = mode;
    return a;
}

// 2 x 2 float texture with rows (0, 1) and (2, 3).
void fill2x2(QnFloatTexture& t) { t.at(0, 0) = 0, t.at(1, 0) = 1, t.at(0, 1) = 2, t.at(1, 1) = 3; }

// Reads argument 0 of the record, taking the text pointer when there is one and the string
// otherwise. A record without that argument gives an empty string, so the comparison fails rather
// than the lookup.
std::string firstTextArgument(ExceptionI& e)
{
    const auto& args = e.getErrorRecord().getArguments();
    const auto it = args.find(0);
    if (it == args.end())
        return "";
    return it->second.getText() ? it->second.getText() : it->second.getString();
}

// All rows use four pixels, and i1 is the index that i + 1 maps to. Mode 0 marks outside pixels
// with -1, 1 clamps, 2 mirrors and 3 wraps. Mirroring repeats the edge pixel: -1 gives 0 and 4
// gives 3. The flag is true only where both pixels exist and i1 follows i0, so the wrapped pair 3,
// 0 is not adjacent.
TEST(TexAxis, InterpolationIndicesFollowEdgeModes)
{
    struct Case {
        int mode, i, i0, i1;
        bool adjacent;
    } cases[] = {
        {2, -3, 2, 1, false},  {2, -2, 1, 0, false},  {2, -1, 0, 0, false}, {2, 0, 0, 1, true},
        {2, 1, 1, 2, true},    {2, 2, 2, 3, true},    {2, 3, 3, 3, false},  {2, 4, 3, 2, false},
        {2, 5, 2, 1, false},   {3, -1, 3, 0, false},  {3, 5, 1, 2, true},   {0, 3, 3, -1, false},
        {0, -1, -1, 0, false}, {0, 7, -1, -1, false}, {1, -2, 0, 0, false}, {1, 4, 3, 3, false},
    };
    for (const Case& c : cases) {
        int i0 = 99, i1 = 99;
        const bool adjacent = axis(4, 0, c.mode).getInterpolationIndices(c.i, i0, i1);
        EXPECT_EQ(i0, c.i0) << "mode " << c.mode << " i " << c.i;
        EXPECT_EQ(i1, c.i1) << "mode " << c.mode << " i " << c.i;
        EXPECT_EQ(adjacent, c.adjacent) << "mode " << c.mode << " i " << c.i;
    }
}

// A run is the stretch from x over which the index changes by a constant step. With pixels at 10
// to 13, clamping at 7 repeats index 0 for positions 7, 8 and 9, so the count is 3. Mirroring at
// 15 starts at index 2 and walks back over 2, 1, 0. Outside in border mode to the right the run
// has no end, hence the largest int.
TEST(TexAxis, RunsAndSegments)
{
    int step = 0, count = 0;
    EXPECT_EQ(axis(4, 10, 0).getRun(14, step, count), -1);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(count, 2147483647);
    EXPECT_EQ(axis(4, 10, 1).getRun(7, step, count), 0);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(axis(4, 10, 2).getRun(15, step, count), 2);
    EXPECT_EQ(step, -1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(axis(4, 10, 0).getRun(11, step, count), 1);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(count, 3);

    // A segment is the wrap period that holds x. For x = -5 that is -8 up to -4, and the index is
    // -5 - (-8) = 3. The end is exclusive, so -4 belongs to the next period.
    struct Seg {
        int x, index, s0, s1;
    } segs[] = {{-1, 3, -4, 0}, {-4, 0, -4, 0}, {-5, 3, -8, -4}, {2, 2, 0, 4}};
    for (const Seg& c : segs) {
        int s0 = 0, s1 = 0;
        EXPECT_EQ(axis(4, 0, 3).getSegment(c.x, s0, s1, step), c.index) << c.x;
        EXPECT_EQ(s0, c.s0) << c.x;
        EXPECT_EQ(s1, c.s1) << c.x;
        EXPECT_EQ(step, 1);
    }
}

// Positions -10 and -9 mirror to indices 1 and 0, so the range comes back in ascending order as 0
// to 2 with an exclusive end. A border range that meets no pixel returns false and an empty range.
TEST(TexAxis, IndexRangeOfBackwardMirrorPeriod)
{
    int x0 = -10, x1 = -8;
    EXPECT_TRUE(axis(4, 0, 2).getIndexRange(x0, x1));
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(x1, 2);
    x0 = -5, x1 = -1;
    EXPECT_FALSE(axis(4, 0, 0).getIndexRange(x0, x1));
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(x1, 0);
}

TEST(TexAxis, ZeroSizeLookupsThrowZeroResolution)
{
    const QnTexAxis empty = axis(0, 0, 1);
    int a = 0, b = 1, c = 0;
    // Takes any callable, so each lookup is checked the same way. A call that returns normally is
    // recorded as a failure, and an exception of another type escapes and fails the test.
    auto expectZero = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (Quennel::Exceptions::OutOfRange& e) {
            EXPECT_EQ(firstTextArgument(e), "Texture has zero resolution.");
        }
    };
    expectZero([&] { empty.getInterpolationIndices(0, a, b); });
    expectZero([&] { empty.getRun(0, a, b); });
    expectZero([&] { empty.getSegment(0, a, b, c); });
    expectZero([&] { empty.getIndexRange(a, b); });
    QnFloatTexture t;
    expectZero([&] { t.sampleAt(0.5f, 0.5f, 0, 0); });
}

// Halves round upwards, not away from zero: -0.5 gives 0 and -1.5 gives -1. Crop accepts corners
// in either order and clips them, so x from 3 to 1 keeps two columns and y up to 5 stops at 4.
// Start records the columns skipped in the storage. A crop of no width returns false.
TEST(TexIndexer, OriginRoundingAndCrop)
{
    QnTexIndexer ix;
    ix.setOrigin(-0.5f, 0.49f);
    EXPECT_EQ(ix.x.origin, 0);
    EXPECT_EQ(ix.y.origin, 0);
    ix.setOrigin(0.5f, -1.5f);
    EXPECT_EQ(ix.x.origin, 1);
    EXPECT_EQ(ix.y.origin, -1);

    QnTexIndexer c;
    c.x.size = c.y.size = 4;
    EXPECT_TRUE(c.crop(3, 0, 1, 5));
    EXPECT_EQ(c.x.size, 2);
    EXPECT_EQ(c.y.size, 4);
    EXPECT_EQ(c.x.origin, 1);
    EXPECT_EQ(c.x.start, 1);
    EXPECT_FALSE(c.crop(2, 0, 2, 4));
}

TEST(Texture, BilinearSamplesAndEdgeModes)
{
    QnFloatTexture t(2, 2);
    fill2x2(t);
    EXPECT_FLOAT_EQ(t.sampleBox(0, 0, 2, 2), 1.5f);
    EXPECT_EQ(t.sampleAt(0.5f, 0.5f, 0, 0), 0.0f);
    t.setBorderValue(9.0f);
    // The position -0.5 is the centre of pixel -1, so no blending takes place and each mode shows
    // which value stands in for that pixel.
    const float expected[4] = {9, 0, 0, 1}; // border, clamp, mirror, wrap
    for (int mode = 0; mode < 4; ++mode) {
        t.setEdgeModes(mode, mode);
        EXPECT_EQ(t.sampleAt(-0.5f, 0.5f, 0, 0), expected[mode]) << mode;
    }
}

// Halfway between 0 and 255 lies 127.5, which is cut to 127 and not rounded to 128. The vector
// sample blends each component separately: (0 + 4) / 2 = 2 and (10 + 20) / 2 = 15.
TEST(Texture, ByteBlendsTruncateAndVectorsBlendPerComponent)
{
    QnByteTexture b(2, 2);
    b.at(0, 0) = 0, b.at(1, 0) = 255, b.at(0, 1) = 0, b.at(1, 1) = 255;
    EXPECT_EQ(b.sampleAt(1.0f, 0.5f, 0, 0), 127);

    QnVec2Texture v(2, 1);
    v.at(0, 0) = KvVec2(0, 10);
    v.at(1, 0) = KvVec2(4, 20);
    v.setBorderValue(KvVec2(-1, -2));
    const KvVec2 mid = v.sampleAt(1.0f, 0.5f, 0, 0);
    EXPECT_FLOAT_EQ(mid.x, 2.0f);
    EXPECT_FLOAT_EQ(mid.y, 15.0f);
    const KvVec2 outside = v.sampleAt(-5.0f, 0.5f, 0, 0);
    EXPECT_EQ(outside, KvVec2(-1, -2));
}

// Cropping moves the window without copying, and the origin moves with it, so a position names the
// same pixel before and after.
TEST(Texture, CropKeepsPixelCoordinates)
{
    QnFloatTexture t(4, 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            t.at(i, j) = static_cast<float>(10 * j + i);
    t.setOrigin(10, 20);
    const float before = t.sampleAt(12.5f, 22.5f, 0, 0);
    float* const oldPixels = t.pixels;
    EXPECT_TRUE(t.crop(11, 21, 13, 30));
    EXPECT_EQ(t.x.size, 2);
    EXPECT_EQ(t.y.size, 3);
    EXPECT_EQ(t.x.origin, 11);
    EXPECT_EQ(t.y.origin, 21);
    EXPECT_EQ(t.x.start, 1);
    EXPECT_EQ(t.y.start, 1);
    // One column and one row of four floats are skipped. The stride stays at 16 bytes because the
    // rows still lie in the uncropped storage.
    EXPECT_EQ(t.pixels, oldPixels + 1 + 4);
    EXPECT_EQ(t.rowStride, 16);
    EXPECT_EQ(t.sampleAt(12.5f, 22.5f, 0, 0), before);
    EXPECT_FALSE(t.crop(0, 0, 5, 5));
}

// Both textures point at one block, so a write through b shows in a. Assigning b to itself must
// neither release the block nor count it twice.
TEST(Texture, AssignSharesPixelsButNotTheKernelManager)
{
    QnFloatTexture a(3, 3);
    QnKernelManager manager(1);
    a.kernelManager = &manager;
    a.setOrigin(5, 6);
    QnFloatTexture b;
    b.assign(a);
    EXPECT_EQ(a.data->getRefCount(), 2);
    EXPECT_EQ(b.kernelManager, nullptr);
    EXPECT_EQ(a.kernelManager, &manager);
    EXPECT_EQ(b.x.origin, 5);
    b.at(1, 1) = 42.0f;
    EXPECT_EQ(a.at(1, 1), 42.0f);
    b.assign(b);
    EXPECT_EQ(a.data->getRefCount(), 2);

    // A cropped source is shown with its own pixels.
    a.at(0, 0) = 1.0f;
    a.at(1, 1) = 7.0f;
    // With the origin at 5, 6 this crop makes the old pixel (1, 1) the new (0, 0), which is why c
    // reads 7 and not 1.
    a.crop(6, 7, 8, 9);
    QnFloatTexture c;
    c.assign(a);
    EXPECT_EQ(c.pixels, a.pixels);
    EXPECT_EQ(c.at(0, 0), 7.0f);
}

// The texture first shares the image's block, which makes the count 2. Detaching copies just the 2
// x 2 crop into a block of its own with rows of 8 bytes, and the image's count falls back to 1.
TEST(Texture, DetachCopiesTheCropPackedAndLeavesTheImage)
{
    QnRefPtr<Quennel::Image::Image> image(new Quennel::Image::Image(Quennel::Image::Box(0, 0, 4, 3), 32, 3));
    QnFloatTexture t;
    ASSERT_TRUE(image->toTexture(&t));
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i)
            t.at(i, j) = static_cast<float>(10 * j + i);
    EXPECT_EQ(image->getBlock()->getRefCount(), 2);
    ASSERT_TRUE(t.crop(1, 1, 3, 3));
    ASSERT_TRUE(t.detach());
    EXPECT_EQ(image->getBlock()->getRefCount(), 1);
    EXPECT_EQ(t.rowStride, 2 * 4);
    EXPECT_EQ(t.data->getRefCount(), 1);
    const float expected[2][2] = {{11, 12}, {21, 22}};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(t.at(i, j), expected[j][i]);
    // Writing to the copy must leave the image's pixel (1, 1) at 11.
    t.at(0, 0) = -1.0f;
    EXPECT_EQ(*static_cast<float*>(image->pixelAddress(1, 1)), 11.0f);
    QnFloatTexture empty;
    EXPECT_FALSE(empty.detach());
}

TEST(Texture, ZeroSizeAllocationHoldsNoBlock)
{
    QnFloatTexture t(0, 5);
    EXPECT_EQ(t.pixels, nullptr);
    EXPECT_FALSE(t.data);
}

// A 32-bit byte count used to wrap to a small block that writes then ran past.
TEST(Texture, ByteCountsBeyondTheBlockLimitAreRefusedBeforeAllocating)
{
    const std::size_t liveBefore = Norv::Image::Memory::liveBlocks();
    // At four bytes a pixel, 32768 x 16384 is exactly 2^31 bytes, one more than an int holds, and
    // 65536 x 65536 is 2^34, which would wrap to 0 in 32 bits. The exception carries the unwrapped
    // count as a double.
    struct Case {
        int w, h;
    } cases[] = {{40000, 40000}, {32768, 16384}, {65536, 65536}};
    for (const Case& c : cases) {
        try {
            QnFloatTexture t(c.w, c.h);
            ADD_FAILURE() << c.w << " x " << c.h << " allocated";
        } catch (Quennel::Exceptions::OutOfMemory& e) {
            const auto& args = e.getErrorRecord().getArguments();
            ASSERT_EQ(args.size(), 2u);
            EXPECT_DOUBLE_EQ(args.at(0).getDouble(), 4.0 * c.w * c.h);
            EXPECT_STREQ(args.at(1).getText(), "Image allocation");
        }
    }
    EXPECT_EQ(Norv::Image::Memory::liveBlocks(), liveBefore);
}

// --- mip-mapped textures

void fillRamp(QnFloatTexture& t)
{
    // The remainder makes direct neighbours differ, so a sample taken from the wrong row or column
    // is likely to show.
    for (int j = 0; j < t.y.size; ++j)
        for (int i = 0; i < t.x.size; ++i)
            t.at(i, j) = static_cast<float>((i * 7 + j * 13) % 17);
}

// Each level halves the one before, and each pixel is the mean of a 2 x 2 block. The last pixel is
// therefore the mean of all 64 source pixels.
TEST(MipTex, PyramidOfEightByEight)
{
    QnFloatTexture src(8, 8);
    fillRamp(src);
    double sum = 0;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            sum += src.at(i, j);
    QnFloatMipTex mip;
    mip.assign(src);
    ASSERT_EQ(mip.levelCount, 4);
    EXPECT_EQ(mip.largestSize, 8);
    const int sizes[4] = {8, 4, 2, 1};
    for (int l = 0; l < 4; ++l)
        EXPECT_EQ(mip.getLevel(l)->x.size, sizes[l]);
    EXPECT_FLOAT_EQ(mip.getLevel(1)->at(1, 2), 0.25f * (src.at(2, 4) + src.at(3, 4) + src.at(2, 5) + src.at(3, 5)));
    EXPECT_NEAR(mip.getLevel(3)->at(0, 0), sum / 64.0, 1e-4);
}

// When an odd size is halved, one child pixel has to cover three parent pixels, and its index can
// differ between columns and rows: size 9 gives 0 and 1. Even sizes have no such pixel and give
// -1. In the table -2 means that the axis is not checked.
TEST(MipTex, TriplePositionsDependOnTheParentSize)
{
    struct Case {
        int size, column, row;
    } cases[] = {{7, 1, 1},   {9, 0, 1},      {15, 5, -2},  {11, -2, 3},
                 {33, 12, 4}, {1001, 87, 76}, {101, 15, 1}, {8, -1, -1}};
    for (const Case& c : cases) {
        if (c.column != -2) {
            EXPECT_EQ(QnFloatMipTex::tripleIndex(c.size, true), c.column) << c.size;
        }
        if (c.row != -2) {
            EXPECT_EQ(QnFloatMipTex::tripleIndex(c.size, false), c.row) << c.size;
        }
    }
}

// Column i holds 2^i, so each sum identifies the columns it was made from. Seven columns reduce as
// 2 + 3 + 2, and the middle pixel is (4 + 8 + 16) * 3 / 6 = 14.
TEST(MipTex, OddWidthMergesThreeColumns)
{
    QnFloatTexture src(7, 2);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 7; ++i)
            src.at(i, j) = static_cast<float>(1 << i) * (j + 1);
    auto level = QnFloatMipTex::makeLevel(src);
    ASSERT_EQ(level->x.size, 3);
    ASSERT_EQ(level->y.size, 1);
    auto block = [&](int c0, int n) {
        float s = 0;
        for (int j = 0; j < 2; ++j)
            for (int i = c0; i < c0 + n; ++i)
                s += src.at(i, j);
        return s / (2 * n);
    };
    EXPECT_FLOAT_EQ(level->at(0, 0), block(0, 2));
    EXPECT_FLOAT_EQ(level->at(1, 0), block(2, 3));
    EXPECT_FLOAT_EQ(level->at(2, 0), block(5, 2));

    // A one-pixel-wide parent is reduced through its row stride (a crop keeps the stride).
    QnFloatTexture wide(3, 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 3; ++i)
            wide.at(i, j) = static_cast<float>(10 * j + i);
    ASSERT_TRUE(wide.crop(1, 0, 2, 4));
    auto column = QnFloatMipTex::makeLevel(wide);
    ASSERT_EQ(column->y.size, 2);
    EXPECT_FLOAT_EQ(column->at(0, 0), 0.5f * (1 + 11));
    EXPECT_FLOAT_EQ(column->at(0, 1), 0.5f * (21 + 31));
}

TEST(MipTex, FootprintSampling)
{
    QnFloatTexture src(8, 8);
    fillRamp(src);
    QnFloatMipTex mip;
    mip.assign(src);
    const float cx = 3.3f, cy = 4.6f;
    EXPECT_EQ(mip.sampleAt(cx, cy, 1.0f, 0.5f), src.sampleAt(cx, cy, 0, 0));
    const QnFloatTexture& l1 = *mip.getLevel(1);
    // Level 1 is four pixels wide, so the position is scaled by 4/8. The half is subtracted
    // because here whole numbers are pixel centres: 3.3 becomes 1.15.
    const float level1 = l1.bilinearAtIndex(4 * cx / 8 - 0.5f, 4 * cy / 8 - 0.5f);
    EXPECT_NEAR(mip.sampleAt(cx, cy, 2.0f, 2.0f), level1, 1e-5);
    EXPECT_NEAR(mip.sampleAt(cx, cy, 20.0f, 2.0f), mip.getLevel(3)->at(0, 0), 1e-6);
}

// Footprint sampling used to read a last level that does not exist before any build.
TEST(MipTex, FootprintBeforeAnyPyramidReadsLevelZero)
{
    QnFloatTexture src(4, 4);
    fillRamp(src);
    QnFloatMipTex mip;
    // Sets level 0 from the shared block without building further levels, so the level count stays
    // 0.
    mip.setData(4, 4, src.data);
    ASSERT_EQ(mip.levelCount, 0);
    for (float g : {2.0f, 4.0f, 100.0f})
        EXPECT_EQ(mip.sampleAt(1.7f, 2.2f, g, g), src.sampleAt(1.7f, 2.2f, 0, 0)) << g;
}

TEST(MipTex, EdgeModesAndBorderReachEveryLevelOriginOnlyLevelZero)
{
    QnFloatTexture src(8, 4);
    fillRamp(src);
    src.setEdgeModes(2, 3);
    src.setBorderValue(5.0f);
    QnFloatMipTex mip;
    mip.assign(src);
    for (int l = 0; l < mip.levelCount; ++l) {
        EXPECT_EQ(mip.getLevel(l)->x.edgeMode, 2);
        EXPECT_EQ(mip.getLevel(l)->y.edgeMode, 3);
        EXPECT_EQ(mip.getLevel(l)->borderValue, 5.0f);
    }
    mip.setEdgeModes(1, 1);
    mip.setBorderValue(2.0f);
    mip.setOrigin(3, 4);
    EXPECT_EQ(mip.getLevel(2)->x.edgeMode, 1);
    EXPECT_EQ(mip.getLevel(2)->borderValue, 2.0f);
    // Smaller levels keep origin 0, since the origin is given in pixels of level 0.
    EXPECT_EQ(mip.getLevel(2)->x.origin, 0);
    EXPECT_EQ(mip.x.origin, 3);

    // A crop rebuilds from the cropped level 0 with its edge modes and border value.
    EXPECT_TRUE(mip.crop(3, 4, 7, 6));
    // The crop leaves 4 x 2 pixels, which reduce to 2 x 1 and 1 x 1, so there are three levels.
    EXPECT_EQ(mip.levelCount, 3);
    EXPECT_FLOAT_EQ(mip.inverseWidth, 0.25f);
    EXPECT_EQ(mip.getLevel(1)->x.edgeMode, 1);
    EXPECT_EQ(mip.getLevel(1)->borderValue, 2.0f);
}

TEST(MipTex, OnePixelPyramidReturnsItsPixelForLargeFootprints)
{
    QnFloatTexture src(1, 1);
    src.at(0, 0) = 6.0f;
    QnFloatMipTex mip;
    mip.assign(src);
    EXPECT_EQ(mip.levelCount, 1);
    EXPECT_EQ(mip.sampleAt(0.5f, 0.5f, 3.0f, 3.0f), 6.0f);
}

} // namespace

namespace {

TEST(Texture, InterpolateBilinearAtAPixelPosition)
{
    QnFloatTexture t(2, 2);
    t.at(0, 0) = 0, t.at(1, 0) = 1, t.at(0, 1) = 2, t.at(1, 1) = 3;
    t.setOrigin(5, 7);
    // Less the origin, this is position (1, 1), the corner shared by the four pixels, so the
    // result is their mean.
    EXPECT_FLOAT_EQ(t.interpolateBilinear(6.0f, 8.0f), 1.5f);
    EXPECT_EQ(t.interpolateBilinear(5.5f, 7.5f), 0.0f);
}

// Releasing must clear the levels as well as level 0, so that no lookup still finds a level of the
// old pyramid.
TEST(MipTex, ReleasingDeletesTheLevels)
{
    QnFloatTexture src(4, 4);
    QnFloatMipTex mip;
    mip.assign(src);
    ASSERT_EQ(mip.levelCount, 3);
    mip.releaseData();
    EXPECT_EQ(mip.levelCount, 0);
    EXPECT_EQ(mip.getLevel(1), nullptr);
    EXPECT_EQ(mip.pixels, nullptr);
    EXPECT_EQ(mip.x.size, 0);
}

} // namespace
