/*
 * Checks the recovery of three cameras from matched image points at two levels: the minimal
 * solver, which turns six points into up to three candidates, and ThreeViewCalculator, which
 * samples triplets and picks the best hypothesis. The six-point tests use random projective
 * cameras and exact projections; the calculator tests use a scene with pixel noise and wrong
 * matches where needed. Cameras are recovered only up to a projective change of space, so results
 * are judged by triangulating the points again and measuring reprojection gaps, not by comparing
 * matrices with the true ones.
 */
#include "../src/qnThreeViewCalculator.h"
#include "libTessimVR/MultiView/qnTriangulation.h"

#include "SceneFixtures.h"
#include "TwoViewFixtures.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>

#include <cmath>
#include <random>

using namespace Quennel::MultiView;

namespace {

// The twelve entries are independent, so this is a general projective camera with no calibration
// behind it.
Matrix34 randomCamera(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix34 P;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            P(r, c) = u(rng);
    return P;
}

// Six points seen by three cameras, in the solver's input layout.
struct SixPointScene {
    Matrix34 P[3];
    Vector4 X[6];
    // The x values of all views come first, then the y values: point i of view v is at 6 * v + i
    // and 18 + 6 * v + i. Point 3 of view 2, for instance, is at 15 and 33.
    double input[36];

    explicit SixPointScene(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        // Cameras and points are drawn again together until no point lies near a camera's
        // principal plane or far out in the image, either of which would spoil the numerical
        // checks. A rejected draw may leave input half written, but the accepted one fills it
        // completely.
        for (;;) {
            bool ok = true;
            for (Matrix34& camera : P)
                camera = randomCamera(rng);
            for (Vector4& x : X)
                x = Vector4(u(rng), u(rng), u(rng) + 3.0, 1.0);
            for (int v = 0; v < 3 && ok; ++v)
                for (int i = 0; i < 6; ++i) {
                    const Vector3 p = P[v] * X[i];
                    if (std::fabs(p[2]) < 0.2 || std::fabs(p[0] / p[2]) > 3.0 || std::fabs(p[1] / p[2]) > 3.0)
                        ok = false;
                    input[6 * v + i] = p[0] / p[2];
                    input[18 + 6 * v + i] = p[1] / p[2];
                }
            if (ok)
                return;
        }
    }
};

double imageGap(const Matrix34& P, const Vector4& X, double x, double y)
{
    const Vector3 p = P * X;
    return std::hypot(p[0] / p[2] - x, p[1] / p[2] - y);
}

// Largest reprojection gap of the six points after linear triangulation in the given cameras.
double worstReprojection(const Matrix34 cameras[3], const double input[36])
{
    double worst = 0.0;
    for (int i = 0; i < 6; ++i) {
        vnl_matrix<double> A(6, 4);
        for (int v = 0; v < 3; ++v)
            for (int c = 0; c < 4; ++c) {
                // From x = (row 0 * X) / (row 2 * X) follows (x * row 2 - row 0) * X = 0, and
                // likewise for y with row 1. Three views give six such rows, and X is the null
                // vector of the matrix.
                A(2 * v, c) = input[6 * v + i] * cameras[v](2, c) - cameras[v](0, c);
                A(2 * v + 1, c) = input[18 + 6 * v + i] * cameras[v](2, c) - cameras[v](1, c);
            }
        vnl_svd<double> svd(A);
        const vnl_vector<double> n = svd.nullvector();
        const Vector4 X(n[0], n[1], n[2], n[3]);
        for (int v = 0; v < 3; ++v)
            worst = std::max(worst, imageGap(cameras[v], X, input[6 * v + i], input[18 + 6 * v + i]));
    }
    return worst;
}

// Layout of the calculator's camera array: views in turn, each row by row. Row 2, column 3 of view
// 1 is at 12 + 8 + 3 = 23.
void toArray(const Matrix34 cameras[3], double out[36])
{
    for (int v = 0; v < 3; ++v)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                out[12 * v + 4 * r + c] = cameras[v](r, c);
}

} // namespace

