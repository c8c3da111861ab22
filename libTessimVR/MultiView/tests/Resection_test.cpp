/*
 * Checks estimation of a camera matrix from known 3D points and their image positions, from single
 * six-point calculators up to the robust search and the metric refinement. ResectionScene supplies
 * a true matrix, a camera that starts without one, and correspondences that may be noisy or wrong.
 * The tests feed these to a resectioner or calculator and compare the result with the truth, or
 * with the same computation repeated step by step. Random engines are seeded with constants, so a
 * run can be repeated, and the tests that replay a search depend on that for exact equality.
 */
#include "../src/qnCameraResection.h"

#include "../src/qnMetricRefinement.h"
#include "../src/qnMultiViewConstants.h"
#include <libTessimVR/Base/qnRandom.h>
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include "Base/qnAngles.h"

using namespace SceneFixtures;

namespace {
using Quennel::Base::kPi;

// 200 points at depths 2 to 10 in front of the camera under test (one of six sharing them),
// observed with 0.5-pixel noise; a share of the correspondences gets random image positions.
struct ResectionScene {
    Scene scene;
    // Gets no matrix from the constructor, so an estimate cannot profit from a starting value.
    Camera* camera = nullptr;
    Matrix34 truth;
    std::vector<Feature*> correspondences;
    // Runs parallel to correspondences: entry i tells whether observation i was given a random
    // position instead of the projection.
    std::vector<bool> wrong;
    double noise;

    ResectionScene(bool nodal, double wrongShare, double pixelNoise = 0.5, int count = 200) : noise(pixelNoise)
    {
        std::vector<Matrix34> rig;
        for (int v = 0; v < 6; ++v) {
            const Vector3 centre = nodal ? Vector3(0.0, 0.0, 0.0) : Vector3(0.3 * v - 0.8, 0.1 * (v % 3), 0.05 * v);
            rig.push_back(lookingCamera(centre, Vector3(0.02 * v, 0.04 * v - 0.1, 0.01 * v)));
        }
        // Only the third pose of the rig is used. Without nodal its centre is (-0.2, 0.2, 0.1);
        // with nodal it is the origin.
        truth = rig[2];
        CameraMatrix decomposed(truth);
        std::mt19937 random(11);
        std::uniform_real_distribution<double> u(-0.8, 0.8), depth(2.0, 10.0), unit(0.0, 1.0);
        camera = scene.addCamera(nullptr);
        for (int i = 0; i < count; ++i) {
            // A direction within the view, at a depth, carried into the world frame.
            const double d = depth(random);
            // Dividing by the focal length 1.25 and the aspect ratio cancels the projection, so
            // image positions stay within 0.8 of the centre at any depth. The camera's own frame
            // looks along negative z, hence -d.
            const Vector3 local(u(random) * d / 1.25, u(random) * d / 1.25 / (16.0 / 9.0), -d);
            const Vector3 world =
                Vector3(decomposed.C[0], decomposed.C[1], decomposed.C[2]) + decomposed.R.transpose() * local;
            Vector4 X(world[0], world[1], world[2], 1.0);
            Track* track = scene.addTrack();
            scene.addPoint(track, X);
            // The draw lies in [0, 1), so a share of 0 never marks a correspondence as wrong.
            const bool bad = unit(random) < wrongShare;
            const FeaturePosition n =
                bad ? FeaturePosition{static_cast<float>(u(random)), static_cast<float>(u(random))} : project(truth, X);
            // A wrong position is already random and gets no noise on top.
            correspondences.push_back(scene.observeAt(camera, track, n, bad ? 0.0 : pixelNoise));
            wrong.push_back(bad);
        }
    }

    // Inverse-orientation check: the chosen points lie in front of the true camera.
    bool allInFront() const
    {
        // Reads the positions back from the stored points, so the check covers the values that the
        // calculators will see.
        for (const Feature* f : correspondences) {
            const HomogeneousPoint h = f->getPoint3D()->getPosition();
            const Vector3 p = truth * Vector4(h.X, h.Y, h.Z, h.W);
            if (p[2] <= 0.0)
                return false;
        }
        return true;
    }

