// The tracker's render (its input as it is, or turned by pan_tilt_roll),
// its hash and the key-frame copies of its input.
#include "TrackerGraph.h"

#include <Tracker/ImageBuffer.h>

#include <Panorama/VectorProjection.h>

#include <Base/qnAngles.h>

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Quaternion.h>

#include <TestSupport/QirImages.h>

#include "Qir/Compute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using namespace TrackerGraph;
using Quennel::Research::KeyFrameRecord;

// Rig and FailingInput share this size, and the graph tests below pass the same numbers in the
// text "64 32 1".
constexpr int W = 64, H = 32;

// Values stay between 0.1 and 0.9. Each channel is shifted in phase by 0.7, so swapped channels do
// not go unnoticed.
float pattern(int x, int y, int c) { return 0.5f + 0.4f * std::sin(0.3f * x + 0.7f * c) * std::cos(0.45f * y); }

// Past alpha a channel is a multiple of red, green or blue (depth 1.25 red,
// then 1.5 green, ...), so a linear filter keeps the ratio.
int extraSource(int c) { return (c - 4) % 3; }
// Channel 4 gives 1.25, 5 gives 1.5 and 6 gives 1.75, so extra channels that share a source still
// differ from one another.
float extraScale(int c) { return 1.f + 0.25f * float(c - 3); }
float widePattern(int x, int y, int c)
{
    // Channel 6 is 1.75 times channel 2 and can therefore reach 1.575. Values above 1 are expected
    // past alpha.
    return c < 4 ? pattern(x, y, c) : extraScale(c) * pattern(x, y, extraSource(c));
}

// One tracker operator fed straight from a buffer, with no graph around it. The operator is handed
// the address of input, so input is declared first and destroyed last.
struct Rig {
    NI::ImageBuffer<float> input;
    std::unique_ptr<Tracker4Iop> op;
    explicit Rig(int channels = 3) : input(W, H, channels)
    {
        // Comes before the create below, which asks for the class by its name.
        registerTracker();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < channels; ++c)
                    input.at(x, y, c) = widePattern(x, y, c);
        op.reset(dynamic_cast<Tracker4Iop*>(NI::Op::create("S_Tracker1_0")));
        op->set_input(0, &input);
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, so
    // the calling test is marked failed but runs on with the knob not set.
    void set(const char* knob, const std::string& text) { ASSERT_TRUE(op->knob(knob)->from_script(text.c_str())); }
    NI::ImagePlane render(const NI::ChannelSet& channels = NI::Mask_RGB, bool packed = true)
    {
        // validate comes first because the plane is sized from info().box(). The error check is an
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        op->validate(true);
        NI::ImagePlane plane(op->info().box(), packed, channels);
        op->fetchPlane(plane);
        EXPECT_FALSE(op->hasError()) << op->errorMessage();
        return plane;
    }
};

// The rotation the render is pinned to, built here from its definition.
NI::Quaternion pinnedInverse(float pan, float tilt, float roll)
{
    // Rounded to float on purpose to keep: the result feeds a comparison bit by bit, where a
    // change of precision here could show.
    const float k = static_cast<float>(Quennel::Base::kPi / 180.0);
    NI::Matrix4 m;
    // Rotations do not commute, so the order roll, tilt, pan is part of the definition, as is the
    // minus sign on tilt.
    m.rotateZ(roll * k);
    m.rotateX(-tilt * k);
    m.rotateY(pan * k);
    const NI::Quaternion q(m);
    // The inverse of a quaternion is its conjugate divided by its squared length. For a rotation n
    // is 1 but for rounding.
    const double n = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
    return NI::Quaternion(q.w / n, -q.x / n, -q.y / n, -q.z / n);
}

TEST(TrackerRender, NoneCopiesTheInputExactly)
{
    Rig rig;
    // transform keeps its default here, so a rotation that is set but not chosen must leave every
    // value exactly equal.
    rig.set("pan_tilt_roll", "{30 10 5}");
    const NI::ImagePlane plane = rig.render();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(plane.at(x, y, c), pattern(x, y, c)) << x << " " << y << " " << c;
}