TEST(SixPointThreeView, ExactPointsGiveACandidateThatReprojectsAllSix)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SixPointScene scene(seed);
        SixPointCandidate candidates[3];
        ASSERT_TRUE(calculateSixPointThreeViewCameras(scene.input, candidates)) << seed;
        // A cubic stands behind the candidates, so there can be up to three and just one has to
        // explain the points; hence the minimum. The huge start value makes a run without a valid
        // candidate fail as well.
        double best = 1e30;
        for (const SixPointCandidate& c : candidates)
            if (c.valid)
                best = std::min(best, worstReprojection(c.cameras, scene.input));
        EXPECT_LT(best, 1e-6) << seed;
    }
}

TEST(SixPointThreeView, ValidCandidatesAreInTheCanonicalFrame)
{
    int checked = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SixPointScene scene(seed);
        SixPointCandidate candidates[3];
        ASSERT_TRUE(calculateSixPointThreeViewCameras(scene.input, candidates));
        for (const SixPointCandidate& c : candidates) {
            if (!c.valid)
                continue;
            ++checked;
            // In the canonical frame the first camera is [D | 0], with D scaled so that its three
            // squared entries of 1/3 add up to a norm of 1. Comparing with D also fixes the sign,
            // which the norm alone would leave open.
            Matrix34 D(0.0);
            D(0, 0) = D(1, 1) = 1.0 / std::sqrt(3.0);
            D(2, 2) = -1.0 / std::sqrt(3.0);
            EXPECT_LT((c.cameras[0] - D).frobenius_norm(), 1e-9) << seed;
            for (const Matrix34& P : c.cameras)
                EXPECT_NEAR(P.frobenius_norm(), 1.0, 1e-12);
            // The centres are homogeneous, so they are divided by their fourth coordinate first.
            // The distance from the first to the third centre sets the scale of the frame and has
            // to be 1.
            const Vector4 C0 = projectionCentre(c.cameras[0]), C2 = projectionCentre(c.cameras[2]);
            double d2 = 0.0;
            for (int i = 0; i < 3; ++i)
                d2 += std::pow(C2[i] / C2[3] - C0[i] / C0[3], 2);
            EXPECT_NEAR(std::sqrt(d2), 1.0, 1e-6) << seed;
        }
    }
    EXPECT_GT(checked, 20);
}

TEST(SixPointThreeView, AFirstCentreOnThePlaneOfThreeBasisPointsGivesNoCanonicalCandidate)
{
    // With the first camera's centre on the plane of points 0, 1 and 2 that camera has no
    // finite centre in the frame of the basis, so the canonical transform cannot reach
    // [D | 0]; what survives must still be canonical.
    int rejected = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SixPointScene scene(seed);
        vnl_matrix<double> P0(3, 4);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                P0(r, c) = scene.P[0](r, c);
        const vnl_vector<double> centre = vnl_svd<double>(P0).nullvector();
        const Vector4 C(centre[0] / centre[3], centre[1] / centre[3], centre[2] / centre[3], 1.0);
        // Starting at C and adding multiples of the directions to points 0 and 1 puts point 2 in
        // the plane through all three, so C lies on the plane of points 0, 1 and 2. The fourth
        // coordinate stays 1, since the differences have 0 there. Only this point has moved, so
        // only its six input values are computed again.
        scene.X[2] = C + (scene.X[0] - C) * 0.4 + (scene.X[1] - C) * 0.7;
        bool seen = true;
        for (int v = 0; v < 3; ++v) {
            const Vector3 p = scene.P[v] * scene.X[2];
            seen = seen && std::fabs(p[2]) > 1e-3;
            scene.input[6 * v + 2] = p[0] / p[2];
            scene.input[18 + 6 * v + 2] = p[1] / p[2];
        }
        if (!seen)
            continue;
        SixPointCandidate candidates[3];
        if (!calculateSixPointThreeViewCameras(scene.input, candidates))
            continue;
        Matrix34 D(0.0);
        D(0, 0) = D(1, 1) = 1.0 / std::sqrt(3.0);
        D(2, 2) = -1.0 / std::sqrt(3.0);
        int valid = 0;
        for (const SixPointCandidate& c : candidates) {
            if (!c.valid)
                continue;
            ++valid;
            EXPECT_LT((c.cameras[0] - D).frobenius_norm(), 1e-6) << seed;
        }
        rejected += valid < 3 ? 1 : 0;
    }
    EXPECT_GT(rejected, 0);
}

