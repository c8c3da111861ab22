/*
 * Checks how pixels of an operator's input become Qir images, as whole planes, as groups of
 * planes, on a chosen device, or as tiles with optional luminance. The fixture connects a Source,
 * whose samples encode channel and position, to input 0 of a Reader, so a fetched sample can be
 * compared with code() at the same coordinates. Failures show in two ways, the false return and
 * the Reader's error log, and the tests tell the silent refusals from the logged ones. The last
 * test stands apart and draws diagonals straight into a Row.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <Norv/Image/Row.h>

#include "HostPlaneTestSupport.h"
#include "PluginBase/qirImageFromHost.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

namespace {

using namespace planetest;
using namespace Quennel::AmbrelPlugins;
using QImage = Qir::Image::Image;

// Coordinates are those of the image box, not offsets from its corner, while c counts the
// components of the fetched image rather than host channels. Samples must be float and readable by
// the host.
float sample(const QImage& im, int x, int y, int c) { return *static_cast<const float*>(im.address(x, y, c)); }

// An operator whose input 0 is a Source.
class Reader : public Iop {
public:
    Reader() : Iop(nullptr) {}
    const char* Class() const override { return "PbReader"; }
};

// Source is declared before reader, so reader is destroyed first. Every test gets a new pair and
// so starts with an unaborted Source and Reader.
class ImageFromHostTest : public ::testing::Test {
protected:
    ImageFromHostTest() { reader.set_input(0, &source); }
    ~ImageFromHostTest() override
    {
        // Disconnects the input while both operators still exist. Fake GPUs are then cleared so
        // that a card added by one test does not reach the next.
        reader.set_input(0, nullptr);
        QirTesting::clearFakeGPUs();
    }
    // The log adds up over all fetches a test makes, so an empty result speaks for every call
    // before it.
    std::vector<std::string> errors() const { return reader.log().errors; }

    Source source{Box(0, 0, 8, 6), Mask_RGBA};
    Reader reader;
    // The three weights differ, so swapped colours change the sum, and each is exact in binary.
    const float weights[3] = {0.25f, 0.5f, 0.125f};
};

TEST_F(ImageFromHostTest, InputImageIsTheClippedBoxAsAPlanarHostImage)
{
    QImage image;
    // The request sticks out to the left and past the upper end of y. Cutting Box(-2, 3, 5, 10) to
    // the Source's Box(0, 0, 8, 6) leaves x 0 to 4 and y 3 to 5.
    ASSERT_TRUE(fetchInputImage(reader, image, 0, Box(-2, 3, 5, 10), ChannelSet({Chan_Green, Chan_Alpha})));
    EXPECT_EQ(image.box(), Qir::Image::Box(0, 3, 5, 6));
    EXPECT_EQ(image.components(), 2);
    EXPECT_EQ(image.device(), QirLibrary::GetCurrentCPUContext().get());
    // Planar layout puts a whole 5 by 3 plane, 15 samples, between one component and the next. The
    // stride counts samples, not bytes.
    EXPECT_EQ(image.tiles().at(0).layout.componentStride, 5 * 3);
    EXPECT_EQ(sample(image, 4, 5, 0), code(4, 5, Chan_Green));
    // Components follow the order of the requested channels without gaps: green is 0 and alpha is
    // 1.
    EXPECT_EQ(sample(image, 0, 3, 1), code(0, 3, Chan_Alpha));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImageFromHostTest, AWideInputComesOnceAsGroupsOfFourChannels)
{
    const ChannelSet six({Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z, Chan_DisparityLX});
    Source wide(Box(0, 0, 8, 6), six);
    reader.set_input(0, &wide);
    QImage single;
    // Six channels exceed the four components of one image, so the single fetch refuses; the error
    // check further down shows that it logs nothing.
    EXPECT_FALSE(fetchInputImage(reader, single, 0, Box(1, 1, 5, 4), six)) << "one image holds four components";
    std::vector<QImage> images;
    ASSERT_TRUE(fetchInputImages(reader, images, 0, Box(1, 1, 5, 4), six));
    // The fixture's source goes back in while wide is still alive, because the reader must not
    // keep an input that ends with this test body.
    reader.set_input(0, &source);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].components(), 4);
    EXPECT_EQ(images[1].components(), 2);
    for (const QImage& image : images) {
        EXPECT_EQ(image.box(), Qir::Image::Box(1, 1, 5, 4));
        EXPECT_EQ(image.device(), QirLibrary::GetCurrentCPUContext().get());
    }
    EXPECT_EQ(sample(images[0], 4, 3, 3), code(4, 3, Chan_Alpha));
    // Component numbers start again in each group: Z is the fifth channel requested and becomes
    // component 0 of the second image.
    EXPECT_EQ(sample(images[1], 4, 3, 0), code(4, 3, Chan_Z));
    EXPECT_EQ(sample(images[1], 1, 1, 1), code(1, 1, Chan_DisparityLX));
    EXPECT_TRUE(errors().empty());

    // The vector still holds two images here, so this also shows that a refused fetch empties its
    // output.
    EXPECT_FALSE(fetchInputImages(reader, images, 0, Box(1, 1, 5, 4), ChannelSet()));
    EXPECT_TRUE(images.empty());
}

TEST_F(ImageFromHostTest, InputImageOnAnotherDevice)
{
    auto gpu = QirTesting::addFakeGPU(8, "PbCard", 8, 1ul << 30);
    QImage image;
    // This overload takes the target device after the operator. The pixels can still be checked
    // with sample() because the fake card's memory is readable by the host.
    ASSERT_TRUE(fetchInputImage(reader, *gpu, image, 0, Box(1, 1, 4, 4), Mask_RGB));
    EXPECT_EQ(image.device(), gpu.get());
    EXPECT_EQ(sample(image, 3, 2, 2), code(3, 2, Chan_Blue));
}

TEST_F(ImageFromHostTest, AnInputImageInOtherPlaneMemoryIsACopyThatOutlivesThePlane)
{
    const std::shared_ptr<PlaneMemoryProvider> framework = planeMemoryProvider();
    // The provider is a global setting, so it is changed for this one fetch and put back before
    // the first ASSERT. An ASSERT that fails leaves the test at once and would otherwise carry the
    // setting into later tests.
    setPlaneMemoryProvider(nullptr); // the host's own memory, not held by framework images
    QImage image;
    const bool fetched = fetchInputImage(reader, image, 0, Box(1, 1, 5, 4), Mask_RGB);
    setPlaneMemoryProvider(framework);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(image.device(), QirLibrary::GetCurrentCPUContext().get());
    ASSERT_FALSE(image.tiles().empty());
    EXPECT_NE(image.tiles().front().memory, nullptr) << "the image holds its own memory";
    EXPECT_EQ(image.box(), Qir::Image::Box(1, 1, 5, 4));
    EXPECT_EQ(sample(image, 4, 3, 2), code(4, 3, Chan_Blue));
    EXPECT_EQ(sample(image, 1, 1, 0), code(1, 1, Chan_Red));
}

TEST_F(ImageFromHostTest, NothingToFetchGivesFalse)
{
    struct Case {
        Box box;
        ChannelSet channels;
        int input;
        const char* why;
    };
    // In the third case Box(7, 5, 12, 12) meets the input in pixel (7, 5) alone, and even that
    // counts as nothing to fetch. The second overlaps in y but not in x.
    const Case cases[] = {
        {Box(20, 20, 30, 30), Mask_RGB, 0, "box beyond the input"},
        {Box(20, 0, 30, 6), Mask_RGB, 0, "box beside the input"},
        {Box(7, 5, 12, 12), Mask_RGB, 0, "one pixel in common"},
        {Box(0, 0, 8, 6), ChannelSet(), 0, "no channels"},
        {Box(0, 0, 8, 6), Mask_RGB, 1, "no such input"},
    };
    for (const Case& c : cases) {
        QImage image;
        EXPECT_FALSE(fetchInputImage(reader, image, c.input, c.box, c.channels)) << c.why;
    }
    // None of these refusals is an error to the operator; the caller learns of them from the
    // return value alone.
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImageFromHostTest, AnAbortedOperatorFetchesNothing)
{
    // Here the reading operator is aborted, which stays silent. An aborted input, tested further
    // down, is logged instead.
    reader.abort();
    QImage image;
    EXPECT_FALSE(fetchInputImage(reader, image, 0, Box(0, 0, 8, 6), Mask_RGB));
    EXPECT_FALSE(fetchInputTile(reader, *QirLibrary::GetCurrentCPUContext(), image, 0, Box(0, 0, 8, 6), Mask_RGB, false,
                                weights));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImageFromHostTest, TileCopiesEachChannelIntoItsComponent)
{
    auto gpu = QirTesting::addFakeGPU(8, "PbCard", 8, 1ul << 30);
    QImage image;
    ASSERT_TRUE(
        fetchInputTile(reader, *gpu, image, 0, Box(2, 1, 6, 5), ChannelSet({Chan_Red, Chan_Alpha}), false, weights));
    EXPECT_EQ(image.device(), gpu.get());
    EXPECT_EQ(image.box(), Qir::Image::Box(2, 1, 6, 5));
    ASSERT_EQ(image.components(), 2);
    EXPECT_EQ(sample(image, 5, 4, 0), code(5, 4, Chan_Red));
    EXPECT_EQ(sample(image, 2, 1, 1), code(2, 1, Chan_Alpha));
}

TEST_F(ImageFromHostTest, LuminanceWeighsRedGreenAndBlue)
{
    QImage image;
    ASSERT_TRUE(fetchInputTile(reader, *QirLibrary::GetCurrentCPUContext(), image, 0, Box(0, 0, 4, 3), Mask_RGB, true,
                               weights));
    ASSERT_EQ(image.components(), 1);
    // With red, green and blue as 1, 2 and 3, the pixel holds 1023, 2023 and 3023, which gives
    // 255.75 + 1011.5 + 377.875 = 1645.125.
    const float expected = 0.25f * code(3, 2, 1) + 0.5f * code(3, 2, 2) + 0.125f * code(3, 2, 3);
    EXPECT_FLOAT_EQ(sample(image, 3, 2, 0), expected);
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImageFromHostTest, LuminanceOfOtherChannelsIsReportedAndStillGiven)
{
    QImage image;
    // Alpha makes the set differ from plain RGB. That is logged once, yet the call succeeds and
    // still delivers one component.
    ASSERT_TRUE(fetchInputTile(reader, *QirLibrary::GetCurrentCPUContext(), image, 0, Box(0, 0, 4, 3), Mask_RGBA, true,
                               weights));
    EXPECT_EQ(image.components(), 1);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], "Luminance was requested but requested channels are not RGB");
}

TEST_F(ImageFromHostTest, LuminanceWithoutColourRowsIsAMissingRow)
{
    QImage image;
    // Alpha alone leaves no colour row to weigh, so this request fails, unlike the RGBA one above.
    // The missing row is the second of two log entries.
    EXPECT_FALSE(fetchInputTile(reader, *QirLibrary::GetCurrentCPUContext(), image, 0, Box(0, 0, 4, 3),
                                ChannelSet(Chan_Alpha), true, weights));
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_EQ(errors()[1], "Missing src row");
}

TEST_F(ImageFromHostTest, ChannelsTheInputLacksGiveZeros)
{
    // Neither this channel nor Z is in the Source's set, and its engine writes 0 for such
    // channels. The tile therefore succeeds with zeros instead of being refused.
    const Channel extra = getChannel("pbfetch.extra", true);
    QImage image;
    ASSERT_TRUE(fetchInputTile(reader, *QirLibrary::GetCurrentCPUContext(), image, 0, Box(0, 0, 3, 3),
                               ChannelSet({extra, Chan_Z}), false, weights));
    ASSERT_EQ(image.components(), 2);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(sample(image, x, y, c), 0.f);
}

TEST_F(ImageFromHostTest, AnInputAbortedWhileFetchingGivesAnInvalidTile)
{
    // The input is aborted, not the reader, so the fetch gets as far as asking for pixels and then
    // reports the tile as invalid.
    source.abort();
    QImage image;
    EXPECT_FALSE(fetchInputTile(reader, *QirLibrary::GetCurrentCPUContext(), image, 0, Box(0, 0, 3, 3), Mask_RGB, false,
                                weights));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], "Invalid tile returned from input");
}

TEST_F(ImageFromHostTest, TileRequestsWithoutPixelsGiveFalse)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    QImage image;
    EXPECT_FALSE(fetchInputTile(reader, *cpu, image, 0, Box(0, 0, 3, 3), ChannelSet(), false, weights));
    EXPECT_FALSE(fetchInputTile(reader, *cpu, image, 2, Box(0, 0, 3, 3), Mask_RGB, false, weights));
    // Box(3, 3, 3, 3) lies inside the input but has no area, which is refused as quietly as an
    // empty channel set or an unconnected input.
    EXPECT_FALSE(fetchInputTile(reader, *cpu, image, 0, Box(3, 3, 3, 3), Mask_RGB, false, weights));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImageFromHostTest, DiagonalsAreDrawnWithinHalfAWidthOfBothLines)
{
    const float rect[4] = {0.f, 0.f, 10.f, 10.f};
    const float values[4] = {1.f, 2.f, 3.f, 4.f};
    const Channel extra = getChannel("pbdiag.extra", true);
    const ChannelSet channels({Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, extra});
    struct Case {
        int y;
        std::vector<int> set;
    };
    // The square runs from 0 to 10, so row y meets one diagonal at x = y and the other at x = 10 -
    // y. Row 2 gives 2 and 8, row 8 gives the same pair, and in row 5 both lines cross at 5.
    // Neighbours one pixel away stay 0.
    const Case cases[] = {{5, {5}}, {2, {2, 8}}, {8, {2, 8}}};
    for (const Case& c : cases) {
        Row row(0, 11);
        drawDiagonals(c.y, 0, 11, channels, row, rect, values, 0.5f);
        for (int x = 1; x < 11; ++x) {
            const bool on = std::find(c.set.begin(), c.set.end(), x) != c.set.end();
            EXPECT_EQ(row[Chan_Red][x], on ? 1.f : 0.f) << "row " << c.y << " x " << x;
            EXPECT_EQ(row[Chan_Alpha][x], on ? 4.f : 0.f);
            EXPECT_EQ(row[extra][x], on ? 4.f : 0.f) << "positions past the fourth take the fourth value";
        }
    }
}

} // namespace
