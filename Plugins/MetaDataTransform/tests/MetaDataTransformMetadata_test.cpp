// What reaches downstream of the transform: the turned rig rotation, every
// other key as the input has it now, and the handler's errors.
#include "RigGraph.h"

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace RigGraph;

namespace {

// Puts a metadata node in front of the rotation operator in a small graph and reads back the
// bundle that the operator hands downstream. The checks fall in two halves: expectRotation
// compares the one key meant to change within a tolerance, and the other keys are compared as
// exact text. The shared rig text holds no rig rotation, so a test appends its own line or leaves
// it out to reach the error path. Later tests keep one operator object and change knobs, upstream
// text or frame between fetches, to show that nothing held from an earlier fetch leaks into the
// next.
const std::string kRigKeys = "vr/rig/numberOfCameras = 2\n"
                             "vr/rig/diameter = 0.3\n"
                             "vr/rig/position = 0.5 -1 2\n"
                             "vr/camera1/name = \"front\"\n"
                             "vr/camera1/rotation = 0 45 0\n"
                             "vr/camera1/position = 0.25 0 0\n"
                             "vr/camera2/rotation = 0 -45 0\n"
                             "vr/camera2/position = -0.25 0 0\n"
                             "shot/take = 3\n";

// Ends in a newline, so callers can append more metadata lines directly to the result.
std::string rigWithRotation(const std::string& rotation) { return kRigKeys + "vr/rig/rotation = " + rotation + "\n"; }

void expectRotation(const MD::Bundle& bundle, const std::array<double, 3>& expected)
{
    // rigRotation gives -999 for all three components when the key is absent, is not a double or
    // does not have three values. Such a property therefore shows up here as a large difference in
    // every component.
    const std::array<double, 3> got = rigRotation(bundle);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-3) << "component " << i;
}

// Every key but the rig rotation, with its text.
std::vector<std::pair<std::string, std::string>> withoutRotation(const MD::Bundle& bundle)
{
    // Keeps the bundle's own iteration order, so comparing two results catches a changed text as
    // well as an added, dropped or reordered key.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : bundle)
        if (entry.first != "vr/rig/rotation")
            out.emplace_back(entry.first, entry.second.toString());
    return out;
}