    // RMS per axis in pixels over the right correspondences.
    double rmsPixels(const Matrix34& P) const
    {
        // Normalised coordinates run from -1 to 1 across the image, so a gap of 0.01 is 9.6 pixels
        // in x and 5.4 in y. At least one right correspondence is needed, since 0/0 would give
        // NaN.
        double sum = 0.0;
        int n = 0;
        for (std::size_t i = 0; i < correspondences.size(); ++i) {
            if (wrong[i])
                continue;
            const FeaturePosition p = correspondences[i]->getPoint3D()->project(P);
            const FeaturePosition o = correspondences[i]->getNormalisedPosition();
            const double dx = (p.x - o.x) * kWidth / 2.0, dy = (p.y - o.y) * kHeight / 2.0;
            sum += dx * dx + dy * dy;
            ++n;
        }
        // Each point adds two squared residuals, so dividing by 2n gives a value per axis that can
        // be compared directly with the noise deviation.
        return std::sqrt(sum / (2.0 * n));
    }
};

double rotationGapDegrees(const Matrix33& a, const Matrix33& b)
{
    const Matrix33 d = a.transpose() * b;
    // The trace of a rotation is 1 + 2 cos(angle): a trace of 3 gives 0 degrees, a trace of 1
    // gives 90. Rounding can push the cosine just past 1, where acos would return NaN, hence the
    // clamp.
    const double c = std::max(-1.0, std::min(1.0, (d(0, 0) + d(1, 1) + d(2, 2) - 1.0) / 2.0));
    return std::acos(c) * 180.0 / kPi;
}

// The default focal length equals that of lookingCamera, so the ideal calibration agrees with the
// scene unless a test asks for another value.
CameraParameterization parameterizationOf(const Camera& camera, int type, double focal = 1.25)
{
    CameraParameterization p(camera, type);
    p.imageAspect = static_cast<double>(kWidth) / kHeight;
    p.pixelAspect = 1.0;
    p.focal = focal;
    return p;
}
} // namespace

TEST(Resection, RecoversCamerasOfEachTypeDespiteWrongCorrespondences)
{
    const struct {
        int type;
        // Type 1 is paired with a scene whose camera centre is the origin, because its result is
        // expected to have no translation.
        bool nodal;
    } cases[] = {{0, false}, {1, true}, {4, false}, {9, false}};
    for (const auto& c : cases) {
        ResectionScene s(c.nodal, 0.2);
        // Guards the scene itself: a point behind the true camera would make a failure below say
        // nothing about the resectioner.
        ASSERT_TRUE(s.allInFront());
        CameraResectioner resectioner(parameterizationOf(*s.camera, c.type), 1.0f);
        ASSERT_TRUE(resectioner.calculate(s.correspondences)) << c.type;
        const CameraMatrix estimate(resectioner.P), truth(s.truth);
        EXPECT_LT(rotationGapDegrees(estimate.R, truth.R), 0.1) << c.type;
        const Vector3 dc(estimate.C[0] - truth.C[0], estimate.C[1] - truth.C[1], estimate.C[2] - truth.C[2]);
        // The bound is 0.1 scene units, one percent of the largest depth.
        EXPECT_LT(dc.magnitude(), 0.01 * 10.0) << c.type;
        // With 0.5 pixels of noise the limit is 0.6. Wrong correspondences are left out of the
        // measure, so an estimate bent towards them shows up here.
        EXPECT_LT(s.rmsPixels(resectioner.P), 1.2 * s.noise) << c.type;
        if (c.nodal) {
            // A camera centred at the origin has a zero fourth column. Exact equality demands that
            // it is kept at zero, not merely estimated as small.
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(resectioner.P(r, 3), 0.0) << c.type;
        }
    }
}

