/*
 * Exercises the rotation solve and the joint refinement on synthetic rigs with a known answer. A
 * scene provides the true rig, its observed tracks, a disturbed starting rig and the camera tree
 * built from them. Rotations are first chained along that tree from the root, then fitted in
 * alternation with the focal lengths until those settle, and refineRig finally adjusts the rig as
 * a whole. Results are judged against the truth up to a common rotation, or against the start for
 * values that must stay put.
 */
#include "libTessimVR/Rig/qnCameraRigSolver.h"
#include "libTessimVR/Rig/qnRigRotationSolver.h"

#include "SyntheticRig.h"
#include <libTessimVR/Base/qnLibraryException.h>

#include <gtest/gtest.h>

using namespace Quennel::Research;
using namespace syntheticrig;

namespace {

// Expresses the disagreement as a single angle, independent of how the Euler angles are written.
double rotationDifference(const CameraDefinition& a, const CameraDefinition& b)
{
    return angleOf(a.getWorldToCameraRotation().transpose() * b.getWorldToCameraRotation());
}

// Bundles what the solvers expect to be prepared. The member order matters: frame is observed from
// truth and start is derived from it, so truth must be initialised first. Tracks are held in used
// by pointer, not by copy.
struct Scene {
    CameraRigDefinition truth;
    CameraTrack frame;
    CameraRigDefinition start;
    CameraRigTree tree;
    std::vector<RigCameraPair> pairs;
    std::vector<FeatureTrack*> used;

    explicit Scene(double radius = 0.0, double near = 1000.0, double far = 2000.0)
        : truth(ring(8, 1024.0, 90.0, radius)), frame(observe(truth, 1200, near, far, 0.3)), start(perturbed(truth))
    {
        // For a rig with real extent the true positions are put back into the start, which leaves
        // orientation and lens as the disturbed part.
        if (radius > 0.0)
            for (unsigned long i = 0; i < 8; ++i) {
                CameraDefinition c = start.getCamera(i);
                const vnl_double_3 p = truth.getCamera(i).getPosition();
                c.setPosition(p[0], p[1], p[2]);
                start.setCamera(i, c);
            }
        // The tree is built from the disturbed rig, just as a real solve would have to do it.
        CameraRigSolver solver;
        solver.calculateCameraTree(tree, pairs, used, start, {&frame});
    }
};

} // namespace

// Eight cameras joined without loops need seven edges. With the focal lengths held there is
// nothing to alternate with, so a single rotation fit is enough.
TEST(RigRotationSolve, KnownFocalLengthsRunOneRotationFit)
{
    Scene s;
    ASSERT_EQ(s.tree.edges.size(), 7u);
    RotationSolveOptions options;
    options.setFocalLengthType(0);
    CameraRigDefinition rig = s.start;
    initialiseRotations(options, rig, s.tree, s.pairs);
    solveRotations(options, rig, s.tree, s.pairs, s.used);
    EXPECT_EQ(getLastRotationIterations(), 1);
    // The root anchors the solution: tracks fix rotations only relative to one another, so its own
    // rotation must come out bit for bit unchanged.
    const unsigned long root = s.tree.getRootCamera();
    EXPECT_EQ(rig.getCamera(root).getRotation(), s.start.getCamera(root).getRotation());
    for (unsigned long i = 0; i < 8; ++i)
        EXPECT_EQ(rig.getCamera(i).getFocalLength(), s.start.getCamera(i).getFocalLength());
    // The relative rotations are right even though the focal lengths are 10 % short.
    const Matrix33 G = bestAlignment(s.truth, rig);
    for (unsigned long i = 0; i < 8; ++i)
        EXPECT_LT(angleOf((s.truth.getCamera(i).getWorldToCameraRotation() * G).transpose() *
                          rig.getCamera(i).getWorldToCameraRotation()),
                  1.0);
}

// The threshold itself counts as settled: a change of exactly 0.01 stops the loop and anything
// above it continues.
TEST(RigRotationSolve, FocalFitIteratesUntilTheChangeIsAtMostOnePercent)
{
    EXPECT_FALSE(focalLengthsMoved(0.01));
    EXPECT_TRUE(focalLengthsMoved(0.0100001));
    Scene s;
    RotationSolveOptions options;
    options.setFocalLengthType(2);
    CameraRigDefinition rig = s.start;
    initialiseRotations(options, rig, s.tree, s.pairs);
    solveRotations(options, rig, s.tree, s.pairs, s.used);
    // The 10 % short start moves by more than 1 % once, then settles.
    EXPECT_GE(getLastRotationIterations(), 2);
    EXPECT_LE(getLastRotationIterations(), 10);
    EXPECT_NEAR(rig.getCamera(3).getFocalLength() / s.truth.getCamera(3).getFocalLength(), 1.0, 0.01);
    // With type 0 the focal lengths are not free, so the fit reports no movement.
    EXPECT_FALSE(refineFocalLengths(RotationSolveOptions{0}, rig, s.used));
}