// The rig angles are metadata text ("0 90 0"), while the two knob values are knob text in braces
// ("{0 90 0}"). The expected angles are x, y and z in degrees.
struct TurnCase {
    const char* rig;
    const char* rInput;
    const char* rOutput;
    std::array<double, 3> expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TurnCase. Without it a failing case is printed as raw bytes.
void PrintTo(const TurnCase& c, std::ostream* os)
{
    *os << "rig " << c.rig << " in " << c.rInput << " out " << c.rOutput;
}

class MetaDataTransformTurn : public testing::TestWithParam<TurnCase> {};

TEST_P(MetaDataTransformTurn, RigRotationReadDownstreamIsTurnedFromInputOntoOutputRotation)
{
    const TurnCase& c = GetParam();
    const auto graph = makeGraph(rigWithRotation(c.rig), c.rInput, c.rOutput);
    NI::Op* turn = opOf(*graph, "Turn");
    expectRotation(turn->fetchMetaData(), c.expected);
    // Checked after the fetch, because the rig rotation is read, and an error about it raised,
    // during the fetch.
    EXPECT_FALSE(turn->hasError()) << turn->errorMessage();
}

// Turns about one shared axis simply add: rig 30 with input 90 and output 0 gives 0 - 90 + 30 =
// -60 about y. For rig "10 0 0" the product is Ry(90) Rx(10), which already has the rig's Ry Rx Rz
// order, so the angles read straight off as 10, 90, 0.
INSTANTIATE_TEST_SUITE_P(Cases, MetaDataTransformTurn,
                         testing::Values(TurnCase{"0 0 0", "{0 0 0}", "{0 90 0}", {0, 90, 0}},
                                         TurnCase{"0 90 0", "{0 90 0}", "{0 0 0}", {0, 0, 0}},
                                         // A quarter turn about y keeps the rig's own tilt and roll.
                                         TurnCase{"10 0 0", "{0 0 0}", "{0 90 0}", {10, 90, 0}},
                                         TurnCase{"0 0 20", "{0 0 0}", "{0 90 0}", {0, 90, 20}},
                                         TurnCase{"0 30 0", "{0 0 0}", "{0 90 0}", {0, 120, 0}},
                                         TurnCase{"0 30 0", "{0 90 0}", "{0 0 0}", {0, -60, 0}},
                                         TurnCase{"0 0 0", "{0 0 0}", "{30 0 0}", {30, 0, 0}}));

class MetaDataTransformEqualKnobs : public testing::TestWithParam<const char*> {};

TEST_P(MetaDataTransformEqualKnobs, LeaveTheMetadataUnchanged)
{
    // Equal knobs make R_out * R_in^-1 the identity. The rig's x angle of 12 lies within a quarter
    // turn, so the same three angles come back and not another triple for the same rotation.
    const auto graph = makeGraph(rigWithRotation("12 -34 56"), GetParam(), GetParam());
    // Taken by value, so nothing a later fetch does to the returned bundle can alter the side
    // compared against.
    const MD::Bundle upstream = opOf(*graph, "Rig")->fetchMetaData();
    NI::Op* turn = opOf(*graph, "Turn");
    const MD::Bundle& out = turn->fetchMetaData();
    expectRotation(out, {12, -34, 56});
    EXPECT_EQ(withoutRotation(out), withoutRotation(upstream));
    EXPECT_FALSE(turn->hasError()) << turn->errorMessage();
}

INSTANTIATE_TEST_SUITE_P(Angles, MetaDataTransformEqualKnobs,
                         testing::Values("{0 0 0}", "{30 -45 10}", "{-170 80 179}"));

TEST(MetaDataTransform, CameraKeysAndRigPositionPassThroughUntouched)
{
    const auto graph = makeGraph(rigWithRotation("5 10 15"), "{20 0 -30}", "{0 90 0}");
    const MD::Bundle upstream = opOf(*graph, "Rig")->fetchMetaData();
    const MD::Bundle& out = opOf(*graph, "Turn")->fetchMetaData();
    // Makes sure the turn really happened; otherwise an operator that did nothing would pass the
    // comparisons below.
    EXPECT_NE(rigRotation(out), rigRotation(upstream));
    EXPECT_EQ(withoutRotation(out), withoutRotation(upstream));
    EXPECT_EQ(out.getString("vr/rig/position"), "0.5 -1 2");
    EXPECT_EQ(out.getString("vr/camera1/rotation"), "0 45 0");
}

// Whichever key is asked for, the whole bundle comes back, turned once.
TEST(MetaDataTransform, FetchingAgainAppliesTheTurnToTheIncomingRotationOnly)
{
    const auto graph = makeGraph(rigWithRotation("0 0 0"), "{0 0 0}", "{0 90 0}");
    NI::Op* turn = opOf(*graph, "Turn");
    // The cast is needed because the list's element type is deduced: a bare nullptr has a type of
    // its own and would not agree with the string literals.
    for (const char* key : {static_cast<const char*>(nullptr), "vr/rig/rotation", "shot/take", "no/such/key"}) {
        SCOPED_TRACE(key ? key : "null");
        const MD::Bundle& out = turn->fetchMetaData(key);
        // If the turn were applied to its own earlier result, the second pass would show a half
        // turn about y instead of 90 degrees.
        expectRotation(out, {0, 90, 0});
        EXPECT_EQ(out.getString("shot/take"), "3");
        EXPECT_EQ(out.getString("vr/camera1/rotation"), "0 45 0");
    }
}

TEST(MetaDataTransform, FetchesFromSeveralThreadsAtOnceAgree)
{
    const auto graph = makeGraph(rigWithRotation("10 20 30"), "{0 0 0}", "{0 90 0}");
    NI::Op* turn = opOf(*graph, "Turn");
    // Fetched once on this thread before the others start, as the value that every later fetch has
    // to equal.
    const MD::Bundle expected = turn->fetchMetaData();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads make 1,600 fetches in all. Each result is copied before it is
            // compared, and differences go into an atomic counter because the threads share it.
            for (int i = 0; i < 200; ++i)
                if (MD::Bundle(turn->fetchMetaData()) != expected)
                    ++mismatches;
        });
    // The lambdas hold references to locals of this test, so the threads must be joined before it
    // returns.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(MetaDataTransform, ImageAndFormatAreTheInputs)
{
    registerTransform();
    Ambrel::Script script;
    script.path = "pixels.json";
    // The graph is built by hand because the plate needs known colours and there is no "Rig" node.
    // The input therefore has no rig rotation, and the image must come through all the same.
    script.nodes.push_back({"Constant", "Plate", {}, {{"color", "{0.25 0.5 1}"}, {"alpha", "0.75"}}});
    script.nodes.push_back({"S_MetaDataTransform1_0", "Turn", {"Plate"}, {{"rOutput", "{0 90 0}"}}});
    const auto graph = Ambrel::Graph::fromScript(script);
    auto* plate = dynamic_cast<NI::Iop*>(opOf(*graph, "Plate"));
    auto* turn = dynamic_cast<NI::Iop*>(opOf(*graph, "Turn"));
    // The casts give null if either operator is not an Iop, and everything below dereferences
    // both.
    ASSERT_TRUE(plate && turn);
    // Both operators are validated before their format, channels and info are used below.
    plate->validate(true);
    turn->validate(true);
    EXPECT_EQ(turn->format().width(), plate->format().width());
    EXPECT_EQ(turn->format().height(), plate->format().height());
    EXPECT_EQ(turn->channels(), plate->channels());

    NI::ImagePlane expected(plate->info(), false, plate->channels());
    NI::ImagePlane got(turn->info(), false, turn->channels());
    plate->fetchPlane(expected);
    turn->fetchPlane(got);
    // The sizes must agree first: memcmp takes its length from the expected plane and would read
    // past the end of a smaller one.
    ASSERT_EQ(got.memory().size(), expected.memory().size());
    ASSERT_NE(expected.readable(), nullptr);
    ASSERT_NE(got.readable(), nullptr);
    EXPECT_EQ(std::memcmp(got.readable(), expected.readable(), expected.memory().size() * sizeof(float)), 0);
    // Two equally blank planes would pass the comparison above, so one pixel is tied to the green
    // value given to the plate.
    EXPECT_EQ(got.at(3, 2, got.chanNo(NI::Chan_Green)), 0.5f);
}