TEST(Resection, CollectInliersKeepsExactlyTheErrorsBelowSixteenThresholds)
{
    for (float thresholdScale : {1.0f, 0.05f, 0.01f}) { // the small ones need later passes
        ResectionScene s(false, 0.2, 2.0, 60);
        CameraResectioner resectioner(parameterizationOf(*s.camera, 0), thresholdScale);
        // Without a matrix from the robust step there are no errors to compare, so such a scale is
        // passed over.
        if (!resectioner.calculator->calculateRobust(resectioner, s.correspondences))
            continue;
        std::vector<Feature*> inliers;
        resectioner.calculator->collectInliers(inliers, s.correspondences, resectioner);
        // At scale 0.05 the limit is 0.8 times kRobustThresholdSquared, at 0.01 it is 0.16 times.
        const float limit = 16.0f * kRobustThresholdSquared * thresholdScale;
        std::vector<Feature*> expected;
        for (Feature* f : s.correspondences)
            if (resectioner.calculator->error(*f, *f->getPoint3D(), resectioner.P) < limit)
                expected.push_back(f);
        // Comparing the vectors also fixes the order: inliers must come out in the order of the
        // correspondences.
        EXPECT_EQ(inliers, expected) << thresholdScale;
        // The threshold must still be the scaled base value after the search and the collection.
        EXPECT_EQ(resectioner.calculator->threshold, kRobustThresholdSquared * thresholdScale);
    }
}

TEST(Resection, ExactlySixCorrespondencesAreAllDrawn)
{
    // With six correspondences and six distinct draws each sample is the whole set in some order,
    // so this also covers the end of the index range. The tolerance leaves room for positions
    // stored as floats.
    ResectionScene s(false, 0.0, 0.0, 6);
    CameraResectioner resectioner(parameterizationOf(*s.camera, 0), 1.0f);
    ASSERT_TRUE(resectioner.calculator->calculateRobust(resectioner, s.correspondences));
    EXPECT_LT(gapUpToScale(resectioner.P, s.truth), 1e-3);
}

TEST(Resection, PlainRulesKeepTheFirstFullHypothesisMetricOnesReplaceItByALowerPenalty)
{
    // A threshold wide enough that every hypothesis of the first pass sees no outlier: the plain
    // rule then never replaces the first, the metric rule keeps the lowest penalty (first on ties).
    ResectionScene s(false, 0.0, 0.05, 30);
    const int n = static_cast<int>(s.correspondences.size());
    // Replays the sampling of the robust search to list its hypotheses in order. The seed restarts
    // at 0 on each call but runs on between hypotheses, so both calculators are compared on the
    // same draws.
    const auto hypotheses = [&](const SixPointRobustProjectionCalculator& calculator) {
        std::vector<Matrix34> out;
        std::uint32_t seed = 0;
        for (int i = 0; i < kRobustSampleCount; ++i) {
            std::vector<int> drawn;
            while (drawn.size() < 6) {
                // Maps a random number to an index: with n = 30, 16384 gives 15, while 32767 gives
                // 30 and is clamped to 29.
                const int k = std::min(n - 1, static_cast<int>(static_cast<float>(qnRandom(seed)) * (1.0f / 32767.0f) *
                                                               static_cast<float>(n)));
                // A repeated index is dropped and drawn again. The repeat still advances the seed,
                // so skipping this step would shift all later samples.
                if (std::find(drawn.begin(), drawn.end(), k) == drawn.end())
                    drawn.push_back(k);
            }
            Point3D* points[6];
            Feature* features[6];
            for (int k = 0; k < 6; ++k) {
                features[k] = s.correspondences[static_cast<std::size_t>(drawn[static_cast<std::size_t>(k)])];
                points[k] = features[k]->getPoint3D();
            }
            Matrix34 H = calculator.calculate(points, features);
            // The matrix is only defined up to scale, so a negative factor leaves image positions
            // alone but changes the handedness of the rotation. The sign has to be settled before
            // the errors and the penalty are evaluated.
            if (!CameraMatrix(H).isRotationRightHanded())
                H *= -1.0;
            // Confirms the premise of the test: no hypothesis has an outlier, so outlier counts
            // cannot decide between them.
            for (const Feature* f : s.correspondences)
                EXPECT_LE(calculator.error(*f, *f->getPoint3D(), H), calculator.threshold) << i;
            out.push_back(H);
        }
        return out;
    };

    CameraResectioner plain(parameterizationOf(*s.camera, 0), 1000.0f);
    ASSERT_TRUE(plain.calculator->calculateRobust(plain, s.correspondences));
    EXPECT_EQ(gapUpToScale(plain.P, hypotheses(*plain.calculator)[0]), 0.0);

    CameraResectioner metric(parameterizationOf(*s.camera, 2), 1000.0f);
    ASSERT_TRUE(metric.calculator->calculateRobust(metric, s.correspondences));
    const CameraParameterization& p = metric.calculator->parameterization;
    const std::vector<Matrix34> all = hypotheses(*metric.calculator);
    std::size_t lowest = 0;
    // The strict comparison keeps the earlier hypothesis when penalties are equal.
    for (std::size_t i = 1; i < all.size(); ++i)
        if (calibrationPenalty(p, CameraMatrix(all[i]).K) < calibrationPenalty(p, CameraMatrix(all[lowest]).K))
            lowest = i;
    // If the first were also the lowest, the metric rule could not be told apart from the plain
    // one.
    ASSERT_GT(lowest, 0u); // a later hypothesis did replace the first
    EXPECT_EQ(gapUpToScale(metric.P, all[lowest]), 0.0);
}

