/*
 * Checks the fitting of camera paths on small synthetic rigs: constrained motion, smoothing, and
 * the residual vector of the objective. A fitting test builds a scene, sets the tolerance after
 * constructing the fit, runs it, and then looks at the camera centres or matrices. The fit writes
 * into the scene's own cameras, so a reference has to be copied before it runs. The objective is
 * tested by index into its residuals, so those expectations depend on the order in which cameras
 * and path terms are laid out.
 */
#include "../src/qnCameraMotionFit.h"
#include "../src/qnCameraMotionObjective.h"

#include "libTessimVR/MultiView/qnCamera.h"

#include "RigSceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RigSceneFixtures;

namespace {

// Factor in the expected path weight; the objective test repeats the literal so that an edit here
// shows up.
constexpr double kS = 643.987548828125;

// Stores only the address of the sequence, so the scene has to outlive the options and whatever is
// built from them.
StructureAndMotionOptions pathOptions(Sequence& sequence, unsigned motionType, int views)
{
    StructureAndMotionOptions options;
    options.sequence = &sequence;
    options.numberOfViews = views;
    options.metric = true;
    options.motionType = motionType;
    return options;
}

Vector3 centreOf(const Camera* c)
{
    return Vector3(c->normalisedMatrix.C[0], c->normalisedMatrix.C[1], c->normalisedMatrix.C[2]);
}

// Removes from C - origin its part along the line and measures the rest. This holds only for a
// direction of unit length: an offset (3, 4, 0) from a line along x leaves (0, 4, 0), hence 4.
double distanceToLine(const Vector3& C, const CameraPath& line)
{
    const Vector3 v = C - line.origin;
    return (v - dot_product(v, line.direction) * line.direction).magnitude();
}

// Advances 0.3 per frame in x with at most 0.02 of sway in y and 0.015 in z, so the path is
// nearly, but not exactly, a line.
Vector3 wobbly(int t) { return Vector3(0.3 * t, 0.02 * std::sin(1.7 * t), 0.015 * std::cos(2.3 * t)); }

} // namespace

TEST(CameraMotionFit, FreeOrTurningMotionAndNoToleranceChangeNothing)
{
    for (unsigned motion : {0u, 1u})
        for (float tolerance : {0.0f, -1.0f}) {
            RigScene scene(4, 2, 30, 0.5, wobbly);
            std::vector<Matrix34> before;
            for (const Camera* c : scene.cameras)
                before.push_back(c->normalisedMatrix.P);
            CameraMotionFit fit(pathOptions(scene.sequence, motion, 2), scene.cameras);
            fit.tolerance = tolerance;
            fit.fit();
            // Exact equality on purpose: even writing a pose back with rounding would count as a
            // change.
            for (std::size_t k = 0; k < before.size(); ++k)
                EXPECT_EQ(scene.cameras[k]->normalisedMatrix.P, before[k]) << motion;
        }
}

TEST(CameraMotionFit, CollinearCentresGiveTheirLineAndCoplanarTheirNormal)
{
    RigScene scene(5, 1, 0, 0.0, [](int t) { return Vector3(1.0 + 2.0 * t, -1.0 + t, 0.5 - 2.0 * t); });
    const CameraPath line = fitLine(scene.cameras);
    // The centres step by (2, 1, -2) per frame, which has length 3. A line has no preferred sense,
    // hence the absolute value in the check below.
    const Vector3 d = Vector3(2.0, 1.0, -2.0) / 3.0;
    EXPECT_NEAR(std::fabs(dot_product(line.direction, d)), 1.0, 1e-12);
    for (const Camera* c : scene.cameras)
        EXPECT_LT(distanceToLine(centreOf(c), line), 1e-12);

    // The quadratic y keeps the centres off a common line, which would leave the plane's normal
    // undetermined.
    RigScene plane(6, 1, 0, 0.0, [](int t) { return Vector3(t, 0.3 * t * t, 2.0 + 0.5 * t - 0.25 * 0.3 * t * t); });
    // The centres lie on z = 2 + x / 2 - y / 4.
    const CameraPath fitted = fitPlane(plane.cameras);
    const Vector3 n = Vector3(-0.5, 0.25, 1.0) / Vector3(-0.5, 0.25, 1.0).magnitude();
    EXPECT_NEAR(std::fabs(dot_product(fitted.direction, n)), 1.0, 1e-12);
    for (const Camera* c : plane.cameras)
        EXPECT_NEAR(dot_product(centreOf(c) - fitted.origin, fitted.direction), 0.0, 1e-12);
}

