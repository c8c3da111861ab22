/*
 * Checks how image buffers are saved, loaded, converted between bytes and floats, and written out
 * as a point cloud. Most tests build a small image from a formula, run one function, and compare
 * pixels worked out by hand. The refusals matter as much: a bad size, channel or file must be
 * reported, usually on stderr, and leave the destination as it was. Values such as 9 or -1 are put
 * in the destination first, so that an unwanted write shows.
 */
#include "TrackerTestImages.h"

#include <Tracker/ImageBufferUtils.h>

#include <TestSupport/ScratchDir.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Norv::Image;
using TrackerTest::makeBytes;
using TrackerTest::makeFloat;
using TrackerTest::stderrOf;

namespace {

// Reads the file in binary mode so that line ends and zero bytes arrive unchanged. A file that
// can't be opened gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the three sizes as 32-bit numbers, lowest byte first, by shifting, so the result is the
// same on any machine. The body is independent of the sizes, which lets a test make a header that
// lies about it.
void writeHeader(const std::string& path, std::int32_t w, std::int32_t h, std::int32_t d, int bodyBytes)
{
    std::ofstream out(path, std::ios::binary);
    for (std::int32_t v : {w, h, d})
        for (int k = 0; k < 4; ++k)
            out.put(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xff));
    for (int k = 0; k < bodyBytes; ++k)
        out.put(static_cast<char>(k));
}

} // namespace

TEST(RawFiles, RoundTripWithALittleEndianHeader)
{
    TessimTest::ScratchDir dir("tracker-raw");
    ImageBuffer<unsigned char> a = makeBytes(2, 1, 3, [](int x, int, int c) { return 10 * x + c + 1; });
    const std::string path = dir.file("a.raw");
    ASSERT_EQ(1, a.writeRaw(path.c_str()));
    const std::string bytes = slurp(path);
    // Twelve bytes of header and 2 * 1 * 3 bytes of pixels.
    ASSERT_EQ(18u, bytes.size());
    // The length has to be given because the text contains zero bytes, and the constructor would
    // otherwise stop at the first.
    EXPECT_EQ(std::string("\x02\0\0\0\x01\0\0\0\x03\0\0\0", 12), bytes.substr(0, 12));
    // Pixels follow with channels interleaved: 1, 2, 3 for x = 0, then 11, 12, 13 for x = 1.
    EXPECT_EQ(std::string("\x01\x02\x03\x0b\x0c\x0d", 6), bytes.substr(12));

    ImageBuffer<unsigned char> b;
    ASSERT_EQ(1, b.readRaw(path.c_str()));
    EXPECT_EQ(2, b.width);
    EXPECT_EQ(1, b.height);
    EXPECT_EQ(3, b.depth);
    // The buffer's right edge has to follow the size just read, not only its width.
    EXPECT_EQ(2, b.r());
    for (long k = 0; k < 6; ++k)
        EXPECT_EQ(a.pixels[k], b.pixels[k]);

    std::stringstream stream;
    stream << a;
    ImageBuffer<unsigned char> c;
    stream >> c;
    EXPECT_TRUE(stream);
    // The last byte, 10 * 1 + 2 + 1, shows that the stream operators carried the whole body.
    EXPECT_EQ(13, c.at(1, 0, 2));
}