TEST(Resection, MetricOptimisationPullsTowardsTheIdealCalibrationWithWeightNOver1024)
{
    // The first pass with the soft constraint (focal residual for types 9 and 10 only), the
    // second in the own parameterisation without it.
    for (int type : {2, 9}) {
        ResectionScene s(false, 0.0, 2.0, 40);
        // The ideal focal length 1.2 differs from the scene's 1.25, so the focal residual has
        // something to pull on when it is switched on for type 9.
        const CameraParameterization own = parameterizationOf(*s.camera, type, 1.2);
        Matrix34 start = s.truth;
        start(0, 1) += 0.02; // some skew for the constraint to take out
        Matrix34 P = start;
        MetricProjectionOptimizer(own).optimize(P, s.correspondences);

        // Both passes by hand, the first with the given constraint weight.
        const auto twoPasses = [&](double weight) {
            Matrix34 Q = start;
            CameraParameterization ideal = own;
            ideal.type = 2;
            ideal.centre = Vector3(0.0, 0.0, 0.0);
            ideal.rotation = Vector3(0.0, 0.0, 0.0);
            ideal.constraints.push_back(
                QnRefPtr<MetricOptimizerConstraint>(new SoftMetricCameraConstraint(weight, type == 9)));
            optimizeMetricCamera(Q, s.correspondences, ideal);
            CameraParameterization plain = own;
            optimizeMetricCamera(Q, s.correspondences, plain);
            return Q;
        };
        // Forty correspondences give a weight of 40/1024, about 0.039. The comparison is exact
        // because both sides should run the same arithmetic.
        const Matrix34 expected = twoPasses(40.0 / 1024.0);
        EXPECT_EQ((P - expected).frobenius_norm(), 0.0) << type;
        const Matrix34 other = twoPasses(80.0 / 1024.0);
        EXPECT_GT((other - expected).frobenius_norm(), 1e-5) << type; // another weight lands elsewhere
    }
}

TEST(Resection, MetricMovingCentreTypesCountPointsBehindAsOutliers)
{
    ResectionScene s(false, 0.0, 0.0, 12);
    // Negating the matrix leaves x/z and y/z unchanged but makes the third row negative, so only a
    // test of the sign can notice it.
    Matrix34 behind = -s.truth; // same image positions, every point behind
    for (int type : {2, 4, 9}) {
        SixPointProjectionCalculator calculator(parameterizationOf(*s.camera, type));
        for (const Feature* f : s.correspondences)
            EXPECT_EQ(calculator.error(*f, *f->getPoint3D(), behind), std::numeric_limits<float>::max()) << type;
    }
    SixPointProjectionCalculator projective(parameterizationOf(*s.camera, 0));
    SixPointNodalProjectionCalculator nodal(parameterizationOf(*s.camera, 3));
    for (const Feature* f : s.correspondences) {
        EXPECT_LT(projective.error(*f, *f->getPoint3D(), behind), 1e-8f);
        // The scene's camera is not at the origin, so a nodal error need not be tiny. The bound
        // only has to separate it from the float maximum.
        EXPECT_LT(nodal.error(*f, *f->getPoint3D(), behind), 1.0f); // no cheirality test
    }
}

