/*
 * Checks the estimation, refinement and application of a transform T that carries surveyed 3D
 * points into the frame of the solved cameras. Most tests start from a known similarity, generate
 * points and exact or noisy observations from it, and expect the solvers to return it. Two kinds
 * of data are used: image features, where cameras sharing one centre leave the overall scale open,
 * and pairs of 3D positions, which determine it. The failure tests preload the outputs with junk,
 * so that a reset by the callee can be told from an output left alone.
 */
#include "../src/qnPoseTransform.h"

#include "../src/qnMultiViewConstants.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>

#include <algorithm>
#include <cmath>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

using namespace SceneFixtures;

namespace {
// Builds X -> s R X + t. The scale multiplies the rotation block but not t, so t is given in
// target units.
Matrix34 similarity(double s, const Vector3& w, const Vector3& t)
{
    const Matrix33 R = rotationFromAxisAngle(w);
    Matrix34 T;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = s * R(r, c);
        T(r, 3) = t[r];
    }
    return T;
}

// Completes the affine transform with the row (0, 0, 0, 1), the form that the 4x4 functions take.
Matrix44 withRow3(const Matrix34& T)
{
    Matrix44 M;
    M.set_identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            M(r, c) = T(r, c);
    return M;
}

Matrix34 rows(const Matrix44& M) { return M.extract(3, 4); }

bool isIdentity(const Matrix44& M)
{
    Matrix44 I;
    I.set_identity();
    // Exact on purpose: the failure paths must write a true identity, not something near it.
    return (M - I).frobenius_norm() == 0.0;
}

Vector3 widenF(const Float3& v) { return Vector3(v[0], v[1], v[2]); }

// Positions are passed as floats, so even exact data carries rounding near 1e-7 relative; the 1e-5
// tolerances below allow for it.
Float3 f3(const Vector3& v)
{
    return Float3(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

// Survey points seen through T by nodal cameras at the origin looking in several directions.
struct SurveyScene {
    Scene scene;
    // Entry i of features, points and surveyed belongs to the same survey point, so tests may
    // alter one by index and know its partners.
    std::vector<Feature*> features;
    std::vector<Point3D*> points;
    std::vector<Vector4> surveyed;

    SurveyScene(const Matrix34& T, int count, double pixelNoise = 0.0, bool nodal = true, int views = 3)
    {
        std::vector<Camera*> cams;
        // Views differ by 0.5 rad of turn about y. With nodal false their centres also move by
        // (0.8, 0.1, 0) per view, and this baseline is what makes scale observable.
        for (int v = 0; v < views; ++v) {
            const Vector3 centre = nodal ? Vector3(0.0, 0.0, 0.0) : Vector3(0.8 * v, 0.1 * v, 0.0);
            const Matrix34 P = lookingCamera(centre, Vector3(0.0, 0.5 * v, 0.0));
            cams.push_back(scene.addCamera(&P));
        }
        // The fixed seed makes each scene repeatable from run to run.
        std::mt19937 random(3);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int i = 0; i < count; ++i) {
            // Deals the points out in turn: 8 points over 3 views give 3, 3 and 2.
            Camera* c = cams[static_cast<std::size_t>(i % views)];
            // A point in front of camera c after T: pick it there and carry it back.
            const Matrix33 R = c->normalisedMatrix.R;
            // u + 1 lies in 0 to 2, so the depth runs from 3 to 7. The sideways ranges grow with
            // the depth, which bounds the viewing angle at any distance.
            const double depth = 3.0 + 2.0 * (u(random) + 1.0);
            const Vector3 local(u(random) * 0.5 * depth, u(random) * 0.3 * depth, -depth);
            const Vector3 world = c->normalisedMatrix.C.extract(3) + R.transpose() * local;
            Vector4 moved(world[0], world[1], world[2], 1.0);
            if (c->isPointBehind(HomogeneousPoint{float(world[0]), float(world[1]), float(world[2]), 1.0f})) {
                // If the camera counts the point as behind, it is mirrored through the camera
                // centre. That keeps the line of sight and only swaps the side.
                const Vector3 other = c->normalisedMatrix.C.extract(3) - R.transpose() * local;
                moved = Vector4(other[0], other[1], other[2], 1.0);
            }
            // survey coordinates X with T X = moved
            const Matrix33 M = T.extract(3, 3);
            // Solves T X = moved by undoing the translation first and then the 3x3 block; the
            // other order would give a different point.
            const Vector3 X =
                vnl_inverse(M) * (Vector3(moved[0], moved[1], moved[2]) - Vector3(T(0, 3), T(1, 3), T(2, 3)));
            Track* track = scene.addTrack();
            Point3D* p = scene.addPoint(track, Vector4(X[0], X[1], X[2], 1.0));
            points.push_back(p);
            surveyed.push_back(Vector4(X[0], X[1], X[2], 1.0));
            // The feature sees the moved position while the point stores X, so only a transform
            // close to T reconciles the two.
            features.push_back(scene.observe(c, track, moved, pixelNoise));
        }
    }
};
} // namespace

