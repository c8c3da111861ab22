/*
 * These tests check the camera parameterisations behind the bundle adjuster: what a pack into
 * parameters keeps or drops, which adjuster and focal mode the options select, and which cameras
 * enter an adjustment window. Most of them run a round trip, in which packCamera fills the
 * parameters, scale and tag and unpackCamera rebuilds a matrix from those same three values. The
 * derivative tests start from such parameters and compare the closed forms with differences of the
 * unpacked results. Metric adjusters also read data from the cameras list, and in some modes from
 * the sequence, so those pointers are set before a pack or unpack.
 */
#include "libTessimVR/MultiView/qnBundleAdjuster.h"
#include "../src/qnBundleAdjustment.h"

#include "BundleSceneFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace BundleSceneFixtures;

namespace {

// Sums over all twelve entries without normalising, so two matrices that differ only by a common
// factor still show a gap. The round trips must therefore restore the scale as well as the shape.
double gap(const Matrix34& a, const Matrix34& b) { return (a - b).frobenius_norm(); }

// Packs as camera 0, so the camera under test must come first in the adjuster's list. Eight
// doubles hold the metric models, which use at most seven; the eleven of the projective model
// would not fit, so its test brings its own buffer.
Matrix34 packAndUnpack(const BundleAdjuster& adjuster, const Matrix34& P)
{
    double params[8];
    double scale = 0.0;
    int tag = -1;
    adjuster.packCamera(0, P, params, scale, tag);
    return adjuster.unpackCamera(0, params, tag, scale);
}

} // namespace

// The matrix gets a skew, a shifted principal point and a second focal length of its own, none of
// which the seven metric parameters can hold. The round trip must drop these and still return the
// first focal length, the rotation and the centre.
TEST(BundleAdjusterVariants, MetricPackKeepsOnlyTheFocalLength)
{
    BundleScene scene(1, 0, 0.0, false);
    Camera* camera = scene.cameras[0];
    camera->pixelAspect = 1.1;
    const CameraMatrix truth(scene.truths[0]);
    Matrix33 K = truth.K;
    K(0, 1) = 0.02;
    K(0, 2) = 0.05;
    K(1, 2) = -0.03;
    K(1, 1) = 1.7;
    Matrix34 P;
    composeProjectionMatrix(P, K, truth.R, Vector3(0.3, -0.2, 0.1));
    camera->setNormalisedProjection(P);
    const std::vector<Camera*> cameras{camera};
    MetricBundleAdjuster adjuster(7, 0);
    adjuster.cameras = &cameras;
    const CameraMatrix back(packAndUnpack(adjuster, P));
    const double w = camera->box.width(), h = camera->box.height();
    EXPECT_NEAR(back.K(0, 0), K(0, 0), 1e-9);
    // The second focal length is rebuilt from the first, the pixel aspect and the image shape, so
    // the 1.7 set above is lost. A focal length of 1.25 in a 16:9 image would give 1.25 * 1.1 * 16
    // / 9, about 2.44.
    EXPECT_NEAR(back.K(1, 1), K(0, 0) * 1.1 * w / h, 1e-9);
    EXPECT_NEAR(back.K(0, 1), 0.0, 1e-12);
    EXPECT_NEAR(back.K(0, 2), 0.0, 1e-12);
    EXPECT_NEAR(back.K(1, 2), 0.0, 1e-12);
    EXPECT_LT((back.R - truth.R).frobenius_norm(), 1e-9);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(back.C[k], Vector3(0.3, -0.2, 0.1)[k], 1e-9);
}

// At an angle of pi the sine is zero, so the rotation axis can't be read from R minus its
// transpose and has to come from the symmetric part. Each coordinate axis is tried because a
// different diagonal entry of R stands out for each.
TEST(BundleAdjusterVariants, HalfTurnSurvivesTheMetricPack)
{
    BundleScene scene(1, 0, 0.0, false);
    Camera* camera = scene.cameras[0];
    const std::vector<Camera*> cameras{camera};
    // Yawed exactly 180 degrees: the rotation's antisymmetric part vanishes.
    for (const Vector3& axis : {Vector3(0.0, M_PI, 0.0), Vector3(M_PI, 0.0, 0.0), Vector3(0.0, 0.0, M_PI)}) {
        const Matrix34 P = lookingAlongZ(Vector3(0.5, 0.1, -0.3), axis, 1.25);
        camera->setNormalisedProjection(P);
        // Six parameters with focal mode 2 leave the focal length out, so it has to come back from
        // the camera itself. That is why the camera is given the same matrix first.
        MetricBundleAdjuster metric(6, 2);
        metric.cameras = &cameras;
        EXPECT_LT(gap(packAndUnpack(metric, P), P), 1e-9);
        // The nodal model has no parameters for the centre, so only a camera at the origin can
        // survive its round trip.
        const Matrix34 turning = lookingAlongZ(Vector3(0.0, 0.0, 0.0), axis, 1.25);
        camera->setNormalisedProjection(turning);
        NodalMetricBundleAdjuster nodal(3, 2);
        nodal.cameras = &cameras;
        EXPECT_LT(gap(packAndUnpack(nodal, turning), turning), 1e-9);
    }
}