TEST(TrackerRender, StabilizeWithoutRotationKeepsTheInput)
{
    Rig rig;
    rig.set("transform", "stabilize");
    const NI::ImagePlane plane = rig.render();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(plane.at(x, y, c), pattern(x, y, c), 1e-3) << x << " " << y << " " << c;
}

TEST(TrackerRender, TurnsByThePinnedInverseRotation)
{
    // Both transforms are compared with the same inverse rotation, so match-move is expected to
    // turn the picture the same way as stabilize.
    for (const char* transform : {"stabilize", "match-move"}) {
        Rig rig;
        rig.set("transform", transform);
        rig.set("pan_tilt_roll", "{30 10 5}");
        rig.set("filter", "Bilinear");
        const NI::ImagePlane plane = rig.render();

        const Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
        // Declared before the images and the rotation, so it is destroyed after them.
        Qir::Compute::AutoContextThreadBinder bind(cpu);
        const TessimTest::Image in = TessimTest::make({0, 0, W, H}, 3, pattern);
        TessimTest::Image out = TessimTest::blank({0, 0, W, H}, 3);
        Qir::ImageProjection::QuaternionRotate rotate;
        // Must select the same filter as "Bilinear" on the knob above, or the bits would not
        // agree.
        rotate.setFilterType(0);
        rotate.apply(in, out, pinnedInverse(30, 10, 5));
        int differing = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c) {
                    const float a = plane.at(x, y, c), b = TessimTest::at(out, x, y, c);
                    // Compares bits rather than values, so 0 and -0 count as different. Counting
                    // gives one failure per transform instead of up to 6144.
                    differing += std::memcmp(&a, &b, sizeof a) != 0;
                }
        EXPECT_EQ(differing, 0) << transform;
        EXPECT_GT(std::fabs(plane.at(10, 10, 0) - pattern(10, 10, 0)), 1e-3); // it did turn
    }
}

// An input of more channels than an image holds (four) comes through whole,
// as it is or turned: the first four as from a four-channel input, the rest
// beside them. Packed and planar planes alike.
TEST(TrackerRender, EveryChannelOfAWideInputComesThrough)
{
    for (const char* transform : {"none", "stabilize"})
        for (bool packed : {true, false}) {
            SCOPED_TRACE(std::string(transform) + (packed ? " packed" : " planar"));
            const auto rendered = [&](int n) {
                Rig rig(n);
                rig.set("transform", transform);
                rig.set("pan_tilt_roll", "{30 10 5}");
                rig.set("filter", "Bilinear");
                NI::ChannelSet channels;
                // Channel numbers start at 1 and plane components at 0: n = 5 asks for channels 1
                // to 5, read back below as components 0 to 4.
                for (int c = 1; c <= n; ++c)
                    channels += static_cast<NI::Channel>(c);
                return rig.render(channels, packed);
            };
            const NI::ImagePlane four = rendered(4);
            const bool turned = std::strcmp(transform, "none") != 0;
            // Checks the reference itself: it must differ from the input at this pixel exactly
            // when a transform is chosen.
            EXPECT_EQ(std::fabs(four.at(10, 10, 0) - pattern(10, 10, 0)) > 1e-3f, turned);
            // One fewer than an image holds, exactly as many, and two counts beyond. With 7, the
            // extra channels 4, 5 and 6 draw on red, green and blue in turn.
            for (int n : {3, 4, 5, 7}) {
                const NI::ImagePlane plane = rendered(n);
                ASSERT_EQ(plane.nComps(), n);
                int mismatches = 0;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        for (int c = 0; c < n; ++c) {
                            const float v = plane.at(x, y, c);
                            bool same;
                            // The first four must equal the reference exactly. An extra channel is
                            // checked against its source in the same plane: where red is 0.5,
                            // channel 4 must be 0.625. When nothing is turned it must also equal
                            // the input exactly.
                            if (c < 4)
                                same = v == four.at(x, y, c);
                            else
                                same = std::fabs(v - extraScale(c) * plane.at(x, y, extraSource(c))) < 1e-5f &&
                                       (turned || v == widePattern(x, y, c));
                            // The counter rises on every mismatch, but only the first three are
                            // printed.
                            if (!same && mismatches++ < 3)
                                ADD_FAILURE() << n << " channels: " << c << " at " << x << " " << y << " is " << v;
                        }
                EXPECT_EQ(mismatches, 0) << n;
                // Turned planes that came out black would pass the checks above, as 0 is 1.25
                // times 0 and equals a black reference.
                EXPECT_GT(plane.at(W / 2, H / 2, n - 1), 0.05f) << n;
            }
        }
}