TEST(PoseTransform, FiveUsableFeaturesGiveFalseTheIdentityAndNoInliers)
{
    // A 3x4 matrix has 11 unknowns up to scale and each feature gives two equations, so six are
    // needed. Seven are passed here, but one has an invalid point and one a camera without a
    // matrix, which leaves five.
    const Matrix34 T = similarity(1.0, Vector3(0.1, 0.2, -0.1), Vector3(0.3, 0.0, 0.2));
    SurveyScene s(T, 6);
    s.points[5]->setValid(false); // no valid point
    Camera* blind = s.scene.addCamera(nullptr);
    Track* track = s.scene.addTrack();
    s.scene.addPoint(track, Vector4(0.0, 0.0, 4.0, 1.0));
    std::vector<Feature*> features = s.features;
    features.push_back(s.scene.observeAt(blind, track, FeaturePosition{0.0f, 0.0f})); // no matrix
    Matrix44 out;
    // Junk in the matrix and two null entries in the list prove that the call itself resets both
    // outputs on failure.
    out.fill(3.0);
    std::vector<Feature*> inliers(2, nullptr);
    EXPECT_FALSE(calculateFeaturePoseTransform(out, inliers, features, true));
    EXPECT_TRUE(isIdentity(out));
    EXPECT_TRUE(inliers.empty());
    std::set<Point3D*> inlierPoints{s.points[0]};
    out.fill(3.0);
    EXPECT_FALSE(calculateRobustPoseTransform(out, inlierPoints, features));
    EXPECT_TRUE(isIdentity(out));
    EXPECT_TRUE(inlierPoints.empty());
}

TEST(PoseTransform, RobustTransformFromEightSurveyPointsOfAScaleTwoSimilarity)
{
    // Nodal cameras cannot see the scale: the transform is recovered up to it.
    const Matrix34 T = similarity(2.0, Vector3(0.2, -0.3, 0.15), Vector3(0.4, -0.2, 0.3));
    // All cameras sit at the origin, so multiplying s R and t by one factor moves each mapped
    // point along its line of sight. Scale 2 with t = (0.4, -0.2, 0.3) looks the same as scale 1
    // with (0.2, -0.1, 0.15).
    SurveyScene s(T, 8);
    Matrix44 out;
    std::set<Point3D*> inliers;
    ASSERT_TRUE(calculateRobustPoseTransform(out, inliers, s.features));
    EXPECT_LT(gapUpToScale(rows(out), T), 1e-3);
    EXPECT_EQ(inliers.size(), 8u);
    Matrix44 again;
    std::set<Point3D*> inliersAgain;
    ASSERT_TRUE(calculateRobustPoseTransform(again, inliersAgain, s.features));
    EXPECT_EQ((again - out).frobenius_norm(), 0.0); // seed 0 in every call
    EXPECT_EQ(inliersAgain, inliers);
}

TEST(PoseTransform, OutlyingSurveyPointsAreNotInliers)
{
    const Matrix34 T = similarity(1.0, Vector3(-0.1, 0.25, 0.05), Vector3(0.1, 0.2, -0.3));
    SurveyScene s(T, 20, 0.5);
    // Only the survey coordinates change; the features keep their old image positions. Three of
    // the 20 correspondences thus become wrong, and 17 inliers remain.
    for (int i : {2, 9, 15})
        s.points[static_cast<std::size_t>(i)]->setPosition(5.0f, -4.0f, 3.0f, 1.0f);
    Matrix44 out;
    std::set<Point3D*> inliers;
    ASSERT_TRUE(calculateRobustPoseTransform(out, inliers, s.features));
    EXPECT_LT(gapUpToScale(rows(out), T), 5e-3);
    EXPECT_EQ(inliers.size(), 17u);
    for (int i : {2, 9, 15})
        EXPECT_EQ(inliers.count(s.points[static_cast<std::size_t>(i)]), 0u);
}

