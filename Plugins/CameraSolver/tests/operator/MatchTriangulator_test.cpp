// Cameras that see a clicked lat-long position, refined points and the
// error measure of single matches.
#include "CameraSolverGraph.h"

#include <CameraSolver/MatchTriangulator.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Quennel::Research;

// Checks MatchTriangulator against cameras built in code, so the right answers follow from
// projecting known points. The helpers turn a CameraDefinition into a SphericalTransform and a
// camera pixel into the lat-long position a user would click. Clicks then go through
// collectCameraFeatures or createUserTrack, while 3D points projected into each camera make the
// features for trackRMSE and refineTrack. A feature carries the index of its camera in the
// transform list, so the list and the features must agree in order, and an index beyond the list
// stands for a camera that is gone.
constexpr double kOutW = 400.0, kOutH = 200.0;

// The sensor height follows from the format so that pixels are square: 800 by 600 gives 36 by 27.
// With the default focal length a rectilinear camera sees atan(18 / 12), about 56 degrees, to each
// side of its axis.
CameraDefinition camera(ProjectionTypeEnum projection, double yaw, double w, double h, double focal = 12.0)
{
    CameraDefinition c;
    c.setProjection(projection);
    c.setFocalLength(focal);
    c.setSensorSize(36.0, 36.0 * h / w);
    c.setFormatWidth(w);
    c.setFormatHeight(h);
    c.setRotation(0, yaw, 0);
    return c;
}

SphericalTransform transform(const CameraDefinition& c, float depth = 5.0f)
{
    SphericalTransform t(c);
    t.setOutputImageSize(static_cast<float>(kOutW), static_cast<float>(kOutH));
    t.setConvergenceDepth(depth);
    return t;
}

// Lat-long pixel of a camera's pixel.
vnl_double_2 latLongOf(const SphericalTransform& t, const vnl_double_2& pixel)
{
    vnl_double_2 p(0.0, 0.0);
    // ASSERT_TRUE cannot be used here because it returns without a value and this function returns
    // one. A failed projection still fails the calling test.
    EXPECT_TRUE(t.ProjectToIdeal(p, pixel, eProjectionSpherical));
    return p;
}

TEST(MatchTriangulator, PositionsOnTheFarEdgesAreOutsideEveryCamera)
{
    // A full panorama camera sees every position inside the output.
    const std::vector<SphericalTransform> ts = {transform(camera(eProjectionSpherical, 0, kOutW, kOutH)),
                                                transform(camera(eProjectionSpherical, 0, kOutW, kOutH))};
    struct Case {
        double x, y;
        bool seen;
    };
    // The accepted range is half open, from 0 up to but not including 400 by 200. Both sides of
    // each limit are tried, so 399.5 is seen and 400 is not.
    for (const Case& c : {Case{kOutW - 0.5, 100, true}, Case{kOutW, 100, false}, Case{200, kOutH - 0.5, true},
                          Case{200, kOutH, false}, Case{-0.001, 100, false}, Case{0, 0, true}}) {
        // The list is new for each case, so its size counts this position's features only: one per
        // camera when seen, none when refused.
        FeatureTrack::FeatureList features;
        EXPECT_EQ(MatchTriangulator::collectCameraFeatures(vnl_double_2(c.x, c.y), ts, features), c.seen)
            << c.x << "," << c.y;
        EXPECT_EQ(features.size(), c.seen ? 2u : 0u);
    }
}

