/*
 * Checks the step from a projective to a metric reconstruction and the linear estimate of the
 * absolute quadric behind it. The upgrade tests build a synthetic scene, some of them bend it by a
 * known homography, and compare what comes back with the truth or with the state before the call.
 * The calibration tests feed small hand-made cameras and quadrics whose results can be worked out
 * on paper. Motion type 0 goes with purely turning cameras, type 1 with moving ones.
 */
#include "../src/qnAutoCalibration.h"
#include "../src/qnEuclideanUpgrade.h"

#include "BundleSceneFixtures.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_svd.h>

#include <cmath>
#include <random>
#include <string>

using namespace BundleSceneFixtures;

namespace {

// The fixed-size matrices are turned into dynamic ones here, and back by fixed34, so that they can
// be multiplied by a dynamic 4 x 4 matrix.
vnl_matrix<double> dynamic(const Matrix34& P) { return P.as_ref(); }

Matrix34 fixed34(const vnl_matrix<double>& P)
{
    Matrix34 M;
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            M(r, c) = P(r, c);
    return M;
}

// Every valid camera becomes P H and every point H^-1 X: the same images, a projective frame.
void distort(BundleScene& scene, const vnl_matrix<double>& H)
{
    // H and its inverse cancel in (P H)(H^-1 X) = P X. The points are stored as floats, so the
    // images agree only up to rounding.
    const vnl_matrix<double> Hinv = vnl_svd<double>(H).inverse();
    for (Camera* c : scene.cameras)
        c->setPixelProjection(fixed34(dynamic(c->pixelMatrix.P) * H));
    for (Point3D* p : scene.sequence.getPoints()) {
        const Vector4 X = p->getPositionDouble();
        const vnl_vector<double> Y = Hinv * X.as_ref();
        p->setPosition(static_cast<float>(Y[0]), static_cast<float>(Y[1]), static_cast<float>(Y[2]),
                       static_cast<float>(Y[3]));
    }
}

// The identity with up to 0.3 added to or taken from each entry. The fixed seed repeats the matrix
// from run to run, though another standard library may draw other numbers.
vnl_matrix<double> randomHomography(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    vnl_matrix<double> H(4, 4);
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c)
            H(r, c) = (r == c ? 1.0 : 0.0) + u(random);
    return H;
}

} // namespace

TEST(EuclideanUpgrade, ProjectiveDistortionComesBackMetric)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        BundleScene scene(12, 150, 0.0, false);
        std::vector<Matrix33> truthR;
        for (const Matrix34& P : scene.truths)
            truthR.push_back(CameraMatrix(P).R);
        distort(scene, randomHomography(seed));
        double skewBefore = 0.0;
        for (const Camera* c : scene.cameras)
            skewBefore = std::max(skewBefore, std::fabs(c->pixelMatrix.K(0, 1) / c->pixelMatrix.K(0, 0)));
        // Makes sure that the distortion really spoiled the cameras; otherwise the skew check
        // after the upgrade would prove nothing.
        ASSERT_GT(skewBefore, 1e-2);
        const double before = scene.rmsError();
        StructureAndMotionOptions options;
        options.sequence = &scene.sequence;
        options.motionType = 1;
        ASSERT_TRUE(upgradeToMetric(options)) << seed;
        // The upgrade changes the frame, not the images, so the error has to stay near its earlier
        // value.
        EXPECT_NEAR(scene.rmsError(), before, 0.05) << seed;
        const Matrix33 R0 = scene.cameras[0]->normalisedMatrix.R;
        for (std::size_t k = 0; k < scene.cameras.size(); ++k) {
            const Matrix33& K = scene.cameras[k]->pixelMatrix.K;
            EXPECT_LT(std::fabs(K(0, 1) / K(0, 0)), 1e-3) << seed << " camera " << k;
            EXPECT_NEAR(K(1, 1) / K(0, 0), 1.0, 1e-3) << seed << " camera " << k;
            // Relative rotations survive any similarity of the frame.
            const Matrix33 relative = scene.cameras[k]->normalisedMatrix.R * R0.transpose();
            // If the frame is turned by S, both rotations become R S, and S cancels in (Rk S)(R0
            // S)^T. What is left of relative * truth^T is the error, measured as an angle in
            // degrees.
            const Matrix33 truth = truthR[k] * truthR[0].transpose();
            const Vector3 w = axisAngleFromRotation(relative * truth.transpose());
            EXPECT_LT(w.magnitude() * 180.0 / M_PI, 0.05) << seed << " camera " << k;
        }
        for (const Point3D* p : scene.sequence.getPoints()) {
            const HomogeneousPoint X = p->getPosition();
            // Expects homogeneous points of unit length; the tolerance leaves room for float
            // storage.
            EXPECT_NEAR(std::sqrt(X.X * X.X + X.Y * X.Y + X.Z * X.Z + X.W * X.W), 1.0, 1e-6);
        }
    }
}