TEST(PoseTransform, InlierThresholdNeverFallsBelowItsFloor)
{
    const Matrix34 T = similarity(1.0, Vector3(0.0, 0.1, 0.0), Vector3(0.0, 0.0, 0.0));
    SurveyScene s(T, 9);
    // Two features moved off their projections by just under and just over the floor.
    const float floor = std::sqrt(kMinInlierThresholdSquared);
    EXPECT_NEAR(floor, 0.04658475f, 1e-7f);
    // The offsets are about 0.0419 and 0.0513. The other seven features fit almost perfectly, so a
    // threshold taken from the residuals alone would be tiny and would reject the first one too.
    const struct {
        std::size_t index;
        float offset;
        bool inlier;
    } cases[] = {{1, 0.9f * floor, true}, {4, 1.1f * floor, false}};
    for (const auto& c : cases) {
        Feature* f = s.features[c.index];
        const FeaturePosition n = f->getNormalisedPosition();
        // Converts normalised -1..1 coordinates back to pixels. Only x is shifted, so the distance
        // from the projection equals the offset.
        f->setPosition(static_cast<float>((n.x + c.offset + 1.0) * kWidth / 2.0),
                       static_cast<float>((n.y + 1.0) * kHeight / 2.0));
    }
    std::vector<Feature*> inliers;
    findPoseTransformInliers(inliers, s.features, T);
    for (const auto& c : cases)
        EXPECT_EQ(std::count(inliers.begin(), inliers.end(), s.features[c.index]), c.inlier ? 1 : 0);
    EXPECT_EQ(inliers.size(), 8u);
}

TEST(PoseTransform, ThreePointRobustCasesByCount)
{
    Scene scene;
    const Matrix34 T = similarity(2.0, Vector3(0.3, -0.2, 0.5), Vector3(1.0, 2.0, -1.0));
    std::vector<Point3D*> points;
    std::vector<Float3> positions;
    const Vector3 ys[] = {{0.0, 0.0, 1.0}, {1.0, 0.5, 2.0}, {-1.0, 2.0, 0.5}, {0.5, -1.0, 1.5}, {2.0, 1.0, -1.0}};
    for (const Vector3& y : ys) {
        const Vector3 x = T * Vector4(y[0], y[1], y[2], 1.0);
        points.push_back(scene.addPoint(scene.addTrack(), Vector4(x[0], x[1], x[2], 1.0)));
        positions.push_back(f3(y));
    }
    ThreePointLinearPoseCalculator calculator;
    calculator.numberOfSamples = kRobustSampleCount;
    Matrix34 out;
    // One correspondence: the pure translation point - position.
    ASSERT_TRUE(calculator.calculateRobust(out, {points[1]}, {positions[1]}));
    // One pair says nothing about rotation or scale, so the 3x3 block has to stay the identity.
    const EuclideanPoint p1 = points[1]->getEuclideanPosition();
    EXPECT_NEAR(out(0, 3), p1.x - positions[1][0], 1e-6);
    EXPECT_NEAR(out(2, 3), p1.z - positions[1][2], 1e-6);
    EXPECT_EQ(out(0, 0), 1.0);
    EXPECT_EQ(out(0, 1), 0.0);
    // Two: the scale and both points map exactly.
    ASSERT_TRUE(calculator.calculateRobust(out, {points[0], points[1]}, {positions[0], positions[1]}));
    // Two pairs leave the turn about their connecting line open. For that reason the mapped points
    // are compared, not the matrix with T.
    for (int k : {0, 1}) {
        const Vector3 mapped = out * Vector4(positions[k][0], positions[k][1], positions[k][2], 1.0);
        const EuclideanPoint e = points[static_cast<std::size_t>(k)]->getEuclideanPosition();
        EXPECT_LT((mapped - Vector3(e.x, e.y, e.z)).magnitude(), 1e-5);
    }
    // Five: the similarity itself.
    ASSERT_TRUE(calculator.calculateRobust(out, points, positions));
    EXPECT_LT((out - T).frobenius_norm(), 1e-5);
    // No samples: false and the identity.
    for (int samples : {0, -3}) {
        // The same calculator and output are reused, so the identity seen here must have replaced
        // the good result of the call above.
        calculator.numberOfSamples = samples;
        EXPECT_FALSE(calculator.calculateRobust(out, points, positions));
        EXPECT_EQ(out(0, 0), 1.0);
        EXPECT_EQ(out(0, 3), 0.0);
    }
    SixPointLinearPoseCalculator six;
    six.numberOfSamples = 0;
    Matrix44 out44;
    SurveyScene s(similarity(1.0, Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.0, 0.0)), 8);
    EXPECT_FALSE(six.calculateRobust(out44, s.features));
    EXPECT_TRUE(isIdentity(out44));
}

