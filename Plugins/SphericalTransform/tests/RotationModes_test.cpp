/*
 * Checks how each side of the transform turns its mode knobs into a quaternion, and how a rotation
 * is written back into them. Each test builds its own Graph, sets knobs as script text and calls
 * op(), which validates before the rotation is read. Passing false as the second argument of
 * rotation() reads the knobs; passing true also stores the combined result in them. The last tests
 * cover old knob names, what the panel shows for a mode, and a mouse turn folded into the output
 * knobs.
 */
#include "SphericalTestGraph.h"

#include <MouseRotate/MouseRotateKnob.h>

#include <gtest/gtest.h>

#include <cmath>
#include "Base/qnAngles.h"

using namespace SphericalTestGraph;
using Norv::Image::Quaternion;
using Quennel::Research::axisRotation;
using Quennel::Research::RotationManager;

namespace {

using Quennel::Base::kDegToRad;

// Equal as rotations (q and -q are the same turn).
void expectSameRotation(const Quaternion& a, const Quaternion& b, double tol = 1e-5)
{
    // Both arguments must be unit quaternions, because the dot product also scales with length.
    // The dot is the cosine of half the angle between the turns, so 1e-5 allows about 0.5 degrees
    // and the 1e-9 used for identities about 0.005.
    EXPECT_NEAR(std::fabs(a.dot(b)), 1.0, tol)
        << a.w << " " << a.x << " " << a.y << " " << a.z << " vs " << b.w << " " << b.x << " " << b.y << " " << b.z;
}

Quaternion unit(Quaternion q)
{
    q.normalize();
    return q;
}

} // namespace

TEST(RotationModes, DefaultsGiveTheIdentityOnBothSides)
{
    Graph g = Graph::latLong(64, 32);
    SphericalTransformPlugin& op = g.op();
    expectSameRotation(op.inputRotation(), Quaternion());
    expectSameRotation(op.outputRotation(), Quaternion());
    const Quaternion q = unit(axisRotation(0.7, 0.3, 0.9, 0.1));
    // The base q reaches the output side inverted and the input side as it is; with default knobs
    // nothing else is left in the result.
    expectSameRotation(op.outputRotationManager().rotation(q, false), q.inverse());
    expectSameRotation(op.inputRotationManager().rotation(q, false), q);
}

TEST(RotationModes, PanNinetyIsAQuarterTurnAboutMinusY)
{
    Graph g = Graph::latLong(64, 32);
    g.set("panTiltRollOutput", "{90 0 0}");
    g.set("panTiltRollInput", "{90 0 0}");
    SphericalTransformPlugin& op = g.op();
    const Quaternion expected(std::cos(45 * kDegToRad), 0, -std::sin(45 * kDegToRad), 0);
    // Comparing component by component also fixes the sign of the quaternion, which
    // expectSameRotation ignores. Half of 90 degrees gives w = 0.7071 and y = -0.7071.
    for (const Quaternion& q : {op.outputRotation(), op.inputRotation()}) {
        EXPECT_NEAR(q.w, expected.w, 1e-6);
        EXPECT_NEAR(q.x, 0, 1e-6);
        EXPECT_NEAR(q.y, expected.y, 1e-6);
        EXPECT_NEAR(q.z, 0, 1e-6);
    }
}

TEST(RotationModes, PanTiltRollIsPanThenTiltThenRollInCameraTerms)
{
    Graph g = Graph::latLong(64, 32);
    g.set("panTiltRollOutput", "{20 -35 12}");
    // Pan and roll enter with their sign flipped and tilt does not: {20 -35 12} becomes -20 about
    // Y, -35 about X and -12 about Z.
    const Quaternion expected = axisRotation(-20 * kDegToRad, 0, 1, 0) * axisRotation(-35 * kDegToRad, 1, 0, 0) *
                                axisRotation(-12 * kDegToRad, 0, 0, 1);
    expectSameRotation(g.op().outputRotation(), expected);
}

TEST(RotationModes, RotationAnglesXYZThirtyIsTheInverseTurnAboutX)
{
    Graph g = Graph::latLong(64, 32);
    g.set("modeOutput", "3"); // "Rotation Angles"
    g.set("rotationOrderOutput", "XYZ");
    g.set("rotationAnglesOutput", "{30 0 0}");
    expectSameRotation(g.op().outputRotation(), axisRotation(-30 * kDegToRad, 1, 0, 0));
}