TEST(CameraMotionFit, LinearMotionPutsTheRootCentresOnTheirLine)
{
    RigScene scene(6, 2, 60, 0.3, wobbly);
    std::vector<Camera*> roots;
    for (int t = 0; t < 6; ++t)
        roots.push_back(scene.at(t, 0, 2));
    const double before = scene.sequence.computeRmsError(scene.sequence.getPoints());
    CameraMotionFit fit(pathOptions(scene.sequence, 2, 2), scene.cameras);
    // Zero tolerance leaves motion types 0 and 1 untouched, so the movement seen here comes from
    // motion type 2.
    fit.tolerance = 0.0f;
    const CameraPath start = fitLine(roots);
    double farthest = 0.0;
    for (const Camera* c : roots)
        farthest = std::max(farthest, distanceToLine(centreOf(c), start));
    // Guards the test itself: if the roots started on a line, the check after the fit would prove
    // nothing.
    ASSERT_GT(farthest, 0.01);
    fit.fit();
    // The line is fitted again because the roots may settle on another line than the starting one.
    const CameraPath line = fitLine(roots);
    for (const Camera* c : roots)
        EXPECT_LT(distanceToLine(centreOf(c), line), 1e-4);
    // The cameras were moved off their true poses, so the error grows, but stays bounded.
    EXPECT_LT(scene.sequence.computeRmsError(scene.sequence.getPoints()), before + 60.0);
}

TEST(CameraMotionFit, SmoothingKeepsALoneRootAndStopsAfterTwentyFivePasses)
{
    // Root cameras 10 frames apart: none has a neighbour within 3 frames.
    RigScene scene(3, 1, 40, 0.0, wobbly);
    for (int t = 0; t < 3; ++t)
        scene.cameras[t]->frame = 10.0 * t;
    std::vector<Matrix34> before;
    for (const Camera* c : scene.cameras)
        before.push_back(c->normalisedMatrix.P);
    CameraMotionFit lone(pathOptions(scene.sequence, 0, 1), scene.cameras);
    lone.tolerance = 1.0f;
    EXPECT_EQ(lone.smoothPath(), 25);
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_LT((scene.cameras[k]->normalisedMatrix.P - before[k]).frobenius_norm(), 1e-9);
}

TEST(CameraMotionFit, WithoutValidPointsTheFirstPassIsUndone)
{
    RigScene scene(5, 1, 20, 0.5, wobbly);
    // With every point invalid there is no reprojection error to judge a pass by. The expected
    // result is 0 passes and the very matrices from before, bit for bit.
    for (Point3D* p : scene.sequence.getPoints())
        p->setValid(false);
    std::vector<Matrix34> before;
    for (const Camera* c : scene.cameras)
        before.push_back(c->normalisedMatrix.P);
    CameraMotionFit fit(pathOptions(scene.sequence, 1, 1), scene.cameras);
    fit.tolerance = 0.1f;
    EXPECT_EQ(fit.smoothPath(), 0);
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(scene.cameras[k]->normalisedMatrix.P, before[k]);
}

TEST(CameraMotionFit, SmoothingPullsAWobblyPathTogether)
{
    RigScene scene(7, 1, 50, 0.5, wobbly);
    CameraMotionFit fit(pathOptions(scene.sequence, 0, 1), scene.cameras);
    // Large enough that the error limit does not end the smoothing before the 25th pass.
    fit.tolerance = 1e6f;
    // Turning cameras smooth only their rotation; the wobble of the path is in the centres,
    // so take a parameterisation with both.
    fit.parameterizationType = 4;
    fit.motionType = 0;
    EXPECT_EQ(fit.smoothPath(), 25);
    // Largest distance of an inner centre from the midpoint of its neighbours; even steps along a
    // line give 0. The unsmoothed path has about 0.028 at t = 1, well above the limit of 0.01.
    double wobble = 0.0;
    for (int t = 1; t + 1 < 7; ++t) {
        const Vector3 mid = 0.5 * (centreOf(scene.cameras[t - 1]) + centreOf(scene.cameras[t + 1]));
        wobble = std::max(wobble, (centreOf(scene.cameras[t]) - mid).magnitude());
    }
    EXPECT_LT(wobble, 0.01);
}

