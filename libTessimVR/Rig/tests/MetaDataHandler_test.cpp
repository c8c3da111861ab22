/*
 * Checks how MetaDataHandler stores a camera rig as typed keys in a metadata bundle and reads it
 * back. Setters write under "vr/rig/" and "vr/cameraN/", and getters check type and element count
 * and fall back to defaults. Problems are reported through the operator given to the handler,
 * where RecordingOp lets the tests read them. Errors gather over a whole test, so later checks
 * count the earlier ones too. The update tests cover when a new input bundle replaces the held
 * one, and the last ones a whole rig and a handler without an operator.
 */
#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include "RigExpectations.h"

#include <cmath>
#include <memory>

using namespace Quennel::Research;
using RigExpectations::expectSameCamera;
namespace MD = Norv::Image::MetaData;

namespace {
// Exposes the error texts that reach the operator's log, so tests can compare their wording and
// order.
class RecordingOp : public Norv::Image::Op {
public:
    RecordingOp() : Op(nullptr) {}
    const char* Class() const override { return "RecordingOp"; }
    std::vector<std::string> errors() const { return log().errors; }
};

class MetaDataHandlerTest : public testing::Test {
protected:
    // Members are built in this order, so the operator exists before the handler takes its
    // pointer, and it is destroyed after the handler.
    std::unique_ptr<RecordingOp> owner = std::make_unique<RecordingOp>();
    RecordingOp* op = owner.get();
    MetaDataHandler handler{op};
    MD::Bundle& bundle() { return handler.getMetaDataBundle(); }
    std::vector<std::string> errors() const { return op->errors(); }
};

// Sets only values that have a key of their own, and whole numbers for width and height, so that a
// write and a read give back an equal camera. Pixel aspect, undistort and enabled stay at their
// defaults because they aren't stored.
CameraDefinition sampleCamera()
{
    CameraDefinition c;
    c.setName("front left");
    c.setOutputView(eOutputViewRight);
    c.setProjection(eProjectionRectilinear);
    c.setFormatWidth(1920.0);
    c.setFormatHeight(1080.0);
    c.setFocalLength(8.5);
    c.setFieldOfView(110.5);
    c.setSensorSize(23.5, 15.6);
    c.setCentreShift(0.01, -0.02);
    c.setDistortion(0.1, -0.05, 0.002);
    c.setPosition(0.1, 0.2, -0.3);
    c.setRotation(5.0, -45.0, 1.5);
    return c;
}

} // namespace

// The index goes into the key unchanged, even -1. The expected list is in character order, which
// puts "camera-1" before "camera3" and the upper-case K before the lower-case names.
TEST_F(MetaDataHandlerTest, KeysFollowThePrefixTagAndCameraIndex)
{
    handler.setNumberCameras(2);
    handler.setRigDiameter(0.25);
    handler.setRigPosition(1, 2, 3);
    handler.setRigRotation(4, 5, 6);
    handler.setCamera(sampleCamera(), 3);
    handler.setLinks({0}, 3);
    handler.setName("n", -1);
    const std::vector<std::string> expected{"vr/camera-1/name",       "vr/camera3/K",          "vr/camera3/focal",
                                            "vr/camera3/height",      "vr/camera3/hfov",       "vr/camera3/links",
                                            "vr/camera3/name",        "vr/camera3/outputView", "vr/camera3/position",
                                            "vr/camera3/projection",  "vr/camera3/rotation",   "vr/camera3/sensor",
                                            "vr/camera3/shift",       "vr/camera3/width",      "vr/rig/diameter",
                                            "vr/rig/numberOfCameras", "vr/rig/position",       "vr/rig/rotation"};
    EXPECT_EQ(bundle().keys(), expected);
    EXPECT_EQ(MetaDataHandler::kVrPrefix, "vr/");
    EXPECT_EQ(MetaDataHandler::kLinksPropertyDelimiter, ",");
}

TEST_F(MetaDataHandlerTest, ValuesAreStoredWithTheirTypesAndCounts)
{
    handler.setNumberCameras(6);
    handler.setCamera(sampleCamera(), 1);
    const MD::Property* count = bundle().getData("vr/rig/numberOfCameras");
    EXPECT_TRUE(MD::isPropertyInt(count));
    EXPECT_EQ(MD::getPropertyInt(count, 0), 6);
    // Width is a double in CameraDefinition but an int in the bundle. A change of stored type
    // would make the typed getters reject the key.
    EXPECT_TRUE(MD::isPropertyInt(bundle().getData("vr/camera1/width")));
    EXPECT_TRUE(MD::isPropertyInt(bundle().getData("vr/camera1/projection")));
    EXPECT_TRUE(MD::isPropertyDouble(bundle().getData("vr/camera1/focal")));
    EXPECT_EQ(MD::getPropertySize(bundle().getData("vr/camera1/sensor")), 2u);
    EXPECT_EQ(MD::getPropertySize(bundle().getData("vr/camera1/K")), 3u);
    EXPECT_EQ(bundle().getString("vr/camera1/name"), "front left");
    EXPECT_EQ(MD::getPropertyDouble(bundle().getData("vr/camera1/K"), 2), 0.002);
    EXPECT_EQ(handler.getNumberCameras(), 6u);
}

