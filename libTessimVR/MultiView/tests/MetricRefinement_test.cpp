/*
 * Checks the refinement of cameras that already have a projection: the common focal length, the
 * lens fit, held focal lengths, the focal prior and the weight of surveyed points. A MetricScene
 * supplies cameras, points and observations made from known projections; a test then changes a
 * start value or an option, refines, and compares with the truth. Focal lengths appear in two
 * units: normalised, where 1.25 is relative to half the image width, and knownFocalLength in
 * pixels, 1.25 * kWidth / 2. The options must point to the scene's sequence before refinement,
 * because the points and the lens model live there.
 */
#include "../src/qnMetricRefinement.h"

#include "libTessimVR/MultiView/qnLensModel.h"
#include "../src/qnMultiViewConstants.h"
#include "libTessimVR/MultiView/qnSequence.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace SceneFixtures;

namespace {
// Six cameras sharing 200 points at depths 2 to 10 (0.5-pixel noise), owned by a sequence.
struct MetricScene {
    Sequence sequence;
    std::vector<Camera*> cameras;
    // truths[v] is the projection that produced the observations of cameras[v]; the two vectors
    // must stay in step.
    std::vector<Matrix34> truths;

    // The random seed is fixed, so two scenes built with the same arguments are identical, and the
    // focal prior test relies on that. A given lens bends the observations but is not stored in
    // the sequence, so a fit has to find it from the features alone.
    explicit MetricScene(double focal = 1.25, const LensModel* lens = nullptr, double pixelNoise = 0.5)
    {
        for (int v = 0; v < 6; ++v) {
            cameras.push_back(sequence.addCamera(v, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f, 1.0f));
            // The centres run from x = -1 to x = 1 in steps of 0.4 and alternate in y between 0
            // and 0.1, which keeps them off a single straight line.
            truths.push_back(lookingCamera(Vector3(0.4 * v - 1.0, 0.1 * (v % 2), 0.0),
                                           Vector3(0.01 * v, 0.03 * v - 0.08, 0.0), focal));
            cameras.back()->setNormalisedProjection(truths.back());
        }
        std::mt19937 random(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0), depth(2.0, 10.0);
        std::normal_distribution<double> noise(0.0, pixelNoise);
        for (int i = 0; i < 200; ++i) {
            const double z = depth(random);
            // The sideways range grows with depth, x / z within 0.5 and y / z within 0.3, so near
            // and far points spread over a similar part of the image.
            const Vector4 X(u(random) * z * 0.5, u(random) * z * 0.3, z, 1.0);
            Track* track = new Track;
            sequence.addTrack(track);
            sequence.addPoint(
                new Point3D(track, static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]), 1.0f));
            for (std::size_t v = 0; v < cameras.size(); ++v) {
                Camera* c = cameras[v];
                const FeaturePosition n = project(truths[v], X);
                // Normalised coordinates run from -1 to 1 across the image: 0 goes to kWidth / 2
                // and 1 to kWidth.
                LensPoint p{static_cast<float>((n.x + 1.0) * kWidth / 2.0),
                            static_cast<float>((n.y + 1.0) * kHeight / 2.0)};
                if (lens)
                    p = c->makeLensDistortion(*lens).distortPoint(p);
                Feature* f = new Feature(c);
                // Noise is added after the distortion, in pixels, as an error of the measured
                // position and not of the ideal one.
                f->setPosition(static_cast<float>(p.x + noise(random)), static_cast<float>(p.y + noise(random)));
                c->addFeature(f);
                track->addFeature(f, 1.0f);
            }
        }
    }
};
} // namespace

TEST(MetricRefinement, CommonFocalLengthFromOneFindsTheTrueFocal)
{
    MetricScene s(1.25);
    for (std::size_t v = 0; v < s.cameras.size(); ++v) {
        const CameraMatrix truth(s.truths[v]);
        Matrix34 P;
        // Rotation and centre are the true ones and the focal length is set to 1.0, so the
        // estimate has to come from the observations and not from the stored matrix.
        composeFocalProjection(P, truth.R, Vector3(truth.C[0], truth.C[1], truth.C[2]), 1.0,
                               static_cast<double>(kWidth) / kHeight, 1.0);
        s.cameras[v]->setNormalisedProjection(P);
    }
    const double focal = estimateCommonFocalLength(s.cameras);
    EXPECT_NEAR(focal, 1.25, 1.25 * 0.002);
    // An empty camera list yields 0.0, which a caller can tell from a real focal length.
    EXPECT_EQ(estimateCommonFocalLength({}), 0.0);
}