TEST(CameraMotionObjective, ResidualsCountsAndPathWeight)
{
    RigScene scene(1, 3, 4, 0.0, alongX);
    SecondaryViewRig rig(0);
    ASSERT_TRUE(rig.build(scene.cameras));
    Camera* root = scene.at(0, 0, 3);
    const CameraParameterization parameterization(*root, 4);
    const int observations = rig.groups[0].countObservations();
    ASSERT_EQ(observations, 12);
    CameraMotionObjective objective(parameterization, observations, 2);
    // Two values for each of the 12 observations, three for the root's path and three for each of
    // the two secondary cameras: 33. Each camera's 8 image values come before its path term, so
    // the path terms start at 8, 19 and 30.
    EXPECT_EQ(objective.get_number_of_residuals(), 2u * 12u + 3u + 6u);
    const Vector3 C = centreOf(root);
    // A line along y through a point 0.1 off the centre in x.
    objective.setPrimaryCamera(root, PathLine, C + Vector3(0.1, 0.5, 0.0), Vector3(0.0, 1.0, 0.0));
    // The first secondary camera gets a plane with normal z, the second an unknown mode 7 whose
    // path must be ignored.
    objective.setSecondaryCameras(
        &rig, &rig.groups[0], {PathPlane, 7},
        {CameraPath(centreOf(scene.at(0, 1, 3)) + Vector3(0.3, 0.0, 0.2), Vector3(0.0, 0.0, 1.0)), CameraPath()});
    // Evaluating at the root's current pose leaves the image residuals near zero, so the path
    // terms can be read off alone.
    const std::vector<double> start = parameterization.getParameters(root->normalisedMatrix.P);
    vnl_vector<double> x(start.data(), static_cast<unsigned>(start.size())), r(objective.get_number_of_residuals());
    objective.f(x, r);
    // The 33 is the residual count from above. Dividing by the weight turns a path residual back
    // into a plain offset.
    const double weight = 1000.0 * 33.0 * kS;
    EXPECT_DOUBLE_EQ(weight, 1000.0 * 33.0 * 643.987548828125);
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_NEAR(r[k], 0.0, 1e-3); // exact observations
    // The centre minus the line's origin is (-0.1, -0.5, 0); dropping the part along y leaves -0.1
    // in x.
    EXPECT_NEAR(r[8] / weight, -0.1, 1e-9);
    EXPECT_NEAR(r[9] / weight, 0.0, 1e-9);
    EXPECT_NEAR(r[10] / weight, 0.0, 1e-9);
    // Plane mode: only the normal component (0.2 below the plane) counts, not the 0.3 in x.
    EXPECT_NEAR(r[19] / weight, 0.0, 1e-9);
    EXPECT_NEAR(r[20] / weight, 0.0, 1e-9);
    EXPECT_NEAR(r[21] / weight, -0.2, 1e-9);
    // Any other mode writes three zeros.
    for (unsigned k = 30; k < 33; ++k)
        EXPECT_EQ(r[k], 0.0);
    // Point mode is the plain difference, (1, 2, 3) - (1, 1, 1), so a zero direction does no harm.
    // The weight is not applied by this function.
    EXPECT_EQ(CameraMotionObjective::pathResidual(Vector3(1.0, 2.0, 3.0), PathPoint, Vector3(1.0, 1.0, 1.0),
                                                  Vector3(0.0, 0.0, 0.0)),
              Vector3(0.0, 1.0, 2.0));
}

TEST(CameraMotionObjective, RotationVectorKeepsHalfTurns)
{
    // Matrices are compared instead of vectors because a half turn about y and one about -y are
    // the same rotation. The zero vector covers the case without a defined axis.
    for (const Vector3& w : {Vector3(0.0, M_PI, 0.0), Vector3(0.3, -0.2, 0.1), Vector3(0.0, 0.0, 0.0)}) {
        const Vector3 back = rotationVector(rotationFromAxisAngle(w));
        EXPECT_LT((rotationFromAxisAngle(back) - rotationFromAxisAngle(w)).frobenius_norm(), 1e-9);
    }
    EXPECT_EQ(dotProduct3(Vector3(1.0, 2.0, 3.0), Vector3(-1.0, 0.5, 2.0)), 6.0);
}
