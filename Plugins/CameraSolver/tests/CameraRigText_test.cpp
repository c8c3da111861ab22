// The rig knob: its text, what it refuses, and its edits of the rigs it holds.
#include <CameraSolver/CameraRigKnob.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace {

using namespace Quennel::Research;

// The text also serves the tests as a snapshot: two knobs, or one knob before and after a call,
// are compared through it.
std::string textOf(const CameraRigKnob& k)
{
    std::ostringstream os;
    k.writeText(os);
    return os.str();
}

bool read(CameraRigKnob& k, const std::string& text)
{
    std::istringstream is(text);
    return k.readText(is);
}

// Gives each camera values of its own, so that a mix-up between cameras shows. Camera i stands on
// a circle of radius 0.15 at an angle of i radians and is turned by 90 * i degrees about the
// second axis: 0, 90, 180 and so on.
CameraRigDefinition rigOf(unsigned long n)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(n);
    rig.setAutomaticCameraNames();
    rig.setAllLinked();
    for (unsigned long i = 0; i < n; ++i) {
        // This is a copy; the edits reach the rig only through setCamera() below.
        CameraDefinition c = rig.getCamera(i);
        c.setPosition(0.15 * std::cos(i), 0.15 * std::sin(i), 0);
        c.setRotation(0, 90.0 * i, 0);
        rig.setCamera(i, c);
    }
    return rig;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

TEST(CameraRigText, NewKnobWritesAnEmptyRig)
{
    CameraRigKnob k(nullptr, "cameraRig");
    EXPECT_EQ(textOf(k), "version 6\ncameras 0\nsize 0.3\nkeyframes 0\n");
    // Even the empty rig's text has to be accepted by the reader.
    EXPECT_TRUE(read(k, textOf(k)));
    EXPECT_EQ(k.getRig().getNumberCameras(), 0u);
}

TEST(CameraRigText, UnsolvedRigRoundTripsWithDefaultBlocksOnly)
{
    CameraRigKnob k(nullptr, "cameraRig");
    CameraRigDefinition rig = rigOf(2);
    CameraDefinition c = rig.getCamera(1);
    // The double space is deliberate: a reader that splits the name into words would bring back a
    // single one.
    c.setName("left  eye camera");
    rig.setCamera(1, c);
    k.setRig(rig);
    const std::string text = textOf(k);
    EXPECT_EQ(count(text, "CameraDefault "), 2u);
    // The leading line break and the trailing space keep this from matching "CameraDefault".
    EXPECT_EQ(count(text, "\nCamera "), 0u);
    // Blocks are numbered from 1, while getCamera() counts from 0.
    EXPECT_NE(text.find("CameraDefault 1\n  name camera1\n  enabled 1\n  view 0\n  lens 1\n"), std::string::npos);
    // A links line holds the count first and then the camera indices, from 0: "1 0" is one link,
    // to the first camera.
    EXPECT_NE(text.find("  links 1 0\n  crop_shape 0\n  crop_size 1 1\n  crop_feather 0.4\n"), std::string::npos);
    CameraRigKnob back(nullptr, "cameraRig");
    ASSERT_TRUE(read(back, text));
    EXPECT_EQ(textOf(back), text);
    EXPECT_EQ(back.getRig().getCamera(1).getName(), "left  eye camera");
    CameraRigDefinition solved;
    // A rig without solved blocks still yields a solved rig with the same number of cameras.
    EXPECT_TRUE(back.getSolvedRig(solved));
    EXPECT_EQ(solved.getNumberCameras(), 2u);
}