TEST(MatchTriangulator, RoundTripMustLandWithinOnePixel)
{
    // Distortion undone by a fixed number of iterations: the round trip
    // misses by more the farther out the position is.
    CameraDefinition c = camera(eProjectionRectilinear, 0, 800, 800);
    c.setDistortion(1.5, 0, 0);
    SphericalTransform t(c);
    t.setOutputImageSize(4096.0f, 2048.0f);
    const std::vector<SphericalTransform> ts = {t};
    const vnl_double_2 centre = latLongOf(t, vnl_double_2(400, 400));
    // Positions start at the centre and only grow, so -1 can mean that nothing has been found yet.
    double within = -1, over = -1;
    for (double dx = 0; dx < 1500 && (within < 0 || over < 0); dx += 0.05) {
        const vnl_double_2 p(centre[0] + dx, centre[1]);
        vnl_double_2 q(0.0, 0.0), r(0.0, 0.0);
        // Skips positions that the camera cannot see or that fall outside its 800 by 800 image.
        // What remains can be refused for its round trip alone.
        if (!t.ProjectFromIdeal(q, p, eProjectionSpherical) || q[0] < 0 || q[0] >= 800 || q[1] < 0 || q[1] >= 800 ||
            !t.ProjectToIdeal(r, q, eProjectionSpherical))
            continue;
        const double miss = (r - p).magnitude();
        // within is overwritten by each later match while over keeps its first, and the loop ends
        // once both are set. The two positions therefore lie on either side of the one pixel
        // limit.
        if (miss > 0.95 && miss <= 1.0)
            within = p[0];
        if (miss > 1.0 && miss < 1.05 && over < 0)
            over = p[0];
    }
    // Without these two checks a failed scan would pass on -1, which lies outside the output and
    // would be refused for another reason.
    ASSERT_GT(within, 0) << "no position missing by just under a pixel";
    ASSERT_GT(over, 0) << "no position missing by just over a pixel";
    FeatureTrack::FeatureList accepted, refused;
    MatchTriangulator::collectCameraFeatures(vnl_double_2(within, centre[1]), ts, accepted);
    MatchTriangulator::collectCameraFeatures(vnl_double_2(over, centre[1]), ts, refused);
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(refused.empty());
}

TEST(MatchTriangulator, OneCameraMakesNoMatchThreeMakeThreeFeatures)
{
    auto graph = SolverGraph::makeGraph(1);
    MatchTriangulator triangulator(SolverGraph::solver(*graph));
    // Narrow cameras 90 degrees apart see nothing in common.
    const std::vector<SphericalTransform> apart = {transform(camera(eProjectionRectilinear, 0, 200, 200)),
                                                   transform(camera(eProjectionRectilinear, 90, 200, 200))};
    FeatureTrack track;
    // The grey is a marker: a refused click must leave the caller's track as it was, colour
    // included.
    track.setColour(0.5, 0.5, 0.5);
    // The click is the centre of camera 0 and so 90 degrees off camera 1's axis, well beyond its
    // 56 degrees. One camera sees it, which is too few for a match.
    EXPECT_FALSE(triangulator.createUserTrack(latLongOf(apart[0], vnl_double_2(100, 100)), apart, track));
    EXPECT_TRUE(track.getFeatures().empty());
    EXPECT_EQ(track.getColour()[0], 0.5);

    // The yaws are deliberately not in ascending order, so the features must be ordered by camera
    // index and not by angle. The click lies near camera 1's centre, and the other two are only 5
    // and 10 degrees away from it.
    const std::vector<SphericalTransform> three = {transform(camera(eProjectionRectilinear, 20, 200, 200)),
                                                   transform(camera(eProjectionRectilinear, 10, 200, 200)),
                                                   transform(camera(eProjectionRectilinear, 15, 200, 200))};
    const vnl_double_2 click = latLongOf(three[1], vnl_double_2(120, 90));
    ASSERT_TRUE(triangulator.createUserTrack(click, three, track));
    ASSERT_EQ(track.getFeatures().size(), 3u);
    unsigned long expected = 0;
    for (const auto& f : track.getFeatures())
        EXPECT_EQ(f.first, expected++);
    EXPECT_TRUE(track.getIsUserTrack());
    // The same track was grey before, so white shows that a successful call sets the colour
    // itself.
    EXPECT_EQ(track.getColour(), vnl_double_3(1.0, 1.0, 1.0));
    // On camera 0's ray, at the convergence depth.
    vnl_double_3 ray(0.0, 0.0, 0.0);
    // The indices checked above make the front feature camera 0's, so its pixel gives the ray on
    // which the point must lie.
    ASSERT_TRUE(three[0].ProjectToWorld(ray, track.getFeatures().front().second.getPosition()));
    const vnl_double_3 X = track.getPoint().getPosition();
    EXPECT_NEAR((X - ray).magnitude(), 0.0, 1e-9);
    // 5 is the default depth given to transform().
    EXPECT_NEAR(X.magnitude(), 5.0, 1e-6);
    // Unsolved: the new match is not valid.
    EXPECT_EQ(track.getPoint().getRMSE(), -1.0);
    EXPECT_FALSE(track.getPoint().getIsValid());

    // The triangulator was made before this change and is used again below, so it has to look up
    // the solved state at each call.
    graph->find("Solver")->knob("isSolved")->set_value(1);
    FeatureTrack solved;
    ASSERT_TRUE(triangulator.createUserTrack(click, three, solved));
    EXPECT_GE(solved.getPoint().getRMSE(), 0.0);
    // X comes from the unsolved track, so this also needs the solved call to have placed its point
    // at the same position.
    EXPECT_NEAR(solved.getPoint().getRMSE(), MatchTriangulator::trackRMSE(three, solved, X), 1e-12);
}