// Failures of the rig read: the operator goes on and writes the turn alone.
struct BadRotationCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // A whole metadata line with its newline, or empty to leave the key out.
    const char* rotationLine;
    const char* error; // "" when none is expected
};

void PrintTo(const BadRotationCase& c, std::ostream* os) { *os << c.name; }

class MetaDataTransformBadRotation : public testing::TestWithParam<BadRotationCase> {};

TEST_P(MetaDataTransformBadRotation, GivesTheTurnAloneAndPassesTheRestOn)
{
    const BadRotationCase& c = GetParam();
    const auto graph = makeGraph(kRigKeys + c.rotationLine, "{0 0 0}", "{0 90 0}");
    NI::Op* turn = opOf(*graph, "Turn");
    const MD::Bundle& out = turn->fetchMetaData();
    // The result equals that of a rig at "0 0 0": output 90 about y with a zero input rotation.
    expectRotation(out, {0, 90, 0});
    EXPECT_EQ(out.getString("vr/camera2/position"), "-0.25 0 0");
    EXPECT_EQ(out.getString("shot/take"), "3");
    // Looks at the last error only, and an empty log counts as the empty string.
    EXPECT_EQ(turn->log().errors.empty() ? std::string() : turn->log().errors.back(), c.error);
}

// The cases separate type from count: "Ints" has three values of the wrong type, "TwoValues" has
// too few of the right one. "Text" reads like three numbers but is quoted and so a string. 1e999
// is beyond the range of a double, whose largest value is about 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetaDataTransformBadRotation,
    testing::Values(
        BadRotationCase{"Missing", "", "Missing metadata at key vr/rig/rotation"},
        BadRotationCase{"Ints", "vr/rig/rotation = int 0 0 0\n", "Invalid metadata at key vr/rig/rotation"},
        // Any rotation but three finite numbers is named, whatever its count or type.
        BadRotationCase{"TwoValues", "vr/rig/rotation = 1 2\n", "Invalid metadata at key vr/rig/rotation"},
        BadRotationCase{"OneValue", "vr/rig/rotation = 1.5\n", "Invalid metadata at key vr/rig/rotation"},
        BadRotationCase{"TenValues", "vr/rig/rotation = 1 2 3 4 5 6 7 8 9 10\n",
                        "Invalid metadata at key vr/rig/rotation"},
        BadRotationCase{"NotFinite", "vr/rig/rotation = 1e999 0 0\n", "Invalid metadata at key vr/rig/rotation"},
        BadRotationCase{"Text", "vr/rig/rotation = \"0 90 0\"\n", "Invalid metadata at key vr/rig/rotation"}),
    [](const testing::TestParamInfo<BadRotationCase>& info) { return std::string(info.param.name); });

