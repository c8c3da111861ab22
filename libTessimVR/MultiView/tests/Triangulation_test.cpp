/*
 * Checks how a 3D point is computed from a track's observations, using synthetic cameras for which
 * the true point is known. TrackScene puts a few cameras in front of one fixed point and records
 * its image in each of them on a single track. The tests then pass the track's first feature and
 * that camera's matrix to the code under test. Some call the whole-track drivers, others gather
 * matrices and positions first and then solve, refine and score in separate steps.
 * TriangulationResult carries the error threshold in and the point, errors and validity out, so
 * tests that judge validity set the threshold before the call.
 */
#include "libTessimVR/MultiView/qnTriangulation.h"

#include "SceneFixtures.h"

#include <vnl/algo/vnl_svd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace SceneFixtures;

namespace {
// Camera i is placed at (0.4 i - 0.6, 0.1 i, 0), so three views span 0.8 in x while X lies at z =
// 5. That spread gives enough parallax to fix the depth.
struct TrackScene {
    Scene scene;
    Track* track = nullptr;
    Feature* first = nullptr;
    Vector4 X{0.3, -0.2, 5.0, 1.0};

    // Zero noise gives observations that agree with X, which the tests with tight error bounds
    // rely on. Positive noise is for tests that need an error above zero.
    explicit TrackScene(int views, double pixelNoise = 0.0)
    {
        track = scene.addTrack();
        for (int i = 0; i < views; ++i) {
            const Matrix34 P = lookingCamera(Vector3(0.4 * i - 0.6, 0.1 * i, 0.0), Vector3(0.0, 0.03 * i, 0.0));
            Camera* c = scene.addCamera(&P);
            Feature* f = scene.observe(c, track, X, pixelNoise);
            if (i == 0)
                first = f;
        }
    }
    // Needs a scene with at least one view, since first stays null otherwise. The reference points
    // into the first camera, so tests that clear matrices leave camera 0 alone.
    const Matrix34& P0() const { return first->getCamera()->normalisedMatrix.P; }
};

// Removes the homogeneous scale, so results can be compared whatever length the solver gave them.
// w must not be zero.
Vector3 euclideanOf(const vnl_vector_fixed<float, 4>& p) { return Vector3(p[0] / p[3], p[1] / p[3], p[2] / p[3]); }

double unitLength(const vnl_vector_fixed<float, 4>& p)
{
    return std::sqrt(static_cast<double>(p[0]) * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
}
} // namespace

using Driver = bool (*)(TriangulationResult&, const Feature&, const Matrix34&, bool);

// The three drivers share one signature, so a single table runs them all on the same scene and the
// same bounds.
TEST(Triangulation, EveryDriverRecoversASyntheticPoint)
{
    const struct {
        const char* name;
        Driver driver;
    } drivers[] = {{"levenberg-marquardt", triangulateTrack},
                   {"gauss-newton", triangulateTrackGaussNewton},
                   {"linear", triangulateTrackLinear}};
    TrackScene s(4);
    for (const auto& d : drivers) {
        TriangulationResult r;
        // The threshold is an input: validity is judged against it, and the last check of the loop
        // makes sure the driver left it unchanged.
        r.errorThreshold = 1e-6f;
        ASSERT_TRUE(d.driver(r, *s.first, s.P0(), false)) << d.name;
        EXPECT_LT((euclideanOf(r.point) - Vector3(0.3, -0.2, 5.0)).magnitude(), 2e-3) << d.name;
        EXPECT_LT(r.meanSquaredError, 1e-9f) << d.name;
        EXPECT_TRUE(r.valid) << d.name;
        EXPECT_EQ(r.errorThreshold, 1e-6f) << d.name;
    }
}

// Refinement takes its start from the point stored on the track. It must refuse when there is
// none, and also when the stored point has been marked invalid.
TEST(Triangulation, RefineDriversStartFromTheTracksPointAndNeedOne)
{
    TrackScene s(3);
    TriangulationResult r;
    r.errorThreshold = 1.0f;
    EXPECT_FALSE(refineTrackPoint(r, *s.first, s.P0(), false)); // no point yet
    EXPECT_FALSE(r.valid);
    // The start is off by 0.01 in x and y and by 0.1 in depth, more than the 2e-3 allowed below,
    // so returning it unrefined would fail.
    Point3D* p = s.scene.addPoint(s.track, Vector4(0.31, -0.19, 5.1, 1.0));
    ASSERT_TRUE(refineTrackPoint(r, *s.first, s.P0(), false));
    EXPECT_LT((euclideanOf(r.point) - Vector3(0.3, -0.2, 5.0)).magnitude(), 2e-3);
    EXPECT_NEAR(unitLength(r.point), 1.0, 1e-6);
    p->setValid(false);
    EXPECT_FALSE(refineTrackPointGaussNewton(r, *s.first, s.P0(), false));
}

TEST(Triangulation, ValidityIsStrictlyBelowFactorTimesThresholdExceptForUserTracks)
{
    // Noise is essential here: with exact observations the error would be near zero and the
    // thresholds derived from it would not separate the cases.
    TrackScene s(3, 2.0);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    ASSERT_TRUE(gatherTrackObservations(cameras, points, *s.first, s.P0(), false));
    float X[4];
    triangulateLinear(X, cameras, points, false);
    // Only the mean error is wanted from this probe. Solving once and reusing X below keeps that
    // error identical in each case, so equality can be tested exactly.
    TriangulationResult probe;
    fillTriangulationResult(probe, X, cameras, points, false, 1.0f);
    const float error = probe.meanSquaredError;
    ASSERT_GT(error, 0.0f);

    // Halving a float and doubling it again loses nothing, so error / 2 with factor 2 lands
    // exactly on the bound and must fail. In the last row 0.5 x 1.333 = 0.6665 of the error is
    // still too low.
    const struct {
        float threshold;
        float factor;
        bool userTrack;
        bool valid;
    } cases[] = {
        {error, 1.0f, false, false}, // equal is not below
        {error * 1.01f, 1.0f, false, true},
        {error / 2.0f, 2.0f, false, false}, // exactly factor x threshold
        {0.0f, 1.0f, true, true},           // a user track is always valid
        {error * 0.5f, 1.333f, false, false},
    };
    for (const auto& c : cases) {
        TriangulationResult r;
        r.errorThreshold = c.threshold;
        fillTriangulationResult(r, X, cameras, points, c.userTrack, c.factor);
        EXPECT_EQ(r.valid, c.valid) << c.threshold << " x " << c.factor;
        EXPECT_EQ(r.errorThreshold, c.threshold);
        EXPECT_GE(r.maxSquaredError, r.meanSquaredError);
    }
}

// Of four views, camera 3 drops out for lack of a matrix, leaving 3. Asking for key frames also
// drops camera 2, leaving 2. Without camera 1 a single observation remains, which is too few, so
// the call returns false.
TEST(Triangulation, GatherSkipsCamerasWithoutMatrixAndNonKeyFramesWhenAsked)
{
    TrackScene s(4);
    s.scene.cameras[2]->keyFrame = false;
    s.scene.cameras[3]->normalisedMatrix.clear();
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    EXPECT_TRUE(gatherTrackObservations(cameras, points, *s.first, s.P0(), false));
    EXPECT_EQ(cameras.size(), 3u);
    // The same vectors are passed again and their sizes go down, so each call must replace the old
    // contents instead of appending.
    EXPECT_TRUE(gatherTrackObservations(cameras, points, *s.first, s.P0(), true));
    EXPECT_EQ(cameras.size(), 2u);
    s.scene.cameras[1]->normalisedMatrix.clear();
    EXPECT_FALSE(gatherTrackObservations(cameras, points, *s.first, s.P0(), true));
    EXPECT_EQ(cameras.size(), 1u); // the feature's own observation stays

    // A feature without a track has just its own observation. That cannot fix a point, so
    // triangulation fails, but a given point can still be scored against it.
    Feature* lone = s.scene.observe(s.scene.cameras[0].get(), nullptr, s.X);
    TriangulationResult r;
    r.errorThreshold = 1.0f;
    EXPECT_FALSE(triangulateTrack(r, *lone, s.P0(), false));
    const float X[4] = {0.3f, -0.2f, 5.0f, 1.0f};
    evaluatePointForTrack(r, X, *lone, s.P0(), false); // the single own observation
    EXPECT_LT(r.meanSquaredError, 1e-9f);
    EXPECT_TRUE(r.valid);
}

// Compares the error before and after refinement with the same scoring function, so the check does
// not depend on the value the refinement itself returns.
TEST(Triangulation, GaussNewtonNeverRaisesTheErrorAndReportsTheKeptPoint)
{
    TrackScene s(3, 1.0);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    gatherTrackObservations(cameras, points, *s.first, s.P0(), false);
    float start[4];
    triangulateLinear(start, cameras, points, false);
    start[0] += 0.01f; // off the optimum
    TriangulationResult before;
    fillTriangulationResult(before, start, cameras, points, false, 1.0f);
    float X[4] = {start[0], start[1], start[2], start[3]};
    refinePointGaussNewton(X, cameras, points);
    TriangulationResult after;
    fillTriangulationResult(after, X, cameras, points, false, 1.0f);
    EXPECT_LE(after.meanSquaredError, before.meanSquaredError);
    EXPECT_NEAR(std::sqrt(X[0] * X[0] + X[1] * X[1] + X[2] * X[2] + X[3] * X[3]), 1.0f, 1e-6f);

    // A single view leaves the normal matrix singular: the start comes back with the cut-off error.
    const std::vector<Matrix34> one(1, cameras[0]);
    const std::vector<FeaturePosition> onePoint(1, points[0]);
    float Y[4] = {0.0f, 0.0f, 5.0f, 1.0f};
    const float e = refinePointGaussNewton(Y, one, onePoint);
    EXPECT_FLOAT_EQ(e, std::numeric_limits<float>::max());
    // The ratio is compared because the returned point may have been rescaled; z / w is the same
    // for any scale.
    EXPECT_NEAR(Y[2] / Y[3], 5.0f, 1e-5f);
}

TEST(Triangulation, GaussNewtonReportsTheErrorBeforeItsThirdStep)
{
    // Exact observations and a far start: every step lowers the error, so all three are taken
    // and the reported error is the one evaluated before the last, above that of the result.
    TrackScene s(3);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    gatherTrackObservations(cameras, points, *s.first, s.P0(), false);
    float X[4] = {2.0f, 1.5f, 5.0f, 1.0f};
    const float reported = refinePointGaussNewton(X, cameras, points);
    TriangulationResult r;
    fillTriangulationResult(r, X, cameras, points, false, 1.0f);
    EXPECT_GT(reported, 0.0f);
    // A caller that needs the error of the returned point has to score it again, as done here,
    // because the returned value belongs to the point one step earlier.
    EXPECT_GT(reported, r.meanSquaredError);
    EXPECT_LT(reported, 1e-3f);
}

TEST(Triangulation, RefinePointReturnsAUnitLengthPoint)
{
    TrackScene s(3, 1.0);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    gatherTrackObservations(cameras, points, *s.first, s.P0(), false);
    // This is (0.3, -0.2, 5, 1) times 10: the true point at another scale, so the unit length
    // checked below has to come from the refinement.
    float X[4] = {3.0f, -2.0f, 50.0f, 10.0f};
    const float e = refinePoint(X, cameras, points, true);
    EXPECT_NEAR(std::sqrt(X[0] * X[0] + X[1] * X[1] + X[2] * X[2] + X[3] * X[3]), 1.0f, 1e-6f);
    EXPECT_GT(e, 0.0f);
    EXPECT_LT(e, 1e-5f);
}

// A point with w = 0 lies at infinity and must give exactly 0. For a finite point the value lies
// above 0 and at most 1, and it shrinks as the cameras move together.
TEST(Triangulation, ConditioningIsZeroForWZeroAndFallsWithTheBaseline)
{
    TrackScene wide(3);
    TriangulationResult r;
    r.point = vnl_vector_fixed<float, 4>(0.3f, -0.2f, 5.0f, 0.0f);
    EXPECT_EQ(triangulationConditioning(r, *wide.first, wide.P0(), false), 0.0f);
    r.point[3] = 1.0f;
    const float wideValue = triangulationConditioning(r, *wide.first, wide.P0(), false);

    // Built by hand because TrackScene fixes its own spacing. These cameras span 0.02 in x against
    // 0.8 in the wide scene, a fortieth, and the same r.point is used for both values.
    Scene narrow;
    Track* t = narrow.addTrack();
    Feature* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        const Matrix34 P = lookingCamera(Vector3(0.01 * i, 0.0, 0.0), Vector3(0.0, 0.0, 0.0));
        Feature* f = narrow.observe(narrow.addCamera(&P), t, wide.X);
        if (!first)
            first = f;
    }
    const float narrowValue = triangulationConditioning(r, *first, first->getCamera()->normalisedMatrix.P, false);
    EXPECT_GT(wideValue, 0.0f);
    EXPECT_LE(wideValue, 1.0f);
    EXPECT_LT(narrowValue, wideValue * 0.1f);
}