TEST(RawFiles, OutsideSizesAndCutBodiesLeaveTheBufferAsItWas)
{
    TessimTest::ScratchDir dir("tracker-raw");
    struct Case {
        const char* name;
        std::int32_t w, h, d;
        int body;
    };
    // Each case defeats a simpler check. -2 * -3 gives a valid product of 6 that matches the body,
    // 65536 * 65536 * 4 is 2 to the power 34 and wraps to 0 in 32 bits, and the cut file has 5 of
    // its 8 bytes. A body of -1 stands for a file of three bytes, too short for a header.
    const Case cases[] = {
        {"negative", -2, -3, 1, 6}, {"huge", 65536, 65536, 4, 8}, {"cut", 2, 2, 2, 5}, {"no header", 0, 0, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".raw");
        if (c.body < 0)
            std::ofstream(path, std::ios::binary) << "abc";
        else
            writeHeader(path, c.w, c.h, c.d, c.body);
        ImageBuffer<unsigned char> b = makeBytes(1, 1, 1, [](int, int, int) { return 9; });
        // Starting from 1 means the 0 expected below must come from the call.
        int result = 1;
        const std::string err = stderrOf([&] { result = b.readRaw(path.c_str()); });
        EXPECT_EQ(0, result);
        EXPECT_NE(std::string::npos, err.find("ImageBuffer::readRaw")) << err;
        EXPECT_NE(std::string::npos, err.find(path)) << err;
        EXPECT_EQ(1, b.width);
        EXPECT_EQ(9, b.at(0, 0, 0));

        std::ifstream in(path, std::ios::binary);
        in >> b;
        // The stream operator has no return code for failure, so it reports through the stream's
        // state.
        EXPECT_FALSE(in);
        EXPECT_EQ(9, b.at(0, 0, 0));
    }
}

TEST(RawFiles, AZeroProductEmptiesAndAMissingFileIsReported)
{
    TessimTest::ScratchDir dir("tracker-raw");
    const std::string path = dir.file("zero.raw");
    // A size of zero is a valid empty image, unlike a negative one: the read succeeds and frees
    // the old pixel.
    writeHeader(path, 0, 5, 3, 0);
    ImageBuffer<unsigned char> b = makeBytes(1, 1, 1, [](int, int, int) { return 9; });
    EXPECT_EQ(1, b.readRaw(path.c_str()));
    EXPECT_EQ(nullptr, b.pixels);
    EXPECT_EQ(0, b.width);

    const std::string missing = dir.file("missing.raw");
    int result = 1;
    const std::string err = stderrOf([&] { result = b.readRaw(missing.c_str()); });
    EXPECT_EQ(0, result);
    EXPECT_EQ("ImageBuffer::readRaw Couldn't open " + missing + "\n", err);
    // The folder does not exist, so the file can't be created.
    const std::string unwritable = dir.file("no/such/folder.raw");
    EXPECT_EQ("ImageBuffer::writeRaw Couldn't open " + unwritable + "\n",
              stderrOf([&] { result = b.writeRaw(unwritable.c_str()); }));
    EXPECT_EQ(0, result);
}

TEST(Conversions, FloatToByteClampsScalesAndTruncates)
{
    // Values are clamped to 0 to 1, multiplied by 255 and cut, not rounded: 0.5 gives 127.5 and so
    // 127, and 0.999 gives 254.7 and so 254. NaN becomes 0.
    const float in[] = {-0.5f, 0.5f, 0.999f, 1.0f, 7.0f, std::numeric_limits<float>::quiet_NaN()};
    const int want[] = {0, 127, 254, 255, 255, 0};
    // Channel 0 stays zero, so reading the wrong source channel would show.
    ImageBuffer<float> src = makeFloat(6, 1, 2, [&](int x, int, int c) { return c == 1 ? in[x] : 0.f; });
    ImageBuffer<unsigned char> dst;
    // The source channel comes first, then the destination channel. The empty destination grows to
    // three channels to hold channel 2.
    convertFloatToUChar(src, dst, 1, 2);
    ASSERT_EQ(6, dst.width);
    ASSERT_EQ(3, dst.depth);
    for (int x = 0; x < 6; ++x)
        EXPECT_EQ(want[x], dst.at(x, 0, 2)) << x;

    ImageBuffer<unsigned char> whole;
    convertFloatBufferToUChar(src, whole);
    EXPECT_EQ(2, whole.depth);
    EXPECT_EQ(254, whole.at(2, 0, 1));

    // Channels count from 0, so 2 is one past the end of a source with two.
    const std::string err = stderrOf([&] { convertFloatToUChar(src, dst, 2, 0); });
    EXPECT_EQ("Norv::Image::convertFloatToUChar: Error. src image ( depth = 2 ) doesn't have a channel = 2 Failing.\n",
              err);

    // A negative destination channel is refused before anything is written.
    ImageBuffer<unsigned char> kept = makeBytes(6, 1, 1, [](int x, int, int) { return x + 1; });
    const std::string negative = stderrOf([&] { convertFloatToUChar(src, kept, 0, -1); });
    EXPECT_EQ("Norv::Image::convertFloatToUChar: Error. dst image doesn't have a channel = -1 Failing.\n", negative);
    ASSERT_EQ(1, kept.depth);
    for (int x = 0; x < 6; ++x)
        EXPECT_EQ(x + 1, kept.at(x, 0, 0)) << x;
}

