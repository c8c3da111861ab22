/*
 * Tests how camera positions are recovered once rotations are known. A camera pair first yields an
 * essential matrix and a unit translation from its tracks; these translations are then chained
 * along the camera tree into a rig shape, which a least-squares fit refines. The tests take these
 * stages one at a time and feed each with hand-made input, so a failure points to a single stage.
 * Translations are expressed in the first camera's frame and carry direction but no scale.
 */
#include "libTessimVR/Rig/qnCameraRigPositionSolver.h"

#include "SyntheticRig.h"
#include <libTessimVR/Base/qnLibraryException.h>

#include <gtest/gtest.h>

using namespace Quennel::Research;
using namespace syntheticrig;
namespace MultiView = Quennel::MultiView;

namespace {

// Supplies one camera pair with exact rotation and known geometry, leaving the translation as the
// unknown. The pointers refer to elements of tracks, so that vector must not grow or be replaced
// after construction.
struct PairScene {
    CameraRigDefinition rig = ring(8, 1024.0, 90.0, 0.1);
    std::vector<FeatureTrack> tracks;
    std::vector<FeatureTrack*> pointers;
    RigCameraPair pair{0, 1};

    explicit PairScene(int count)
    {
        // Observes through a rig holding just the first two cameras, so the tracks cannot refer to
        // the other six.
        CameraRigDefinition two;
        two.setNumberCameras(2);
        two.setCamera(0, rig.getCamera(0));
        two.setCamera(1, rig.getCamera(1));
        tracks = observe(two, count, 2.0, 20.0, 0.0, 21).getTracks();
        for (FeatureTrack& t : tracks)
            pointers.push_back(&t);
        pair.setTracks(pointers);
        pair.setRotation(relative());
    }
    // Takes a direction from camera 0's frame to camera 1's: back to world with the transpose,
    // then into the second camera.
    Matrix33 relative() const
    {
        return rig.getCamera(1).getWorldToCameraRotation() * rig.getCamera(0).getWorldToCameraRotation().transpose();
    }
    // The baseline from camera 0 to camera 1, turned into camera 0's frame and scaled to unit
    // length, which is the form getTranslation is compared with.
    vnl_double_3 direction() const
    {
        vnl_double_3 c = rig.getCamera(0).getWorldToCameraRotation() *
                         (rig.getCamera(1).getPosition() - rig.getCamera(0).getPosition());
        return c.normalize();
    }
};

} // namespace

// Fifteen tracks are the smallest number accepted, the counterpart of the failing case with
// fourteen below.
TEST(RigRelativePose, FifteenInliersGiveAUnitEssentialMatrix)
{
    PairScene s(15);
    CameraRigPositionSolver solver;
    ASSERT_TRUE(solver.calculateEssentialMatrix(s.pair, s.rig));
    ASSERT_TRUE(s.pair.hasEssentialMatrix());
    const Matrix33& E = s.pair.getEssentialMatrix();
    EXPECT_NEAR(E.frobenius_norm(), 1.0, 1e-12);
    const vnl_double_3 c = s.pair.getTranslation();
    EXPECT_NEAR(c.magnitude(), 1.0, 1e-12);
    // The dot product is taken without an absolute value, so a translation pointing the opposite
    // way fails; the limit allows one degree of error.
    EXPECT_GT(dot_product(c, s.direction()), std::cos(1.0 * kPi / 180.0));
    // E = [t]x R with t = -R c.
    const Matrix33 R = s.relative();
    // A point x in camera 0 becomes R * (x - c) in camera 1, which gives t = -R * c. Scaling to
    // unit norm makes the two matrices comparable, as an essential matrix has no scale of its own.
    Matrix33 expected = crossMatrix(-(R * c)) * R;
    expected /= expected.frobenius_norm();
    EXPECT_LT((E - expected).frobenius_norm(), 0.02);
}

