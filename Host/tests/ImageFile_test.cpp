/*
 * Checks reading and writing of picture files: pixels, channel names, views and sample types must
 * survive, and unreadable or unholdable pictures must end in an ImageFileError. A test typically
 * writes a file with writeFixture or directly with OpenImageIO, passes it through readImageFile
 * and perhaps writeImageFile, then compares the result with what readFixture or the library finds
 * in the file. Two row orders meet here: Pixels holds the top row first, ImageView the bottom row
 * first, so comparisons between them turn y into height - 1 - y. The interrupt test runs in a
 * child process, because the interrupt it raises cannot be taken back.
 */
#include "TestSupport.h"
#include "ambrel/ImageFile.h"
#include "ambrel/Render.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

using namespace Ambrel;
using namespace AmbrelTest;

namespace {

// The value a file holds at (x, row from the top) equals the host's value at
// (x, height - 1 - row).
void expectFlipped(const Pixels& file, const ImageView& host)
{
    // The sizes and channels are compared first because the loops index both buffers with the
    // file's dimensions. A failed ASSERT leaves only this function, so the calling test carries on
    // after it.
    ASSERT_EQ(host.width, file.width);
    ASSERT_EQ(host.height, file.height);
    ASSERT_EQ(host.channels, file.channels);
    // Samples are interleaved, n to a pixel. In a 5 x 3 picture with 4 channels, component 2 of
    // pixel (1, 0) is file.values[6] and must equal host.row(2)[6].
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

// Runs file to host to file, so the row flip of the reader has to be undone by the writer. The two
// files are compared in the same order, with no flip here.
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
    // Each format gets its own directory and trace, so a failure names the format and no file of
    // an earlier case can be read by mistake.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        const Pixels p = patternPixels(6, 4, c.channels, c.eightBit);
        writeFixture(dir.file(c.file), p, {}, c.eightBit);
        // The reference is what the first file holds, not the pattern p. Whatever is lost when the
        // pattern is first stored is then in both sides, and the exact comparison tests only the
        // pass through the host.
        const Pixels before = readFixture(dir.file(c.file));
        writeImageFile(dir.file(std::string("b") + c.file), readImageFile(dir.file(c.file)));
        const Pixels after = readFixture(dir.file(std::string("b") + c.file));
        EXPECT_EQ(after.channels, before.channels);
        EXPECT_EQ(after.values, before.values);
    }
}

// An HDR pixel shares one exponent between its components: NaN goes as 0 and a
// value past what the exponent holds (infinity too) as the brightest the file
// holds, and the pixel keeps its other components instead of turning black.
TEST(ImageFile, HdrPixelsWithValuesTheFormatCannotHoldKeepTheirOtherComponents)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One pixel with the range each component may come back in. Ranges are used because the shared
    // exponent leaves the components rounded, and because the brightest value is only required to
    // be at least 1e38.
    struct Case {
        float in[3];
        float least[3]; // what the file holds is at least this
        float most[3];  // and at most this
    };
    const Case cases[] = {
        {{nan, 0.5f, 0.25f}, {0, 0.49f, 0.24f}, {0, 0.51f, 0.26f}},
        {{0.5f, nan, nan}, {0.49f, 0, 0}, {0.51f, 0, 0}},
        {{inf, 0, 0}, {1e38f, 0, 0}, {inf, 0, 0}},
        {{3e38f, 0, 0}, {1e38f, 0, 0}, {inf, 0, 0}},
        {{1, 0.5f, 0.25f}, {0.99f, 0.49f, 0.24f}, {1.01f, 0.51f, 0.26f}},
    };
    ScratchDir dir;
    ImageFile image;
    ImageView view;
    // Each case is one column, and both rows are the same, so the rows' order does not matter when
    // the values are checked.
    view.width = int(std::size(cases));
    view.height = 2;
    view.channels = {"R", "G", "B"};
    for (int y = 0; y < view.height; ++y)
        for (const Case& c : cases)
            view.pixels.insert(view.pixels.end(), std::begin(c.in), std::end(c.in));
    image.views.push_back(view);
    writeImageFile(dir.file("a.hdr"), image);
    const Pixels p = readFixture(dir.file("a.hdr"));
    ASSERT_EQ(p.width, view.width);
    ASSERT_EQ(p.height, view.height);
    for (size_t i = 0; i < p.values.size(); ++i) {
        // Turns a sample index back into its case: i / 3 is the pixel, its remainder by the five
        // columns is the case, i % 3 the component. For i = 19 that is pixel 6, column 1,
        // component 1: the NaN green of the second case, which must read as 0.
        const Case& c = cases[i / 3 % std::size(cases)];
        SCOPED_TRACE(i);
        // A NaN left in the file fails here too, since comparisons with NaN are false.
        EXPECT_GE(p.values[i], c.least[i % 3]);
        EXPECT_LE(p.values[i], c.most[i % 3]);
    }
}