TEST(BundleAdjusterVariants, ProjectivePackRestoresTheMatrixAndTagsTheLargestEntry)
{
    Matrix34 P;
    // Entries 1 and 4 tie in magnitude with opposite signs, so the tag shows which of them wins
    // and the scale shows that its sign is kept.
    const double v[12] = {0.3, -2.0, 0.1, 0.5, 2.0, 0.4, -0.2, 1.0, 0.1, 0.2, -0.3, 0.7};
    for (int k = 0; k < 12; ++k)
        P(k / 4, k % 4) = v[k];
    // Eleven parameters stand for twelve entries because the tagged one is carried by the scale
    // instead.
    ProjectiveBundleAdjuster projective(11, 0);
    double params[11], scale = 0.0;
    int tag = -1;
    projective.packCamera(0, P, params, scale, tag);
    EXPECT_EQ(tag, 4); // a later entry wins a tie of magnitudes
    EXPECT_EQ(scale, 2.0);
    EXPECT_LT(gap(projective.unpackCamera(0, params, tag, scale), P), 1e-15);

    NodalProjectiveBundleAdjuster nodal(8, 0);
    nodal.packCamera(0, P, params, scale, tag);
    // The same entry has index 1 * 4 + 0 = 4 in the full matrix but 1 * 3 + 0 = 3 here, so a tag
    // is only meaningful to the model that made it.
    EXPECT_EQ(tag, 3); // row 1, column 0 of the left block
    const Matrix34 back = nodal.unpackCamera(0, params, tag, scale);
    for (int r = 0; r < 3; ++r) {
        // The fourth column of P, (0.5, 1.0, 0.7), is not stored and comes back as exact zeros.
        EXPECT_EQ(back(r, 3), 0.0);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(back(r, c), P(r, c), 1e-15);
    }
}

TEST(BundleAdjusterVariants, FocalModesTakePrecedenceTwoThreeOneZero)
{
    struct Case {
        bool fixEach, known, common;
        int mode;
    };
    // The first row sets all three switches and must give 2, and the third sets known and common
    // and must give 3. Together with the single switches this fixes the whole order.
    const Case cases[] = {{true, true, true, 2},   {true, false, false, 2}, {false, true, true, 3},
                          {false, true, false, 3}, {false, false, true, 1}, {false, false, false, 0}};
    for (const Case& c : cases)
        for (unsigned motion : {0u, 1u}) {
            StructureAndMotionOptions options;
            options.metric = true;
            options.motionType = motion;
            options.fixedFocalLength = c.known;
            options.commonFocalLength = c.common;
            const std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, c.fixEach);
            EXPECT_EQ(adjuster->focalMode, c.mode);
            // Three parameters for the rotation, three more for the centre when the camera moves,
            // and one for the focal length only in mode 0. A moving camera thus has 7 in mode 0
            // and 6 otherwise, a turning one 4 or 3.
            const unsigned expected = (motion == 0 ? 3u : 6u) + (c.mode == 0 ? 1u : 0u);
            EXPECT_EQ(adjuster->parametersPerCamera, expected);
            if (motion == 0)
                EXPECT_NE(dynamic_cast<NodalMetricBundleAdjuster*>(adjuster.get()), nullptr);
            else
                EXPECT_NE(dynamic_cast<MetricBundleAdjuster*>(adjuster.get()), nullptr);
        }
    // Without the metric switch the focal options have no effect: the mode stays 0 and the
    // parameter count stays full, though both a known focal length and fixEach are asked for.
    StructureAndMotionOptions projective;
    projective.motionType = 1;
    projective.fixedFocalLength = true;
    const std::unique_ptr<BundleAdjuster> free = createBundleAdjuster(projective, true);
    EXPECT_NE(dynamic_cast<ProjectiveBundleAdjuster*>(free.get()), nullptr);
    EXPECT_EQ(free->focalMode, 0);
    EXPECT_EQ(free->parametersPerCamera, 11u);
    projective.motionType = 0;
    const std::unique_ptr<BundleAdjuster> nodal = createBundleAdjuster(projective, true);
    EXPECT_NE(dynamic_cast<NodalProjectiveBundleAdjuster*>(nodal.get()), nullptr);
    EXPECT_EQ(nodal->parametersPerCamera, 8u);
}

