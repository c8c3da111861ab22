/*
 * Checks the rig that ties secondary cameras to the root camera of the same frame through a
 * rotation and a centre offset. Scenes come from RigScene, which places each view at a known
 * offset, so expected values follow from its construction. The tests build the rig, regenerate
 * cameras from the stored offsets, and look at counts and rejected input. The last two cover
 * Hermite interpolation and its use in filling a secondary camera between keyframes.
 */
#include "../src/qnSecondaryViewRig.h"

#include "RigSceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RigSceneFixtures;

namespace {
// Scales both matrices to unit norm and tries both signs, so b = -2a gives a gap of 0. Neither
// matrix may be zero, as its norm is a divisor.
double gapUpToScale(Matrix34 a, Matrix34 b)
{
    a /= a.frobenius_norm();
    b /= b.frobenius_norm();
    return std::min((a - b).frobenius_norm(), (a + b).frobenius_norm());
}
} // namespace

TEST(SecondaryViewRig, OffsetProjectionReproducesEveryOffsetCamera)
{
    RigScene scene(3, 3, 0, 0.0, alongX);
    // A view turned by exactly half a turn against O R(root): the offset rotation is a half-turn.
    Camera* half = scene.at(1, 2, 3);
    const CameraMatrix root(scene.at(1, 0, 3)->normalisedMatrix.P);
    SecondaryViewRig rig(0);
    Matrix34 P;
    // Keeps calibration and centre and replaces only the rotation. At half a turn the sine
    // vanishes and the axis can no longer be read from the antisymmetric part of the matrix, which
    // makes this the hard case for a rotation vector.
    composeProjectionMatrix(
        P, half->normalisedMatrix.K, rotationFromAxisAngle(Vector3(0.0, M_PI, 0.0)) * rig.referenceRotation * root.R,
        Vector3(half->normalisedMatrix.C[0], half->normalisedMatrix.C[1], half->normalisedMatrix.C[2]));
    half->setNormalisedProjection(P);

    ASSERT_TRUE(rig.build(scene.cameras));
    ASSERT_EQ(rig.groups.size(), 3u);
    // Three frames give three groups, each with the two views that are not the root.
    for (const SecondaryViewGroup& g : rig.groups) {
        ASSERT_EQ(g.offsets.size(), 2u);
        for (const SecondaryViewOffset& o : g.offsets) {
            EXPECT_LT(gapUpToScale(rig.getOffsetProjection(*g.rootCamera, o), o.camera->normalisedMatrix.P), 1e-12);
            EXPECT_LT(
                gapUpToScale(rig.getOffsetProjection(g.rootCamera->normalisedMatrix, o), o.camera->normalisedMatrix.P),
                1e-12);
        }
    }
    // Frame 1, view 2: the camera altered above. Either sign of the axis describes a half-turn, so
    // only the length is checked.
    const SecondaryViewOffset& turned = rig.groups[1].offsets[1];
    EXPECT_NEAR(turned.rotation.magnitude(), M_PI, 1e-9);
    // applyToCameras writes the same matrices back.
    const Matrix34 before = scene.at(2, 1, 3)->normalisedMatrix.P;
    rig.applyToCameras();
    EXPECT_LT(gapUpToScale(scene.at(2, 1, 3)->normalisedMatrix.P, before), 1e-12);
}