TEST(TrackerRender, HashFollowsTheRotationKnobsNotTheTable)
{
    auto graph = makeGraph("64 32 1", namedRows(2));
    NI::Node* n = graph->find("T");
    // Fetches the operator for frame 1 anew and validates it before reading, so each hash reflects
    // the knobs as they are at that moment.
    auto hashNow = [&] {
        Tracker4Iop* t = trackerAt(*graph, NI::OutputContext(1, 1));
        t->validate(true);
        return t->hash().value();
    };
    const auto start = hashNow();
    tracksOf(*graph)->setValue(0, 15, -25);
    tracksOf(*graph)->setValueAt(1, 2, 33, 1);
    EXPECT_EQ(hashNow(), start);
    n->knob("pan_tilt_roll")->set_value(12, 0);
    const auto turned = hashNow();
    EXPECT_NE(turned, start);
    n->knob("transform")->set_value(1);
    EXPECT_NE(hashNow(), turned);

    // While a track is busy the rotation stays out of the hash: going from 12 to 40 changes
    // nothing until busy is cleared. The flag is set on the UI operator's records, though the hash
    // is read from the operator at frame 1.
    uiTracker(*graph)->trackRecords[1].busy = true;
    const auto tracking = hashNow();
    n->knob("pan_tilt_roll")->set_value(40, 0);
    EXPECT_EQ(hashNow(), tracking);
    uiTracker(*graph)->trackRecords[1].busy = false;
    EXPECT_NE(hashNow(), tracking);
}

// Only the frame matters to the copies, so the images are empty and the boxes and offset are
// fillers.
KeyFrameRecord keyAt(float frame)
{
    const int box[4] = {-5, -5, 5, 5};
    const float offset[2] = {0, 0};
    return KeyFrameRecord(NI::ImageBuffer<float>(), NI::ImageBuffer<unsigned char>(), box, box, offset, frame);
}

TEST(TrackerRender, InputCopiesAtTheKeyFramesOfSelectedTracks)
{
    auto graph = makeGraph("64 32 1", namedRows(3));
    Tracker4Iop* ui = uiTracker(*graph);
    Tracker4Iop* t = trackerAt(*graph, NI::OutputContext(7, 1));
    t->validate(true);
    EXPECT_EQ(t->split_input(0), 1);
    EXPECT_EQ(t->split_input(1), 1);

    // Frames go in out of order and 10 appears in two tracks, so the expected list shows that
    // copies are sorted and free of duplicates.
    ui->trackRecords[0].keyFrames.insertKeyFrame(keyAt(30), 1);
    ui->trackRecords[0].keyFrames.insertKeyFrame(keyAt(10), 1);
    ui->trackRecords[2].keyFrames.insertKeyFrame(keyAt(20), 1);
    ui->trackRecords[2].keyFrames.insertKeyFrame(keyAt(10), 1);
    ui->trackRecords[1].keyFrames.insertKeyFrame(keyAt(50), 1); // neither selected nor tracking
    // Keys alone add no copies; a track must be selected or busy to count.
    EXPECT_EQ(t->split_input(0), 1);
    ui->trackRecords[0].displayFlag = true;
    ui->trackRecords[2].displayFlag = true;
    // The operator's own frame 7 and the distinct key frames 10, 20 and 30.
    EXPECT_EQ(t->split_input(0), 4);
    NI::OutputContext out;
    const double expected[] = {7, 10, 20, 30};
    for (int copy = 0; copy < 4; ++copy)
        EXPECT_EQ(t->inputContext(0, copy, out).frame(), expected[copy]) << copy;

    // A list that changed since the last split leaves the copies at the own context.
    ui->trackRecords[1].busy = true;
    EXPECT_EQ(t->inputContext(0, 1, out).frame(), 7);
    // Splitting again picks up the busy track, whose frame 50 becomes the fifth copy.
    EXPECT_EQ(t->split_input(0), 5);
    EXPECT_EQ(t->inputContext(0, 4, out).frame(), 50);
}