TEST(SixPointThreeView, BasisPointOnPointFourFailsInEveryView)
{
    for (int view = 0; view < 3; ++view)
        for (int point = 0; point < 4; ++point) {
            SixPointScene scene(3);
            scene.input[6 * view + point] = scene.input[6 * view + 4];
            scene.input[18 + 6 * view + point] = scene.input[18 + 6 * view + 4];
            SixPointCandidate candidates[3];
            // Set beforehand so that the check after the call can tell an untouched array from one
            // that was cleared.
            candidates[0].valid = true;
            EXPECT_FALSE(calculateSixPointThreeViewCameras(scene.input, candidates)) << view << " " << point;
            EXPECT_TRUE(candidates[0].valid) << "nothing is written";
        }
}

TEST(SixPointThreeView, EveryPencilCameraMapsTheBasisOntoPointsZeroToFour)
{
    SixPointScene scene(11);
    for (int v = 0; v < 3; ++v) {
        Matrix34 A, B;
        ASSERT_TRUE(sixPointPencil(scene.input, v, A, B));
        // Five points fix ten of a camera's eleven degrees of freedom, which leaves a
        // one-parameter family spanned by A and B. Any mix of the two must map the four unit
        // vectors and (1, 1, 1, 1) onto image points 0 to 4; t = 0 tests A alone.
        for (double t : {0.0, 0.3, 1.7, -2.5}) {
            const Matrix34 P = A * std::cos(t) + B * std::sin(t);
            for (int i = 0; i < 5; ++i) {
                Vector4 E(0.0, 0.0, 0.0, 0.0);
                if (i < 4)
                    E[i] = 1.0;
                else
                    E = Vector4(1.0, 1.0, 1.0, 1.0);
                EXPECT_LT(imageGap(P, E, scene.input[6 * v + i], scene.input[18 + 6 * v + i]), 1e-9) << v << i;
            }
        }
    }
}

TEST(SixPointThreeView, PencilCoefficientsFitTheSixthPointOrFail)
{
    SixPointScene scene(5);
    Matrix34 A, B;
    ASSERT_TRUE(sixPointPencil(scene.input, 1, A, B));
    const Vector4 X(0.3, -0.2, 0.7, 1.1);
    // The weights 0.6 and 0.8 have unit length, as the returned pair must. The pair may come back
    // with the opposite sign, which is the same camera, so the image point is compared and not a
    // and b themselves.
    const Vector3 target = (A * 0.6 + B * 0.8) * X;
    double a = 0.0, b = 0.0;
    ASSERT_TRUE(pencilCoefficients(A, B, X, target[0] / target[2], target[1] / target[2], a, b));
    EXPECT_NEAR(std::hypot(a, b), 1.0, 1e-12);
    EXPECT_LT(imageGap(A * a + B * b, X, target[0] / target[2], target[1] / target[2]), 1e-9);
    // A zero vector projects to nothing, so there is no equation left for a and b and the call has
    // to fail.
    EXPECT_FALSE(pencilCoefficients(A, B, Vector4(0.0, 0.0, 0.0, 0.0), 0.1, 0.2, a, b));
}

TEST(SixPointThreeView, ComplexRootsLeaveTheirCandidatesInvalid)
{
    // Inconsistent random views: the cubic has one or three real roots, never two, so a
    // candidate count of one shows a conjugate pair turned away.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int singles = 0;
    for (int trial = 0; trial < 200; ++trial) {
        double input[36];
        for (double& v : input)
            v = u(rng);
        SixPointCandidate candidates[3];
        if (!calculateSixPointThreeViewCameras(input, candidates))
            continue;
        int valid = 0;
        for (const SixPointCandidate& c : candidates)
            valid += c.valid ? 1 : 0;
        EXPECT_NE(valid, 2);
        singles += valid == 1 ? 1 : 0;
    }
    EXPECT_GT(singles, 0);
}