TEST(MatchTriangulator, ErrorIsInPixelsOfA2048WideImage)
{
    const std::vector<SphericalTransform> ts = {transform(camera(eProjectionRectilinear, 0, 1024, 512)),
                                                transform(camera(eProjectionRectilinear, 5, 4096, 2048))};
    const vnl_double_3 X(0.3, 0.1, -6.0);
    FeatureTrack exact, off;
    FeatureTrack::FeatureList at, shifted;
    for (unsigned long c = 0; c < 2; ++c) {
        vnl_double_2 p(0.0, 0.0);
        ASSERT_TRUE(ts[c].ProjectFromWorld(p, X));
        at.emplace_back(c, Feature(p[0], p[1]));
        // Each camera is one of its own pixels off. Scaled to a width of 2048 that is 2048 / 1024
        // = 2 pixels for the first and 2048 / 4096 = 0.5 for the second, so the root mean square
        // is sqrt((4 + 0.25) / 2), about 1.46.
        shifted.emplace_back(c, Feature(p[0] + 1.0, p[1]));
    }
    exact.setFeatures(at);
    off.setFeatures(shifted);
    EXPECT_NEAR(MatchTriangulator::trackRMSE(ts, exact, X), 0.0, 1e-9);
    EXPECT_NEAR(MatchTriangulator::trackRMSE(ts, off, X), std::sqrt((4.0 + 0.25) / 2.0), 1e-9);
    // A camera the list lacks is left out, never indexed.
    shifted.emplace_back(7, Feature(1e6, 1e6));
    off.setFeatures(shifted);
    // The left out feature must not count in the divisor either: dividing by three would lower the
    // result to about 1.19.
    EXPECT_NEAR(MatchTriangulator::trackRMSE(ts, off, X), std::sqrt((4.0 + 0.25) / 2.0), 1e-9);
    // A track without features has nothing to average and gives 0 instead of a division by zero.
    EXPECT_EQ(MatchTriangulator::trackRMSE(ts, FeatureTrack(), X), 0.0);
}

