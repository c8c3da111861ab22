/*
 * Checks how tracks become 3D points and how the residuals for the rig fit are laid out, weighted
 * and dropped. A test builds tracks, hands the triangulator a list of pointers to them, calls
 * triangulate and then reads points and errors or calls computeResiduals, which works from the
 * points just found. Expected values come from transformOf, which projects independently of the
 * triangulator, or from arithmetic on pixel offsets. Residuals come in pairs, x then y, for each
 * observation in track order, scaled to an image 2048 pixels wide.
 */
#include "libTessimVR/Rig/qnRigTrackTriangulator.h"

#include "SyntheticRig.h"

#include <gtest/gtest.h>

#include <cfloat>

using namespace Quennel::Research;
using namespace syntheticrig;

namespace {

// The pointers lead into the vector's own storage, so the vector must be complete before this call
// and must neither grow nor go away while the list is in use.
std::vector<FeatureTrack*> pointers(std::vector<FeatureTrack>& tracks)
{
    std::vector<FeatureTrack*> p;
    for (FeatureTrack& t : tracks)
        p.push_back(&t);
    return p;
}

// The depth of 100 and the 4096 x 2048 output size have to agree with what the triangulator works
// with, or the expected points and pixels would not match its results.
SphericalTransform transformOf(const CameraDefinition& c)
{
    SphericalTransform t(c);
    t.setConvergenceDepth(100.0f);
    t.setOutputImageSize(4096.0f, 2048.0f);
    return t;
}

} // namespace

// In nodal mode the point is the average of the rays, each taken at length 100. The average is not
// stretched back to 100, so rays that spread apart give a point slightly nearer than that.
TEST(RigTrackTriangulator, NodalPointIsTheMeanAtTheTriangulationDistance)
{
    const CameraRigDefinition rig = ring(8, 1024.0, 90.0);
    std::vector<FeatureTrack> tracks(1);
    tracks[0].getFeatures().emplace_back(0, Feature(700.0, 400.0));
    tracks[0].getFeatures().emplace_back(1, Feature(100.0, 420.0));
    std::vector<FeatureTrack*> p = pointers(tracks);
    RigTrackTriangulator triangulator(&p, true);
    triangulator.triangulate(rig.getCameras());
    vnl_double_3 expected(0.0, 0.0, 0.0);
    int camera = 0;
    for (const auto& e : tracks[0].getFeatures()) {
        // The observations were added for cameras 0 and 1 in that order, so a running counter is
        // enough to pair them with their cameras.
        vnl_double_3 w;
        transformOf(rig.getCamera(camera++)).ProjectToWorld(w, e.second.getPosition());
        expected += 100.0 * w.normalize();
    }
    expected /= 2.0;
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_NEAR(triangulator.getPoints()[0][k], expected[k], 1e-9);
}

// Runs the same two observations in both modes. The cameras stand 0.2 apart and look along
// negative z, so the rays really cross at X, about 2 units away; only the mode that is not nodal
// may find that crossing.
TEST(RigTrackTriangulator, CrossingRaysMeetInFrontOfTwoCameras)
{
    CameraRigDefinition rig = ring(2, 1024.0, 90.0);
    for (unsigned long i = 0; i < 2; ++i) {
        CameraDefinition c = pinhole(1024.0, 90.0, 0.0);
        c.setPosition(i == 0 ? -0.1 : 0.1, 0.0, 0.0);
        rig.setCamera(i, c);
    }
    const vnl_double_3 X(0.3, 0.2, -2.0);
    std::vector<FeatureTrack> tracks(1);
    for (unsigned long i = 0; i < 2; ++i) {
        vnl_double_2 q;
        transformOf(rig.getCamera(i)).ProjectFromWorld(q, X);
        // The observations are exact projections of X, so the tolerances only have to absorb
        // rounding.
        tracks[0].getFeatures().emplace_back(i, Feature(q[0], q[1]));
    }
    std::vector<FeatureTrack*> p = pointers(tracks);
    for (bool nodal : {false, true}) {
        RigTrackTriangulator triangulator(&p, nodal);
        triangulator.triangulate(rig.getCameras());
        if (!nodal) {
            for (unsigned k = 0; k < 3; ++k)
                EXPECT_NEAR(triangulator.getPoints()[0][k], X[k], 1e-6);
            EXPECT_LT(triangulator.getErrors()[0], 1e-6);
        } else {
            // Nodal mode ignores the crossing and averages directions at length 100. The two rays
            // are about 5.6 degrees apart, which leaves a mean about 99.9 long, hence the limit of
            // 99.
            EXPECT_GT(triangulator.getPoints()[0].magnitude(), 99.0);
        }
    }
}