TEST(MetaDataTransform, InputWithoutRigKeepsItsOtherKeysFromTheFirstFetch)
{
    const auto graph = makeGraph("shot/take = 3\nshot/lens = \"wide\"", "{0 0 0}", "{0 90 0}");
    NI::Op* turn = opOf(*graph, "Turn");
    // The second pass shows that the failed read of the first leaves neither lost keys nor a turn
    // applied twice.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const MD::Bundle& out = turn->fetchMetaData();
        EXPECT_EQ(out.getString("shot/take"), "3");
        EXPECT_EQ(out.getString("shot/lens"), "wide");
        expectRotation(out, {0, 90, 0});
    }
    EXPECT_EQ(turn->log().errors.back(), "Missing metadata at key vr/rig/rotation");
}

// Equal knobs on this rig write back the very text of the rotation that
// came in, so no "vr/" value changes between fetches: other keys must
// follow the input all the same.
const char* const kExactRig = "45 0 0";
class MetaDataTransformNonRigKeys : public testing::TestWithParam<const char*> {};

TEST_P(MetaDataTransformNonRigKeys, FollowTheInputOnEveryFetch)
{
    const auto graph = makeGraph(rigWithRotation(kExactRig) + "shot/note = \"first\"", "{0 0 0}", GetParam());
    Norv::Image::Node* rig = graph->find("Rig");
    NI::Op* turn = opOf(*graph, "Turn");
    EXPECT_EQ(turn->fetchMetaData().getString("shot/take"), "3");

    // The new text repeats shot/take after the rig keys, and the later line wins, giving 4 instead
    // of 3. It also leaves out shot/note.
    ASSERT_TRUE(rig->loadKnob("metadata", (rigWithRotation(kExactRig) + "shot/take = 4").c_str()));
    const MD::Bundle& out = turn->fetchMetaData();
    EXPECT_EQ(out.getString("shot/take"), "4");
    // Merging the new input into an earlier bundle would still show shot/take as 4 but would leave
    // this key behind.
    EXPECT_EQ(out.getData("shot/note"), nullptr);
    EXPECT_EQ(out.getString("vr/camera1/position"), "0.25 0 0");
}