TEST(SixPointThreeView, CubicRootsFollowTheTrueDegree)
{
    double re[3], im[3];
    // Coefficients run from the highest power down: this is (x - 1)(x - 2)(x - 3). The order of
    // the roots is not relied on, so they are sorted before the check.
    const double cubic[4] = {1.0, -6.0, 11.0, -6.0};
    ASSERT_EQ(cubicRoots(cubic, re, im), 3u);
    std::vector<double> roots(re, re + 3);
    std::sort(roots.begin(), roots.end());
    EXPECT_NEAR(roots[0], 1.0, 1e-9);
    EXPECT_NEAR(roots[2], 3.0, 1e-9);
    // With a leading zero this is really x^2 - 3x + 2, which has two roots; dividing by the first
    // coefficient would break it. A lone constant has none.
    const double quadratic[4] = {0.0, 1.0, -3.0, 2.0};
    EXPECT_EQ(cubicRoots(quadratic, re, im), 2u);
    const double none[4] = {0.0, 0.0, 0.0, 5.0};
    EXPECT_EQ(cubicRoots(none, re, im), 0u);
}

namespace {

// Three cameras of a moving camera over a point cloud; triplets joined by tracks.
struct ThreeViewScene : SceneFixtures::Scene {
    Matrix34 P[3];
    Camera* views[3];
    // The triplets list points into this vector, so it must not grow or move once the constructor
    // is done. Entries of storage, triplets, genuine and truth with the same index belong
    // together.
    std::vector<FeatureTriplet> storage;
    std::vector<FeatureTriplet*> triplets;
    std::vector<bool> genuine;
    std::vector<Vector4> truth;

    ThreeViewScene(int count, double falseShare, double pixelNoise, unsigned seed = 3)
    {
        P[0] = SceneFixtures::lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.0, 0.0));
        P[1] = SceneFixtures::lookingCamera(Vector3(0.6, 0.1, 0.0), Vector3(0.0, -0.08, 0.0));
        P[2] = SceneFixtures::lookingCamera(Vector3(1.2, -0.1, 0.2), Vector3(0.02, -0.15, 0.0));
        for (int v = 0; v < 3; ++v)
            views[v] = addCamera(nullptr);
        random.seed(seed);
        std::uniform_real_distribution<double> across(-0.6, 0.6), depth(3.0, 8.0), unit(0.0, 1.0), anywhere(-0.9, 0.9);
        storage.reserve(static_cast<std::size_t>(count));
        while (static_cast<int>(storage.size()) < count) {
            const double z = depth(random);
            // The spread grows with depth to fill the view, centred on x = 0.6, the position of
            // the middle camera. At z = 5, x runs from -2.4 to 3.6 and y from -1.5 to 1.5.
            const Vector4 X(across(random) * z + 0.6, across(random) * z * 0.5, z, 1.0);
            bool inside = true;
            FeaturePosition n[3];
            for (int v = 0; v < 3; ++v) {
                n[v] = SceneFixtures::project(P[v], X);
                inside = inside && std::fabs(n[v].x) < 0.95 && std::fabs(n[v].y) < 0.95;
            }
            if (!inside)
                continue;
            const bool real = unit(random) >= falseShare;
            // A wrong triplet keeps its true first and second features and gets a random third
            // one, so it cannot be told from the first two views. With a falseShare of 0 no
            // triplet is changed.
            if (!real)
                n[2] = FeaturePosition{static_cast<float>(anywhere(random)), static_cast<float>(anywhere(random))};
            Track* t = addTrack();
            FeatureTriplet triplet;
            triplet.first = observeAt(views[0], t, n[0], pixelNoise);
            triplet.second = observeAt(views[1], t, n[1], pixelNoise);
            triplet.third = observeAt(views[2], t, n[2], pixelNoise);
            storage.push_back(triplet);
            genuine.push_back(real);
            truth.push_back(X);
        }
        for (FeatureTriplet& t : storage)
            triplets.push_back(&t);
    }
};