// Six digits made a field of view of 110.00005243 reload as 110: every number
// reads back as the one written, and whole numbers stay as short as before.
TEST(CameraRigText, NumbersReadBackExactly)
{
    CameraRigKnob k(nullptr, "cameraRig");
    CameraRigDefinition rig = rigOf(3);
    rig.setRigDiameter(0.123456789f);
    // Only the middle camera gets awkward numbers. The outer two keep plain ones, which shows
    // whether whole numbers stay short.
    CameraDefinition c = rig.getCamera(1);
    c.setFieldOfView(110.00005243);
    // One third has no finite binary form, so it takes up to 17 significant digits to read back as
    // the same double.
    c.setFocalLength(1.0 / 3.0);
    c.setSensorSize(36.000001, 1e-7);
    c.setCentreShift(-0.1, 2.0 / 7.0);
    c.setDistortion(1e-12, -123456.789012, 5e8);
    // 0.1 + 0.2 is 0.30000000000000004 as a double and not 0.3, so losing the last digit would be
    // noticed. 1e-300 is very small but still an ordinary double.
    c.setRotation(0.1 + 0.2, -179.99999999, 1e-300);
    rig.setCamera(1, c);
    CropDefinition crop = rig.getCrops()[1];
    crop.setSize(0.7071067811865476, 1.0 / 9.0);
    crop.setFeather(0.333f);
    // The crops are changed in a copy of the list and put back as a whole.
    std::vector<CropDefinition> crops = rig.getCrops();
    crops[1] = crop;
    rig.setCrops(crops);
    k.setRig(rig);
    const std::string text = textOf(k);
    EXPECT_NE(text.find("  field_of_view 110.00005243\n"), std::string::npos) << text;
    // This line belongs to the third camera, turned by 2 * 90 degrees, and is written without a
    // decimal point.
    EXPECT_NE(text.find("  rotation 0 180 0\n"), std::string::npos) << text;
    // The feather is set from a float, whose value as a double has more digits than 0.333. Only
    // the short form is wanted in the text.
    EXPECT_NE(text.find("  crop_feather 0.333\n"), std::string::npos) << text;
    CameraRigKnob back(nullptr, "cameraRig");
    ASSERT_TRUE(read(back, text));
    EXPECT_EQ(textOf(back), text);
    // Equal texts alone would not show digits lost in the first writing, because both texts would
    // lack them. The numbers are therefore compared with the rig that was set, and exactly.
    const CameraRigDefinition got = back.getRig();
    EXPECT_EQ(got.getRigDiameter(), 0.123456789f);
    for (unsigned long i = 0; i < 3; ++i) {
        const CameraDefinition& a = rig.getCamera(i);
        const CameraDefinition& b = got.getCamera(i);
        EXPECT_EQ(b.getFieldOfView(), a.getFieldOfView()) << i;
        EXPECT_EQ(b.getFocalLength(), a.getFocalLength()) << i;
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(b.getSensorSize()[j], a.getSensorSize()[j]) << i;
            EXPECT_EQ(b.getCentreShift()[j], a.getCentreShift()[j]) << i;
            EXPECT_EQ(got.getCrops()[i].getSize()[j], rig.getCrops()[i].getSize()[j]) << i;
        }
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(b.getDistortion()[j], a.getDistortion()[j]) << i;
            EXPECT_EQ(b.getPosition()[j], a.getPosition()[j]) << i;
            EXPECT_EQ(b.getRotation()[j], a.getRotation()[j]) << i;
        }
        // Compared as floats, since float precision is what the feather has to keep.
        EXPECT_EQ(static_cast<float>(got.getCrops()[i].getFeather()),
                  static_cast<float>(rig.getCrops()[i].getFeather()));
    }
}

// A text written with six digits still loads as it did, and is then written as read.
TEST(CameraRigText, ShortTextsLoadAsBefore)
{
    // Each number here has at most six significant digits, and the layout is the writer's own, so
    // the last check can ask for the identical text.
    const std::string text = "version 6\ncameras 1\nsize 0.3\nkeyframes 0\nCameraDefault 1\n  name a\n  enabled 1\n"
                             "  view 0\n  lens 1\n  focal_length 8.5\n  field_of_view 110\n  sensor_size 36 24\n"
                             "  center_shift 0.00123457 -1.5\n  distortion 0 0.1 0\n  position 0.15 0 0\n"
                             "  rotation 0 90 -45\n  links 0\n  crop_shape 0\n  crop_size 1 1\n  crop_feather 0.4\n";
    CameraRigKnob k(nullptr, "cameraRig");
    ASSERT_TRUE(read(k, text));
    EXPECT_EQ(k.getRig().getCamera(0).getFieldOfView(), 110.0);
    EXPECT_EQ(k.getRig().getCamera(0).getCentreShift()[0], 0.00123457);
    EXPECT_EQ(textOf(k), text);
}