// Each mode gets a different expected value, 2.0, 1.25 and 1.5625, so taking the focal length from
// the wrong source can't pass unnoticed.
TEST(BundleAdjusterVariants, MetricFocalModesPickTheirFocalLength)
{
    BundleScene scene(2, 0, 0.0, false);
    Camera* camera = scene.cameras[1];
    // This one is in pixels, while K is normalised: mode 3 converts it by 2 / width, so 1500
    // becomes 1500 * 2 / 1920 = 1.5625.
    camera->knownFocalLength = 1500.0;
    // Only the second camera is being packed. Mode 1 has to find the root through the sequence,
    // since it isn't in this list.
    const std::vector<Camera*> cameras{camera};
    Matrix33 rootK = scene.cameras[0]->normalisedMatrix.K;
    rootK(0, 0) = 2.0;
    rootK(1, 1) = 2.0 * 16.0 / 9.0;
    Matrix34 rootP;
    composeProjectionMatrix(rootP, rootK, scene.cameras[0]->normalisedMatrix.R, Vector3(0.0, 0.0, 0.0));
    scene.cameras[0]->setNormalisedProjection(rootP);
    const struct {
        int mode;
        double focal;
    } cases[] = {{1, 2.0}, {2, 1.25}, {3, 1500.0 * 2.0 / 1920.0}};
    for (const auto& c : cases) {
        MetricBundleAdjuster adjuster(6, c.mode);
        adjuster.sequence = &scene.sequence;
        adjuster.cameras = &cameras;
        const CameraMatrix back(packAndUnpack(adjuster, camera->normalisedMatrix.P));
        EXPECT_NEAR(back.K(0, 0), c.focal, 1e-9) << c.mode;
    }
    // A sequence without a root camera: the camera's own focal length stands in.
    scene.sequence.setRootCamera(nullptr);
    MetricBundleAdjuster rootless(6, 1);
    rootless.sequence = &scene.sequence;
    rootless.cameras = &cameras;
    EXPECT_NEAR(CameraMatrix(packAndUnpack(rootless, camera->normalisedMatrix.P)).K(0, 0), 1.25, 1e-9);
}