// Constructs input that does not settle within the limit, to show that the cap of ten rounds ends
// the loop.
TEST(RigRotationSolve, TenIterationsAtMostWhileTheFocalLengthKeepsMoving)
{
    Scene s;
    // One track seen twice by camera 0, at the centre and far off it. Its nodal point lies on
    // the bisector of the two rays, and the focal length that fits it best is always longer
    // than the one the rays were cast with: every focal fit lengthens it by well over 1 %.
    CameraRigDefinition rig = s.start;
    SphericalTransform T(rig.getCamera(0));
    T.setConvergenceDepth(100.0f);
    T.setOutputImageSize(4096.0f, 2048.0f);
    vnl_double_2 centre;
    // Projecting a point straight ahead, at the same distance as the convergence depth, yields the
    // image centre in pixels.
    T.ProjectFromWorld(centre, T.getPositionInWorld() + 100.0 * rig.getCamera(0).getWorldDirection());
    // At x focal lengths off centre, the bisector makes the best fit (1 + sqrt(1 + x * x)) / 2
    // times longer. For x = 0.8 that is 1.14; x then shrinks as the focal length grows, and the
    // tenth round still adds about 4 %. Together the ten rounds give a factor of about 2.02, just
    // above the limit of 2 checked below.
    const double off = 0.8 * T.getIdealPinholeFocal();
    std::vector<FeatureTrack> drifting(1);
    drifting[0].getFeatures().emplace_back(0, Feature(centre[0], centre[1]));
    drifting[0].getFeatures().emplace_back(0, Feature(centre[0] + off, centre[1]));
    const std::vector<FeatureTrack*> used{&drifting[0]};
    RotationSolveOptions options;
    options.setFocalLengthType(2);
    const double start = rig.getCamera(0).getFocalLength();
    solveRotations(options, rig, s.tree, s.pairs, used);
    EXPECT_EQ(getLastRotationIterations(), 10);
    EXPECT_GT(rig.getCamera(0).getFocalLength(), 2.0 * start);
    // Still moving: the cap, not convergence, ended the iterations.
    EXPECT_TRUE(refineFocalLengths(options, rig, used));
}

// Covers both levels: solveRotations throws for a tree without edges and must do so before
// touching the rig, while solve reports the same situation by returning false.
TEST(RigRotationSolve, TreeWithoutEdgesFailsBeforeAnyChange)
{
    Scene s;
    CameraRigTree empty;
    CameraRigDefinition rig = s.start;
    EXPECT_THROW(solveRotations(RotationSolveOptions(), rig, empty, s.pairs, s.used),
                 Quennel::Exceptions::AssertionFailed);
    for (unsigned long i = 0; i < 8; ++i)
        EXPECT_EQ(rig.getCamera(i).getRotation(), s.start.getCamera(i).getRotation());

    CameraRigDefinition unlinked = s.start;
    // Removing the links leaves no camera pair to connect, so the tree consists of its root alone.
    for (unsigned long i = 0; i < 8; ++i)
        unlinked.setLinked(i, {});
    CameraRigSolver solver;
    CameraRigDefinition out;
    std::vector<CameraTrack*> frames{&s.frame};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(solver.solve(out, unlinked, frames));
    // The whole output is compared, so an additional message on this path breaks the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Camera Rig\nroot camera = 0\n");
    // Even on failure the output rig carries the starting rotations, so callers do not get an
    // empty one.
    for (unsigned long i = 0; i < 8; ++i)
        EXPECT_EQ(out.getCamera(i).getRotation(), s.start.getCamera(i).getRotation());
}