TEST(CameraRigText, EmptyNamesAndLineBreaksInNamesSurvive)
{
    CameraRigKnob k(nullptr, "cameraRig");
    CameraRigDefinition rig = rigOf(2);
    CameraDefinition c = rig.getCamera(0);
    c.setName("");
    rig.setCamera(0, c);
    c = rig.getCamera(1);
    // A field takes one line of the text, so a break inside the name would end it early. It comes
    // back as a space, which makes this a name that does not survive unchanged.
    c.setName("two\nlines");
    rig.setCamera(1, c);
    k.setRig(rig);
    CameraRigKnob back(nullptr, "cameraRig");
    ASSERT_TRUE(read(back, textOf(k)));
    EXPECT_EQ(back.getRig().getCamera(0).getName(), "");
    EXPECT_EQ(back.getRig().getCamera(1).getName(), "two lines");
}

TEST(CameraRigText, OlderVersionsReadWithTheirDefaults)
{
    // Leaves out the enabled, view and crop lines, which the reader then has to fill with
    // defaults. The links line announces two links and names camera 3 twice.
    const std::string block2 = "CameraDefault 1\n  name a b\n  lens 0\n  focal_length 8\n  field_of_view 90\n"
                               "  sensor_size 36 24\n  center_shift 0 0\n  distortion 0 0 0\n  position 0 0 0\n"
                               "  rotation 0 0 0\n  links 2 3 3\n";
    CameraRigKnob k(nullptr, "cameraRig");
    // Version 2 goes from the camera count straight to the blocks, with no size and no key frames.
    ASSERT_TRUE(read(k, "version 2\ncameras 1\n" + block2));
    const CameraRigDefinition rig = k.getRig();
    EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.1f);
    EXPECT_TRUE(rig.getCamera(0).getEnabled());
    EXPECT_EQ(rig.getCamera(0).getName(), "a b");
    // The repeated link collapses in the set. Index 3 is kept although the rig has one camera.
    EXPECT_EQ(rig.getLinks()[0], (CameraRigDefinition::LinkSet{3}));
    EXPECT_EQ(rig.getCrops()[0].getFeather(), CropDefinition().getFeather());
    // Version 4 brings key frames and crops, but still no size, enabled or view line. The knob is
    // the one used above, so this text also has to replace the earlier rig.
    ASSERT_TRUE(read(k, "version 4\ncameras 1\nkeyframes 0\n" + block2 +
                            "  crop_shape 1\n  crop_size 0.5 0.5\n  crop_feather 0.1\n"));
    EXPECT_EQ(k.getRig().getCrops()[0].getShape(), eCropElliptical);
    EXPECT_EQ(k.getRig().getCamera(0).getOutputView(), eOutputViewAll);
}

TEST(CameraRigText, AnimatedSolveWritesOneRigPerKeyOnlyWhenSolved)
{
    CameraRigKnob k(nullptr, "cameraRig");
    k.setRig(rigOf(2));
    k.setKeyedSolvedRigs({10, 20, 30}, {rigOf(2), rigOf(2), rigOf(2)});
    // Without its operator the knob counts as unsolved: no blocks for the
    // keys, and so no key frames either (the reader would refuse them).
    const std::string text = textOf(k);
    EXPECT_NE(text.find("keyframes 0\n"), std::string::npos);
    CameraRigKnob back(nullptr, "cameraRig");
    EXPECT_TRUE(read(back, text));
    // The keyed solve was not in the text, so the second knob cannot be animated.
    EXPECT_FALSE(back.isAnimated());
}