TEST(Triangulation, MidpointOfBackProjectionsMeetsAtThePointAndHalvesASkewGap)
{
    const Matrix34 P1 = lookingCamera(Vector3(-0.5, 0.0, 0.0), Vector3(0.0, 0.05, 0.0));
    const Matrix34 P2 = lookingCamera(Vector3(0.5, 0.1, 0.0), Vector3(0.0, -0.05, 0.02));
    // The pseudo-inverse maps an image point to some point on its viewing ray. Together with the
    // camera centre this fixes the ray.
    const auto inverse = [](const Matrix34& P) {
        return vnl_matrix_fixed<double, 4, 3>(vnl_svd<double>(P.as_ref(), 0.0).pinverse());
    };
    const auto centre = [](const Matrix34& P) {
        const CameraMatrix m(P);
        return Vector3(m.C[0], m.C[1], m.C[2]);
    };
    const Vector4 X(0.3, -0.2, 5.0, 1.0);
    const Vector3 m = midpointOfBackProjections(inverse(P1), inverse(P2), centre(P1), centre(P2), P1 * X, P2 * X);
    // The rays truly meet here and everything is computed in double, hence a far tighter bound
    // than for the float results above.
    EXPECT_LT((m - Vector3(0.3, -0.2, 5.0)).magnitude(), 1e-9);

    // Rays through two points 0.2 apart in y: the midpoint is their mean.
    const Vector4 up(0.0, 0.1, 5.0, 1.0), down(0.0, -0.1, 5.0, 1.0);
    const Matrix34 L = lookingCamera(Vector3(-1.0, 0.1, 0.0), Vector3(0.0, 0.0, 0.0));
    const Matrix34 R = lookingCamera(Vector3(1.0, -0.1, 0.0), Vector3(0.0, 0.0, 0.0));
    // The left ray stays at y = 0.1 and the right one at y = -0.1. They pass closest at x = 0, z =
    // 5, so the midpoint is (0, 0, 5).
    const Vector3 skew = midpointOfBackProjections(inverse(L), inverse(R), centre(L), centre(R), L * up, R * down);
    EXPECT_LT((skew - Vector3(0.0, 0.0, 5.0)).magnitude(), 1e-9);
}