TEST(Conversions, RgbBytesToFloatGreyOrColourLeavingOtherChannels)
{
    ImageBuffer<unsigned char> rgb = makeBytes(2, 1, 3, [](int x, int, int c) { return 50 * c + x + 10; });
    ImageBuffer<float> grey = makeFloat(2, 1, 1, [](int, int, int) { return -1.f; });
    convertRGBUCharToFloat(rgb, grey);
    // One output channel takes the plain mean of the three: 180 / 765, where 765 is 3 * 255.
    EXPECT_NEAR((10 + 60 + 110) / 765.f, grey.at(0, 0, 0), 1e-6f);

    ImageBuffer<float> four = makeFloat(2, 1, 4, [](int, int, int) { return -1.f; });
    convertRGBUCharToFloat(rgb, four);
    EXPECT_NEAR(61 / 255.f, four.at(1, 0, 1), 1e-6f);
    // A fourth channel has no source in an RGB image and keeps its value.
    EXPECT_EQ(-1.f, four.at(1, 0, 3));

    ImageBuffer<float> weighted = makeFloat(2, 1, 1, [](int, int, int) { return -1.f; });
    convertRGBUCharToFloat(rgb, weighted, {1.f, 0.f, 3.f});
    // The weights are divided by their sum, 4, so the result stays within 0 to 1: 340 / 1020 is a
    // third.
    EXPECT_NEAR((10 + 3 * 110) / (4 * 255.f), weighted.at(0, 0, 0), 1e-6f);

    ImageBuffer<float> small = makeFloat(1, 1, 1, [](int, int, int) { return -1.f; });
    EXPECT_EQ("convertRGBUCharToFloat::Image: Widths and heights must be the same \n",
              stderrOf([&] { convertRGBUCharToFloat(rgb, small); }));
    // There must be one weight for each source channel; two for three channels are refused.
    EXPECT_EQ("convertRGBUCharToFloat:: UCharImage must have the same depth as coefficients size\n", stderrOf([&] {
                  convertRGBUCharToFloat(rgb, grey, {1.f, 1.f});
              }));
    EXPECT_EQ(-1.f, small.at(0, 0, 0));
}

TEST(Conversions, IntensityChecksShapesIncludingTheOutputChannel)
{
    ImageBuffer<float> rgb = makeFloat(2, 2, 3, [](int x, int, int c) { return float(c + x); });
    ImageBuffer<float> out = makeFloat(2, 2, 2, [](int, int, int) { return -1.f; });
    EXPECT_TRUE(convertToIntensity(rgb, out, 1, 1.f, 2.f, 3.f));
    // The weights are used as given, not divided by their sum as in the byte conversion: 0 + 2 + 6
    // = 8.
    EXPECT_EQ(0 + 2 * 1 + 3 * 2, out.at(0, 0, 1));
    EXPECT_EQ(-1.f, out.at(0, 0, 0));

    ImageBuffer<float> two = makeFloat(2, 2, 2, [](int, int, int) { return 0.f; });
    bool result = true;
    std::string err = stderrOf([&] { result = convertToIntensity(two, out, 0, 1, 1, 1); });
    EXPECT_FALSE(result);
    EXPECT_EQ("Norv::Image::convertToIntensity: in_img depth ( 2 ) is less than 3. Error.\n", err);

    // The output has channels 0 and 1 only, and unlike convertFloatToUChar this function refuses
    // channel 2 and does not add it.
    err = stderrOf([&] { result = convertToIntensity(rgb, out, 2, 1, 1, 1); });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string::npos, err.find("Norv::Image::convertToIntensity: ")) << err;
    EXPECT_EQ(-1.f, out.at(1, 1, 0));
}