TEST(PoseTransform, TwoPointSolveHandlesAnyAngleIncludingOppositeDirections)
{
    ThreePointLinearPoseCalculator calculator;
    const Float3 y0(0.0f, 0.0f, 0.0f);
    // Each case has scale 2, for example |(-1, 1.732, 0)| / |(1, 0, 0)|. In the opposite cases the
    // cross product of the two directions is zero and gives no rotation axis, so some
    // perpendicular axis must be chosen for the half turn.
    const struct {
        const char* name;
        Float3 y1, x0, x1;
    } cases[] = {
        {"same", Float3(1, 0, 0), Float3(1, 1, 1), Float3(3, 1, 1)},
        {"120 degrees", Float3(1, 0, 0), Float3(0, 0, 0), Float3(-1, 1.7320508f, 0)},
        {"opposite", Float3(1, 0, 0), Float3(0, 0, 0), Float3(-2, 0, 0)},
        {"opposite off axis", Float3(0, 1, 1), Float3(1, 2, 3), Float3(1, 0, 1)},
    };
    for (const auto& c : cases) {
        Matrix34 out;
        ASSERT_TRUE(calculator.calculateFromTwoPoints(out, y0, c.x0, c.y1, c.x1)) << c.name;
        const Vector3 m0 = out * Vector4(y0[0], y0[1], y0[2], 1.0);
        const Vector3 m1 = out * Vector4(c.y1[0], c.y1[1], c.y1[2], 1.0);
        EXPECT_LT((m0 - widenF(c.x0)).magnitude(), 1e-5) << c.name;
        EXPECT_LT((m1 - widenF(c.x1)).magnitude(), 1e-5) << c.name;
        const Matrix33 M = out.extract(3, 3);
        // The determinant of s R is s cubed, and the cube root keeps its sign. A plain -2 times
        // the identity would also map (1, 0, 0) to (-2, 0, 0), but it gives s = -2 and fails.
        const double s = std::cbrt(vnl_det(M));
        EXPECT_GT(s, 0.0) << c.name; // a proper similarity, never a reflection
        EXPECT_LT((M.transpose() * M / (s * s) - Matrix33().set_identity()).frobenius_norm(), 1e-6) << c.name;
    }
    Matrix34 out;
    // Zero distance between the source positions leaves no finite scale that could reach two
    // different targets.
    EXPECT_FALSE(calculator.calculateFromTwoPoints(out, y0, y0, y0, Float3(1, 0, 0))); // coincident positions
}

TEST(PoseTransform, RefinementsKeepAnExactTransform)
{
    const Matrix34 T = similarity(1.0, Vector3(0.1, -0.2, 0.3), Vector3(0.2, 0.1, -0.1));
    SurveyScene s(T, 10);
    // With a free scale the nodal features do not constrain it. The start already has residuals
    // near zero, so nothing should pull it away.
    for (bool fixedScale : {true, false}) {
        Matrix34 refined = T;
        refinePoseTransform(refined, s.features, fixedScale);
        EXPECT_LT((refined - T).frobenius_norm(), 1e-5) << fixedScale;
    }
    // 3-D refinements on points that are exactly T of their positions.
    Scene scene;
    const Matrix34 S = similarity(1.5, Vector3(-0.4, 0.2, 0.1), Vector3(1.0, -2.0, 0.5));
    std::vector<Point3D*> points;
    std::vector<Float3> positions;
    for (int i = 0; i < 6; ++i) {
        // These positions do not share a plane, which the affine fit needs to determine its 12
        // entries; six points give 18 equations.
        const Vector3 y(0.5 * i, std::sin(i), std::cos(2.0 * i));
        const Vector3 x = S * Vector4(y[0], y[1], y[2], 1.0);
        points.push_back(scene.addPoint(scene.addTrack(), Vector4(x[0], x[1], x[2], 1.0)));
        positions.push_back(f3(y));
    }
    Matrix34 rigid = S, affine = S;
    refineRigidPoseTransform(rigid, points, positions);
    refineAffinePoseTransform(affine, points, positions);
    // S has scale 1.5, so the rigid refinement must not force the scale to 1.
    EXPECT_LT((rigid - S).frobenius_norm(), 1e-5);
    EXPECT_LT((affine - S).frobenius_norm(), 1e-5);
}