// JPEG is lossy, so the values are compared within a tolerance. The first file is read back as the
// reference, which leaves only the loss of the second compression to be measured.
TEST(ImageFile, JpegRoundTripStaysClose)
{
    ScratchDir dir;
    Pixels smooth = patternPixels(8, 8, {"R", "G", "B"}, true);
    // Replaces the pattern by a grey ramp along x, equal in the three channels and in all rows:
    // column 0 is 0.25, column 7 is 0.6875. Gentle steps without clipping keep the compression
    // error small.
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
    // With two rows, host row 1 is the top one, so its first sample corresponds to p.values[0],
    // the top left of the fixture.
    EXPECT_EQ(img.views[1].row(1)[0], p.values[0] + 1.0f); // the fixture adds the part index

    writeImageFile(dir.file("out.exr"), img);
    EXPECT_EQ(fixtureViews(dir.file("out.exr")), (std::vector<std::string>{"left", "right"}));
    // Part 1 is compared, not part 0, since a writer that repeated the first view would otherwise
    // pass.
    EXPECT_EQ(readFixture(dir.file("out.exr"), 1).values, readFixture(dir.file("mv.exr"), 1).values);
}

// Both views lie in one part here, told apart by channel names: channels without a prefix belong
// to the first name in "multiView", and those starting with "right." go to the second view, which
// drops the prefix.
TEST(ImageFile, SinglePartMultiViewExrIsSplitByChannelPrefix)
{
    ScratchDir dir;
    OIIO::ImageSpec imageSpec(2, 1, 4, OIIO::TypeDesc::FLOAT);
    imageSpec.channelnames = {"R", "G", "right.R", "right.G"};
    const OIIO::ustring views[2] = {OIIO::ustring("left"), OIIO::ustring("right")};
    // The attribute is an array of two strings, which the library takes as ustring values, hence
    // the explicit TypeDesc with its length.
    imageSpec.attribute("multiView", OIIO::TypeDesc(OIIO::TypeDesc::STRING, 2), views);
    auto out = OIIO::ImageOutput::create(dir.file("sp.exr"));
    ASSERT_TRUE(out->open(dir.file("sp.exr"), imageSpec));
    // Two pixels of four channels: (1, 2, 10, 20) and (3, 4, 30, 40). The right view takes the
    // last two of each, giving 10, 20, 30, 40.
    const float px[8] = {1, 2, 10, 20, 3, 4, 30, 40};
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px));
    // The file has to be closed before it is read below, as the writer may still hold data until
    // then.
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
    // The index is the position in the view's channel list: R, G, B and diffuse.R take 0 to 3, so
    // diffuse.G is 4. A name that is not there gives -1.
    EXPECT_EQ(img.views[0].channelIndex("diffuse.G"), 4);
    EXPECT_EQ(img.views[0].channelIndex("specular.G"), -1);
}

TEST(ImageFile, DataWindowIsPlacedInsideTheDisplayWindow)
{
    ScratchDir dir;
    OIIO::ImageSpec imageSpec(1, 1, 1, OIIO::TypeDesc::FLOAT);
    imageSpec.channelnames = {"Y"};
    // x and y place the single stored pixel, while the full_ fields describe the larger picture
    // around it.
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
    // The view has the size of the display window and is 0 outside the data. The stored pixel is
    // in the top row, which is host row 1, at column 1: index 1 * 3 + 1 = 4.
    EXPECT_EQ(img.views[0].pixels, (std::vector<float>{0, 0, 0, 0, 7, 0}));
}

