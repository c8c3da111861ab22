/*
 * Checks the refinement of multi-view rigs, in which view 0 of each frame is the root and the
 * other views hang on it by an offset. The two flags of the refinement call select separate
 * stages: the first moves the secondary cameras under their roots, the second moves the roots with
 * their rig kept rigid. Tests nudge cameras away from their true poses, refine them, and compare
 * the reprojection error, the offsets or the exact matrices. Offsets are read through a newly
 * built rig, so they reflect the cameras as they are after refinement.
 */
#include "../src/qnCameraRefinement.h"

#include "libTessimVR/MultiView/qnCamera.h"

#include "RigSceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RigSceneFixtures;

namespace {

// Cameras are stored frame by frame, so the root of frame t has index t * kViews.
constexpr int kViews = 3;

StructureAndMotionOptions rigOptions(Sequence& sequence, std::initializer_list<int> constraints)
{
    StructureAndMotionOptions options;
    options.sequence = &sequence;
    options.numberOfViews = kViews;
    options.metric = true;
    options.motionType = 1;
    // A constraint is switched on by its key; a later test erases the key to switch it off again.
    for (int c : constraints)
        options.secondaryViewFlags[c] = 1;
    return options;
}

// The offsets of view v over all frames, from a fresh rig.
void offsetsOfView(const std::vector<Camera*>& cameras, int v, std::vector<Vector3>& positions,
                   std::vector<Vector3>& rotations)
{
    SecondaryViewRig rig(0);
    rig.build(cameras);
    positions.clear();
    rotations.clear();
    for (const SecondaryViewGroup& g : rig.groups)
        for (const SecondaryViewOffset& o : g.offsets)
            if (o.camera->view == v) {
                positions.push_back(o.position);
                rotations.push_back(o.rotation);
            }
}

// Largest distance from the first value, so 0 means that all are equal. An empty list gives 0 too,
// which is why the stage test asserts the count first.
double spread(const std::vector<Vector3>& values)
{
    double largest = 0.0;
    for (const Vector3& v : values)
        largest = std::max(largest, (v - values.front()).magnitude());
    return largest;
}

// The name becomes the suffix of the test name, so it has to be unique and made of characters
// GoogleTest accepts there.
struct StageCase {
    const char* name;
    std::vector<int> constraints;
    bool positionsShared, rotationsShared;
};

class RefinementStages : public ::testing::TestWithParam<StageCase> {};

} // namespace

TEST_P(RefinementStages, SharedComponentsAreEqualOverFramesAndTheRestPerCamera)
{
    const StageCase& c = GetParam();
    RigScene scene(4, kViews, 60, 0.7, alongX);
    // Only secondary cameras are disturbed; the roots keep their true poses, which the end of the
    // test relies on.
    for (int t = 0; t < 4; ++t)
        for (int v = 1; v < kViews; ++v)
            scene.nudge(scene.at(t, v, kViews), 0.01);
    // Measured after the nudges, so it is the error the refinement has to at least halve.
    const double before = scene.sequence.computeRmsError(scene.sequence.getPoints());
    StructureAndMotionOptions options = rigOptions(scene.sequence, {});
    for (int k : c.constraints)
        options.secondaryViewFlags[k] = 1;
    refineCameras(options, scene.cameras, true, false);
    const double after = scene.sequence.computeRmsError(scene.sequence.getPoints());
    EXPECT_LT(after, 0.5 * before);
    for (int v = 1; v < kViews; ++v) {
        std::vector<Vector3> positions, rotations;
        offsetsOfView(scene.cameras, v, positions, rotations);
        ASSERT_EQ(positions.size(), 4u);
        // A shared component must agree over the frames up to rounding. The lower bounds on the
        // others show that each camera was really refined by itself rather than tied to the rest.
        if (c.positionsShared)
            EXPECT_LT(spread(positions), 1e-9) << v;
        else
            EXPECT_GT(spread(positions), 1e-6) << v;
        if (c.rotationsShared)
            EXPECT_LT(spread(rotations), 1e-9) << v;
        else
            EXPECT_GT(spread(rotations), 1e-7) << v;
    }
    // Root cameras do not move in these stages.
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(scene.at(t, 0, kViews)->normalisedMatrix.P, scene.truths[static_cast<std::size_t>(t * kViews)]);
}