// Root-mean-square pixel gap of the genuine triplets, each triangulated in the cameras.
double pixelRms(const ThreeViewScene& scene, const double cameras[36])
{
    std::vector<Matrix34> views(3);
    for (int v = 0; v < 3; ++v)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                views[v](r, c) = cameras[12 * v + 4 * r + c];
    double sum = 0.0;
    int terms = 0;
    for (std::size_t i = 0; i < scene.triplets.size(); ++i) {
        if (!scene.genuine[i])
            continue;
        const FeatureTriplet& t = *scene.triplets[i];
        const std::vector<FeaturePosition> points{t.first->getNormalisedPosition(), t.second->getNormalisedPosition(),
                                                  t.third->getNormalisedPosition()};
        float X[4];
        triangulateLinear(X, views, points, false);
        computeReprojectionErrors(X, views, points);
        const Vector4 Xd(X[0], X[1], X[2], X[3]);
        for (int v = 0; v < 3; ++v) {
            const Vector3 p = views[v] * Xd;
            // Normalised coordinates run from -1 to 1 across the image, so a gap times half the
            // width is in pixels. Each view adds one term for both axes, which makes the result
            // the RMS of the distance.
            const double dx = (p[0] / p[2] - points[v].x) * SceneFixtures::kWidth / 2.0;
            const double dy = (p[1] / p[2] - points[v].y) * SceneFixtures::kHeight / 2.0;
            sum += dx * dx + dy * dy;
            ++terms;
        }
    }
    return std::sqrt(sum / terms);
}

} // namespace

TEST(ThreeViewCalculator, RecoversAFreeMotionSceneThroughWrongTriplets)
{
    ThreeViewScene scene(200, 0.2, 0.5);
    ThreeViewCalculator calculator(1000, 8.6805558e-05);
    calculator.setMatches(&scene.triplets);
    std::vector<FeatureTriplet*> inliers;
    calculator.inliers = &inliers;
    double cameras[36];
    ASSERT_TRUE(calculator.calculate(cameras));
    // The limit is 0.75 pixels, one and a half times the noise. About 160 of the 200 triplets are
    // genuine and 40 wrong, so the counts below ask for most of the first group and few of the
    // second.
    EXPECT_LT(pixelRms(scene, cameras), 1.5 * 0.5);
    int genuineInliers = 0, wrongInliers = 0;
    for (FeatureTriplet* t : inliers) {
        // The inliers are the same pointers that were passed in, so the distance from the start of
        // storage is the index into genuine.
        const std::size_t i = static_cast<std::size_t>(t - scene.storage.data());
        (scene.genuine[i] ? genuineInliers : wrongInliers)++;
    }
    EXPECT_GT(genuineInliers, 140);
    EXPECT_LT(wrongInliers, 10);
}

TEST(ThreeViewCalculator, RepeatsForAWorkerCountAndEvaluatesWholeShares)
{
    ThreeViewScene scene(40, 0.2, 0.5, 9);
    auto run = [&](int workers, int samples, double out[36]) {
        // The worker count is pinned before the calculator is made and stays so until after it is
        // gone. ASSERT_TRUE leaves just the lambda, so a failure inside does not end the test.
        TwoViewFixtures::PinnedWorkers pin(workers);
        ThreeViewCalculator calculator(samples, 8.6805558e-05);
        calculator.setMatches(&scene.triplets);
        ASSERT_TRUE(calculator.calculate(out));
    };
    double a[36], b[36], c[36], d[36];
    run(3, 30, a);
    run(3, 30, b);
    EXPECT_TRUE(std::equal(a, a + 36, b));
    // Three workers of 31 or 32 samples evaluate the first 30 only, as one worker of 30 does.
    run(3, 32, c);
    run(1, 30, d);
    // Shared among three workers, 32 samples make whole shares of 10, and the remaining two are
    // dropped. The values must match exactly, which means the samples drawn do not depend on how
    // the work is split.
    EXPECT_TRUE(std::equal(a, a + 36, c));
    EXPECT_TRUE(std::equal(a, a + 36, d));
}