TEST(ImageFile, SampleTypeIsChosenOrKeptFromTheSource)
{
    // A type that is asked for wins over the source's. With Automatic the source's type is kept if
    // the format takes it, otherwise the format's own default is used: a float source becomes
    // uint8 in PNG, and a uint16 source becomes uint8 in JPEG.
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
        // 2 x 2 pixels of 3 channels make 12 samples; the buffer has to match the size and
        // channels set above.
        img.views[0].pixels.assign(12, 0.5f);
        // Set by hand in place of a read, which is what normally fills it, as the last check of
        // the loop shows.
        img.sourceType = c.source;
        writeImageFile(dir.file(c.file), img, c.asked);
        EXPECT_EQ(fixtureType(dir.file(c.file)), c.expected);
        EXPECT_EQ(readImageFile(dir.file(c.file)).sourceType, sampleTypeFromName(c.expected));
    }
    EXPECT_EQ(sampleTypeFromName(sampleTypeName(SampleType::Half)), SampleType::Half);
    // An unknown name is no error: it falls back to Automatic.
    EXPECT_EQ(sampleTypeFromName("int7"), SampleType::Automatic);
}

TEST(ImageFile, FailuresNameTheFile)
{
    ScratchDir dir;
    writeText(dir.file("junk.exr"), "not a picture");
    // Both views are valid pictures on their own, so the PNG write below can fail only for there
    // being two of them.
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
                // The inner catch looks at the message, then throws again so that EXPECT_THROW
                // still sees the exception. If nothing is thrown, the outer macro reports it.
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

// A file cut short fails naming the file: never a picture whose missing rows read as 0.
TEST(ImageFile, FilesCutShortFailInsteadOfReadingAsZeros)
{
    struct Case {
        const char* file;
        bool eightBit;
    };
    const Case cases[] = {{"a.tif", false}, {"a.jpg", true}, {"a.png", true}, {"a.exr", false}, {"a.hdr", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        const std::string path = dir.file(c.file);
        // The file is first written whole and then cut to half its size, so its beginning is valid
        // and the damage shows only once the decoder runs out of data.
        writeFixture(path, patternPixels(64, 32, {"R", "G", "B"}, c.eightBit), {}, c.eightBit);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        try {
            readImageFile(path);
            // ADD_FAILURE records the failure for a read that returned normally; the catch below
            // is the passing path and also requires the file's name in the message.
            ADD_FAILURE() << "read as a whole picture";
        } catch (const ImageFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
        }
    }
}

// A JPEG whose segments have a few stray bytes between them (the JPEG library warns and skips
// them) is whole: it reads as the clean file does. A warning of data lost still fails it.
TEST(ImageFile, JpegWarningsOfSkippedBytesLeaveTheFileReadable)
{
    ScratchDir dir;
    const std::string clean = dir.file("clean.jpg");
    writeFixture(clean, patternPixels(64, 32, {"R", "G", "B"}, true), {}, true);
    std::string bytes;
    {
        // Binary mode keeps the bytes as they are, and the inner block closes the stream before
        // the file is read again.
        std::ifstream in(clean, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Everything before this position is header segments, so bytes inserted here fall between two
    // segments and not inside the compressed data.
    const std::size_t scan = bytes.find("\xff\xda");
    ASSERT_NE(scan, std::string::npos);
    // The temporary stream is destroyed at the end of its statement, so the file is flushed and
    // closed before its path is returned.
    const auto write = [&](const std::string& name, const std::string& data) {
        std::ofstream(dir.file(name), std::ios::binary) << data;
        return dir.file(name);
    };
    // The zeros are built with a count because a literal made of them would end at its first
    // character and add nothing.
    const std::string stray = write("stray.jpg", bytes.substr(0, scan) + std::string(3, '\0') + bytes.substr(scan));
    const ImageFile a = readImageFile(clean), b = readImageFile(stray);
    ASSERT_EQ(b.views.size(), 1u);
    EXPECT_EQ(b.views[0].pixels, a.views[0].pixels);
    // Stray bytes and a cut in the scan: the cut still fails.
    const std::string both =
        write("both.jpg", bytes.substr(0, scan) + std::string(3, '\0') + bytes.substr(scan, (bytes.size() - scan) / 2));
    EXPECT_THROW(readImageFile(both), ImageFileError);
}

// These answers come from the name alone, as none of these files exists. Upper and lower case
// count the same, directories are ignored, and a name with an unknown extension or none cannot be
// written.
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

// EXR files of one picture are read by the host's EXR module without the image library;
// what it gives must be what the image library gives: the channels in the same order
// (whatever order the file holds them in), the same values, the same rows, decoded
// whole or into targets.
TEST(ImageFile, ExrFilesReadAsTheImageLibraryReadsThem)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> channels;
        OIIO::TypeDesc type;
        bool tiled;
    };
    const Case cases[] = {
        {"rgba half", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, false},
        {"alpha first float", {"A", "B", "G", "R"}, OIIO::TypeDesc::FLOAT, false},
        {"layers and depth",
         {"Z", "diffuse.B", "A", "diffuse.R", "G", "R", "B", "diffuse.G"},
         OIIO::TypeDesc::HALF,
         false},
        {"grey and odd names", {"extra", "Y", "alpha", "depth.Z", "Red"}, OIIO::TypeDesc::FLOAT, false},
        {"tiled", {"B", "G", "R"}, OIIO::TypeDesc::HALF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither side is a multiple of the tile size 4, so the tiled case has partial tiles at
        // its edges: the right ones are 3 wide, the bottom ones 1 high. The differing sides also
        // expose swapped strides.
        const int w = 7, h = 5, n = int(c.channels.size());
        // The name depends only on the layout, so the untiled cases write over one another's file;
        // each finishes its reads before the next begins.
        const std::string path = dir.file(std::string("oiio-") + (c.tiled ? "tiled" : "lines") + ".exr");
        {
            OIIO::ImageSpec layout(w, h, n, c.type);
            layout.channelnames = c.channels;
            if (c.tiled) {
                layout.tile_width = 4;
                layout.tile_height = 4;
            }
            std::vector<float> values(size_t(w) * h * n);
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = float(i % 97) / 8.f - 3.f;
            auto out = OIIO::ImageOutput::create(path);
            ASSERT_TRUE(out && out->open(path, layout));
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data()));
            ASSERT_TRUE(out->close());
        }
        auto in = OIIO::ImageInput::open(path);
        ASSERT_TRUE(in);
        // The order is taken from the library's reading, not from c.channels, since it may list
        // the channels differently from how they were handed over. The expected values below are
        // interleaved in this order.
        const std::vector<std::string> order = in->spec().channelnames;
        std::vector<float> expected(size_t(w) * h * n);
        ASSERT_TRUE(in->read_image(0, 0, 0, n, OIIO::TypeDesc::FLOAT, expected.data()));
        in->close();
        const Pixels file{w, h, order, expected};

        const ImageFile whole = readImageFile(path);
        ASSERT_EQ(whole.views.size(), 1u);
        expectFlipped(file, whole.views[0]);
        EXPECT_EQ(whole.sourceType, c.type == OIIO::TypeDesc::HALF ? SampleType::Half : SampleType::Float);

        // Into targets, channel after channel, as a Read takes a whole-picture plane.
        const ImageFile header = readImageHeader(path);
        ASSERT_EQ(header.views.size(), 1u);
        EXPECT_EQ(header.views[0].channels, order);
        ImageView planar = header.views[0];
        planar.pixels.assign(size_t(w) * h * n, -1.f);
        // One target per channel: channel index, address of its first sample, step between pixels
        // and step between rows. Plane k starts at k * 35 with steps 1 and 7, so the planes lie
        // one after another instead of interleaved.
        std::vector<ChannelTarget> targets;
        for (int k = 0; k < n; ++k)
            targets.push_back({k, planar.pixels.data() + size_t(k) * w * h, 1, w});
        ASSERT_TRUE(readImageInto(path, header.views[0], targets));
        // Targets are filled in the host's row order. Pixel (2, 0) of channel 1 is the top row, so
        // it lies at 35 + 4 * 7 + 2 = 65.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < n; ++k)
                    ASSERT_EQ(planar.pixels[size_t(k) * w * h + size_t(h - 1 - y) * w + x],
                              expected[(size_t(y) * w + x) * n + k])
                        << x << "," << y << "," << k;
    }
}

// A rendered plane is written from where it lies (channel planes with their own strides,
// in any order) and must give the file its interleaved copy gives, in every writer.
TEST(ImageFile, PixelsHeldInPlanesWriteAsTheirInterleavedCopy)
{
    // The sample type is fixed for each file, so both writes convert alike and a difference can
    // come only from how the pixels were fetched.
    const std::pair<const char*, SampleType> cases[] = {{"a.exr", SampleType::Float},
                                                        {"h.exr", SampleType::Half},
                                                        {"a.tif", SampleType::Float},
                                                        {"a.png", SampleType::UInt8}};
    const int w = 7, h = 5, pad = 3;
    const std::vector<std::string> names = {"R", "G", "B", "A"};
    for (const auto& [file, type] : cases) {
        SCOPED_TRACE(file);
        ScratchDir dir;
        const Pixels p = patternPixels(w, h, names, type == SampleType::UInt8);
        ImageFile copy;
        copy.views.resize(1);
        ImageView& v = copy.views[0];
        v.width = w;
        v.height = h;
        v.channels = names;
        v.pixels.resize(p.values.size());
        // Planes in reverse channel order, each row `pad` samples longer than the picture.
        const int n = int(names.size());
        // Rows are 10 samples apart and planes 50, so R starts at 150 and A at 0. The three
        // padding samples of each row stay at -7 and would end up in the picture if a writer took
        // rows to be 7 long.
        const std::ptrdiff_t rowStride = w + pad, planeStride = rowStride * h;
        std::vector<float> planes(size_t(planeStride) * n, -7.f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < n; ++k) {
                    // p has its top row first, while the view and the planes have the bottom one
                    // first, so row 0 here takes row 4 of p. Both layouts get the same value.
                    const float value = p.values[(size_t(h - 1 - y) * w + x) * n + k];
                    v.row(y)[x * n + k] = value;
                    planes[size_t((n - 1 - k) * planeStride + y * rowStride + x)] = value;
                }
        // The same view without its own pixels: one source per channel, in channel order, says
        // where the samples are. The sources only point into planes, which must stay alive and
        // unchanged until the write is done.
        ImageFile held = copy;
        held.views[0].pixels.clear();
        for (int k = 0; k < n; ++k)
            held.views[0].sources.push_back({planes.data() + (n - 1 - k) * planeStride, 1, rowStride});

        writeImageFile(dir.file(std::string("copy-") + file), copy, type);
        writeImageFile(dir.file(std::string("held-") + file), held, type);
        const Pixels a = readFixture(dir.file(std::string("copy-") + file));
        const Pixels b = readFixture(dir.file(std::string("held-") + file));
        EXPECT_EQ(b.channels, a.channels);
        EXPECT_EQ(b.values, a.values);
        // Two equally short or empty results would compare equal above, so the size is checked
        // against the pattern as well.
        ASSERT_EQ(a.values.size(), p.values.size());
    }
}

namespace {

// In a child process, since an interrupt stays for the process: the files are written, then
// an interrupt stops the decodes of both modules between chunks of rows (a large texture
// read by a render takes seconds otherwise), the header still reads.
void exitWithStoppedReads()
{
    // Counts the failed checks for the exit code, because gtest failures recorded in a child
    // process do not reach the parent. At most three can fail for each of the two files.
    int wrong = 0;
    {
        ScratchDir dir;
        std::vector<std::string> paths;
        for (const char* name : {"a.exr", "a.tif"}) {
            paths.push_back(dir.file(name));
            writeImageFile(paths.back(),
                           ImageFile{{ImageView{"", 8, 600, {"R", "G", "B"}, std::vector<float>(14400, 0.5f)}}});
        }
        // Has to come after the writes and before the reads: the files must be complete, and every
        // read from here on meets the interrupt.
        interruptRenders();
        for (const std::string& path : paths) {
            const ImageFile header = readImageHeader(path);
            // The header must still give its one view and full height, although decoding is
            // stopped.
            wrong += header.views.size() == 1 && header.views[0].height == 600 ? 0 : 1;
            try {
                readImageFile(path);
                ++wrong;
            } catch (const ImageFileError& e) {
                wrong += std::string(e.what()) == path + ": reading stopped by an interrupt" ? 0 : 1;
            }
            // The targets describe an interleaved buffer this time: channel c starts at offset c,
            // pixels are 3 samples apart and rows 8 * 3 = 24.
            std::vector<float> plane(8 * 600 * 3);
            std::vector<ChannelTarget> targets;
            for (int c = 0; c < 3; ++c)
                targets.push_back({c, plane.data() + c, 3, 24});
            try {
                readImageInto(path, header.views[0], targets);
                ++wrong;
            } catch (const ImageFileError& e) {
                wrong += std::string(e.what()) == path + ": reading stopped by an interrupt" ? 0 : 1;
            }
        }
    }
    // std::exit does not destroy local objects, so the block above ends first and lets the
    // ScratchDir's destructor run.
    std::exit(wrong);
}

} // namespace

TEST(ImageFile, AnInterruptStopsTheDecodeOfBothModules)
{
    // In this style the child starts the test program anew and runs only this test, instead of
    // going on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithStoppedReads(), testing::ExitedWithCode(0), "");
}