TEST(RigTrackTriangulator, LongTracksUseTheFirstRaysButAllGetResiduals)
{
    CameraRigDefinition rig = ring(2, 1024.0, 90.0);
    std::vector<FeatureTrack> tracks(1);
    // 512 consistent observations in camera 0, then 88 far-off ones that must not be rays.
    for (int i = 0; i < 512; ++i)
        tracks[0].getFeatures().emplace_back(0, Feature(512.0, 512.0));
    for (int i = 0; i < 88; ++i)
        tracks[0].getFeatures().emplace_back(0, Feature(900.0, 100.0));
    std::vector<FeatureTrack*> p = pointers(tracks);
    RigTrackTriangulator triangulator(&p, true);
    // 600 observations with two residuals each; the cap of 512 rays does not shorten the residual
    // vector.
    EXPECT_EQ(triangulator.getNumberResiduals(), 1200u);
    triangulator.triangulate(rig.getCameras());
    const vnl_double_3 point = triangulator.getPoints()[0];
    EXPECT_NEAR(point[2], -100.0, 1e-9); // straight ahead of camera 0: only the first 512 rays
    // Filled with 99 so that an entry computeResiduals failed to write would show up.
    vnl_vector<double> fx(1200, 99.0);
    triangulator.computeResiduals(fx, rig.getCameras());
    // Observation n owns entries 2n and 2n + 1. Entry 1022 is therefore x of observation 511, the
    // last one used as a ray, 1024 is x of the first one past the cap, and 1199 is y of the last.
    // The expected values are 776 and -824.
    EXPECT_NEAR(fx[1022], 0.0, 1e-9);
    EXPECT_NEAR(fx[1024], 2048.0 * (900.0 - 512.0) / 1024.0, 1e-6);
    EXPECT_NEAR(fx[1199], 2048.0 * (100.0 - 512.0) / 1024.0, 1e-6);
}

// Sweeps the offset so that some tracks end below the error limit of 500 and some above it, with a
// normal and a user track for each offset. A user track's residuals count 100 times; above the
// limit the residuals are zero for both kinds.
TEST(RigTrackTriangulator, ResidualsAreScaledWeightedAndDroppedAboveTheLimit)
{
    const CameraRigDefinition rig = ring(8, 1024.0, 90.0);
    // Camera 0 sees the point straight ahead; camera 1's observation is off by d pixels along x.
    std::vector<FeatureTrack> tracks;
    const vnl_double_3 X(0.0, 0.0, -100.0);
    vnl_double_2 q0, q1;
    transformOf(rig.getCamera(0)).ProjectFromWorld(q0, X);
    transformOf(rig.getCamera(1)).ProjectFromWorld(q1, X);
    const double offsets[] = {0.0, 2.0, 300.0, 450.0, 550.0, 650.0, 800.0};
    for (double d : offsets)
        for (bool user : {false, true}) {
            FeatureTrack t;
            t.getFeatures().emplace_back(0, Feature(q0[0], q0[1]));
            t.getFeatures().emplace_back(1, Feature(q1[0] + d, q1[1]));
            t.setUserTrack(user);
            tracks.push_back(t);
        }
    std::vector<FeatureTrack*> p = pointers(tracks);
    RigTrackTriangulator triangulator(&p, true);
    triangulator.triangulate(rig.getCameras());
    vnl_vector<double> fx(triangulator.getNumberResiduals());
    triangulator.computeResiduals(fx, rig.getCameras());
    bool sawKept = false, sawDropped = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const double error = triangulator.getErrors()[i];
        const double weight = tracks[i].getIsUserTrack() ? 100.0 : 1.0;
        // Recompute camera 1's residual from the stored point.
        vnl_double_2 q;
        // The stored point is projected again rather than assumed to be X, because the offset
        // observation pulls the average away from X.
        transformOf(rig.getCamera(1)).ProjectFromWorld(q, triangulator.getPoints()[i]);
        const double expected =
            error > 500.0 ? 0.0
                          : 2048.0 * (tracks[i].getFeatures().back().second.getPosition()[0] - q[0]) / 1024.0 * weight;
        // Each track has two observations and so four entries, which puts x of camera 1 at 4 * i +
        // 2. The tolerance grows with the expected value, since the weight of 100 makes user
        // residuals large, and does not fall below 1e-6.
        EXPECT_NEAR(fx[static_cast<unsigned>(4 * i + 2)], expected, 1e-6 * std::max(1.0, std::abs(expected))) << i;
        (error > 500.0 ? sawDropped : sawKept) = true;
    }
    // Which offsets pass the limit is left to the reported errors, so these flags make sure that
    // both outcomes really occurred.
    EXPECT_TRUE(sawKept);
    EXPECT_TRUE(sawDropped);
    EXPECT_LT(triangulator.getRMSPointError(), FLT_MAX);
}