INSTANTIATE_TEST_SUITE_P(Turns, MetaDataTransformNonRigKeys, testing::Values("{0 0 0}", "{0 90 0}"));

// Stamps the frame it is asked at, as a reader of a sequence does.
class FrameStampOp : public NI::NoIop {
public:
    explicit FrameStampOp(NI::Node* node) : NoIop(node) {}
    const char* Class() const override { return "TestFrameStamp"; }
    const MD::Bundle& _fetchMetaData(const char* key) override
    {
        // The method returns a reference, so the stamped copy lives in a member. The next fetch on
        // the same object overwrites it.
        bundle_ = NoIop::_fetchMetaData(key);
        bundle_.setData("input/frame", static_cast<int>(outputContext().frame()));
        return bundle_;
    }

private:
    MD::Bundle bundle_;
};

// Built during static initialisation, before any test runs, so that scripts can name this class.
const NI::Description frameStampDescription("TestFrameStamp",
                                            [](NI::Node* n) -> NI::Op* { return new FrameStampOp(n); });

TEST(MetaDataTransform, OneObjectMovedToAnotherFrameSeesThatFramesKeys)
{
    registerTransform();
    Ambrel::Script script;
    script.path = "frames.json";
    script.nodes.push_back({"Constant", "Plate", {}, {}});
    script.nodes.push_back({"ModifyMetaData", "Rig", {"Plate"}, {{"metadata", rigWithRotation(kExactRig)}}});
    script.nodes.push_back({"TestFrameStamp", "Sequence", {"Rig"}, {}});
    script.nodes.push_back({"S_MetaDataTransform1_0", "Turn", {"Sequence"}, {}});
    const auto graph = Ambrel::Graph::fromScript(script);
    // The host moves an operator object to another frame when it reuses it.
    NI::Op* turn = opOf(*graph, "Turn", 1);
    EXPECT_EQ(turn->fetchMetaData().getString("input/frame"), "1");
    // Going back to frame 1 at the end also catches a result kept from the first fetch. The same
    // object is moved each time, since asking the node for another frame might give a different
    // one.
    for (int frame : {2, 3, 1}) {
        turn->setOutputContext(NI::OutputContext(frame, 1));
        EXPECT_EQ(turn->fetchMetaData().getString("input/frame"), std::to_string(frame));
    }
}

TEST(MetaDataTransform, ChangedRigUpstreamIsTakenAndTurnedAgain)
{
    const auto graph = makeGraph(rigWithRotation("0 0 0"), "{0 0 0}", "{0 90 0}");
    Norv::Image::Node* rig = graph->find("Rig");
    NI::Op* turn = opOf(*graph, "Turn");
    expectRotation(turn->fetchMetaData(), {0, 90, 0});

    // The rig's own 30 degrees about y and the turn of 90 add up to 120. The camera position is
    // given twice in this text, and the later line counts.
    ASSERT_TRUE(rig->loadKnob("metadata", (rigWithRotation("0 30 0") + "vr/camera1/position = 0.75 0 0").c_str()));
    const MD::Bundle& out = turn->fetchMetaData();
    expectRotation(out, {0, 120, 0});
    EXPECT_EQ(out.getString("vr/camera1/position"), "0.75 0 0");
}

TEST(MetaDataTransform, KnobChangeTurnsTheNextFetch)
{
    const auto graph = makeGraph(rigWithRotation("0 0 0"), "{0 0 0}", "{0 0 0}");
    NI::Op* turn = opOf(*graph, "Turn");
    expectRotation(turn->fetchMetaData(), {0, 0, 0});
    // The operator pointer was taken and used before this change, so the same object must pick up
    // the new knob value.
    ASSERT_TRUE(graph->find("Turn")->loadKnob("rOutput", "{0 90 0}"));
    expectRotation(turn->fetchMetaData(), {0, 90, 0});
}

} // namespace