TEST(MatchTriangulator, RefineFindsThePointSeenByCamerasApart)
{
    CameraDefinition a = camera(eProjectionRectilinear, 0, 800, 600), b = camera(eProjectionRectilinear, 10, 800, 600);
    // The cameras stand 0.4 apart. From a single position the rays would fix only a direction, and
    // the depth of X could not be recovered.
    a.setPosition(-0.2, 0, 0);
    b.setPosition(0.2, 0, 0);
    const std::vector<SphericalTransform> ts = {transform(a), transform(b)};
    const vnl_double_3 X(0.4, -0.3, -4.0);
    FeatureTrack::FeatureList features;
    for (unsigned long c = 0; c < 2; ++c) {
        vnl_double_2 p(0.0, 0.0);
        ASSERT_TRUE(ts[c].ProjectFromWorld(p, X));
        features.emplace_back(c, Feature(p[0], p[1]));
    }
    // A stale camera's feature changes nothing.
    features.emplace_back(5, Feature(3, 3));
    FeatureTrack track;
    track.setFeatures(features);
    // The start is about a unit too deep and carries an error of 40, so both position and error
    // must be replaced for the checks below to pass.
    track.setPoint(Point(0.0, 0.0, -5.0, 40.0));
    // Refining needs no solver, so a null one is enough.
    MatchTriangulator triangulator(nullptr);
    ASSERT_TRUE(triangulator.refineTrack(ts, track));
    EXPECT_NEAR((track.getPoint().getPosition() - X).magnitude(), 0.0, 1e-3);
    EXPECT_NEAR(track.getPoint().getRMSE(), 0.0, 1e-3);

    FeatureTrack empty;
    // A track with no features at all is refused, unlike one whose features belong only to missing
    // cameras, which is accepted with its point unchanged.
    EXPECT_FALSE(triangulator.refineTrack(ts, empty));
}

// A start straight ahead has components of rounding size; a derivative step
// proportional to each component alone would be lost in the residuals and
// leave the point where it started.
TEST(MatchTriangulator, RefineMovesAStartWhoseComponentsAreNearlyZero)
{
    CameraDefinition a = camera(eProjectionRectilinear, 0, 800, 600), b = camera(eProjectionRectilinear, 10, 800, 600);
    a.setPosition(-0.2, 0, 0);
    b.setPosition(0.2, 0, 0);
    const std::vector<SphericalTransform> ts = {transform(a), transform(b)};
    const vnl_double_3 X(0.4, -0.3, -4.0);
    FeatureTrack::FeatureList features;
    for (unsigned long c = 0; c < 2; ++c) {
        vnl_double_2 p(0.0, 0.0);
        ASSERT_TRUE(ts[c].ProjectFromWorld(p, X));
        features.emplace_back(c, Feature(p[0], p[1]));
    }
    FeatureTrack track;
    track.setFeatures(features);
    // A millionth of 5e-16 is 5e-22, while doubles near 400 are about 6e-14 apart, so a step of
    // that size would not change a projected pixel.
    track.setPoint(Point(5e-16, -5e-16, -5.0, 40.0));
    MatchTriangulator triangulator(nullptr);
    ASSERT_TRUE(triangulator.refineTrack(ts, track));
    EXPECT_NEAR((track.getPoint().getPosition() - X).magnitude(), 0.0, 1e-3);
}

// One feature fixes two of the three coordinates, so minimising could slide the point along the
// ray. The position is compared exactly because it must not move at all.
TEST(MatchTriangulator, SingleFeatureKeepsItsPointWithAFreshError)
{
    const std::vector<SphericalTransform> ts = {transform(camera(eProjectionRectilinear, 0, 800, 600))};
    FeatureTrack track;
    track.setFeatures({{0, Feature(400, 300)}});
    track.setPoint(Point(0.5, 0.5, -3.0, 99.0));
    MatchTriangulator triangulator(nullptr);
    ASSERT_TRUE(triangulator.refineTrack(ts, track));
    EXPECT_EQ(track.getPoint().getPosition(), vnl_double_3(0.5, 0.5, -3.0));
    EXPECT_NEAR(track.getPoint().getRMSE(), MatchTriangulator::trackRMSE(ts, track, vnl_double_3(0.5, 0.5, -3.0)),
                1e-12);
    // 99 is a marker for an outdated error. It has to be recomputed even though the point is kept.
    EXPECT_NE(track.getPoint().getRMSE(), 99.0);
    // Only stale cameras: nothing to minimise, the point stays.
    track.setFeatures({{4, Feature(1, 1)}});
    ASSERT_TRUE(triangulator.refineTrack(ts, track));
    EXPECT_EQ(track.getPoint().getPosition(), vnl_double_3(0.5, 0.5, -3.0));
}

} // namespace