// One track too few. A matrix is stored beforehand so that the failure can be seen to erase it:
// afterwards the flag is off and the getter returns the identity.
TEST(RigRelativePose, FourteenTracksResetTheEssentialMatrix)
{
    PairScene s(14);
    s.pair.setEssentialMatrix(Matrix33(2.0), vnl_double_3(1, 0, 0));
    CameraRigPositionSolver solver;
    EXPECT_FALSE(solver.calculateEssentialMatrix(s.pair, s.rig));
    EXPECT_FALSE(s.pair.hasEssentialMatrix());
    Matrix33 I;
    I.set_identity();
    EXPECT_EQ(s.pair.getEssentialMatrix(), I);
}

// With the point on the epipole, t x a = (0, 0, 1) x (0, 0, 1) = 0, so the epipolar line has no
// direction and its length cannot be divided by.
TEST(RigRelativePose, DegenerateEpipolarLineGivesAZeroResidual)
{
    MultiView::Sequence scene;
    MultiView::Camera* A = scene.addCamera(0, MultiView::Box2i{0, 0, 99, 99}, 0.0, 1.0f, 1.0f);
    MultiView::Camera* B = scene.addCamera(1, MultiView::Box2i{0, 0, 99, 99}, 0.0, 1.0f, 1.0f);
    auto* a = new MultiView::Feature(A);
    a->setPosition(50.0f, 50.0f); // normalised (0, 0): the epipole of a forward translation
    A->addFeature(a);
    auto* b = new MultiView::Feature(B);
    b->setPosition(70.0f, 20.0f);
    B->addFeature(b);
    MultiView::FeatureMatch match(a, b, 1.0f);
    std::vector<MultiView::FeatureMatch*> matches{&match};
    EssentialMatrixLeastSquaresFunction fn(matches);
    Matrix33 I;
    I.set_identity();
    vnl_vector<double> x;
    fn.initialise(x, I, I, I, vnl_double_3(0.0, 0.0, 1.0));
    // Filled with 7 so that the zero checked below must have been written by f.
    vnl_vector<double> fx(1, 7.0);
    fn.f(x, fx);
    EXPECT_EQ(fx[0], 0.0);
}

// Scale is removed by holding the component of largest magnitude fixed and dividing the other two
// by it.
TEST(RigRelativePose, FixedComponentIsTheLargestLaterOnTiesAndZeroThrows)
{
    std::vector<MultiView::FeatureMatch*> none;
    EssentialMatrixLeastSquaresFunction fn(none);
    Matrix33 I;
    I.set_identity();
    vnl_vector<double> x;
    fn.initialise(x, I, I, I, vnl_double_3(0.5, -0.5, 0.2));
    // 0.5 and -0.5 tie in magnitude and the later one wins, so s = -0.5. The others become 0.5 /
    // -0.5 = -1 and 0.2 / -0.5 = -0.4.
    EXPECT_EQ(fn.getFixedComponent(), 1u);
    EXPECT_DOUBLE_EQ(x[3], -1.0); // t0 / s
    EXPECT_DOUBLE_EQ(x[4], -0.4);
    // Catches by hand because the contents of the error record are checked too, not just its type.
    // A zero translation has no component to divide by.
    try {
        fn.initialise(x, I, I, I, vnl_double_3(0.0, 0.0, 0.0));
        FAIL() << "no exception";
    } catch (Quennel::Exceptions::AssertionFailed& e) {
        EXPECT_STREQ(e.getErrorRecord().getSourceFile(), "qnCameraRigPositionSolver");
        EXPECT_EQ(e.getErrorRecord().getLine(), 71);
    }
}