TEST(RotationModes, RotationAnglesZXYInvertsPanTiltRollOrder)
{
    Graph g = Graph::latLong(64, 32);
    g.set("modeInput", "3");
    g.set("rotationAnglesInput", "{10 20 30}");
    // The order knob is left at its default. {10 20 30} are the X, Y and Z angles, and the
    // expected product is the inverse of Y(20) * X(10) * Z(30), hence the reversed order and the
    // minus signs.
    const Quaternion expected = axisRotation(-30 * kDegToRad, 0, 0, 1) * axisRotation(-10 * kDegToRad, 1, 0, 0) *
                                axisRotation(-20 * kDegToRad, 0, 1, 0);
    expectSameRotation(g.op().inputRotation(), expected);
}

TEST(RotationModes, FromToOfOnePointAndLookAtTheCentreGiveTheIdentity)
{
    Graph g = Graph::latLong(64, 32);
    g.set("modeOutput", "From-To");
    g.set("fromOutput", "{12 7}");
    g.set("toOutput", "{12 7}");
    expectSameRotation(g.op().outputRotation(), Quaternion(), 1e-9);
    g.set("modeOutput", "Look");
    // Half of 64 x 32 is the middle of the panorama, where no turn is needed.
    g.set("directionOutput", "{32 16}");
    expectSameRotation(g.op().outputRotation(), Quaternion(), 1e-9);
}

TEST(RotationModes, FromToCarriesTheFromPointOntoTheToPoint)
{
    Graph g = Graph::latLong(64, 32);
    g.set("modeInput", "From-To");
    g.set("fromInput", "{10 20}");
    g.set("toInput", "{40 12}");
    // A non-zero roll shows that the angle turns about the target direction: about another axis it
    // would carry the moved point off it.
    g.set("angleInput", "25");
    const Norv::Image::Vector3 from = Quennel::Research::latLongPixelToDirection({10, 20}, 64, 32);
    const Norv::Image::Vector3 to = Quennel::Research::latLongPixelToDirection({40, 12}, 64, 32);
    const Norv::Image::Vector3 moved = g.op().inputRotation().rotate(from);
    EXPECT_NEAR((moved - to).length(), 0.f, 1e-5f);
}

TEST(RotationModes, LookAndFromToAreTheIdentityOnAFisheyeSide)
{
    Graph g = Graph::latLong(64, 32);
    g.set("projTypeOutput", "Fisheye");
    g.set("modeOutput", "From-To");
    g.set("fromOutput", "{3 4}");
    g.set("toOutput", "{40 20}");
    g.set("angleOutput", "30");
    SphericalTransformPlugin& op = g.op();
    const Quaternion q = unit(axisRotation(0.4, 0, 1, 0));
    // Even the base q is dropped, so the result is compared exactly and not within a tolerance.
    EXPECT_EQ(op.outputRotationManager().rotation(q, false), Quaternion());
    g.set("modeOutput", "Look");
    EXPECT_EQ(g.op().outputRotationManager().rotation(q, false), Quaternion());
}