TEST(PoseTransform, RefinementFromAHalfTurnStartKeepsItsAxis)
{
    const Matrix34 T = similarity(1.0, Vector3(0.0, kPi, 0.0), Vector3(0.1, 0.0, 0.2));
    Scene scene;
    std::vector<Point3D*> points;
    std::vector<Float3> positions;
    for (int i = 0; i < 5; ++i) {
        // The points lie in the plane z = 0.7 x - 1 but not on one line, which is enough to fix a
        // rotation.
        const Vector3 y(i, 1.0 - 0.3 * i * i, 0.7 * i - 1.0);
        const Vector3 x = T * Vector4(y[0], y[1], y[2], 1.0);
        points.push_back(scene.addPoint(scene.addTrack(), Vector4(x[0], x[1], x[2], 1.0)));
        positions.push_back(f3(y));
    }
    // Starts at the solution, so the test is about packing the start: a half turn read as no turn
    // would begin the search from the wrong rotation.
    Matrix34 refined = T;
    refineRigidPoseTransform(refined, points, positions);
    EXPECT_LT((refined - T).frobenius_norm(), 1e-5);
}

TEST(PoseTransform, FixedScaleKeepsTheStartScale)
{
    const Matrix34 truth = similarity(1.0, Vector3(0.1, 0.1, 0.0), Vector3(0.3, -0.1, 0.2));
    SurveyScene s(truth, 12, 0.5);
    // The scale is wrong by 1.5 and must stay so. The images can still be matched if t grows with
    // it, towards (0.45, -0.15, 0.3), which is why the gap below ignores scale.
    Matrix34 start = similarity(1.5, Vector3(0.12, 0.08, 0.01), Vector3(0.3, -0.1, 0.2));
    refinePoseTransform(start, s.features, true);
    double sum = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            sum += start(r, c) * start(r, c);
    // The squared entries of s R sum to 3 s squared, so dividing the root by sqrt(3) gives s.
    EXPECT_NEAR(std::sqrt(sum) / std::sqrt(3.0), 1.5, 1e-9);
    EXPECT_LT(gapUpToScale(start, truth), 2e-3); // the direction is still refined
}

TEST(PoseTransform, FeatureRefinementNeedsSixUsableFeatures)
{
    const Matrix34 T = similarity(1.0, Vector3(0.1, 0.0, 0.0), Vector3(0.0, 0.0, 0.0));
    SurveyScene s(T, 6);
    s.points[2]->setValid(false);
    Matrix44 transform = withRow3(similarity(1.0, Vector3(0.12, 0.0, 0.0), Vector3(0.0, 0.0, 0.0)));
    // Unlike the calculating functions, which write the identity on failure, a refinement that
    // cannot run must leave its input as it was.
    const Matrix44 before = transform;
    EXPECT_FALSE(refineFeaturePoseTransform(transform, s.features, true));
    EXPECT_EQ((transform - before).frobenius_norm(), 0.0);
    // Restoring the sixth point is the only change, so the count alone decided the refusal.
    s.points[2]->setValid(true);
    EXPECT_TRUE(refineFeaturePoseTransform(transform, s.features, true));
    EXPECT_LT((rows(transform) - T).frobenius_norm(), 1e-5);
    EXPECT_EQ(transform(3, 3), 1.0);
}

TEST(PoseTransform, RigidTransformRejectsUnequalOrEmptyLists)
{
    Scene scene;
    std::vector<Point3D*> points{scene.addPoint(scene.addTrack(), Vector4(1.0, 2.0, 3.0, 1.0))};
    const std::vector<Float3> two{Float3(0, 0, 0), Float3(1, 0, 0)};
    Matrix44 out;
    // Preloaded so that an emptied set proves the reset, even though the call fails on the list
    // sizes.
    std::set<Point3D*> inliers{points[0]};
    EXPECT_FALSE(calculateRigidPoseTransform(out, inliers, points, two, {}));
    EXPECT_TRUE(isIdentity(out));
    EXPECT_TRUE(inliers.empty());
    EXPECT_FALSE(calculateRigidPoseTransform(out, inliers, {}, {}, {}));
    EXPECT_FALSE(calculatePointPoseTransform(out, points, two));
}