// The pair rotation maps its first camera to its second, R1 = Q * R0. Walking the edge from camera
// 1 to camera 0 needs the inverse, R0 = transpose(Q) * R1.
TEST(RigRotationSolve, InitialRotationsTransposeWhenTheParentIsTheSecondCamera)
{
    CameraRigDefinition rig = ring(3, 1024.0, 90.0);
    Matrix33 Q = rotationExp(vnl_double_3(0.0, 0.3, 0.0));
    std::vector<RigCameraPair> pairs{RigCameraPair(0, 1)};
    pairs[0].setRotation(Q);
    CameraRigTree tree;
    tree.rootCamera = 1;
    tree.pairs.push_back(0);
    tree.edges.emplace_back(1, 0);
    const Matrix33 R1 = rig.getCamera(1).getWorldToCameraRotation();
    const vnl_double_3 r2 = rig.getCamera(2).getRotation();
    initialiseRotations(RotationSolveOptions(), rig, tree, pairs);
    EXPECT_LT(angleOf((Q.transpose() * R1).transpose() * rig.getCamera(0).getWorldToCameraRotation()), 1e-4);
    EXPECT_EQ(rig.getCamera(1).getWorldToCameraRotation(), R1);
    // Camera 2 is on no edge and therefore keeps its rotation exactly.
    EXPECT_EQ(rig.getCamera(2).getRotation(), r2);
}

// Uses a ring with a radius of 0.1 and points from 2 to 20 away, so the cameras do not share one
// centre, yet refinement still has to leave the positions exactly equal.
TEST(RigRefinement, PositionsNeverChangeAndKnownLensesStay)
{
    Scene s(0.1, 2.0, 20.0);
    CameraRigDefinition rig = s.start;
    for (unsigned long i = 0; i < 8; ++i) {
        CameraDefinition c = rig.getCamera(i);
        // A non-zero coefficient makes it visible if a known lens were reset to zero instead of
        // being kept.
        c.setDistortion(0.01, 0.0, 0.0);
        rig.setCamera(i, c);
    }
    for (LensDistortionTypeEnum lens : {eLensDistortionKnown, eLensDistortionPerCamera}) {
        CameraRigDefinition refined = rig;
        CameraRigSolver solver;
        solver.setSolveType(eSolveSpherical);
        solver.setLensDistortionType(lens);
        ASSERT_TRUE(solver.refineRig(refined, s.tree, s.used));
        bool distortionMoved = false;
        for (unsigned long i = 0; i < 8; ++i) {
            EXPECT_EQ(refined.getCamera(i).getPosition(), rig.getCamera(i).getPosition());
            // Accumulates over the cameras, so one changed lens is enough to count as moved.
            distortionMoved |= refined.getCamera(i).getDistortion() != rig.getCamera(i).getDistortion();
        }
        // Only pass 1 runs for known lenses; the lens passes move them otherwise.
        EXPECT_EQ(distortionMoved, lens == eLensDistortionPerCamera);
    }
}

// An empty track list is not an error. The values still pass through packing and unpacking, so the
// rotations agree closely rather than exactly.
TEST(RigRefinement, WithoutTracksTheRigIsWrittenBackFromItsStart)
{
    Scene s;
    CameraRigDefinition rig = s.start;
    CameraRigSolver solver;
    const std::vector<FeatureTrack*> none;
    ASSERT_TRUE(solver.refineRig(rig, s.tree, none));
    for (unsigned long i = 0; i < 8; ++i) {
        EXPECT_LT(rotationDifference(rig.getCamera(i), s.start.getCamera(i)), 1e-4);
        // A 90 degree view on a 36 mm sensor needs 18 mm, and the start is 10 % short: 18 * 0.9 =
        // 16.2.
        EXPECT_NEAR(rig.getCamera(i).getFocalLength(), 16.2, 1e-9); // the mean of equal lengths
    }
}

// The reduced tree keeps the root and one edge, so it reaches two of the eight cameras, although
// the tracks still contain observations from the others.
TEST(RigRefinement, CamerasOutsideTheTreeKeepTheirValues)
{
    Scene s;
    CameraRigTree partial;
    partial.rootCamera = s.tree.rootCamera;
    partial.pairs.push_back(s.tree.pairs[0]);
    partial.edges.push_back(s.tree.edges[0]);
    CameraRigDefinition rig = s.start;
    CameraRigSolver solver;
    // Each tree camera gets its own focal length, and cameras outside the tree must not receive
    // any of them.
    solver.setFocalLengthType(eFocalLengthPerCamera);
    ASSERT_TRUE(solver.refineRig(rig, partial, s.used));
    // The order lists the cameras the tree reaches; whatever is missing from it has to be exactly
    // as it was at the start.
    const std::vector<unsigned long> order = partial.getCameraOrder();
    for (unsigned long i = 0; i < 8; ++i)
        if (std::find(order.begin(), order.end(), i) == order.end()) {
            EXPECT_EQ(rig.getCamera(i).getRotation(), s.start.getCamera(i).getRotation());
            EXPECT_EQ(rig.getCamera(i).getFocalLength(), s.start.getCamera(i).getFocalLength());
        }
}