// Storing the output rotation with a base, then reading it with the
// identity base, gives what the store returned, in every mode.
TEST(RotationModes, StoreRoundTripsInAllFourModes)
{
    struct Case {
        const char* mode;
        std::vector<std::pair<const char*, const char*>> knobs;
    };
    const Case cases[] = {
        {"Look", {{"directionOutput", "{20 18}"}, {"angleOutput", "15"}}},
        {"From-To", {{"fromOutput", "{10 12}"}, {"toOutput", "{44 20}"}, {"angleOutput", "-20"}}},
        {"Pan-Tilt-Roll", {{"panTiltRollOutput", "{25 -10 5}"}}},
        {"3", {{"rotationOrderOutput", "YZX"}, {"rotationAnglesOutput", "{12 -40 70}"}}},
    };
    const Quaternion base = unit(axisRotation(0.35, 0.2, 1, -0.3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Storing rewrites the knobs, so each mode starts from a graph of its own.
        Graph g = Graph::latLong(64, 32);
        g.set("modeOutput", c.mode);
        for (const auto& k : c.knobs)
            g.set(k.first, k.second);
        const Quaternion stored = unit(g.op().outputRotationManager().rotation(base, true));
        expectSameRotation(g.op().outputRotationManager().rotation(Quaternion(), false), stored, 1e-5);
    }
}

TEST(RotationModes, StoreOfAnUnchangedFromToKeepsAFiniteZeroAngle)
{
    // The roll left over is the identity up to rounding: acos must not see
    // a cosine above 1.
    Graph g = Graph::latLong(64, 32);
    g.set("modeOutput", "From-To");
    g.set("fromOutput", "{17 9}");
    g.set("toOutput", "{17 9}");
    g.op().outputRotationManager().rotation(Quaternion(), true);
    const double angle = g.node->knob("angleOutput")->get_value();
    EXPECT_TRUE(std::isfinite(angle));
    EXPECT_NEAR(angle, 0.0, 1e-3);
}

TEST(RotationModes, OldScriptRxSetsTheRotationAnglesX)
{
    Graph g = Graph::latLong(64, 32);
    // rxInput is the X part, index 0, of rotationAnglesInput, and rzOutput the Z part, index 2, of
    // rotationAnglesOutput; loadKnob must accept the old single names.
    EXPECT_TRUE(g.node->loadKnob("rxInput", "30"));
    EXPECT_TRUE(g.node->loadKnob("rzOutput", "-12"));
    EXPECT_DOUBLE_EQ(g.node->knob("rotationAnglesInput")->get_value(0), 30);
    EXPECT_DOUBLE_EQ(g.node->knob("rotationAnglesOutput")->get_value(2), -12);
}

TEST(RotationModes, PanelShowsTheKnobsOfTheChosenMode)
{
    Graph g = Graph::latLong(64, 32);
    g.op();
    g.node->showPanel();
    auto visible = [&](const char* name) { return g.node->knob(name)->isVisible(); };
    EXPECT_TRUE(visible("panTiltRollInput"));
    EXPECT_FALSE(visible("fromInput"));
    EXPECT_FALSE(visible("rotationAnglesInput"));
    EXPECT_FALSE(visible("angleInput"));
    // The index follows the mode list: 0 Look, 1 From-To, 2 Pan-Tilt-Roll, 3 Rotation Angles.
    g.node->knob("modeInput")->set_value(1);
    EXPECT_TRUE(visible("fromInput"));
    EXPECT_TRUE(visible("toInput"));
    EXPECT_TRUE(visible("angleInput"));
    EXPECT_FALSE(visible("panTiltRollInput"));
    // The other side is left alone.
    EXPECT_TRUE(visible("panTiltRollOutput"));
    g.node->knob("modeInput")->set_value(3);
    EXPECT_TRUE(visible("rotationOrderInput"));
    EXPECT_TRUE(visible("rotationAnglesInput"));
    EXPECT_FALSE(visible("angleInput"));
}

TEST(RotationModes, LatLongOnlyModesWarnOnACameraSide)
{
    Graph g = Graph::latLong(64, 32);
    g.op();
    g.node->showPanel();
    g.node->knob("modeInput")->set_value(0);
    g.node->knob("projTypeInput")->set_value(2); // Rectilinear
    EXPECT_TRUE(g.node->knob("warningInput")->isVisible());
    for (const char* name : {"fromInput", "toInput", "angleInput", "directionInput"})
        EXPECT_FALSE(g.node->knob(name)->isEnabled()) << name;
    // The side is still rectilinear, but Pan-Tilt-Roll does not depend on a lat-long image, so the
    // warning goes.
    g.node->knob("modeInput")->set_value(2);
    EXPECT_FALSE(g.node->knob("warningInput")->isVisible());
}

TEST(RotationModes, MouseRotationFoldsIntoTheOutputKnobs)
{
    Graph g = Graph::latLong(64, 32);
    g.set("panTiltRollOutput", "{10 5 0}");
    SphericalTransformPlugin& op = g.op();
    auto* mouse = op.mouseRotateKnob();
    ASSERT_NE(mouse, nullptr);
    mouse->setRotation(unit(axisRotation(0.5, 0, 1, 0)));
    // Read between setRotation() and changed(): it holds the mouse turn on top of the knobs, which
    // the knobs alone must give once changed() has reset the mouse to the identity.
    const Quaternion before = g.op().outputRotation();
    mouse->changed();
    EXPECT_EQ(mouse->rotation(), Quaternion());
    expectSameRotation(g.op().outputRotation(), before);
    // Shows that the turn went into the knobs; the comparison above would also hold if the output
    // rotation ignored the mouse.
    EXPECT_NE(g.node->knob("panTiltRollOutput")->get_value(0), 10.0);
}
