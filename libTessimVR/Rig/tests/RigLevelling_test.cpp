/*
 * Checks how a camera rig is centred, scaled and turned level. Helpers build rigs from bare
 * positions or viewing directions, plus the camera tree the solver wants. The tests cover the
 * sphere normalisation, then the plane fit, then the levelling rotation, which turns the plane
 * most cameras look along into the horizontal. Many cases cover when levelling must hold back: too
 * few cameras, no majority, or a ring that stands upright.
 */
#include "libTessimVR/Rig/qnCameraRigSolver.h"
#include "libTessimVR/Rig/qnPlaneCalculator.h"
#include "libTessimVR/Rig/qnRigShapeParameterizer.h"

#include "SyntheticRig.h"
#include <libTessimVR/Base/qnLibraryException.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Research;
using syntheticrig::kPi;

namespace {

CameraRigDefinition rigAt(const std::vector<vnl_double_3>& positions)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(positions.size());
    for (unsigned long i = 0; i < positions.size(); ++i) {
        CameraDefinition c;
        c.setPosition(positions[i][0], positions[i][1], positions[i][2]);
        rig.setCamera(i, c);
    }
    return rig;
}

// A tree that reaches cameras 0 .. n-1 in order.
CameraRigTree chain(unsigned long n)
{
    CameraRigTree tree;
    // For n = 4 this gives pairs 0, 1, 2 and edges (0,1), (1,2), (2,3). With n of 0 or 1 the tree
    // stays empty.
    for (unsigned long i = 1; i < n; ++i) {
        tree.pairs.push_back(i - 1);
        tree.edges.emplace_back(i - 1, i);
    }
    return tree;
}

// Cameras whose viewing directions are the given ones (roll 0).
CameraRigDefinition looking(const std::vector<vnl_double_3>& directions)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(directions.size());
    for (unsigned long i = 0; i < directions.size(); ++i) {
        vnl_double_3 d = directions[i];
        // asin needs a unit vector; a longer one could leave its range and give NaN.
        d.normalize();
        CameraDefinition c;
        // getWorldDirection = (-sin ry cos rx, sin rx, -cos ry cos rx).
        const double rx = std::asin(d[1]), ry = std::atan2(-d[0], -d[2]);
        // Degrees are expected here. Both atan2 arguments carry the same factor cos rx, which is
        // not negative, so it cancels. Straight up or down they are both zero, and the direction
        // is the same for whatever ry results.
        c.setRotation(rx * 180.0 / kPi, ry * 180.0 / kPi, 0.0);
        rig.setCamera(i, c);
    }
    return rig;
}

// Unit directions in the xz plane, turned about the x axis. With n = 4, entry 0 stays at (1, 0, 0)
// whatever the tilt, while entry 1 becomes (0, -sin t, cos t).
std::vector<vnl_double_3> tiltedRing(int n, double tiltDegrees)
{
    const double t = tiltDegrees * kPi / 180.0;
    std::vector<vnl_double_3> out;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * kPi * i / n;
        const vnl_double_3 v(std::cos(a), 0.0, std::sin(a));
        out.emplace_back(v[0], v[1] * std::cos(t) - v[2] * std::sin(t), v[1] * std::sin(t) + v[2] * std::cos(t));
    }
    return out;
}

} // namespace

TEST(RigShape, NormaliseRemovesTheCentreAndScales)
{
    // The same rig around the origin and around (5, 5, 5) must end in the same place, which shows
    // that the centre is taken from the listed cameras.
    for (double shift : {0.0, 5.0}) {
        const vnl_double_3 s(shift, shift, shift);
        CameraRigDefinition rig = rigAt({vnl_double_3(1, 0, 0) + s, vnl_double_3(-1, 0, 0) + s,
                                         vnl_double_3(0, 0, 1) + s, vnl_double_3(0, 0, -1) + s, vnl_double_3(7, 7, 7)});
        SphericalRigParameterizer shape;
        shape.normalise(rig, {0, 1, 2, 3}, 0.1);
        EXPECT_DOUBLE_EQ(shape.getRadius(), 0.1);
        const vnl_double_3 expected[] = {{0.1, 0, 0}, {-0.1, 0, 0}, {0, 0, 0.1}, {0, 0, -0.1}};
        for (unsigned long i = 0; i < 4; ++i)
            for (unsigned k = 0; k < 3; ++k)
                EXPECT_NEAR(rig.getCamera(i).getPosition()[k], expected[i][k], 1e-12) << shift;
        EXPECT_EQ(rig.getCamera(4).getPosition(), vnl_double_3(7, 7, 7)); // not listed, not moved
        // Only the direction of the argument counts: (0, 0, 2) is brought to the radius of 0.1,
        // and a zero vector stays zero instead of being divided by its length.
        const vnl_double_3 p = shape.getSpherePosition(vnl_double_3(0, 0, 2));
        EXPECT_NEAR(p[2], 0.1, 1e-15);
        EXPECT_EQ(shape.getSpherePosition(vnl_double_3(0, 0, 0)), vnl_double_3(0, 0, 0));
    }
}