TEST(ThreeViewCalculator, FewerThanSixTripletsFailAtOnce)
{
    ThreeViewScene scene(5, 0.0, 0.0);
    ThreeViewCalculator calculator(1000, 8.6805558e-05);
    calculator.setMatches(&scene.triplets);
    double cameras[36];
    // Filling with 7 shows that a failed calculation overwrites the output with zeros, unlike the
    // six-point function, which leaves its candidates as they were.
    std::fill(cameras, cameras + 36, 7.0);
    EXPECT_FALSE(calculator.calculate(cameras));
    for (double v : cameras)
        EXPECT_EQ(v, 0.0);
}

TEST(ThreeViewCalculator, UserTrackInliersBeatCostAndTiesKeepTheEarlierWorker)
{
    ThreeViewScene scene(30, 0.0, 0.0);
    // The tracks are marked before setMatches is called, and the six user matches are expected
    // right after it.
    for (int i = 0; i < 6; ++i)
        scene.triplets[static_cast<std::size_t>(i)]->first->getTrack()->userTrack = true;
    ThreeViewCalculator calculator(10, 8.6805558e-05);
    calculator.setMatches(&scene.triplets);
    ASSERT_EQ(calculator.userMatches.size(), 6u);
    ThreeViewErrorFunctionMAPSAC mapsac;

    ThreeViewCalculator::Hypothesis right, wrong;
    toArray(scene.P, right.cameras);
    // The second and third cameras change places, so each is a proper camera for the wrong view
    // and none of the six user triplets fits. This hypothesis has the far lower cost, 1 against
    // 100, and must still lose by 0 inliers to 6, whichever position it has in the list.
    Matrix34 moved[3] = {scene.P[0], scene.P[2], scene.P[1]};
    toArray(moved, wrong.cameras);
    right.valid = wrong.valid = true;
    right.cost = 100.0;
    wrong.cost = 1.0;
    EXPECT_EQ(calculator.countUserInliers(right.cameras, mapsac), 6);
    EXPECT_EQ(calculator.countUserInliers(wrong.cameras, mapsac), 0);
    EXPECT_EQ(calculator.selectHypothesis({wrong, right}, mapsac), 1u);
    EXPECT_EQ(calculator.selectHypothesis({right, wrong}, mapsac), 0u);

    // With equal user inliers the cost decides, 50 before 100; with equal cost as well, the lower
    // index wins.
    ThreeViewCalculator::Hypothesis cheaper = right;
    cheaper.cost = 50.0;
    EXPECT_EQ(calculator.selectHypothesis({right, cheaper}, mapsac), 1u);
    EXPECT_EQ(calculator.selectHypothesis({right, right}, mapsac), 0u);
}

TEST(ThreeViewErrorFunctions, RansacIsZeroOrThresholdAndMapsacCapsTheError)
{
    ThreeViewScene scene(2, 0.0, 0.0);
    scene.triplets[1]->third->setPosition(100.0f, 100.0f); // far off its track's geometry
    double cameras[36];
    toArray(scene.P, cameras);
    ThreeViewErrorFunctionRANSAC ransac;
    ThreeViewErrorFunctionMAPSAC mapsac;
    const double T = 8.6805558e-05;
    const double exact = mapsac.error(*scene.triplets[0], cameras, T);
    EXPECT_LT(exact, 1e-8);
    EXPECT_EQ(ransac.error(*scene.triplets[0], cameras, T), 0.0);
    EXPECT_EQ(ransac.error(*scene.triplets[1], cameras, T), T);
    EXPECT_EQ(mapsac.error(*scene.triplets[1], cameras, T), T);
    // Between 0 and T MAPSAC gives the error itself.
    const double e = mapsac.error(*scene.triplets[1], cameras, 1e9);
    EXPECT_GT(e, T);
    EXPECT_EQ(mapsac.error(*scene.triplets[1], cameras, 2.0 * e), e);
    EXPECT_EQ(ransac.error(*scene.triplets[1], cameras, 2.0 * e), 0.0);
}
