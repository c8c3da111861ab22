// The sequence average reads its frames through the host's Read.
#include "TrackerTestImages.h"

#include <ambrel/BuiltinNodes.h>

#include <TestSupport/ImageFiles.h>
#include <TestSupport/ScratchDir.h>

#include <string>

using namespace Norv::Image;
using TrackerTest::stderrOf;

TEST(SequenceAverage, FramesOneToThreeAverageToTheMiddleOneCountingTheFirstOnce)
{
    // Addition reads the frames through the host's nodes, so these have to be registered before
    // the first call.
    Ambrel::registerBuiltinNodes();
    TessimTest::ScratchDir dir("tracker-addition");
    for (int frame = 1; frame <= 3; ++frame) {
        TessimTest::Pixels p;
        p.width = 3;
        p.height = 2;
        p.channels = {"R", "G", "B", "A"};
        // The values are interleaved per pixel. Red and green grow with the frame number, alpha
        // stays 1.
        for (int k = 0; k < 3 * 2; ++k)
            for (float v : {frame * 0.1f, frame * 0.2f, k * 0.01f, 1.f})
                p.values.push_back(v);
        TessimTest::writeFixture(dir.file("frame." + std::to_string(frame) + ".exr"), p);
    }
    const std::string pattern = dir.file("frame.%d.exr");
    ImageBuffer<float> average;
    average.Addition(pattern.c_str(), 1, 3);
    ASSERT_EQ(3, average.width);
    ASSERT_EQ(2, average.height);
    ASSERT_EQ(4, average.depth);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            // Red is (0.1 + 0.2 + 0.3) / 3 = 0.2. Adding the first frame twice would give 0.7 / 3,
            // about 0.233, and miss the tolerance.
            EXPECT_NEAR(0.2f, average.at(x, y, 0), 1e-6f);
            EXPECT_NEAR(0.4f, average.at(x, y, 1), 1e-6f);
            EXPECT_NEAR(1.f, average.at(x, y, 3), 1e-6f);
        }

    // A frame of another size is skipped with its message; the divisor counts it.
    TessimTest::Pixels small;
    small.width = 1;
    small.height = 1;
    small.channels = {"R", "G", "B", "A"};
    small.values = {9, 9, 9, 9};
    TessimTest::writeFixture(dir.file("frame.4.exr"), small);
    ImageBuffer<float> skipped;
    // Frame 3 fixes the size at 3 x 2, so the 1 x 1 frame 4 is the one refused. Two frames were
    // asked for, which leaves red at 0.3 / 2 = 0.15 although one frame was added.
    const std::string err = stderrOf([&] { skipped.Addition(pattern.c_str(), 3, 4); });
    EXPECT_NE(std::string::npos, err.find("ImageBuffer::Addition Operator : Image sizes must be the same! ")) << err;
    EXPECT_NEAR(0.3f / 2, skipped.at(0, 0, 0), 1e-6f);
}