TEST(PoseTransform, RigidTransformMapsSurveyedCoordinatesIntoTheScene)
{
    // Cameras with distinct centres see T X of the surveyed X, the reconstruction holds T X:
    // the result maps surveyed coordinates into the frame the cameras observe, scale included.
    const Matrix34 T = similarity(1.7, Vector3(0.05, 0.1, -0.05), Vector3(0.2, -0.1, 0.1));
    // Nodal is false here: the distinct centres let the features confirm the scale of 1.7 as well.
    SurveyScene s(T, 10, 0.0, false);
    std::vector<Float3> positions;
    // Pairs each surveyed X with T X, the place where the cameras observe it, so points and
    // features agree on the same T.
    for (const Vector4& X : s.surveyed)
        positions.push_back(f3(T * X));
    Matrix44 out;
    std::set<Point3D*> inliers;
    ASSERT_TRUE(calculateRigidPoseTransform(out, inliers, s.points, positions, s.features));
    EXPECT_LT((rows(out) - T).frobenius_norm(), 1e-4);
    EXPECT_EQ(inliers.size(), 10u);
}

TEST(PoseTransform, ApplyMovesCamerasAndPointsAndFlipsPointsBehind)
{
    Scene scene;
    const Matrix34 P = lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.0, 0.0));
    Camera* seen = scene.addCamera(&P);
    Camera* unset = scene.addCamera(nullptr);
    Track* front = scene.addTrack();
    Track* back = scene.addTrack();
    Point3D* a = scene.addPoint(front, Vector4(0.1, 0.2, 4.0, 1.0));
    Point3D* b = scene.addPoint(back, Vector4(-0.1, -0.2, -4.0, 1.0)); // behind
    Point3D* invalid = scene.addPoint(scene.addTrack(), Vector4(1.0, 1.0, 1.0, 1.0));
    invalid->setValid(false);
    scene.observe(seen, front, a->getPositionDouble());
    // The point behind also has a feature in the camera without a matrix, which cannot tell on
    // which side the point lies; the flip has to rest on the other camera.
    scene.observeAt(unset, back, FeaturePosition{0.0f, 0.0f});
    // Negating all four homogeneous coordinates names the same point, so this is still an
    // observation of b.
    scene.observe(seen, back, -b->getPositionDouble());
    // Cameras become P T and points T^-1 X, so P X is kept; the point behind is turned to the front.
    Matrix44 T;
    T.set_identity();
    // A shift of 10 along z; its inverse takes the points from z = 4 to -6 and from -4 to -14.
    T(2, 3) = 10.0;
    ASSERT_TRUE(applyPoseTransform(T, {seen, unset}, {a, b, invalid}));
    EXPECT_FALSE(unset->normalisedMatrix.valid);
    EXPECT_NEAR(seen->normalisedMatrix.P.frobenius_norm(), 1.0, 1e-12);
    for (Point3D* p : {a, b}) {
        // Homogeneous positions come back with unit length, so coordinates must be divided by W
        // before they are compared.
        const HomogeneousPoint h = p->getPosition();
        EXPECT_NEAR(std::sqrt(h.X * h.X + h.Y * h.Y + h.Z * h.Z + h.W * h.W), 1.0f, 1e-6f);
    }
    EXPECT_NEAR(a->getPosition().Z / a->getPosition().W, -6.0f, 1e-5f);
    EXPECT_NEAR(b->getPosition().Z / b->getPosition().W, -14.0f, 1e-5f);
    EXPECT_GT(a->getPosition().W, 0.0f);
    // A flip negates X, Y, Z and W together. The quotient Z / W stays at -14, and only the sign of
    // W shows that it happened.
    EXPECT_LT(b->getPosition().W, 0.0f); // flipped
    const FeaturePosition was = project(P, Vector4(0.1, 0.2, 4.0, 1.0));
    const FeaturePosition now = project(seen->normalisedMatrix.P, a->getPositionDouble());
    EXPECT_NEAR(now.x, was.x, 1e-6);
    EXPECT_NEAR(now.y, was.y, 1e-6);
    // Still exactly 1: an invalid point is neither moved nor scaled to unit length.
    EXPECT_EQ(invalid->getPosition().X, 1.0f);
}