TEST(SecondaryViewRig, TheRootsOwnOrientationGivesTheReferenceTurnBack)
{
    RigScene scene(1, 2, 0, 0.0, alongX);
    const CameraMatrix& root = scene.at(0, 0, 2)->normalisedMatrix;
    Matrix34 P;
    // Both cameras share one orientation, so the stored rotation has to undo the reference turn
    // alone. The centre is arbitrary and must not affect it.
    composeProjectionMatrix(P, root.K, root.R, Vector3(1.0, 2.0, 3.0));
    scene.at(0, 1, 2)->setNormalisedProjection(P);
    SecondaryViewRig rig(0);
    ASSERT_TRUE(rig.build(scene.cameras));
    // A vector of length 1, so a turn of one radian, with each component about -0.577.
    const Vector3 expected = -Vector3(1.0, 1.0, 1.0) / std::sqrt(3.0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(rig.groups[0].offsets[0].rotation[k], expected[k], 1e-12);
}

TEST(SecondaryViewRig, CountsViewsAndCameras)
{
    RigScene scene(2, 2, 5, 0.0, alongX);
    SecondaryViewRig rig(0);
    ASSERT_TRUE(rig.build(scene.cameras));
    EXPECT_EQ(rig.numSecondaryViews, 1);
    EXPECT_EQ(rig.numSecondaryCameras, 2);
    EXPECT_EQ(rig.countObservations(), 10);
    EXPECT_EQ(rig.groups[0].countObservations(), 10);
    // A second build discards the first one's groups.
    ASSERT_TRUE(rig.build(scene.cameras));
    EXPECT_EQ(rig.groups.size(), 2u);
    EXPECT_EQ(rig.numSecondaryCameras, 2);
    EXPECT_EQ(rig.groups[1].rootCamera, scene.at(1, 0, 2));
    EXPECT_EQ(rig.groups[1].offsets[0].camera, scene.at(1, 1, 2));

    // A failed build also clears what the earlier one left, so no stale groups or counts remain.
    EXPECT_FALSE(rig.build({}));
    EXPECT_EQ(rig.numSecondaryViews, 0);
    EXPECT_TRUE(rig.groups.empty());
    // The scene has views 0 and 1 only, so root view 5 finds no camera.
    SecondaryViewRig other(5);
    EXPECT_FALSE(other.build(scene.cameras));
}

TEST(SecondaryViewRig, ATimeThatDiffersByAnyAmountGivesNoOffset)
{
    RigScene scene(1, 2, 0, 0.0, alongX);
    // The smallest step above zero: frame times are matched exactly, without a tolerance.
    scene.at(0, 1, 2)->frame = std::nextafter(0.0, 1.0);
    SecondaryViewRig rig(0);
    EXPECT_FALSE(rig.build(scene.cameras));
    EXPECT_TRUE(rig.groups.empty());
    // NaN is unequal even to itself, so two cameras that both carry it do not pair up.
    scene.at(0, 1, 2)->frame = std::nan("");
    scene.at(0, 0, 2)->frame = std::nan("");
    EXPECT_FALSE(rig.build(scene.cameras));
}

TEST(SecondaryViewRig, HermiteHalfwayWithChordTangentsIsTheMidpoint)
{
    const Vector3 p0(1.0, -2.0, 0.5), p1(3.0, 1.0, -1.5), dp = p1 - p0;
    // At one half the tangents weigh 1/8 and -1/8, so equal ones cancel and the mean (2, -0.5,
    // -0.5) remains.
    const Vector3 mid = hermiteInterpolate(p0, p1, dp, dp, 0.5);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(mid[k], p0[k] + dp[k] / 2.0, 1e-15);
    // Unequal tangents show that their weights vanish at both ends, where the curve must meet its
    // end points.
    EXPECT_LT((hermiteInterpolate(p0, p1, Vector3(5.0, 0.0, 0.0), Vector3(0.0, 4.0, 0.0), 0.0) - p0).magnitude(),
              1e-15);
    EXPECT_LT((hermiteInterpolate(p0, p1, Vector3(5.0, 0.0, 0.0), Vector3(0.0, 4.0, 0.0), 1.0) - p1).magnitude(),
              1e-15);
}

TEST(SecondaryViewRig, InterpolatesSecondaryCamerasBetweenKeyframes)
{
    RigScene scene(3, 2, 0, 0.0, alongX);
    // Keyframes at 0 and 2 with different offsets; the secondary camera at 1 has no matrix.
    Camera* last = scene.at(2, 1, 2);
    const CameraMatrix& lastRoot = scene.at(2, 0, 2)->normalisedMatrix;
    Matrix34 P;
    // Moves only the centre, by an offset given in the root's frame. Multiplying by the transposed
    // rotation carries it into the world.
    composeProjectionMatrix(P, last->normalisedMatrix.K, last->normalisedMatrix.R,
                            lastRoot.R.transpose() * Vector3(0.45, 0.04, 0.1) +
                                Vector3(lastRoot.C[0], lastRoot.C[1], lastRoot.C[2]));
    last->setNormalisedProjection(P);
    Camera* middle = scene.at(1, 1, 2);
    const Matrix34 untouched = scene.at(0, 1, 2)->normalisedMatrix.P;
    // Marks the camera as one to fill in. Its old normalised matrix still has the x offset 0.25,
    // so leaving it alone would miss the expected 0.35.
    middle->pixelMatrix.valid = false;
    const std::vector<Camera*> keyframes{scene.at(0, 0, 2), scene.at(0, 1, 2), scene.at(2, 0, 2), last};
    StructureAndMotionOptions options;
    options.numberOfViews = 2;
    interpolateSecondaryViewCameras(options, scene.cameras, keyframes);
    ASSERT_TRUE(middle->pixelMatrix.valid);
    const CameraMatrix& root = scene.at(1, 0, 2)->normalisedMatrix;
    const Vector3 C(middle->normalisedMatrix.C[0], middle->normalisedMatrix.C[1], middle->normalisedMatrix.C[2]);
    // Reverses the construction above to get the offset back in the root's frame.
    const Vector3 offset = root.R * (C - Vector3(root.C[0], root.C[1], root.C[2]));
    // The mean of (0.25, 0.04, -0.02) and (0.45, 0.04, 0.1) is (0.35, 0.04, 0.04).
    const Vector3 expected = 0.5 * (scene.positions[1] + Vector3(0.45, 0.04, 0.1));
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(offset[k], expected[k], 1e-9);
    // A keyframe's secondary camera must keep its matrix bit for bit.
    EXPECT_EQ(scene.at(0, 1, 2)->normalisedMatrix.P, untouched);
}