TEST(RigShape, CoincidentOrNoCamerasAreLeftAlone)
{
    CameraRigDefinition rig = rigAt({{2, 2, 2}, {2, 2, 2}});
    SphericalRigParameterizer shape;
    shape.normalise(rig, {0, 1}, 0.1);
    // Cameras all in one place have radius 0, so there is no scale to apply and their positions
    // stay. An empty list sets the radius to 1 instead.
    EXPECT_EQ(shape.getRadius(), 0.0);
    EXPECT_EQ(rig.getCamera(0).getPosition(), vnl_double_3(2, 2, 2));
    shape.normalise(rig, {}, 0.1);
    EXPECT_EQ(shape.getRadius(), 1.0);
}

TEST(PlaneCalculator, EqualPointsGiveTheHorizontalPlaneAndNoInlier)
{
    const std::vector<vnl_double_3> points(5, vnl_double_3(1, 2, 3));
    // The preset entry shows that calculate clears old inliers even when it falls back to the
    // plane y = 0. That fallback still counts as success, so callers must look at the inliers too.
    std::vector<vnl_double_3> inliers{vnl_double_3(9, 9, 9)};
    PlaneCalculator calculator;
    calculator.setPoints(&points);
    calculator.setInliers(&inliers);
    EXPECT_TRUE(calculator.calculate());
    EXPECT_EQ(calculator.getPlane(), vnl_double_4(0, 1, 0, 0));
    EXPECT_TRUE(inliers.empty());
}

TEST(PlaneCalculator, RingWithAnOutlier)
{
    std::vector<vnl_double_3> points = tiltedRing(6, 0.0);
    points.emplace_back(0.0, 1.0, 0.0);
    std::vector<vnl_double_3> inliers;
    PlaneCalculator calculator;
    calculator.setPoints(&points);
    calculator.setInliers(&inliers);
    ASSERT_TRUE(calculator.calculate());
    // The sign of a plane's normal is arbitrary, hence the absolute value.
    EXPECT_NEAR(std::abs(calculator.getPlane()[1]), 1.0, 1e-9);
    EXPECT_EQ(inliers.size(), 6u);
    const vnl_double_4 first = calculator.getPlane();
    ASSERT_TRUE(calculator.calculate());
    EXPECT_EQ(calculator.getPlane(), first);
}

TEST(PlaneCalculator, MissingPointersAreAnAssertion)
{
    PlaneCalculator calculator;
    try {
        // Neither pointer is set yet, which is a misuse and throws.
        calculator.calculate();
        FAIL() << "no exception";
    } catch (Quennel::Exceptions::AssertionFailed& e) {
        const auto& record = e.getErrorRecord();
        EXPECT_STREQ(record.getSourceFile(), "qnPlaneCalculator");
        EXPECT_EQ(record.getLine(), 49);
        EXPECT_STREQ(record.getFunction(), "unknown()");
        EXPECT_NE(e.getMessage().find("_points && _inliers"), std::string::npos) << e.getMessage();
    }
    // With both pointers set, too few points is an ordinary failure: false, not an exception.
    const std::vector<vnl_double_3> two(2, vnl_double_3(1, 0, 0));
    std::vector<vnl_double_3> inliers;
    calculator.setPoints(&two);
    calculator.setInliers(&inliers);
    EXPECT_FALSE(calculator.calculate());
}

TEST(RigLevelling, TiltedRingComesOutLevel)
{
    const CameraRigDefinition rig = looking(tiltedRing(8, 10.0));
    CameraRigSolver solver;
    const auto M = solver.calculateLevellingRotation(rig, chain(8));
    EXPECT_NEAR(syntheticrig::angleOf(M), 10.0, 1e-6);
    CameraRigDefinition levelled = rig;
    // Changes the rig in place, so it works on a copy; the scale of 1 leaves only the turn.
    CameraRigSolver::transformRig(levelled, M, 1.0);
    for (const CameraDefinition& c : levelled.getCameras())
        EXPECT_NEAR(c.getWorldDirection()[1], 0.0, 1e-6);
}

TEST(RigLevelling, TooFewCamerasOrInliersLevelNothing)
{
    CameraRigSolver solver;
    // Five cameras are too few even in a perfect ring. Six can be enough, as the ring of four with
    // two poles further down shows.
    const auto five = solver.calculateLevellingRotation(looking(tiltedRing(5, 10.0)), chain(5));
    EXPECT_EQ(syntheticrig::angleOf(five), 0.0);
    // Four directions in the tilted plane, four in a plane high above it: 4 of 8 is not a
    // majority.
    std::vector<vnl_double_3> directions = tiltedRing(4, 10.0);
    for (const vnl_double_3& d : {vnl_double_3(0.3, 0.9, 0.3), vnl_double_3(-0.3, 0.9, 0.3),
                                  vnl_double_3(0.3, 0.9, -0.3), vnl_double_3(-0.3, 0.9, -0.3)})
        directions.push_back(d);
    std::vector<vnl_double_3> inliers, unit;
    const CameraRigDefinition rig = looking(directions);
    for (const CameraDefinition& c : rig.getCameras())
        unit.push_back(c.getWorldDirection());
    // The plane fit is run on its own first, to prove that it does find a plane with four inliers.
    // The zero angle below then comes from the majority rule, not from a failed fit.
    PlaneCalculator plane;
    plane.setPoints(&unit);
    plane.setInliers(&inliers);
    plane.calculate();
    ASSERT_EQ(inliers.size(), 4u);
    const auto half = solver.calculateLevellingRotation(rig, chain(8));
    EXPECT_EQ(syntheticrig::angleOf(half), 0.0);
}