TEST(EuclideanUpgrade, TooFewCamerasNameTheMinimumAndKeepTheMatrices)
{
    const struct {
        int cameras;
        unsigned motionType;
        const char* message;
    } cases[] = {{2, 1, "Insufficient cameras for calibration, at least 3 frames required"},
                 {1, 0, "Insufficient cameras for calibration, at least 2 frames required"}};
    // One camera below the minimum in each mode. The stored matrices are read after the
    // distortion, so a failed upgrade must leave exactly the projective frame in place.
    for (const auto& c : cases) {
        BundleScene scene(c.cameras, 20, 0.0, c.motionType == 0);
        distort(scene, randomHomography(4));
        std::vector<Matrix34> before;
        for (const Camera* camera : scene.cameras)
            before.push_back(camera->pixelMatrix.P);
        StructureAndMotionOptions options;
        options.sequence = &scene.sequence;
        options.motionType = c.motionType;
        options.printDiagnostics = true;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(upgradeToMetric(options));
        // Compared as a whole: the message ends without a line break and nothing else may be
        // printed.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        for (std::size_t k = 0; k < before.size(); ++k) {
            const Matrix34& P = scene.cameras[k]->pixelMatrix.P;
            // P and -P are the same camera, so the nearer of the two signs counts.
            EXPECT_LT(std::min((P - before[k]).frobenius_norm(), (P + before[k]).frobenius_norm()), 1e-12);
        }
        // The same failure must be silent once diagnostics are off.
        options.printDiagnostics = false;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(upgradeToMetric(options));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST(EuclideanUpgrade, NodalPairSkipsTheRefinement)
{
    BundleScene scene(2, 30, 0.0, true);
    StructureAndMotionOptions options;
    options.sequence = &scene.sequence;
    options.motionType = 0;
    CameraList cameras;
    collectNormalisedCameras(options, cameras);
    ASSERT_EQ(cameras.size(), 2u);
    vnl_matrix<double> Q;
    double cost = 0.0;
    ASSERT_TRUE(estimateAbsoluteQuadric(NodalLinearAutoCalibrater(), cameras, false, Q, cost));
    vnl_matrix<double> H;
    // Copied because refineUpgrade receives Q itself and the test must notice any change to it.
    const vnl_matrix<double> start = Q;
    refineUpgrade(H, options, cameras, Q);
    // Exact equality is meant: a skipped refinement returns the plain upgrade of the quadric, bit
    // for bit.
    EXPECT_EQ(H, upgradeFromQuadric(start));
    EXPECT_EQ(Q, start);
}

TEST(EuclideanUpgrade, HandednessIsJudgedInSinglePrecision)
{
    const struct {
        double corner;
        // The determinant of H equals the corner entry. 1e-50 is positive in double but becomes 0
        // in float, so it must be treated like 0 and negated.
        bool negated;
    } cases[] = {{1.0, false}, {-1.0, true}, {1e-50, true}, {0.0, true}};
    for (const auto& c : cases) {
        vnl_matrix<double> H(4, 4);
        H.set_identity();
        H(2, 2) = c.corner;
        // A second entry in the tested column shows that the sign change reaches the fourth row as
        // well.
        H(3, 2) = 0.5;
        const vnl_matrix<double> before = H;
        fixUpgradeHandedness(H);
        for (unsigned r = 0; r < 4; ++r) {
            EXPECT_EQ(H(r, 2), c.negated ? -before(r, 2) : before(r, 2)) << c.corner;
            EXPECT_EQ(H(r, 0), before(r, 0));
        }
    }
}

TEST(AutoCalibration, NodalCalibraterAcceptsEveryCandidate)
{
    const NodalLinearAutoCalibrater nodal;
    vnl_matrix<double> H(4, 4, 0.0);
    // Even a zero matrix with no cameras passes, so the nodal version cannot be rejecting anything
    // on the strength of its input here.
    EXPECT_TRUE(nodal.isValidUpgrade(H, {}));
    BundleScene scene(5, 30, 0.0, true);
    StructureAndMotionOptions options;
    options.sequence = &scene.sequence;
    options.motionType = 0;
    CameraList cameras;
    collectNormalisedCameras(options, cameras);
    vnl_matrix<double> Q;
    EXPECT_TRUE(autoCalibrate(options, cameras, Q));
    // Turning cameras: the quadric has no last row or column.
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_EQ(Q(3, k), 0.0);
    // Five cameras with six equations each. A symmetric 3 x 3 block has 6 unknowns, the full
    // symmetric 4 x 4 quadric 10.
    EXPECT_EQ(nodal.buildConstraintMatrix(cameras).rows(), 30u);
    EXPECT_EQ(nodal.buildConstraintMatrix(cameras).cols(), 6u);
    EXPECT_EQ(FreeLinearAutoCalibrater().buildConstraintMatrix(cameras).cols(), 10u);
}

namespace {
// Every candidate is the same ideal quadric at a different scale, so every cost is 0.
class ScaledCandidates : public NodalLinearAutoCalibrater {
public:
    vnl_matrix<double> solve(const CameraList&, const vnl_matrix<double>&, double focalWeight) const override
    {
        vnl_matrix<double> Q(4, 4, 0.0);
        // The scale carries the focal weight, so the returned quadric reveals which weight
        // produced it.
        Q(0, 0) = Q(1, 1) = Q(2, 2) = focalWeight;
        return Q;
    }
};
} // namespace

TEST(AutoCalibration, EqualCostsKeepTheSmallerWeight)
{
    vnl_matrix<double> ideal(3, 4, 0.0);
    ideal(0, 0) = ideal(1, 1) = ideal(2, 2) = 1.0;
    const CameraList cameras{ideal, ideal, ideal};
    vnl_matrix<double> Q;
    // Starts at a value the expected cost cannot equal, which shows that the call writes it.
    double cost = -1.0;
    ASSERT_TRUE(estimateAbsoluteQuadric(ScaledCandidates(), cameras, true, Q, cost));
    EXPECT_EQ(cost, 0.0);
    // All candidates tie at cost 0, so 0.1 identifies the weight that was kept.
    EXPECT_DOUBLE_EQ(Q(0, 0), 0.1);
}

TEST(AutoCalibration, CentresSplitByThePlaneAtInfinityRejectTheUpgrade)
{
    vnl_matrix<double> P(3, 4, 0.0);
    P(0, 0) = P(1, 1) = P(2, 2) = 1.0;
    vnl_matrix<double> moved = P;
    // Puts the second centre at (0.5, 0, 0), while the first stays at the origin.
    moved(0, 3) = -0.5;
    vnl_matrix<double> H(4, 4);
    H.set_identity();
    const FreeLinearAutoCalibrater free;
    EXPECT_TRUE(free.isValidUpgrade(H, {P, moved}));
    // Negating a camera keeps its centre but turns the determinant of its left 3 x 3 block from 1
    // to -1. Flipping all cameras together changes nothing between them; a single camera of the
    // other sign is enough to refuse.
    EXPECT_TRUE(free.isValidUpgrade(H, {-P, -moved}));
    EXPECT_FALSE(free.isValidUpgrade(H, {P, -moved}));
    EXPECT_FALSE(free.isValidUpgrade(H, {P, moved, -P}));
}

TEST(AutoCalibration, QuadricHelpers)
{
    vnl_vector<double> q(10);
    // Values 1 to 10 make each position recognisable: 4 must appear at (0, 3) and (3, 0), and 9 at
    // (2, 3).
    for (unsigned k = 0; k < 10; ++k)
        q[k] = k + 1.0;
    const vnl_matrix<double> Q = quadricFromVector(q);
    EXPECT_EQ(Q(0, 3), 4.0);
    EXPECT_EQ(Q(3, 0), 4.0);
    EXPECT_EQ(Q(2, 3), 9.0);
    EXPECT_EQ(vectorFromQuadric(Q), q);

    // A positive semi-definite quadric of rank 3 comes back as H diag(1, 1, 1, 0) H^T.
    vnl_matrix<double> A(4, 3);
    const double a[12] = {1.0, 0.2, 0.1, 0.3, 1.5, -0.2, 0.0, 0.4, 0.8, 0.5, -0.3, 0.2};
    A.copy_in(a);
    // A has three columns, so this 4 x 4 product has rank 3 at most and no negative eigenvalue.
    vnl_matrix<double> R = A * A.transpose();
    enforceRankThree(R);
    EXPECT_NEAR(R.frobenius_norm(), 1.0, 1e-12);
    const vnl_matrix<double> H = upgradeFromQuadric(R);
    vnl_matrix<double> D(4, 4, 0.0);
    D(0, 0) = D(1, 1) = D(2, 2) = 1.0;
    EXPECT_LT((H * D * H.transpose() - R).frobenius_norm(), 1e-12);
    // Needs its own check, because the zero in D removes the last column of H from the product
    // above.
    EXPECT_EQ(H(3, 3), 1.0);

    // The constrained form has equal first two diagonal entries, no off-diagonal ones in the upper
    // 3 x 3 block, and unit norm again.
    constrainQuadric(R);
    EXPECT_NEAR(R.frobenius_norm(), 1.0, 1e-12);
    EXPECT_NEAR(R(0, 0), R(1, 1), 1e-15);
    EXPECT_EQ(R(0, 1), 0.0);
    EXPECT_EQ(R(0, 2), 0.0);
    EXPECT_EQ(R(1, 2), 0.0);
}