TEST(CameraRigText, KeyedRigsReadBackAsAnAnimatedSolve)
{
    CameraRigKnob source(nullptr, "cameraRig");
    source.setRig(rigOf(2));
    std::ostringstream os;
    // A knob without an operator writes no keyed rigs, so the text is put together by hand. The
    // key line gives the count, 3, and then the frames.
    os << "version 6\ncameras 2\nsize 0.3\nkeyframes 3 10 20 30\n";
    std::string blocks = textOf(source).substr(textOf(source).find("CameraDefault 1"));
    os << blocks;
    std::string solved = blocks;
    // 13 is the length of "CameraDefault". The search starts again from the front each time and
    // ends because "Camera" no longer contains the word.
    for (std::size_t at = solved.find("CameraDefault"); at != std::string::npos; at = solved.find("CameraDefault"))
        solved.replace(at, 13, "Camera");
    // One full set of camera blocks per key, in the order of the key line.
    os << solved << solved << solved;
    CameraRigKnob k(nullptr, "cameraRig");
    ASSERT_TRUE(read(k, os.str()));
    std::vector<int> frames;
    std::vector<CameraRigDefinition> rigs;
    ASSERT_TRUE(k.getKeyedSolvedRigs(frames, rigs));
    EXPECT_EQ(frames, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(rigs.size(), 3u);
    // One keyed rig cut short: refused, the knob keeps its animated solve.
    EXPECT_FALSE(read(k, os.str().substr(0, os.str().size() - 40)));
    // The 40 characters cut off are the last two lines, 19 and 16 long, and 5 characters of the
    // crop shape line. The fault thus shows only in the third keyed rig, after two good ones, and
    // must still leave the old solve in place.
    EXPECT_TRUE(k.isAnimated());
}

// A camera a solve left out carries one more line; a text without one is written as before.
TEST(CameraRigText, AnUnsolvedCameraAddsOneLineThatReadsBack)
{
    CameraRigKnob k(nullptr, "cameraRig");
    CameraRigDefinition rig = rigOf(3);
    k.setRig(rig);
    const std::string plain = textOf(k);
    EXPECT_EQ(plain.find("unsolved"), std::string::npos);
    CameraDefinition c = rig.getCamera(1);
    c.setUnsolved(true);
    rig.setCamera(1, c);
    k.setRig(rig);
    const std::string flagged = textOf(k);
    std::string expected = plain;
    // The flag is the last line of its block, so the expected text has it right before the third
    // block's header.
    const std::size_t second = expected.find("CameraDefault 3\n");
    expected.insert(second, "  unsolved 1\n");
    EXPECT_EQ(flagged, expected);

    CameraRigKnob back(nullptr, "cameraRig");
    ASSERT_TRUE(read(back, flagged));
    EXPECT_EQ(textOf(back), flagged);
    const CameraRigDefinition read3 = back.getDefaultRig();
    EXPECT_FALSE(read3.getCamera(0).getUnsolved());
    EXPECT_TRUE(read3.getCamera(1).getUnsolved());
    EXPECT_FALSE(read3.getCamera(2).getUnsolved());
    // Reading a text without the flag has to clear the one the knob holds from the text before.
    ASSERT_TRUE(read(back, plain));
    EXPECT_EQ(textOf(back), plain);
    // The last block's flag, at the very end of the text, and a flag of 0.
    rig = rigOf(1);
    c = rig.getCamera(0);
    c.setUnsolved(true);
    rig.setCamera(0, c);
    k.setRig(rig);
    ASSERT_TRUE(read(back, textOf(k)));
    EXPECT_TRUE(back.getRig().getCamera(0).getUnsolved());
    std::string zero = textOf(k);
    zero.replace(zero.find("unsolved 1"), 10, "unsolved 0");
    ASSERT_TRUE(read(back, zero));
    EXPECT_FALSE(back.getRig().getCamera(0).getUnsolved());
    // A flag of 0 is accepted when read but not written again.
    EXPECT_EQ(textOf(back).find("unsolved"), std::string::npos);
}

TEST(CameraRigText, BadTextsLeaveTheKnobAsItWas)
{
    CameraRigKnob source(nullptr, "cameraRig");
    source.setRig(rigOf(2));
    const std::string good = textOf(source);
    // With two linked cameras the first links line is "1 1": one link, to the second camera. The
    // replacements make first the index and then the count negative, which would turn into a huge
    // number if it were read as unsigned and not checked.
    std::string negativeLink = good;
    negativeLink.replace(negativeLink.find("links 1 1"), 9, "links 1 -1");
    std::string negativeCount = good;
    negativeCount.replace(negativeCount.find("links 1 1"), 9, "links -1");
    // The text with the first line starting with `head` replaced.
    auto with = [&good](const std::string& head, const std::string& line) {
        // Changes only the first match, so the fault is in the first camera or the header. The
        // line break stays, and the lines after it keep their numbers unless the new text has a
        // break of its own.
        std::string text = good;
        const std::size_t at = text.find(head);
        text.replace(at, text.find('\n', at) - at, line);
        return text;
    };
    // The first 60 characters of a block end right after "lens 1", so the default blocks are whole
    // and the solved one lacks the rest.
    std::string solvedCut = good + good.substr(good.find("CameraDefault 1"), 60);
    solvedCut.replace(solvedCut.rfind("CameraDefault"), 13, "Camera");
    // The first rows step outside the versions the reader takes, on both sides. The counts of
    // 2000000000 come with no data behind them and must be refused, and a first block numbered 2
    // is out of order.
    const std::string bad[] = {
        "version 7\ncameras 0\nsize 0.3\nkeyframes 0\n",
        "version 1\ncameras 0\n",
        "version 6\ncameras -3\nsize 0.3\nkeyframes 0\n",
        "version 6\ncameras 2000000000\nsize 0.3\nkeyframes 0\n",
        "version 6\ncameras 0\nsize 0.3\nkeyframes 2000000000\n",
        "version 6\ncameras 1\nsize 0.3\nkeyframes 0\nCameraDefault 2\n",
        good.substr(0, good.size() / 2),
        negativeLink,
        negativeCount,
        solvedCut,
        // A lens that is no projection, and numbers that turn into infinities downstream.
        with("  lens ", "  lens 99"),
        with("  lens ", "  lens -1"),
        with("  rotation ", "  rotation 1e308 0 0"),
        with("  position ", "  position 0 0 -1e308"),
        with("  focal_length ", "  focal_length nan"),
        with("  distortion ", "  distortion 0 inf 0"),
        with("  crop_feather ", "  crop_feather 1e300"),
        // A line after the crop that is not the unsolved flag, or one without its value.
        with("  crop_feather ", "  crop_feather 0.4\n  unknown 1"),
        with("  crop_feather ", "  crop_feather 0.4\n  unsolved x"),
    };
    for (const std::string& text : bad) {
        CameraRigKnob k(nullptr, "cameraRig");
        // The knob holds three cameras, a number none of the bad texts brings in full, so a rig
        // taken over by mistake would show in the comparison.
        k.setRig(rigOf(3));
        const std::string before = textOf(k);
        EXPECT_FALSE(read(k, text)) << text;
        EXPECT_EQ(textOf(k), before) << text;
    }
}

// A script's rig text that does not load used to fail with no reason: it names the
// line at fault, also when the value is read but out of range.
TEST(CameraRigText, BadTextsNameTheLineThatStopsThem)
{
    CameraRigKnob source(nullptr, "cameraRig");
    source.setRig(rigOf(2));
    const std::string good = textOf(source);
    auto with = [&good](const std::string& head, const std::string& line) {
        std::string text = good;
        const std::size_t at = text.find(head);
        text.replace(at, text.find('\n', at) - at, line);
        return text;
    };
    struct Case {
        std::string text, reason;
    };
    const Case cases[] = {
        {with("  focal_length ", "  focal_length nan"), "line 10 does not read: \"focal_length nan\""},
        {with("  focal_length ", "  focal_length 1e300"), "line 10 does not read: \"focal_length 1e300\""},
        {with("  position ", "  position 0 0 -1e308"), "line 15 does not read: \"position 0 0 -1e308\""},
        {with("  lens ", "  lens 99"), "line 9 does not read: \"lens 99\""},
        {with("cameras ", "cameras 3"),
         "the text ends early: a count is larger than what follows, or a line is cut short"},
        {"version 7\ncameras 0\n", "line 1 does not read: \"version 7\""},
        {good.substr(0, good.find("  rotation")),
         "the text ends early: a count is larger than what follows, or a line is cut short"},
    };
    for (const Case& c : cases) {
        CameraRigKnob k(nullptr, "cameraRig");
        EXPECT_FALSE(k.from_script(c.text.c_str())) << c.text;
        EXPECT_EQ(k.lastError(), c.reason) << c.text;
    }
    // A good text after a bad one has to clear the stored reason, or the knob would go on
    // reporting an old error.
    CameraRigKnob k(nullptr, "cameraRig");
    EXPECT_FALSE(k.from_script("version 7\n"));
    EXPECT_TRUE(k.from_script(good.c_str()));
    EXPECT_EQ(k.lastError(), "");
}

TEST(CameraRigEdits, CameraCountIsClampedAndRelinksEveryCamera)
{
    CameraRigKnob k(nullptr, "cameraRig");
    k.setRig(rigOf(3));
    // Gives the knob an animated solve, which the change of the camera count has to drop.
    k.setKeyedSolvedRigs({1}, {rigOf(3)});
    k.setNumberCameras(4);
    EXPECT_FALSE(k.isAnimated());
    const CameraRigDefinition rig = k.getRig();
    ASSERT_EQ(rig.getNumberCameras(), 4u);
    EXPECT_EQ(rig.getCamera(3).getName(), "camera4");
    // The new camera is linked to the three that were there before.
    EXPECT_EQ(rig.getLinks()[3], (CameraRigDefinition::LinkSet{0, 1, 2}));
    // The cameras already present keep their values: the third is still turned by 2 * 90 degrees.
    EXPECT_EQ(rig.getCamera(2).getRotation()[1], 180.0);
    // The count is held between 0 and 1080: 2000 becomes 1080 and -3 becomes 0.
    k.setNumberCameras(2000);
    EXPECT_EQ(k.getRig().getNumberCameras(), 1080u);
    k.setNumberCameras(-3);
    EXPECT_EQ(k.getRig().getNumberCameras(), 0u);
}

TEST(CameraRigEdits, UnequalKeyListsKeepTheShorterLength)
{
    CameraRigKnob k(nullptr, "cameraRig");
    // Three frames come with two rigs. Frame 3 has no partner and is dropped, so both lists end at
    // length 2.
    k.setKeyedSolvedRigs({1, 2, 3}, {rigOf(1), rigOf(1)});
    std::vector<int> frames;
    std::vector<CameraRigDefinition> rigs;
    k.getKeyedSolvedRigs(frames, rigs);
    EXPECT_EQ(frames, (std::vector<int>{1, 2}));
    EXPECT_EQ(rigs.size(), 2u);
}

TEST(CameraRigEdits, GlobalParametersAndDiameterReachEveryRig)
{
    CameraRigKnob k(nullptr, "cameraRig");
    k.setRig(rigOf(2));
    k.setKeyedSolvedRigs({5}, {rigOf(2)});
    // The field of view is not passed in; it has to follow from the focal length 8 and half the
    // sensor width, 18: 2 * atan(18 / 8) is about 132 degrees.
    k.setAllCameraParameters(0, 8, 36, 24);
    // Positions have to grow with the diameter: the radius of 0.15 from rigOf() is expected to
    // double to 0.3.
    k.setRigDiameter(0.6, 2);
    std::vector<int> frames;
    std::vector<CameraRigDefinition> rigs;
    k.getKeyedSolvedRigs(frames, rigs);
    // The default rig and the keyed one are checked alike, because an edit that reached only one
    // of them would leave the two describing different cameras.
    for (const CameraRigDefinition& rig : {k.getDefaultRig(), rigs[0]}) {
        EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.6f);
        EXPECT_EQ(rig.getCamera(1).getFocalLength(), 8);
        EXPECT_NEAR(rig.getCamera(1).getFieldOfView(), 2 * std::atan(18.0 / 8) * 180 / M_PI, 1e-9);
        EXPECT_NEAR(rig.getCamera(1).getPosition()[0], 0.3 * std::cos(1), 1e-12);
    }
}

} // namespace