TEST(BundleAdjusterVariants, WindowCandidatesFollowTheWindowSize)
{
    std::vector<std::unique_ptr<Camera>> owned;
    std::vector<std::pair<Camera*, double>> candidates;
    // Scores fall from 100 for view 0 to 81 for view 19, so a view number is also its rank.
    for (int i = 0; i < 20; ++i) {
        owned.push_back(std::make_unique<Camera>(i, Box2i{0, 0, 99, 99}, 0.0, 1.0f));
        candidates.emplace_back(owned.back().get(), 100.0 - i);
    }
    const auto take = [&](std::size_t count, std::size_t window) {
        return selectWindowCandidates(
            std::vector<std::pair<Camera*, double>>(candidates.begin(), candidates.begin() + count), window);
    };
    // Up to ten candidates all pass whatever the window. Above that, windows 1 and 3 keep ten,
    // while window 5 keeps 16 of 20 and all of 15.
    const struct {
        std::size_t count, window, expected;
    } cases[] = {{9, 1, 9}, {9, 3, 9}, {10, 2, 10}, {15, 3, 10}, {20, 1, 10}, {20, 5, 16}, {15, 5, 15}, {0, 3, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(take(c.count, c.window).size(), c.expected) << c.count << " candidates, window " << c.window;
    // The best ten of fifteen.
    const std::vector<Camera*> best = take(15, 2);
    for (const Camera* c : best)
        EXPECT_LT(c->view, 10);
    // Ties at the bar all pass.
    for (int i = 9; i < 20; ++i)
        candidates[i].second = 50.0;
    // Nine candidates stay above 50 and eleven now share it. The tenth score is the bar, so the
    // selection keeps 9 + 11 = 20 and must not cut the list at ten.
    EXPECT_EQ(take(20, 1).size(), 20u);
}

TEST(BundleAdjusterVariants, WindowOfTheNewestCamera)
{
    BundleScene scene(5, 60, 0.5, false);
    StructureAndMotionOptions options;
    options.sequence = &scene.sequence;
    options.metric = true;
    options.motionType = 1;
    options.printDetails = true;
    // Camera 4 sees only half of the points: it shares too little with camera 0's points to be
    // in the window, but enough to be held fixed.
    std::vector<Feature*> dropped(scene.cameras[4]->features.begin(), scene.cameras[4]->features.begin() + 30);
    // The features were copied out first, so this loop doesn't walk the camera's own list while
    // deleteFeature changes it.
    for (Feature* f : dropped)
        scene.cameras[4]->deleteFeature(f);
    ::testing::internal::CaptureStderr();
    // The last argument excludes camera 3 from the free cameras, but it still sees the points and
    // so takes part as a held one. The printed window of 5 counts the three free and two held
    // cameras together.
    bundleAdjustWindow(options, scene.cameras[0], {scene.cameras[3]});
    std::string out = ::testing::internal::GetCapturedStderr();
    // Window: cameras 0, 1, 2 (3 is excluded, 4 sees too few); held: 3 and 4.
    EXPECT_NE(out.find("Bundle-adjust cameras: 3 window: 5 points: 60\n"), std::string::npos) << out;
    // The counter is scratch state kept on the cameras themselves, so held cameras must be reset
    // too, or a leftover value would be there for the next user of it.
    for (const Camera* c : scene.cameras)
        EXPECT_EQ(c->scratchCounter, 0.0);

    // A newest camera without valid points gives an empty window; the banners still print.
    Camera* lonely = scene.sequence.addCamera(9, Box2i{0, 0, kSceneWidth - 1, kSceneHeight - 1}, 1.0, 1.0f, 1.0f);
    lonely->setNormalisedProjection(scene.truths[0]);
    ::testing::internal::CaptureStderr();
    bundleAdjustWindow(options, lonely, {});
    out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Bundle-adjust cameras: 0 window: 0 points: 0\n"), std::string::npos) << out;
    // A search limited to position 0 that returns 0 means the output starts with the banner.
    EXPECT_EQ(out.rfind("##############################\n", 0), 0u);
}

namespace {

// The projection (y0 / y2, y1 / y2) of X in double precision.
void projectExactly(const Matrix34& P, const double* X, double* p)
{
    double y[3];
    for (int r = 0; r < 3; ++r)
        y[r] = P(r, 0) * X[0] + P(r, 1) * X[1] + P(r, 2) * X[2] + P(r, 3) * X[3];
    // Needs a nonzero y2. pointsInView keeps its points well away from that plane, and the
    // difference steps are too small to bring them there.
    p[0] = y[0] / y[2];
    p[1] = y[1] / y[2];
}

// Points spread around the camera; the ones close to its focal plane are left out.
std::vector<Vector4> pointsInView(const Matrix34& P, bool directions)
{
    // Some points have negative depth on purpose: the quotient and its derivatives hold on both
    // sides of the camera, and a half-turn swaps the sides.
    const double corners[][3] = {{0.3, -0.2, 5.0},  {-1.5, 0.8, -4.0}, {2.0, 1.0, 3.0},  {-0.7, -1.9, 6.5},
                                 {4.0, -3.0, -2.0}, {0.1, 3.5, 2.5},   {-3.0, 0.4, 1.0}, {1.2, 2.2, -7.0},
                                 {0.2, 0.1, 9.0},   {-0.4, 0.3, -9.0}, {8.0, 0.5, 0.3},  {0.6, -8.0, -0.2}};
    std::vector<Vector4> out;
    for (const auto& c : corners) {
        const Vector4 X(c[0], c[1], c[2], directions ? 0.0 : 1.0);
        const Vector3 y = P * X;
        // Compares depth with the length of y, so the test doesn't depend on the scale of P. With
        // P = [I | 0], (0.3, -0.2, 5) passes as 5 > 1.0, while (8, 0.5, 0.3) fails as 0.3 < 1.6.
        // Near the plane the quotient bends too sharply for differences to be accurate.
        if (std::fabs(y[2]) > 0.2 * y.magnitude())
            out.push_back(X);
    }
    return out;
}

// Compares the adjuster's closed-form camera derivatives with central differences of its
// unpacked matrices, through the projections they make.
void expectCameraDerivativesMatch(const BundleAdjuster& adjuster, const std::vector<double>& params, int tag,
                                  double scale, bool directions, const std::string& label)
{
    const unsigned P = adjuster.parametersPerCamera;
    std::vector<Matrix34> dP(P);
    // A false return means there is no closed form and dP can't be used. The assertion leaves only
    // this helper, so the caller goes on with its next case.
    ASSERT_TRUE(adjuster.cameraDerivatives(0, params.data(), tag, scale, dP.data())) << label;
    const Matrix34 P0 = adjuster.unpackCamera(0, params.data(), tag, scale);
    const std::vector<Vector4> points = pointsInView(P0, directions);
    // Without this the loop below could pass by having nothing to compare.
    ASSERT_GE(points.size(), 3u) << label;
    for (const Vector4& X : points) {
        const Vector3 y = P0 * X;
        for (unsigned k = 0; k < P; ++k) {
            const Vector3 dy = dP[k] * X;
            // The quotient rule for y0 / y2 and y1 / y2. For y = (2, 1, 4) and dy = (1, 0, 1) it
            // gives (1 - 0.5) / 4 = 0.125 and (0 - 0.25) / 4 = -0.0625.
            const double analytic[2] = {(dy[0] - y[0] / y[2] * dy[2]) / y[2], (dy[1] - y[1] / y[2] * dy[2]) / y[2]};
            // Relative for large parameters, with a floor of 1e-6 so that a parameter at zero
            // still moves.
            const double h = 1e-6 * std::max(1.0, std::fabs(params[k]));
            std::vector<double> moved = params;
            double plus[2], minus[2];
            moved[k] = params[k] + h;
            projectExactly(adjuster.unpackCamera(0, moved.data(), tag, scale), X.data_block(), plus);
            moved[k] = params[k] - h;
            projectExactly(adjuster.unpackCamera(0, moved.data(), tag, scale), X.data_block(), minus);
            for (int row = 0; row < 2; ++row) {
                const double numeric = (plus[row] - minus[row]) / (2.0 * h);
                // The tolerance is absolute for small derivatives and relative for large ones:
                // 1e-6 at zero, about 5.1e-5 at 50.
                EXPECT_NEAR(analytic[row], numeric, 1e-6 * (1.0 + std::fabs(numeric)))
                    << label << ", parameter " << k << ", row " << row;
            }
        }
    }
}

} // namespace

// Metric cameras over the rotation's branches (zero, inside the series of the closed-form
// derivatives, general, half-turn) and the focal modes that drop the focal parameter.
TEST(BundleAdjusterVariants, MetricDerivativesMatchCentralDifferences)
{
    BundleScene scene(2, 0, 0.0, false);
    Camera* camera = scene.cameras[1];
    camera->pixelAspect = 1.1;
    camera->knownFocalLength = 1400.0;
    const std::vector<Camera*> cameras{camera};
    // The angles run from exactly zero through about 2e-13, 0.004, just under 0.01 and 0.6 to 3.04
    // and pi, so both sides of a switch between formulas get tested.
    const Vector3 rotations[] = {Vector3(0.0, 0.0, 0.0),    Vector3(2e-13, -1e-13, 5e-14), Vector3(3e-3, -1e-3, 2e-3),
                                 Vector3(0.2, -0.5, 0.3),   Vector3(0.0, M_PI, 0.0),       Vector3(-2.1, 1.4, 1.7),
                                 Vector3(0.009, 0.0, 0.004)};
    const struct {
        bool nodal;
        int mode;
    } models[] = {{false, 0}, {false, 1}, {false, 2}, {false, 3}, {true, 0}, {true, 2}};
    for (const auto& model : models)
        for (const Vector3& r : rotations) {
            std::unique_ptr<BundleAdjuster> adjuster;
            const unsigned P = (model.nodal ? 3u : 6u) + (model.mode == 0 ? 1u : 0u);
            if (model.nodal)
                adjuster = std::make_unique<NodalMetricBundleAdjuster>(P, model.mode);
            else
                adjuster = std::make_unique<MetricBundleAdjuster>(P, model.mode);
            adjuster->sequence = &scene.sequence;
            adjuster->cameras = &cameras;
            std::vector<double> params;
            // The order must match what unpackCamera reads: the focal length first if the mode has
            // one, then the rotation, then the centre if the model has one.
            if (model.mode == 0)
                params.push_back(1.3);
            for (int k = 0; k < 3; ++k)
                params.push_back(r[k]);
            if (!model.nodal)
                for (const double c : {0.4, -0.3, 1.1})
                    params.push_back(c);
            // Tag the largest entry, as the pack does; the scale is free.
            const Matrix34 raw = adjuster->unpackCamera(0, params.data(), 0, 1.0);
            const int columns = model.nodal ? 3 : 4;
            double entries[12];
            for (int k = 0; k < 3 * columns; ++k)
                entries[k] = raw(k / columns, k % columns);
            // Only the position of the largest entry matters, and a common factor doesn't change
            // it, so the matrix could be unpacked with a stand-by tag and scale. Nodal models
            // count over three columns, as their pack does.
            const int tag = largestEntryIndex(entries, 3 * columns);
            const std::string label = std::string(model.nodal ? "nodal" : "metric") + " mode " +
                                      std::to_string(model.mode) + ", rotation " + std::to_string(r[0]) + " " +
                                      std::to_string(r[1]) + " " + std::to_string(r[2]);
            // A negative scale other than one is a fair choice because it cancels in y0 / y2, and
            // it would expose a derivative that ignored the scale or its sign.
            expectCameraDerivativesMatch(*adjuster, params, tag, -0.8, model.nodal, label);
        }
}

// Here the parameters, tag and scale come from a real pack. The first two poses have a centre that
// the nodal model drops, which does no harm: both sides of the comparison start from the unpacked
// matrix, not from the pose.
TEST(BundleAdjusterVariants, ProjectiveDerivativesMatchCentralDifferences)
{
    const Matrix34 poses[] = {lookingAlongZ(Vector3(0.5, 0.1, -0.3), Vector3(0.1, -0.2, 0.05), 1.25),
                              lookingAlongZ(Vector3(-1.0, 0.4, 0.2), Vector3(0.0, M_PI, 0.0), 0.8),
                              lookingAlongZ(Vector3(0.0, 0.0, 0.0), Vector3(0.3, 1.2, -0.4), 2.0)};
    for (const Matrix34& pose : poses)
        for (const bool nodal : {false, true}) {
            std::unique_ptr<BundleAdjuster> adjuster;
            if (nodal)
                adjuster = std::make_unique<NodalProjectiveBundleAdjuster>(8, 0);
            else
                adjuster = std::make_unique<ProjectiveBundleAdjuster>(11, 0);
            std::vector<double> params(adjuster->parametersPerCamera);
            double scale = 0.0;
            int tag = -1;
            adjuster->packCamera(0, pose, params.data(), scale, tag);
            expectCameraDerivativesMatch(*adjuster, params, tag, scale, nodal, nodal ? "nodal" : "projective");
        }
}

// The point maps are linear in their parameters (up to the float rounding of the unpacked
// point), so differences of a coarse step read the derivatives off.
TEST(BundleAdjusterVariants, PointDerivativesMatchDifferences)
{
    ProjectiveBundleAdjuster free(11, 0);
    NodalProjectiveBundleAdjuster nodal(8, 0);
    // The largest component is Z, then X, then a negative W, and last a tie between X and Y, so
    // different tags and both signs of scale can occur.
    const HomogeneousPoint points[] = {
        {0.5f, -2.0f, 3.0f, 1.0f}, {4.0f, 1.0f, -0.5f, 0.2f}, {0.1f, 0.2f, 0.3f, -1.5f}, {-3.0f, 3.0f, 1.0f, 1.0f}};
    for (const BundleAdjuster* adjuster : std::vector<const BundleAdjuster*>{&free, &nodal})
        for (const HomogeneousPoint& X : points) {
            double params[3], scale = 0.0, dX[3][4];
            int tag = -1;
            adjuster->packPoint(params, scale, tag, X);
            ASSERT_TRUE(adjuster->pointDerivatives(params, tag, scale, dX));
            const HomogeneousPoint base = adjuster->unpackPoint(params, tag, scale);
            for (int k = 0; k < 3; ++k) {
                double moved[3] = {params[0], params[1], params[2]};
                // The unpacked point is in floats, whose spacing near 3 is about 2.4e-7. Divided
                // by 0.01 that is an error of 2.4e-5, within the tolerance; a step of 1e-6 would
                // be drowned in rounding.
                moved[k] += 0.01;
                const HomogeneousPoint step = adjuster->unpackPoint(moved, tag, scale);
                const double d[4] = {(step.X - base.X) / 0.01, (step.Y - base.Y) / 0.01, (step.Z - base.Z) / 0.01,
                                     (step.W - base.W) / 0.01};
                for (int m = 0; m < 4; ++m)
                    EXPECT_NEAR(dX[k][m], d[m], 1e-4 * std::fabs(scale)) << "parameter " << k << ", component " << m;
            }
        }
}