TEST_F(MetaDataHandlerTest, CameraRoundTripKeepsEveryWrittenValue)
{
    const CameraDefinition written = sampleCamera();
    handler.setCamera(written, 2);
    const CameraDefinition read = handler.getCamera(2);
    expectSameCamera(read, written);
    EXPECT_TRUE(errors().empty());
}

// The size is cut towards zero, so 640.7 becomes 640 and -3.9 becomes -3, not -4. The other three
// values have no key, so reading returns their defaults whatever was set.
TEST_F(MetaDataHandlerTest, CameraRoundTripTruncatesTheFormatAndResetsFlags)
{
    CameraDefinition c = sampleCamera();
    c.setFormatWidth(640.7);
    c.setFormatHeight(-3.9);
    c.setFormatPixelAspect(2.0);
    c.setUndistort(false);
    c.setEnabled(false);
    handler.setCamera(c, 1);
    const CameraDefinition read = handler.getCamera(1);
    EXPECT_EQ(read.getFormatWidth(), 640.0);
    EXPECT_EQ(read.getFormatHeight(), -3.0);
    EXPECT_EQ(read.getFormatPixelAspect(), 1.0);
    EXPECT_TRUE(read.getUndistort());
    EXPECT_TRUE(read.getEnabled());
}

// Converting 1e20 or NaN straight to int is undefined in C++, so the expected results pin the
// replacement: the largest int for 1e20 and 0 for NaN.
TEST_F(MetaDataHandlerTest, FormatSizesThatAreNoIntsAreClampedNotUndefined)
{
    CameraDefinition c;
    c.setFormatWidth(1e20);
    c.setFormatHeight(std::nan(""));
    handler.setCamera(c, 1);
    EXPECT_EQ(handler.getFormatWidth(1, true), 2147483647);
    EXPECT_EQ(handler.getFormatHeight(1, true), 0);
}

