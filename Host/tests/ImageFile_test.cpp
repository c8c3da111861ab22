#include "TestSupport.h"
#include "ambrel/ImageFile.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

using namespace Ambrel;
using namespace AmbrelTest;

namespace {

// The value a file holds at (x, row from the top) equals the host's value at
// (x, height - 1 - row).
void expectFlipped(const Pixels& file, const ImageView& host)
{
    ASSERT_EQ(host.width, file.width);
    ASSERT_EQ(host.height, file.height);
    ASSERT_EQ(host.channels, file.channels);
    const size_t n = file.channels.size();
    for (int y = 0; y < file.height; ++y)
        for (int x = 0; x < file.width; ++x)
            for (size_t c = 0; c < n; ++c)
                ASSERT_EQ(host.row(file.height - 1 - y)[x * n + c], file.values[(size_t(y) * file.width + x) * n + c])
                    << x << "," << y << "," << c;
}

} // namespace

TEST(ImageFile, ReadPutsTheFilesTopRowAtTheTopOfTheHostsRows)
{
    ScratchDir dir;
    const Pixels p = patternPixels(5, 3, {"R", "G", "B", "A"});
    writeFixture(dir.file("in.exr"), p);
    const ImageFile img = readImageFile(dir.file("in.exr"));
    ASSERT_EQ(img.views.size(), 1u);
    EXPECT_EQ(img.views[0].name, "");
    expectFlipped(p, img.views[0]);
}

TEST(ImageFile, RoundTripLeavesEveryFormatUnchanged)
{
    struct Case {
        const char* file;
        std::vector<std::string> channels;
        bool eightBit;
    };
    const std::vector<Case> cases = {
        {"a.exr", {"R", "G", "B", "A", "Z"}, false},
        {"a.png", {"R", "G", "B", "A"}, true},
        {"a.tif", {"R", "G", "B"}, false},
        {"a.hdr", {"R", "G", "B"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        const Pixels p = patternPixels(6, 4, c.channels, c.eightBit);
        writeFixture(dir.file(c.file), p, {}, c.eightBit);
        const Pixels before = readFixture(dir.file(c.file));
        writeImageFile(dir.file(std::string("b") + c.file), readImageFile(dir.file(c.file)));
        const Pixels after = readFixture(dir.file(std::string("b") + c.file));
        EXPECT_EQ(after.channels, before.channels);
        EXPECT_EQ(after.values, before.values);
    }
}

TEST(ImageFile, JpegRoundTripStaysClose)
{
    ScratchDir dir;
    Pixels smooth = patternPixels(8, 8, {"R", "G", "B"}, true);
    for (size_t i = 0; i < smooth.values.size(); ++i)
        smooth.values[i] = float(i / 3 % 8) / 16.0f + 0.25f;
    writeFixture(dir.file("a.jpg"), smooth, {}, true);
    const Pixels before = readFixture(dir.file("a.jpg"));
    writeImageFile(dir.file("b.jpg"), readImageFile(dir.file("a.jpg")));
    const Pixels after = readFixture(dir.file("b.jpg"));
    ASSERT_EQ(after.values.size(), before.values.size());
    for (size_t i = 0; i < after.values.size(); ++i)
        EXPECT_NEAR(after.values[i], before.values[i], 0.05f);
}

TEST(ImageFile, MultiPartExrKeepsItsViews)
{
    ScratchDir dir;
    const Pixels p = patternPixels(4, 2, {"R", "G", "B"});
    writeFixture(dir.file("mv.exr"), p, {"left", "right"});
    const ImageFile img = readImageFile(dir.file("mv.exr"));
    ASSERT_EQ(img.views.size(), 2u);
    EXPECT_EQ(img.views[0].name, "left");
    EXPECT_EQ(img.views[1].name, "right");
    EXPECT_EQ(img.views[1].row(1)[0], p.values[0] + 1.0f); // the fixture adds the part index

    writeImageFile(dir.file("out.exr"), img);
    EXPECT_EQ(fixtureViews(dir.file("out.exr")), (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(readFixture(dir.file("out.exr"), 1).values, readFixture(dir.file("mv.exr"), 1).values);
}

TEST(ImageFile, SinglePartMultiViewExrIsSplitByChannelPrefix)
{
    ScratchDir dir;
    OIIO::ImageSpec imageSpec(2, 1, 4, OIIO::TypeDesc::FLOAT);
    imageSpec.channelnames = {"R", "G", "right.R", "right.G"};
    const OIIO::ustring views[2] = {OIIO::ustring("left"), OIIO::ustring("right")};
    imageSpec.attribute("multiView", OIIO::TypeDesc(OIIO::TypeDesc::STRING, 2), views);
    auto out = OIIO::ImageOutput::create(dir.file("sp.exr"));
    ASSERT_TRUE(out->open(dir.file("sp.exr"), imageSpec));
    const float px[8] = {1, 2, 10, 20, 3, 4, 30, 40};
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px));
    out->close();

    const ImageFile img = readImageFile(dir.file("sp.exr"));
    ASSERT_EQ(img.views.size(), 2u);
    EXPECT_EQ(img.views[0].name, "left");
    EXPECT_EQ(img.views[0].channels, (std::vector<std::string>{"R", "G"}));
    EXPECT_EQ(img.views[1].channels, (std::vector<std::string>{"R", "G"}));
    EXPECT_EQ(img.views[1].pixels, (std::vector<float>{10, 20, 30, 40}));
}

TEST(ImageFile, LayersKeepTheirChannelNames)
{
    ScratchDir dir;
    const Pixels p = patternPixels(3, 3, {"R", "G", "B", "diffuse.R", "diffuse.G", "diffuse.B"});
    writeFixture(dir.file("layers.exr"), p);
    const ImageFile img = readImageFile(dir.file("layers.exr"));
    EXPECT_EQ(img.views[0].channelIndex("diffuse.G"), 4);
    EXPECT_EQ(img.views[0].channelIndex("specular.G"), -1);
}

TEST(ImageFile, DataWindowIsPlacedInsideTheDisplayWindow)
{
    ScratchDir dir;
    OIIO::ImageSpec imageSpec(1, 1, 1, OIIO::TypeDesc::FLOAT);
    imageSpec.channelnames = {"Y"};
    imageSpec.x = 1;
    imageSpec.y = 0; // top row of a 3 x 2 display window
    imageSpec.full_x = 0;
    imageSpec.full_y = 0;
    imageSpec.full_width = 3;
    imageSpec.full_height = 2;
    auto out = OIIO::ImageOutput::create(dir.file("dw.exr"));
    ASSERT_TRUE(out->open(dir.file("dw.exr"), imageSpec));
    const float v = 7.0f;
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, &v));
    out->close();

    const ImageFile img = readImageFile(dir.file("dw.exr"));
    ASSERT_EQ(img.views[0].width, 3);
    ASSERT_EQ(img.views[0].height, 2);
    EXPECT_EQ(img.views[0].pixels, (std::vector<float>{0, 0, 0, 0, 7, 0}));
}