// With rotation and focal length held, two cameras leave 2 * 3 = 6 position unknowns. The first
// nine residuals match the nine entries of the essential matrix and vanish for the true positions;
// the remaining five are not checked here.
TEST(RigPositionSolve, OneEdgeHasSixUnknownsAndConsistentPositionsNoEssentialResidual)
{
    PairScene s(40);
    std::vector<RigCameraPair> pairs{s.pair};
    const vnl_double_3 c = s.direction();
    const Matrix33 R = s.relative();
    Matrix33 E = crossMatrix(-(R * c)) * R;
    pairs[0].setEssentialMatrix(E / E.frobenius_norm(), c);
    CameraRigParameterizer p;
    p.setOptimizePosition(true);
    p.setOptimizeRotation(false);
    p.setOptimizeFocalLength(false);
    p.setRig(s.rig, {0, 1});
    SphericalRigParameterizer shape;
    // Normalising works on a copy, so the parameters still describe the original positions.
    CameraRigDefinition rig = s.rig;
    const std::vector<std::size_t> cameras{0, 1};
    shape.normalise(rig, cameras, 0.1);
    const std::vector<std::size_t> listed{0, 1};
    CameraPositionLeastSquaresFunction fn(p, shape, listed, pairs);
    EXPECT_EQ(fn.get_number_of_unknowns(), 6u);
    EXPECT_EQ(fn.get_number_of_residuals(), 14u);
    vnl_vector<double> fx(14);
    fn.f(p.getParameters(), fx);
    for (unsigned i = 0; i < 9; ++i)
        EXPECT_NEAR(fx[i], 0.0, 1e-12) << i;
}

// An edge lists parent then child, and tree.pairs gives the index of the matching pair. Without an
// essential matrix there is no direction to step in, so cameras 1 and 2 both collapse onto camera
// 0, down the whole chain.
TEST(RigPositionSolve, ChildrenOfPairsWithoutEssentialMatrixLandOnTheirParent)
{
    CameraRigDefinition rig = ring(3, 1024.0, 90.0, 0.1);
    std::vector<RigCameraPair> pairs{RigCameraPair(0, 1), RigCameraPair(1, 2)};
    CameraRigTree tree;
    tree.rootCamera = 0;
    tree.pairs = {0, 1};
    tree.edges = {{0, 1}, {1, 2}};
    CameraRigPositionSolver solver;
    solver.setRigRadius(0.1);
    solver.calculateRigShape(rig, tree, pairs);
    for (unsigned long i = 1; i < 3; ++i)
        EXPECT_EQ(rig.getCamera(i).getPosition(), rig.getCamera(0).getPosition());

    // With a unit translation the child sits one unit along the parent's view of it.
    pairs[0].setEssentialMatrix(Matrix33(0.0), vnl_double_3(0.0, 0.0, 1.0));
    // Uses a fresh rig, since the call above has already moved the cameras of the first.
    CameraRigDefinition moved = ring(3, 1024.0, 90.0);
    solver.calculateRigShape(moved, tree, pairs);
    vnl_double_3 d = moved.getCamera(1).getPosition() - moved.getCamera(0).getPosition();
    const vnl_double_3 expected = moved.getCamera(0).getWorldToCameraRotation().transpose() * vnl_double_3(0, 0, 1);
    // Compares directions only: the transpose turns the parent's z axis into world space, and the
    // distance is normalised away.
    EXPECT_NEAR(dot_product(d.normalize(), expected), 1.0, 1e-9);
}

// The rig has a radius of 0.3 and the solver 0.1, so even a mere rescaling would show up in this
// exact comparison.
TEST(RigPositionSolve, TreeWithoutEdgesMovesNothing)
{
    CameraRigDefinition rig = ring(3, 1024.0, 90.0, 0.3);
    const CameraRigDefinition before = rig;
    CameraRigPositionSolver solver;
    solver.setRigRadius(0.1);
    std::vector<RigCameraPair> pairs;
    solver.calculatePositions(rig, CameraRigTree(), pairs);
    for (unsigned long i = 0; i < 3; ++i)
        EXPECT_EQ(rig.getCamera(i).getPosition(), before.getCamera(i).getPosition());
}