TEST_F(MetaDataHandlerTest, CameraCountRoundsHalvesToEvenAndClampsAtZero)
{
    struct Case {
        double stored;
        unsigned long read;
    };
    // Halves go to the even neighbour, so 2.5 reads as 2 and 3.5 as 4. Negative values, NaN and
    // the far too large 1e12 read as 0, not as the nearest limit.
    const Case cases[] = {{6.0, 6}, {2.5, 2}, {3.5, 4}, {2.4, 2}, {-3.0, 0}, {-0.4, 0}, {1e12, 0}, {std::nan(""), 0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.stored);
        // The count is stored as a double here although setNumberCameras writes an int: this
        // getter accepts both.
        bundle().setData("vr/rig/numberOfCameras", tc.stored);
        EXPECT_EQ(handler.getNumberCameras(), tc.read);
    }
    // A missing count also reads as 0 and reports no error.
    bundle().erase("vr/rig/numberOfCameras");
    EXPECT_EQ(handler.getNumberCameras(), 0u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(MetaDataHandlerTest, CameraCountIsWrittenAsItsLow32Bits)
{
    // 0x100000003 is 2^32 + 3, so the low 32 bits leave 3.
    handler.setNumberCameras(0x100000003ul);
    EXPECT_EQ(MD::getPropertyInt(bundle().getData("vr/rig/numberOfCameras"), 0), 3);
}

TEST_F(MetaDataHandlerTest, CameraWithoutKeysGetsDefaultsAndOneErrorPerKeyInReadingOrder)
{
    const CameraDefinition read = handler.getCamera(2);
    EXPECT_EQ(read.getName(), "");
    // Apart from the name, which reads as empty, the fallbacks equal a default-constructed camera.
    CameraDefinition expected;
    expected.setName("");
    expectSameCamera(read, expected);
    EXPECT_EQ(read.getFormatWidth(), 1.0);
    // The list has no entry for the name, whose absence is silent, nor for the links, which
    // getCamera doesn't read.
    const std::vector<std::string> expectedErrors{
        "Missing metadata at key vr/camera2/outputView", "Missing metadata at key vr/camera2/projection",
        "Missing metadata at key vr/camera2/width",      "Missing metadata at key vr/camera2/height",
        "Missing metadata at key vr/camera2/focal",      "Missing metadata at key vr/camera2/hfov",
        "Missing metadata at key vr/camera2/sensor",     "Missing metadata at key vr/camera2/shift",
        "Missing metadata at key vr/camera2/K",          "Missing metadata at key vr/camera2/position",
        "Missing metadata at key vr/camera2/rotation"};
    EXPECT_EQ(errors(), expectedErrors);
}

TEST_F(MetaDataHandlerTest, ReportFlagSilencesMissingButNeverInvalidValues)
{
    // With the flag false a missing key quietly gives the default. With true the default is the
    // same and an error is added.
    EXPECT_EQ(handler.getRotation(3, false), vnl_double_3(0, 0, 0));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(handler.getFocalLength(3, true), 17.0);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Missing metadata at key vr/camera3/focal"}));

    const int ints[3] = {1, 2, 3};
    // Three ints have the right count but the wrong type for a rotation, so this is reported even
    // with the flag false.
    bundle().setData("vr/camera3/rotation", ints, 3);
    EXPECT_EQ(handler.getRotation(3, false), vnl_double_3(0, 0, 0));
    EXPECT_EQ(errors().back(), "Invalid metadata at key vr/camera3/rotation");

    // An int is no double and a double no int.
    bundle().setData("vr/camera3/focal", 12);
    EXPECT_EQ(handler.getFocalLength(3, false), 17.0);
    bundle().setData("vr/camera3/projection", 0.0);
    EXPECT_EQ(handler.getProjection(3, false), eProjectionFisheye);
    // One missing focal length plus the invalid rotation, focal length and projection make four.
    EXPECT_EQ(errors().size(), 4u);
}

// A rotation of two numbers read as 0 0 0 without a word; it is as invalid as one of text.
TEST_F(MetaDataHandlerTest, WrongElementCountIsInvalid)
{
    const double three[3] = {1, 2, 3};
    bundle().setData("vr/camera1/sensor", three, 3);
    EXPECT_EQ(handler.getSensorSize(1, true), vnl_double_2(36.0, 24.0));
    // Only the first two numbers are stored, one short of a rotation.
    bundle().setData("vr/rig/rotation", three, 2);
    EXPECT_EQ(handler.getRigRotation(), vnl_double_3(0, 0, 0));
    bundle().setData("vr/rig/position", std::string("0 90 0"));
    EXPECT_EQ(handler.getRigPosition(), vnl_double_3(0, 0, 0));
    EXPECT_EQ(errors(), (std::vector<std::string>{"Invalid metadata at key vr/camera1/sensor",
                                                  "Invalid metadata at key vr/rig/rotation",
                                                  "Invalid metadata at key vr/rig/position"}));
    // Without an error wanted, still a quiet failed read.
    std::vector<double> values{9.0};
    // With the last argument false a wrong element count still fails the read, but no error is
    // added and the vector keeps its old content.
    EXPECT_FALSE(handler.getValueFromMetaData<double>("vr/rig/rotation", values, 3, true, false));
    EXPECT_EQ(values, std::vector<double>{9.0});
    EXPECT_EQ(errors().size(), 3u);
}

// Here a bad count is turned into a message, whereas getNumberCameras would quietly return a
// number. A missing count is no problem, hence the empty text at the start.
TEST_F(MetaDataHandlerTest, CameraCountsOutsideOneToTheMostARigTakesAreInvalid)
{
    EXPECT_EQ(handler.numberCamerasProblem(), "");
    // The limits apply to the rounded value: 1080.4 counts as 1080 and passes, while 0.4 in the
    // next loop becomes 0 and fails.
    for (double count : {1.0, 8.0, 1080.0, 1080.4}) {
        bundle().setData("vr/rig/numberOfCameras", count);
        EXPECT_EQ(handler.numberCamerasProblem(), "") << count;
    }
    for (double count : {0.0, -5.0, 0.4, 1081.0, 2e9, std::nan("")}) {
        bundle().setData("vr/rig/numberOfCameras", count);
        EXPECT_EQ(handler.numberCamerasProblem(), "Invalid metadata at key vr/rig/numberOfCameras") << count;
    }
    bundle().setData("vr/rig/numberOfCameras", std::string("eight"));
    EXPECT_EQ(handler.numberCamerasProblem(), "Invalid metadata at key vr/rig/numberOfCameras");
}

TEST_F(MetaDataHandlerTest, TypedReadFillsOnlyOnSuccess)
{
    std::vector<double> values{9.0};
    EXPECT_FALSE(handler.getValueFromMetaData<double>("vr/none", values, 1, false, false));
    EXPECT_EQ(values, std::vector<double>{9.0});
    const double two[2] = {4.0, 5.0};
    bundle().setData("vr/two", two, 2);
    EXPECT_TRUE(handler.getValueFromMetaData<double>("vr/two", values, 2, true, true));
    EXPECT_EQ(values, (std::vector<double>{4.0, 5.0}));
    std::vector<int> ints{7};
    // The two doubles aren't converted for an int read. It fails and leaves the 7 in place.
    EXPECT_FALSE(handler.getValueFromMetaData<int>("vr/two", ints, 2, true, false));
    EXPECT_EQ(ints, std::vector<int>{7});
    EXPECT_TRUE(errors().empty());
}

TEST_F(MetaDataHandlerTest, RigValuesRoundTripAndReportMissingOnes)
{
    EXPECT_EQ(handler.getRigRotation(), vnl_double_3(0, 0, 0));
    EXPECT_EQ(handler.getRigPosition(), vnl_double_3(0, 0, 0));
    EXPECT_EQ(errors(), (std::vector<std::string>{"Missing metadata at key vr/rig/rotation",
                                                  "Missing metadata at key vr/rig/position"}));
    // A missing diameter falls back to 0 without a report, unlike rotation and position, so the
    // error count stays at two.
    EXPECT_EQ(handler.getRigDiameter(), 0.0);
    EXPECT_EQ(errors().size(), 2u);

    handler.setRigDiameter(0.35);
    handler.setRigRotation(10, -20, 30);
    handler.setRigPosition(0.5, 0, -1);
    EXPECT_EQ(handler.getRigDiameter(), 0.35);
    EXPECT_EQ(handler.getRigRotation(), vnl_double_3(10, -20, 30));
    EXPECT_EQ(handler.getRigPosition(), vnl_double_3(0.5, 0, -1));
}

// Link sets hold zero-based camera indices and the text holds one-based numbers, so {0, 1, 4} is
// written as "1,2,5". An empty set writes an empty text, which reads back without the error that
// an absent key causes.
TEST_F(MetaDataHandlerTest, LinksAreWrittenOneBasedAndReadBack)
{
    struct Case {
        MetaDataHandler::LinkSet links;
        const char* text;
    };
    const Case cases[] = {{{0, 1, 4}, "1,2,5"}, {{2}, "3"}, {{}, ""}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        handler.setLinks(tc.links, 1);
        EXPECT_EQ(bundle().getString("vr/camera1/links"), tc.text);
        EXPECT_EQ(handler.getLinks(1), tc.links);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(MetaDataHandlerTest, LinksTextSkipsPiecesThatAreNoPositiveNumbers)
{
    struct Case {
        const char* text;
        MetaDataHandler::LinkSet links;
    };
    // Pieces below 1 or without a leading number are dropped, so "0,-2,x,3" leaves only 3, which
    // is index 2. A leading space and trailing letters are tolerated: " 7,3x" gives 7 and 3,
    // stored as 6 and 2.
    const Case cases[] = {{"0,-2,x,3", {2}}, {"2,,4", {1, 3}}, {" 7,3x", {6, 2}}, {",", {}}, {"x", {}}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        bundle().setData("vr/camera4/links", std::string(tc.text));
        EXPECT_EQ(handler.getLinks(4), tc.links);
    }
    EXPECT_TRUE(errors().empty());
}

// getLinks has no flag to silence a missing key, so callers get an error for a camera that never
// had links written.
TEST_F(MetaDataHandlerTest, MissingLinksAlwaysReport)
{
    EXPECT_TRUE(handler.getLinks(5).empty());
    EXPECT_EQ(errors(), (std::vector<std::string>{"Missing metadata at key vr/camera5/links"}));
}

TEST_F(MetaDataHandlerTest, UpdateTakesTheBundleOnlyWhenARigValueChanged)
{
    handler.setNumberCameras(2);
    handler.setRigDiameter(0.3);
    bundle().setData("input/colour", std::string("old"));

    MD::Bundle incoming = bundle();
    incoming.setData("input/colour", std::string("new"));
    incoming.setData("other", 5);
    // Only keys outside "vr/" differ, so the update is refused and the held bundle keeps its old
    // colour.
    EXPECT_FALSE(handler.updateMetaDataBundle(incoming));
    EXPECT_EQ(bundle().getString("input/colour"), "old");
    EXPECT_EQ(bundle().getData("other"), nullptr);

    incoming.setData("vr/rig/diameter", 0.31);
    // One changed rig value brings in the whole incoming bundle, unrelated keys included.
    // Repeating the call finds no difference and returns false.
    EXPECT_TRUE(handler.updateMetaDataBundle(incoming));
    EXPECT_EQ(bundle().getString("input/colour"), "new");
    EXPECT_EQ(handler.getRigDiameter(), 0.31);
    EXPECT_FALSE(handler.updateMetaDataBundle(incoming));
}

TEST_F(MetaDataHandlerTest, UpdateSeesKeysAddedOrRemovedOnEitherSide)
{
    handler.setNumberCameras(2);
    MD::Bundle incoming = bundle();
    // Camera keys count as rig values too, and a key present on only one side is a difference
    // whichever side has it.
    incoming.setData("vr/camera1/name", std::string("a"));
    EXPECT_TRUE(handler.updateMetaDataBundle(incoming));

    MD::Bundle fewer = incoming;
    fewer.erase("vr/camera1/name");
    EXPECT_TRUE(handler.updateMetaDataBundle(fewer));
    EXPECT_EQ(bundle().getData("vr/camera1/name"), nullptr);

    // An empty text equals an absent key.
    MD::Bundle emptyText = fewer;
    emptyText.setData("vr/camera1/name", std::string());
    EXPECT_FALSE(handler.updateMetaDataBundle(emptyText));
}

TEST_F(MetaDataHandlerTest, WritesLeaveOtherKeysOfTheInputInPlace)
{
    MD::Bundle input;
    input.setData("vr/camera9/name", std::string("stale"));
    input.setData("exr/owner", std::string("me"));
    // Setting the bundle takes the input's keys over. The setters then touch only their own keys,
    // so camera 9 stays although the count is now 1. Readers must go by the count and not by the
    // keys they find.
    handler.setMetaDataBundle(input);
    handler.setNumberCameras(1);
    handler.setCamera(sampleCamera(), 1);
    EXPECT_EQ(bundle().getString("vr/camera9/name"), "stale");
    EXPECT_EQ(bundle().getString("exr/owner"), "me");
    EXPECT_EQ(handler.getNumberCameras(), 1u);
}

TEST_F(MetaDataHandlerTest, WholeRigRoundTripsThroughOneBasedCameraIndices)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(3);
    rig.setAutomaticCameraNames();
    rig.setAllLinked();
    for (unsigned long i = 0; i < 3; ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setRotation(0.0, 120.0 * i, 0.0);
        // The widths 1000, 1001 and 1002 differ so that cameras swapped by an index mistake would
        // be noticed. They are whole numbers because the format is stored as int.
        c.setFormatWidth(1000.0 + i);
        rig.setCamera(i, c);
    }
    handler.setNumberCameras(rig.getNumberCameras());
    handler.setRigDiameter(rig.getRigDiameter());
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        // Rig indices start at 0 and metadata indices at 1. The link sets go in zero-based, since
        // setLinks does its own shift.
        handler.setCamera(rig.getCamera(i), static_cast<int>(i + 1));
        handler.setLinks(rig.getLinks()[i], static_cast<int>(i + 1));
    }
    EXPECT_EQ(bundle().getString("vr/camera1/links"), "2,3");

    // The second handler starts with an empty bundle, so its first update must report a change. It
    // shares the operator, so its errors would appear in the same log.
    MetaDataHandler reader(op);
    EXPECT_TRUE(reader.updateMetaDataBundle(bundle()));
    ASSERT_EQ(reader.getNumberCameras(), 3u);
    for (unsigned long i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expectSameCamera(reader.getCamera(static_cast<int>(i + 1)), rig.getCamera(i));
        EXPECT_EQ(reader.getLinks(static_cast<int>(i + 1)), rig.getLinks()[i]);
    }
    // The diameter is compared at float precision, because the two getters needn't agree in every
    // digit of a double.
    EXPECT_FLOAT_EQ(static_cast<float>(reader.getRigDiameter()), rig.getRigDiameter());
    EXPECT_TRUE(errors().empty());
}

// Without an operator there is nowhere to report, so a missing key, missing links and an int
// stored where a double belongs must all simply give the defaults.
TEST(MetaDataHandlerWithoutOperator, FailedReadsFallBackWithoutCrashing)
{
    MetaDataHandler handler(nullptr);
    EXPECT_EQ(handler.getCamera(1).getFocalLength(), 17.0);
    EXPECT_TRUE(handler.getLinks(1).empty());
    handler.getMetaDataBundle().setData("vr/camera1/focal", 3);
    EXPECT_EQ(handler.getFocalLength(1, true), 17.0);
}