TEST(MetricRefinement, LensFitRecoversTheFirstCoefficient)
{
    LensModel lens(1);
    lens.setCoefficient(0, -0.05f);
    MetricScene s(1.25, &lens);
    StructureAndMotionOptions options;
    options.metric = true;
    options.motionType = 1;
    options.lensMode = 3;
    options.sequence = &s.sequence;
    // Cameras held (focal, centre and rotation), so that they cannot take up the distortion.
    options.fixedFocalLength = true;
    options.fixedPosition = true;
    options.fixedRotation = true;
    for (Camera* c : s.cameras)
        c->knownFocalLength = 1.25 * kWidth / 2.0;
    // No coefficient gains k1 and k2; one gains k2; three keep all three.
    const struct {
        unsigned start, fitted;
    } cases[] = {{0, 2}, {1, 2}, {3, 3}};
    for (const auto& c : cases) {
        // A fit leaves the features undistorted, so the measured positions must be put back before
        // the next case; otherwise it would find hardly any distortion left.
        for (Camera* camera : s.cameras)
            camera->restoreFeaturePositions();
        s.sequence.getLensModel() = LensModel(c.start);
        refineMetricCameras(options, s.cameras, true);
        const LensModel& fitted = s.sequence.getLensModel();
        EXPECT_EQ(fitted.coefficients.size(), c.fitted) << c.start;
        EXPECT_NEAR(fitted.coefficient(0), -0.05f, 0.005f) << c.start;
        // The observations were made with a centred lens, so a fitted centre far from zero would
        // mean that it had absorbed part of the distortion.
        EXPECT_LT(std::fabs(fitted.centreX) + std::fabs(fitted.centreY), 0.01f) << c.start;
    }
    // The features end undistorted with the fitted model: near their true projections.
    const Feature* f = s.cameras[0]->features[0];
    // pixelMatrix projects to pixels, the unit of getPosition. The tolerance of 3 pixels leaves
    // room for the 0.5-pixel noise and the error of the fitted lens.
    const FeaturePosition truth = f->getPoint3D()->project(s.cameras[0]->pixelMatrix.P);
    EXPECT_NEAR(f->getPosition().x, truth.x, 3.0f);
    EXPECT_NEAR(f->getPosition().y, truth.y, 3.0f);
}

TEST(MetricRefinement, RefinementKeepsAnExactSceneAndSharesAFocalWhenAsked)
{
    MetricScene s(1.25, nullptr, 0.0);
    StructureAndMotionOptions options;
    options.metric = true;
    options.motionType = 1;
    options.sequence = &s.sequence;
    options.commonFocalLength = true; // type 9: focal held at the common estimate
    s.sequence.setRootCamera(s.cameras[0]);
    refineMetricCameras(options, s.cameras, false);
    for (std::size_t v = 0; v < s.cameras.size(); ++v) {
        EXPECT_NEAR(s.cameras[v]->normalisedMatrix.K(0, 0), 1.25, 1e-4) << v;
        // A projection matrix is defined only up to a factor, so the matrices are compared up to
        // scale.
        EXPECT_LT(gapUpToScale(s.cameras[v]->normalisedMatrix.P, s.truths[v]), 1e-4) << v;
    }
}

TEST(MetricRefinement, KnownFocalSkipsTheCommonEstimateAndThePrior)
{
    // A wrong stored focal with a known one: a common estimate or the prior would move it.
    MetricScene s(1.25, nullptr, 0.0);
    for (Camera* c : s.cameras)
        c->knownFocalLength = 0.5 * 1.25 * kWidth;
    StructureAndMotionOptions options;
    options.metric = true;
    options.motionType = 1;
    options.sequence = &s.sequence;
    options.fixedFocalLength = true;
    options.commonFocalLength = true;
    options.focalLengthPrior = true;
    refineMetricCameras(options, s.cameras, false);
    for (Camera* c : s.cameras)
        EXPECT_NEAR(c->normalisedMatrix.K(0, 0), 1.25, 1e-6);
}