TEST(ImageFile, SampleTypeIsChosenOrKeptFromTheSource)
{
    struct Case {
        const char* file;
        SampleType asked;
        SampleType source;
        const char* expected;
    };
    const Case cases[] = {
        {"a.exr", SampleType::Automatic, SampleType::Automatic, "float"},
        {"a.exr", SampleType::Automatic, SampleType::Half, "half"},
        {"a.exr", SampleType::Half, SampleType::Float, "half"},
        {"a.png", SampleType::Automatic, SampleType::Float, "uint8"},
        {"a.png", SampleType::Automatic, SampleType::UInt16, "uint16"},
        {"a.png", SampleType::UInt16, SampleType::Automatic, "uint16"},
        {"a.tif", SampleType::Automatic, SampleType::UInt16, "uint16"},
        {"a.tif", SampleType::Automatic, SampleType::Automatic, "float"},
        {"a.jpg", SampleType::Automatic, SampleType::UInt16, "uint8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.expected);
        ScratchDir dir;
        ImageFile img;
        img.views.resize(1);
        img.views[0].width = img.views[0].height = 2;
        img.views[0].channels = {"R", "G", "B"};
        img.views[0].pixels.assign(12, 0.5f);
        img.sourceType = c.source;
        writeImageFile(dir.file(c.file), img, c.asked);
        EXPECT_EQ(fixtureType(dir.file(c.file)), c.expected);
        EXPECT_EQ(readImageFile(dir.file(c.file)).sourceType, sampleTypeFromName(c.expected));
    }
    EXPECT_EQ(sampleTypeFromName(sampleTypeName(SampleType::Half)), SampleType::Half);
    EXPECT_EQ(sampleTypeFromName("int7"), SampleType::Automatic);
}

TEST(ImageFile, FailuresNameTheFile)
{
    ScratchDir dir;
    writeText(dir.file("junk.exr"), "not a picture");
    ImageFile two;
    two.views.resize(2);
    for (ImageView& v : two.views) {
        v.width = v.height = 1;
        v.channels = {"R"};
        v.pixels = {0.5f};
    }
    two.views[0].name = "left";
    two.views[1].name = "right";

    EXPECT_THROW(
        {
            try {
                readImageFile(dir.file("missing.exr"));
            } catch (const ImageFileError& e) {
                EXPECT_NE(std::string(e.what()).find("missing.exr"), std::string::npos);
                throw;
            }
        },
        ImageFileError);
    EXPECT_THROW(readImageFile(dir.file("junk.exr")), ImageFileError);
    EXPECT_THROW(writeImageFile(dir.file("two.png"), two), ImageFileError);
    EXPECT_THROW(writeImageFile(dir.file("empty.exr"), ImageFile{}), ImageFileError);
    // Nothing half-written is left behind.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"junk.exr"}));
}

TEST(ImageFile, ExtensionDecidesWhatAFormatCanDo)
{
    EXPECT_TRUE(formatHoldsViews("x/a.EXR"));
    EXPECT_FALSE(formatHoldsViews("a.png"));
    EXPECT_EQ(formatChannels("a.Png"), FormatChannels::RGBA);
    EXPECT_EQ(formatChannels("a.jpeg"), FormatChannels::RGB);
    EXPECT_EQ(formatChannels("a.exr"), FormatChannels::Any);
    EXPECT_TRUE(canWriteFormat("a.tif"));
    EXPECT_FALSE(canWriteFormat("a.nosuchformat"));
    EXPECT_FALSE(canWriteFormat("noextension"));
}