TEST(RigLevelling, AVerticalRingIsNoHorizonAndGivesNoNaN)
{
    // Directions in the plane x = 0: turning that ring flat would stand the panorama on its
    // side; the rig keeps its up.
    std::vector<vnl_double_3> directions;
    for (int i = 0; i < 8; ++i) {
        // The 0.1 offset keeps every direction off the exact poles, where the heading is
        // undefined.
        const double a = 2.0 * kPi * i / 8 + 0.1;
        directions.emplace_back(0.0, std::cos(a), std::sin(a));
    }
    CameraRigSolver solver;
    const auto M = solver.calculateLevellingRotation(looking(directions), chain(8));
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            ASSERT_TRUE(std::isfinite(M(i, j)));
    EXPECT_NEAR(syntheticrig::angleOf(M), 0.0, 1e-9);
}

TEST(RigLevelling, TheHorizonRingIsLevelledNotARingThroughThePoles)
{
    // A ring of four tilted 4 degrees with a camera up and one down: the rings through the
    // poles fit four directions as well as the horizon does.
    for (int ring : {4, 6}) {
        // With four in the ring, the cameras at (1, 0, 0) and (-1, 0, 0) and the two poles lie on
        // one great circle, a tie of four against four. With six the horizon has more.
        std::vector<vnl_double_3> directions = tiltedRing(ring, 4.0);
        directions.emplace_back(0.0, 1.0, 0.0);
        directions.emplace_back(0.0, -1.0, 0.0);
        CameraRigSolver solver;
        const auto M = solver.calculateLevellingRotation(looking(directions), chain(directions.size()));
        EXPECT_NEAR(syntheticrig::angleOf(M), 4.0, 1e-6) << ring;
        // The angle alone would not show that the turn was about the right axis; the heights do.
        for (int i = 0; i < ring; ++i)
            EXPECT_NEAR((M * directions[static_cast<std::size_t>(i)])[1], 0.0, 1e-9) << ring << " " << i;
    }
}

TEST(RigLevelling, ThreeRingsKeepTheHorizonTheRigHas)
{
    // Three great circles of four cameras, the horizontal one tilted 3 degrees: its cameras and
    // the vertical rings' horizontal ones make the horizon; no quarter turn.
    std::vector<vnl_double_3> directions = tiltedRing(4, 3.0);
    for (int i = 0; i < 4; ++i) {
        // Starting at 45 degrees puts these cameras at heights of plus or minus 0.707, away from
        // both the horizon and the poles. Each of the three circles then holds four of the twelve
        // cameras.
        const double a = 2.0 * kPi * i / 4 + kPi / 4;
        directions.emplace_back(std::cos(a), std::sin(a), 0.0);
        directions.emplace_back(0.0, std::sin(a), std::cos(a));
    }
    CameraRigSolver solver;
    const auto M = solver.calculateLevellingRotation(looking(directions), chain(directions.size()));
    // The bound is the ring's own starting height, sin 3 degrees or about 0.052. Levelling the
    // ring passes and so does leaving it as it was, but tipping it further fails.
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(std::fabs((M * directions[static_cast<std::size_t>(i)])[1]), std::sin(3.0 * kPi / 180.0) + 1e-9) << i;
}

TEST(RigLevelling, TransformScalesPositionsAndKeepsRotations)
{
    CameraRigDefinition rig = rigAt({{0.1, 0, 0}, {0, 0.05, -0.1}});
    CameraDefinition c = rig.getCamera(1);
    c.setRotation(10.0, 20.0, 30.0);
    rig.setCamera(1, c);
    CameraRigSolver solver;
    solver.setRigDiameter(0.3);
    // A diameter of 0.3 is a radius of 0.15, which is 1.5 times a rig of radius 0.1. The camera at
    // 0.1 therefore moves to 0.15.
    EXPECT_DOUBLE_EQ(solver.getFinalScale(), 1.5);
    vnl_matrix_fixed<double, 3, 3> I;
    I.set_identity();
    CameraRigSolver::transformRig(rig, I, solver.getFinalScale());
    EXPECT_NEAR(rig.getCamera(0).getPosition()[0], 0.15, 1e-15);
    EXPECT_NEAR(rig.getCamera(1).getPosition()[2], -0.15, 1e-15);
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_NEAR(rig.getCamera(1).getRotation()[k], c.getRotation()[k], 1e-4);
}