TEST(TrackerRender, FrameChangesClearStatusAndMarkMasterRecords)
{
    auto graph = makeGraph("64 32 1", namedRows(2));
    Tracker4Iop* ui = uiTracker(*graph);
    Tracker4Iop* t = trackerAt(*graph, NI::OutputContext(3, 1));
    t->validate(true);
    // Cleared beforehand, so a flag that is true later can only come from the frame change.
    ui->trackRecords[0].regrabRequested = false;
    ui->trackRecords[1].regrabRequested = false;
    ui->trackRecords[1].busy = true;
    t->trackRecords[0].matchMessage = "e=.5";
    t->trackRecords[1].matchMessage = "e=.25";
    // Moving from frame 3 to 4 clears the message of the idle track and requests a regrab. The
    // busy track keeps its message and flag, yet lastFrame moves on for both.
    t->setOutputContext(NI::OutputContext(4, 1));
    EXPECT_EQ(t->trackRecords[0].matchMessage, "");
    EXPECT_TRUE(ui->trackRecords[0].regrabRequested);
    EXPECT_EQ(t->trackRecords[1].matchMessage, "e=.25");
    EXPECT_FALSE(ui->trackRecords[1].regrabRequested);
    EXPECT_EQ(ui->trackRecords[0].lastFrame, 4);
    EXPECT_EQ(ui->trackRecords[1].lastFrame, 4);
}

// An input whose rows fail, with a core exception or a standard one.
struct FailingInput : NI::ImageBuffer<float> {
    bool core;
    explicit FailingInput(bool c) : NI::ImageBuffer<float>(W, H, 3), core(c) {}
    void fetchPlane(NI::ImagePlane&) override
    {
        if (!core)
            throw std::runtime_error("row failed");
        Quennel::Base::Exception e;
        // The tracker shows the text stored under this key, which is why the core cases expect
        // "row failed".
        e.addInfo("UserMessage", "row failed");
        throw e;
    }
};

TEST(TrackerRender, OnlyCoreExceptionsShowTheirOwnText)
{
    registerTracker();
    struct Case {
        bool core;
        const char* transform;
        const char* message;
    };
    // The same text is thrown each time. From a standard exception it is replaced by the general
    // message, whether the input is copied or turned.
    for (const Case& c : {Case{false, "none", "Exception while running kernel on device"},
                          Case{false, "stabilize", "Exception while running kernel on device"},
                          Case{true, "none", "row failed"}, Case{true, "stabilize", "row failed"}}) {
        // Rig is of no use here because its render expects no error. The input is again declared
        // before the operator, to outlive it.
        FailingInput input(c.core);
        std::unique_ptr<Tracker4Iop> op(dynamic_cast<Tracker4Iop*>(NI::Op::create("S_Tracker1_0")));
        op->set_input(0, &input);
        ASSERT_TRUE(op->knob("transform")->from_script(c.transform));
        op->validate(true);
        NI::ImagePlane plane(op->info().box(), true, NI::Mask_RGB);
        // The exception must be turned into an error on the operator; if it escaped, the checks
        // below would not be reached.
        op->fetchPlane(plane);
        EXPECT_TRUE(op->hasError()) << c.core << " " << c.transform;
        EXPECT_EQ(op->errorMessage(), c.message) << c.core << " " << c.transform;
    }
}

} // namespace