// All four combinations of the two constraints, since either component can be shared while the
// other stays free.
INSTANTIATE_TEST_SUITE_P(Constraints, RefinementStages,
                         ::testing::Values(StageCase{"Both", {ConstantPosition, ConstantRotation}, true, true},
                                           StageCase{"Neither", {}, false, false},
                                           StageCase{"PositionOnly", {ConstantPosition}, true, false},
                                           StageCase{"RotationOnly", {ConstantRotation}, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraRefinement, ASingleGroupSkipsTheSharedStage)
{
    RigScene scene(1, kViews, 40, 0.5, alongX);
    scene.nudge(scene.at(0, 1, kViews), 0.01);
    const Matrix34 before = scene.at(0, 1, kViews)->normalisedMatrix.P;
    StructureAndMotionOptions options = rigOptions(scene.sequence, {ConstantPosition, ConstantRotation});
    // One frame offers nothing to share, and with both components constant nothing is left for the
    // per-camera stage either, so the nudged pose stays exactly as it was.
    refineCameras(options, scene.cameras, true, false);
    EXPECT_EQ(scene.at(0, 1, kViews)->normalisedMatrix.P, before);
    // Without both constants the per-camera stage still runs.
    options.secondaryViewFlags.erase(ConstantRotation);
    refineCameras(options, scene.cameras, true, false);
    EXPECT_NE(scene.at(0, 1, kViews)->normalisedMatrix.P, before);
}

TEST(CameraRefinement, OneViewChangesNothing)
{
    RigScene scene(2, kViews, 20, 0.5, alongX);
    scene.nudge(scene.at(0, 1, kViews), 0.01);
    const Matrix34 before = scene.at(0, 1, kViews)->normalisedMatrix.P;
    StructureAndMotionOptions options = rigOptions(scene.sequence, {});
    // The scene still has three views and both stages are requested; the view count in the options
    // alone prevents any change.
    options.numberOfViews = 1;
    refineCameras(options, scene.cameras, true, true);
    EXPECT_EQ(scene.at(0, 1, kViews)->normalisedMatrix.P, before);
}

TEST(CameraRefinement, BaselineResidualAlongAndAcrossTheAxis)
{
    const Vector3 axis(1.0, 0.0, 0.0);
    const double S = 643.987548828125;
    // The residual is weight * S * (1 - |cos|) of the angle to the axis, so neither the length nor
    // the sign of the baseline matters. Across the axis it reaches the full weight * S, and a zero
    // baseline gets that same value instead of a division by zero. For (1, 1, 0) the cosine is
    // 0.7071, which gives about 188.6.
    EXPECT_EQ(baselineResidual(Vector3(0.3, 0.0, 0.0), axis, 7), 0.0);
    EXPECT_EQ(baselineResidual(Vector3(-2.0, 0.0, 0.0), axis, 7), 0.0);
    EXPECT_DOUBLE_EQ(baselineResidual(Vector3(0.0, 0.4, -0.1), axis, 7), 7 * S);
    EXPECT_DOUBLE_EQ(baselineResidual(Vector3(0.0, 0.0, 0.0), axis, 5), 5 * S);
    EXPECT_NEAR(baselineResidual(Vector3(1.0, 1.0, 0.0), axis, 1), S * (1.0 - std::sqrt(0.5)), 1e-9);
}

TEST(CameraRefinement, TooFewObservationsForSixParametersAreSkipped)
{
    // Each observation gives two residuals: two observations give 4, too few for six parameters,
    // and three give exactly 6. Holding position or rotation leaves three parameters, for which 4
    // are enough. With both held there is nothing to solve, however many observations exist.
    EXPECT_FALSE(SecondaryViewCameraObjective::hasEnoughObservations(2, false, false));
    EXPECT_TRUE(SecondaryViewCameraObjective::hasEnoughObservations(3, false, false));
    EXPECT_TRUE(SecondaryViewCameraObjective::hasEnoughObservations(2, true, false));
    EXPECT_FALSE(SecondaryViewCameraObjective::hasEnoughObservations(10, true, true));

    // Two points give the secondary camera only two observations, so it must keep its nudged pose.
    RigScene scene(1, 2, 2, 0.5, alongX);
    scene.nudge(scene.at(0, 1, 2), 0.01);
    const Matrix34 before = scene.at(0, 1, 2)->normalisedMatrix.P;
    StructureAndMotionOptions options = rigOptions(scene.sequence, {});
    options.numberOfViews = 2;
    refineCameras(options, scene.cameras, true, false);
    EXPECT_EQ(scene.at(0, 1, 2)->normalisedMatrix.P, before);
}

TEST(CameraRefinement, FixedMultiViewPullsTheRootWithItsRig)
{
    RigScene scene(2, kViews, 60, 0.3, alongX);
    // The whole rig of frame 1 moved together: the offsets stay true.
    SecondaryViewRig rig(0);
    // The offsets have to be recorded before the root is nudged. Applying them afterwards carries
    // the secondary cameras along with the moved root.
    rig.build(scene.cameras);
    scene.nudge(scene.at(1, 0, kViews), 0.01);
    rig.applyToCameras();
    const double before = scene.sequence.computeRmsError(scene.sequence.getPoints());
    StructureAndMotionOptions options = rigOptions(scene.sequence, {});
    refineCameras(options, scene.cameras, false, true);
    EXPECT_LT(scene.sequence.computeRmsError(scene.sequence.getPoints()), 0.2 * before);
    const CameraMatrix& root = scene.at(1, 0, kViews)->normalisedMatrix;
    // Index kViews is the root of frame 1, the one that was nudged.
    const CameraMatrix truth(scene.truths[kViews]);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(root.C[k], truth.C[k], 5e-3);
    // The secondary cameras follow their root rigidly.
    std::vector<Vector3> positions, rotations;
    offsetsOfView(scene.cameras, 1, positions, rotations);
    EXPECT_LT(spread(positions), 1e-9);
}
