// Plain pyramids of a float buffer and the level count a size allows.
#include <Tracker/ImageBuffer.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Norv::Image::ImageBuffer;
using Norv::Image::pyramidLevelCount;

TEST(PyramidLevelCount, HalvesWhileBothSidesStayAtTheMinimum)
{
    struct Case {
        int w, h, minSize, levels;
    };
    // Halving rounds up, and counting ends before a side would fall below the minimum: from 100
    // the next size after 13 is 7, less than 10. The full size counts as a level even if it is too
    // small or empty, so the result here is at least 1. One short side is enough to stop, as in 9
    // x 100.
    const Case cases[] = {
        {100, 100, 10, 4}, // 100, 50, 25, 13
        {101, 101, 10, 4}, // 101, 51, 26, 13
        {9, 100, 10, 1},
        {10, 10, 10, 1},
        {20, 20, 10, 2},
        {0, 0, 10, 1},
        // A minimum of 1 or less ends once a side is 1: 100 .. 2, 1.
        {100, 100, 1, 8},
        {100, 100, 0, 8},
        {100, 100, -3, 8},
        {1, 1, 1, 1},
        {7, 5, 1, 4},
        {100, 1, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pyramidLevelCount(c.w, c.h, c.minSize), c.levels) << c.w << " x " << c.h << " min " << c.minSize;
}

// Gives each pixel x + 10 y + 100 c, so the channels differ by exactly 100 everywhere.
ImageBuffer<float> ramp(int w, int h, int depth)
{
    ImageBuffer<float> b(w, h, depth);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < depth; ++c)
                b.at(x, y, c) = static_cast<float>(x + 10 * y + 100 * c);
    return b;
}

TEST(ImagePyramid, LevelsHalveRoundingUpAndTheFirstIsACopy)
{
    ImageBuffer<float> image = ramp(7, 5, 2);
    std::vector<ImageBuffer<float>> levels(5); // the surplus goes
    // Without the two flags, scale() keeps the source as the first level and rounds up.
    EXPECT_TRUE(image.scale(levels, 3));
    ASSERT_EQ(levels.size(), 3u);
    const int sizes[3][2] = {{7, 5}, {4, 3}, {2, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(levels[i].width, sizes[i][0]) << i;
        EXPECT_EQ(levels[i].height, sizes[i][1]) << i;
        EXPECT_EQ(levels[i].depth, 2) << i;
    }
    // The first level must own its pixels rather than refer to the image's array.
    EXPECT_NE(levels[0].pixels, image.pixels);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(levels[0].at(x, y, 1), image.at(x, y, 1));
    // Resampled from the image: the second channel stays 100 above the first.
    EXPECT_NEAR(levels[1].at(1, 1, 1) - levels[1].at(1, 1, 0), 100, 1e-3);
}

TEST(ImagePyramid, ACountBelowOneLeavesNoLevelsAndFails)
{
    ImageBuffer<float> image = ramp(4, 4, 1);
    std::vector<ImageBuffer<float>> levels(2);
    EXPECT_FALSE(image.scale(levels, 0));
    EXPECT_TRUE(levels.empty());
}

TEST(ImagePyramid, AnImageThatIsItselfALevelStaysIntactWhileTheVectorGrows)
{
    std::vector<ImageBuffer<float>> levels(1);
    levels[0] = ramp(8, 6, 1);
    // Kept outside the vector as the reference, since the source is an element of the very vector
    // being resized. Growing from one element to four can move the elements, so scale() must not
    // lose its source on the way.
    const ImageBuffer<float> before = levels[0];
    EXPECT_TRUE(levels[0].scale(levels, 4));
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[0].width, 8);
    // 8 x 6 goes to 4 x 3, 2 x 2 and 1 x 1.
    EXPECT_EQ(levels[3].width, 1);
    EXPECT_EQ(levels[3].height, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(levels[0].at(x, y, 0), before.at(x, y, 0));
}

TEST(ImagePyramid, AnEmptySourceLeavesItsLevelsUnfilledAndStillSucceeds)
{
    ImageBuffer<float> empty;
    std::vector<ImageBuffer<float>> levels;
    testing::internal::CaptureStderr();
    // The result reports that the levels were set up, not that they hold pixels: it is true
    // although level 1 stays 0 wide and a message is written.
    EXPECT_TRUE(empty.scale(levels, 2));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1].width, 0);
    EXPECT_NE(
        err.find("ImageBuffer::scale: dest_img is too small: width = 0 height = 0, did you forget to allocate it?"),
        std::string::npos)
        << err;
}

} // namespace