TEST(Conversions, ProjectToColorNeedsThreeChannelsAndTheSameSize)
{
    ImageBuffer<float> rgb = makeFloat(2, 1, 3, [](int, int, int c) { return float(c + 1); });
    ImageBuffer<float> dst = makeFloat(2, 1, 1, [](int, int, int) { return 0.f; });
    rgb.ProjectToColor(dst, 1, 10, 100);
    // Weights of 1, 10 and 100 put each channel in its own digit: 1 + 20 + 300.
    EXPECT_EQ(321.f, dst.at(1, 0, 0));

    ImageBuffer<float> two = makeFloat(2, 1, 2, [](int, int, int) { return 1.f; });
    ImageBuffer<float> kept = makeFloat(2, 1, 1, [](int, int, int) { return -1.f; });
    const std::string err = stderrOf([&] { two.ProjectToColor(kept, 1, 1, 1); });
    EXPECT_NE(std::string::npos, err.find("ImageBuffer::ProjectToColor: ")) << err;
    EXPECT_EQ(-1.f, kept.at(0, 0, 0));
    ImageBuffer<float> other = makeFloat(3, 1, 1, [](int, int, int) { return 0.f; });
    EXPECT_EQ("ImageBuffer::ProjectToColor: image sizes must be the same\n",
              stderrOf([&] { rgb.ProjectToColor(other, 1, 1, 1); }));
}

TEST(Conversions, MeanNormalisationOfSelectedChannels)
{
    ImageBuffer<float> src = makeFloat(2, 1, 2, [](int x, int, int c) { return c == 0 ? 2.f + 2 * x : 10.f; });
    ImageBuffer<float> dst;
    divideByMean(src, dst, 0);
    EXPECT_FLOAT_EQ(2.f / 3, dst.at(0, 0, 0)); // mean of channel 0: 3
    EXPECT_FLOAT_EQ(4.f / 3, dst.at(1, 0, 0));
    // Channel -1 takes one mean over all channels. A mean for each channel would give -1 here and
    // 0 in channel 1.
    subtractMean(src, dst, -1);
    // Mean over both channels: (2 + 4 + 10 + 10) / 4.
    EXPECT_FLOAT_EQ(2.f - 6.5f, dst.at(0, 0, 0));
    EXPECT_FLOAT_EQ(10.f - 6.5f, dst.at(1, 0, 1));
    try {
        // A channel past the end throws here, where the converters above print to stderr.
        divideByMean(src, dst, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Norv::Image::medianFilter9: channel requested, 2, is too big for the number of channels: 2",
                     e.what());
    }
}

TEST(Conversions, ConvertersApplyInOrder)
{
    struct Add : ValueConverter {
        float convert(float v) const override { return v + 1; }
    } add;
    struct Twice : ValueConverter {
        float convert(float v) const override { return 2 * v; }
    } twice;
    ImageBuffer<float> b = makeFloat(2, 1, 1, [](int x, int, int) { return float(x); });
    applyConverters(add, twice, b);
    // Adding comes first: (0 + 1) * 2 = 2. The other order would give 1.
    EXPECT_EQ(2.f, b.at(0, 0, 0));
    EXPECT_EQ(4.f, b.at(1, 0, 0));
}