TEST(Resection, CalibrationPenaltyOfTheIdealCalibration)
{
    Camera camera(0, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f);
    const double a = static_cast<double>(kWidth) / kHeight;
    for (int type = 0; type <= 13; ++type) {
        const CameraParameterization p = parameterizationOf(camera, type, 1.25);
        // Both calibrations have square pixels and a central principal point, so 0.8 departs from
        // the ideal in focal length alone, which only types 9 and 10 penalise here.
        for (double f : {1.25, 0.8}) {
            Matrix33 K(0.0);
            K(0, 0) = f;
            K(1, 1) = f * a;
            K(2, 2) = -1.0;
            const float penalty = calibrationPenalty(p, K);
            if ((type == 9 || type == 10) && f != 1.25)
                EXPECT_GT(penalty, 0.01f) << type;
            else
                EXPECT_NEAR(penalty, 0.0f, 1e-6f) << type << " " << f;
        }
    }
}

TEST(Resection, TooFewCorrespondencesFailAndOptimizeStillResetsTheCamera)
{
    // Five correspondences are one short of the six that a sample needs.
    ResectionScene s(false, 0.0, 0.5, 5);
    StructureAndMotionOptions options;
    EXPECT_FALSE(calculateCameraFromPoints(*s.camera, s.correspondences, options));
    EXPECT_FALSE(s.camera->normalisedMatrix.valid);
    Matrix34 P = s.truth;
    s.camera->setNormalisedProjection(P);
    s.camera->pixelMatrix.clear(); // the re-set restores it from the normalised matrix
    EXPECT_FALSE(optimizeCameraFromPoints(*s.camera, s.correspondences, options));
    EXPECT_TRUE(s.camera->pixelMatrix.valid);
    // The failed optimisation must leave the normalised matrix exactly as it was set.
    EXPECT_EQ((s.camera->normalisedMatrix.P - s.truth).frobenius_norm(), 0.0);
}

TEST(Resection, NaNPointsNeverMakeAHypothesisBest)
{
    for (int type : {0, 1, 4}) {
        ResectionScene s(type == 1, 0.0, 0.5, 40);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Comparisons with NaN are false, so a search that accepted a hypothesis by a negated test
        // could take one of these as best.
        for (Feature* f : s.correspondences)
            f->getPoint3D()->setPosition(nan, nan, nan, 1.0f);
        CameraResectioner resectioner(parameterizationOf(*s.camera, type), 1.0f);
        EXPECT_FALSE(resectioner.calculate(s.correspondences)) << type;
    }
    // A few NaN points among good ones: never inliers, the camera is still found.
    ResectionScene s(false, 0.0, 0.5, 60);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Spoils indices 0, 3, up to 57, a third of the points. About one sample in thirteen then
    // holds six good points, so the search has to get past many useless hypotheses.
    for (int i = 0; i < 20; ++i)
        s.correspondences[static_cast<std::size_t>(3 * i)]->getPoint3D()->setPosition(nan, 1.0f, 2.0f, 1.0f);
    CameraResectioner resectioner(parameterizationOf(*s.camera, 0), 1.0f);
    ASSERT_TRUE(resectioner.calculate(s.correspondences));
    EXPECT_LT(gapUpToScale(resectioner.P, s.truth), 1e-2);
}

TEST(Resection, NodalCalculatorSurvivesAPointAtTheOrigin)
{
    ResectionScene s(true, 0.0, 0.0, 6);
    // A camera at the origin sees points only as directions, and this one has none: normalising
    // its zero length would divide by zero.
    s.correspondences[0]->getPoint3D()->setPosition(0.0f, 0.0f, 0.0f, 1.0f);
    SixPointNodalProjectionCalculator calculator(parameterizationOf(*s.camera, 10));
    Point3D* points[6];
    Feature* features[6];
    for (int k = 0; k < 6; ++k) {
        features[k] = s.correspondences[static_cast<std::size_t>(k)];
        points[k] = features[k]->getPoint3D();
    }
    const Matrix34 P = calculator.calculate(points, features);
    EXPECT_TRUE(P.is_finite());
    // An infinite coordinate is answered with an all-zero matrix rather than one holding NaN,
    // which would fail the comparison below.
    s.correspondences[1]->getPoint3D()->setPosition(std::numeric_limits<float>::infinity(), 0.0f, 1.0f, 1.0f);
    const Matrix34 Z = calculator.calculate(points, features);
    EXPECT_EQ(Z.frobenius_norm(), 0.0);
}