TEST(MetricRefinement, SurveyFeaturesWeighTenTimes)
{
    MetricScene s(1.25, nullptr, 0.0);
    Camera* c = s.cameras[0];
    std::vector<Feature*> two{c->features[0], c->features[1]};
    two[1]->getPoint3D()->setSurveyed(true);
    for (Feature* f : two) {
        const FeaturePosition n = f->getPosition();
        f->setPosition(n.x + 1.0f, n.y); // the same one-pixel error on both
    }
    CameraParameterization p(*c, 12); // three unknowns (the centre) for the four residuals
    // The objective is handed the addresses of the feature list and the parameterization, so both
    // are kept alive beside it.
    MetricCameraObjective objective(&two, &p);
    const std::vector<double> start = p.getParameters(c->normalisedMatrix.P);
    vnl_vector<double> x(start.data(), static_cast<unsigned>(start.size())), r(4);
    objective.f(x, r);
    // Each feature gives two residuals, x then y, so r[0] and r[2] are the x errors of the
    // ordinary and the surveyed feature. The camera is at its true place and both errors are one
    // pixel, which leaves the weight as the ratio.
    EXPECT_NEAR(r[2] / r[0], 10.0, 1e-2);
}

TEST(MetricRefinement, AspectResidualStaysFiniteForAZeroFocal)
{
    Camera camera(0, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f);
    CameraParameterization p(camera, 2);
    p.imageAspect = 16.0 / 9.0;
    Matrix34 P(0.0); // K(0,0) = 0
    P(1, 1) = 1.0;
    P(2, 2) = 1.0;
    P(0, 3) = 0.5;
    SoftMetricCameraConstraint constraint(0.5, true);
    constraint.evaluate(P, p);
    // A residual formed as a ratio to K(0,0) = 0 would become infinite or NaN and spoil the sum of
    // squares, so the terms are checked one by one before the total.
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_TRUE(std::isfinite(constraint.getResidual(i))) << i;
    EXPECT_TRUE(std::isfinite(constraint.getSquaredError()));

    SoftFocalLengthConstraint focal(2.0, 1.0);
    focal.evaluate(lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.0, 0.0), 1.25), p);
    // Weight times focal minus target: 2 * (1.25 - 1.0) = 0.5, whose square is the 0.25 expected
    // below.
    EXPECT_NEAR(focal.getResidual(3), 2.0 * 0.25, 1e-9);
    EXPECT_NEAR(focal.getSquaredError(), 0.25, 1e-9);
}

TEST(MetricRefinement, FocalPriorWeighsCollectedPointsPerRefinedCamera)
{
    // Three of the six cameras refined with a prior towards a wrong known focal: weight
    // (200 points / 3 cameras) x 0.03125, target 2 x known / width in single precision.
    MetricScene refined(1.25), manual(1.25);
    StructureAndMotionOptions options;
    options.metric = true;
    options.motionType = 1;
    options.focalLengthPrior = true;
    for (MetricScene* s : {&refined, &manual})
        for (Camera* c : s->cameras)
            c->knownFocalLength = 1.1 * kWidth / 2.0;
    options.sequence = &refined.sequence;
    // The weight divides by the number of cameras refined, three, and not by the six in the
    // sequence.
    const std::vector<Camera*> three(refined.cameras.begin(), refined.cameras.begin() + 3);
    refineMetricCameras(options, three, false);

    options.sequence = &manual.sequence;
    const double weight = 200.0 / 3.0 * 0.03125;
    for (int v = 0; v < 3; ++v) {
        Camera* c = manual.cameras[static_cast<std::size_t>(v)];
        CameraParameterization p(*c, options);
        // 2 * (1.1 * kWidth / 2) / kWidth = 1.1. The cast to float is needed for the exact
        // comparison below, because a target in double precision would differ in the last digits.
        const double target = static_cast<float>(2.0 * c->knownFocalLength / kWidth);
        // The parameterization keeps its constraints in reference-counted pointers, so the new
        // object needs no delete here.
        p.constraints.push_back(QnRefPtr<MetricOptimizerConstraint>(new SoftFocalLengthConstraint(weight, target)));
        refineMetricCamera(*c, p);
        const double focal = refined.cameras[static_cast<std::size_t>(v)]->normalisedMatrix.K(0, 0);
        // Both scenes hold the same data, so the two routes must agree to the last bit; a changed
        // weight, target or order of work would show here.
        EXPECT_EQ(focal, c->normalisedMatrix.K(0, 0)) << v;
        EXPECT_LT(focal, 1.25 - 1e-3) << v; // pulled towards 1.1
        EXPECT_GT(focal, 1.1 + 1e-3) << v;
    }
    EXPECT_EQ(refined.cameras[4]->normalisedMatrix.P, refined.truths[4]); // not in the set
}