// The camera count given to the constructor filters out observations before residuals are
// numbered. Four of the five remain, giving 8 entries, and the second track starts at entry 4
// instead of 6.
TEST(RigTrackTriangulator, ObservationsOfCamerasTheRigLacksAreIgnored)
{
    const CameraRigDefinition rig = ring(2, 1024.0, 90.0);
    std::vector<FeatureTrack> tracks(2);
    tracks[0].getFeatures().emplace_back(0, Feature(512.0, 512.0));
    tracks[0].getFeatures().emplace_back(7, Feature(1.0, 1.0)); // no camera 7
    tracks[0].getFeatures().emplace_back(0, Feature(512.0, 512.0));
    tracks[1].getFeatures().emplace_back(1, Feature(512.0, 512.0));
    tracks[1].getFeatures().emplace_back(1, Feature(522.0, 512.0));
    std::vector<FeatureTrack*> p = pointers(tracks);
    RigTrackTriangulator triangulator(&p, true, rig.getNumberCameras());
    EXPECT_EQ(triangulator.getNumberResiduals(), 8u);
    triangulator.triangulate(rig.getCameras());
    EXPECT_LT(triangulator.getErrors()[0], 1e-9);
    vnl_vector<double> fx(8, 99.0);
    triangulator.computeResiduals(fx, rig.getCameras());
    // The observations are 10 pixels apart and the point falls midway, so each is off by 5 pixels,
    // or 10 once scaled from 1024 to 2048. The sign is observed minus projected. The tolerance is
    // loose because averaging directions does not hit the exact middle pixel.
    EXPECT_NEAR(fx[4], -10.0, 1e-2); // track 1 starts at observation 2
    EXPECT_NEAR(fx[6], 10.0, 1e-2);
    EXPECT_NEAR(fx[5], 0.0, 1e-9);
}

// One track has no observation and the other has one, and neither is enough for a point. FLT_MAX
// marks the missing error, the point stays at the origin and the residuals are set to zero, so
// such tracks do not pull on the fit. The overall error is FLT_MAX too when no track has one.
TEST(RigTrackTriangulator, TracksWithoutTwoRaysHaveNoError)
{
    const CameraRigDefinition rig = ring(2, 1024.0, 90.0);
    std::vector<FeatureTrack> tracks(2);
    tracks[1].getFeatures().emplace_back(0, Feature(512.0, 512.0));
    std::vector<FeatureTrack*> p = pointers(tracks);
    RigTrackTriangulator triangulator(&p, false);
    triangulator.triangulate(rig.getCameras());
    EXPECT_EQ(triangulator.getErrors()[0], FLT_MAX);
    EXPECT_EQ(triangulator.getErrors()[1], FLT_MAX);
    EXPECT_EQ(triangulator.getPoints()[1], vnl_double_3(0.0, 0.0, 0.0));
    vnl_vector<double> fx(2, 5.0);
    triangulator.computeResiduals(fx, rig.getCameras());
    EXPECT_EQ(fx[0], 0.0);
    EXPECT_EQ(triangulator.getRMSPointError(), FLT_MAX);
}

// Results are compared for exact equality, so spreading the work over threads must not alter even
// the rounding. Only the second triangulator is switched to a single thread; the first keeps its
// default.
TEST(RigTrackTriangulator, WorkerCountDoesNotChangeTheResult)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0, 0.1);
    CameraTrack frame = observe(truth, 300, 2.0, 20.0, 0.5);
    std::vector<FeatureTrack*> p = pointers(frame.getTracks());
    RigTrackTriangulator many(&p, false), one(&p, false);
    one.setMultiThreaded(false);
    many.triangulate(truth.getCameras());
    one.triangulate(truth.getCameras());
    EXPECT_EQ(many.getPoints(), one.getPoints());
    EXPECT_EQ(many.getErrors(), one.getErrors());
    vnl_vector<double> a(many.getNumberResiduals()), b(one.getNumberResiduals());
    many.computeResiduals(a, truth.getCameras());
    one.computeResiduals(b, truth.getCameras());
    EXPECT_EQ(a, b);
}

TEST(RigTrackTriangulator, ErrorOfExactlyTheLimitKeepsItsResiduals)
{
    // A lat-long camera: its pixels are those of the 4096 x 2048 panorama and its residuals are
    // measured against its 2048-pixel input width. Two observations symmetric about the view
    // straight ahead meet there, so the track's error is exactly its column offset.
    const CameraRigDefinition rig = latLongCamera();
    // The second offset is 5.12e-7 above the limit, just enough to tell "greater than" from
    // "greater than or equal".
    for (double offset : {500.0, 500.0 + 1e-9 * 512.0}) {
        std::vector<FeatureTrack> tracks(1);
        tracks[0].getFeatures().emplace_back(0, Feature(2048.0 - offset, 1024.0));
        tracks[0].getFeatures().emplace_back(0, Feature(2048.0 + offset, 1024.0));
        std::vector<FeatureTrack*> p = pointers(tracks);
        RigTrackTriangulator triangulator(&p, true);
        triangulator.triangulate(rig.getCameras());
        vnl_vector<double> fx(4, 99.0);
        triangulator.computeResiduals(fx, rig.getCameras());
        if (offset == 500.0) {
            // Asserted first, because the residual checks say something about the boundary only if
            // the error is exactly 500.
            ASSERT_EQ(triangulator.getErrors()[0], 500.0);
            EXPECT_EQ(fx[0], -500.0);
            EXPECT_EQ(fx[2], 500.0);
        } else {
            ASSERT_GT(triangulator.getErrors()[0], 500.0);
            EXPECT_EQ(fx[0], 0.0);
            EXPECT_EQ(fx[2], 0.0);
        }
    }
}