TEST(FillCheck, AbortAndCancelAreTold)
{
    ImageBuffer<float> b;
    EXPECT_NO_THROW(throwIfFillAborted(&b));
    b.error("%s", "disk full");
    b.abort();
    // What is thrown is a std::string, so a handler for std::exception would not catch it.
    try {
        throwIfFillAborted(&b);
        FAIL();
    } catch (const std::string& text) {
        EXPECT_EQ("NorvImage error encountered by fillBuffer(). Operator ImageBufferIop reported: disk full", text);
    }
    // Cancelling takes precedence over the earlier error: the text is empty, though the buffer
    // still went through error and abort.
    b.cancel();
    try {
        throwIfFillAborted(&b);
        FAIL();
    } catch (const std::string& text) {
        EXPECT_EQ("", text);
    }
}

TEST(PointCloud, ListsStayEqualInLengthAndMismatchedColourIsRefused)
{
    TessimTest::ScratchDir dir("tracker-vrml");
    // The zero depth at (1, 0) marks a pixel without a point, which leaves five of the six.
    ImageBuffer<float> depth = makeFloat(3, 2, 1, [](int x, int y, int) { return x == 1 && y == 0 ? 0.f : 1.f + x; });
    ImageBuffer<float> colour = makeFloat(3, 2, 3, [](int x, int, int c) { return 0.1f * (x + c); });
    boost::numeric::ublas::identity_matrix<float> eye(3);
    const boost::numeric::ublas::matrix<float> m = eye;
    const std::string path = dir.file("cloud.wrl");
    writeVRMLPointCloud(depth, colour, path.c_str(), m, 1, 1);
    const std::string text = slurp(path);
    const std::string head =
        "#VRML V2.0 utf8\nShape {\nappearance Appearance {\nmaterial Material {\n"
        "emissiveColor   0.5 0.5 1.0\n}\n}\n  geometry PointSet { \n        coord Coordinate {point [";
    ASSERT_EQ(head, text.substr(0, head.size()));
    // With the identity matrix a point is the pixel position times its depth, then the depth: x =
    // 2 at depth 3 gives 6, 0, 3. The pixel at x = 1 is skipped, so this is the second line.
    EXPECT_EQ("0.00 0.00 1.00\n6.00 0.00 3.00\n", text.substr(head.size(), 30));
    const std::size_t points = text.find("] }\n"), colours = text.find("color Color  {color [\n");
    ASSERT_NE(std::string::npos, colours);
    const std::string pointList = text.substr(head.size(), points - head.size());
    // 22 is the length of the marker searched for above, line end included.
    const std::size_t colourStart = colours + 22;
    const std::string colourList = text.substr(colourStart, text.find("] }\n", colourStart) - colourStart);
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(5, lines(pointList));
    // VRML pairs colours with points by their place in the list, so the skipped pixel must be
    // missing from both; one extra colour would shift all that follow.
    EXPECT_EQ(5, lines(colourList));
    EXPECT_EQ("0.000 0.100 0.200\n", colourList.substr(0, 18));
    const std::string tail = "] }\n  }\n}\nNavigationInfo { type \"EXAMINE\" }      # Use the Examine viewer\n";
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));

    ImageBuffer<float> twoChannels = makeFloat(3, 2, 2, [](int, int, int) { return 0.f; });
    ImageBuffer<float> smaller = makeFloat(2, 2, 3, [](int, int, int) { return 0.f; });
    for (const ImageBuffer<float>* bad : {&twoChannels, &smaller}) {
        const std::string refused = dir.file("refused.wrl");
        const std::string err = stderrOf([&] { writeVRMLPointCloud(depth, *bad, refused.c_str(), m, 1, 1); });
        EXPECT_NE(std::string::npos, err.find("Norv::Image::writeVRMLPointCloud: ")) << err;
        // The shapes are checked before the file is opened, so a refusal leaves no empty file
        // behind.
        EXPECT_FALSE(std::ifstream(refused).good());
    }
}
