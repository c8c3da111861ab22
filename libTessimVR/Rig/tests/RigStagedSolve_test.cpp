/*
 * Exercises the rig solver stage by stage and end to end on synthetic rigs whose true geometry is
 * known. The stage tests call steps such as prepareRig, triangulateCameraTrack and unwrapRotations
 * directly and compare with values worked out by hand. The end-to-end tests take tracks from
 * observe, start from a perturbed copy of the true ring and check the solved result. Solving and
 * triangulating print to stderr, so those tests capture it around the call, either to inspect the
 * text or to keep it out of the log.
 */
#include "libTessimVR/Rig/qnCameraRigSolver.h"

#include "SyntheticRig.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using namespace Quennel::Research;
using namespace syntheticrig;

namespace {

// Keeps messages and intervals in one list, in call order, so a test can compare the whole
// sequence at once. Fractions are dropped, which keeps the expected list independent of how many
// steps a solve takes.
class RecordingProgress : public ProgressI {
public:
    std::vector<std::string> events;
    void setProgressMessage(const std::string& text) override { events.push_back("message " + text); }
    void setProgressInterval(double start, double end) override
    {
        // std::to_string writes a double with six decimals, so 0.6 is recorded as "0.600000"; the
        // expected strings must be spelled that way.
        events.push_back("interval " + std::to_string(start) + " " + std::to_string(end));
    }
    void setProgressFraction(double) override {}
    void popupMessageBox(const std::string&, bool) override {}
    bool isInterrupted() override { return false; }
};

// Two cameras that differ in focal length and distortion, so that averaging, folding and keeping a
// value give different results. The ring has radius 0.1, so the positions start away from the
// origin, and only camera 0 gets a centre shift.
CameraRigDefinition twoCameras(double f0, double f1, const vnl_double_3& k0, const vnl_double_3& k1)
{
    CameraRigDefinition rig = ring(2, 1024.0, 90.0, 0.1);
    CameraDefinition a = rig.getCamera(0), b = rig.getCamera(1);
    a.setFocalLength(f0);
    b.setFocalLength(f1);
    a.setDistortion(k0[0], k0[1], k0[2]);
    b.setDistortion(k1[0], k1[1], k1[2]);
    a.setCentreShift(0.02, 0.0);
    rig.setCamera(0, a);
    rig.setCamera(1, b);
    return rig;
}

} // namespace

// prepareRig edits the rig in place according to the solver's settings. The three cases cover
// distortion folded into the focal length, distortion averaged over the cameras, and distortion
// kept while the focal length is averaged.
TEST(RigStagedSolve, ResetsBeforeSolving)
{
    struct Case {
        SolveTypeEnum solve;
        FocalLengthTypeEnum focal;
        LensDistortionTypeEnum lens;
        bool shape;
        double f0, f1, k0;
        // Positions are expected at the origin for a nodal solve, even with the shape calculation
        // off, and for a spherical solve only when the shape is to be calculated.
        bool positionsZero;
    } cases[] = {
        {eSolveNodal, eFocalLengthPerCamera, eLensDistortionNone, false, 11.0, 12.0, 0.0, true},
        {eSolveSpherical, eFocalLengthPerCamera, eLensDistortionSingle, false, 10.0, 12.0, 0.2, false},
        {eSolveSpherical, eFocalLengthSingle, eLensDistortionKnown, true, 11.0, 11.0, 0.2, true},
    };
    for (const Case& c : cases) {
        CameraRigDefinition rig = twoCameras(10.0, 12.0, {0.2, 0.0, 0.0}, {0.3, 0.0, 0.0});
        // Camera 0 now has 0.1 and camera 1 has 0.3, so the shared coefficient must come out as
        // their mean, 0.2. With the original 0.2 in camera 0 the mean would be 0.25.
        if (c.lens == eLensDistortionSingle) {
            CameraDefinition a = rig.getCamera(0);
            a.setDistortion(0.1, 0.0, 0.0);
            rig.setCamera(0, a);
        }
        CameraRigSolver solver;
        solver.setSolveType(c.solve);
        solver.setFocalLengthType(c.focal);
        solver.setLensDistortionType(c.lens);
        solver.setCalculateRigShape(c.shape);
        solver.prepareRig(rig);
        EXPECT_DOUBLE_EQ(rig.getCamera(0).getFocalLength(), c.f0);
        EXPECT_DOUBLE_EQ(rig.getCamera(0).getDistortion()[0], c.k0);
        // Without distortion the effective focal length replaces the plain one: 10 * (1 + 0.2 / 2)
        // = 11 for camera 0 and 12 * (1 + 0.3 / 2) = 13.8 for camera 1. The centre shift is
        // cleared too. The case's f1 is not used in this branch.
        if (c.lens == eLensDistortionNone) {
            EXPECT_DOUBLE_EQ(rig.getCamera(1).getFocalLength(), 12.0 * 1.15);
            EXPECT_EQ(rig.getCamera(0).getCentreShift(), vnl_double_2(0.0, 0.0));
        } else {
            EXPECT_DOUBLE_EQ(rig.getCamera(1).getFocalLength(), c.f1);
        }
        if (c.lens == eLensDistortionSingle) {
            EXPECT_DOUBLE_EQ(rig.getCamera(1).getDistortion()[0], 0.2);
            // The shift is averaged like the distortion: (0.02 + 0) / 2 = 0.01.
            EXPECT_DOUBLE_EQ(rig.getCamera(1).getCentreShift()[0], 0.01);
        }
        EXPECT_EQ(rig.getCamera(1).getPosition() == vnl_double_3(0.0, 0.0, 0.0), c.positionsZero);
    }
    // The coefficients are weighted by 1/2, 1/4 and 1/8, so 0.4, 0.8 and 1.6 each add 0.2 and a
    // term with the wrong weight changes the sum.
    EXPECT_DOUBLE_EQ(CameraRigSolver::getEffectiveFocalLength(twoCameras(8.0, 8.0, {0.4, 0.8, 1.6}, {}).getCamera(0)),
                     8.0 * (1.0 + 0.2 + 0.2 + 0.2));
}

// Gives the cameras a common position away from the origin and switches the shape calculation off,
// so zeros in the result can only come from the nodal solve itself. No solve type is set, so the
// test also relies on the solver's default being nodal.
TEST(RigStagedSolve, NodalSolvePutsEveryCameraAtTheOriginAndScalesNothingElse)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0, 0.1);
    CameraTrack frame = observe(truth, 800, 1000.0, 2000.0, 0.3);
    CameraRigDefinition start = perturbed(truth);
    for (unsigned long i = 0; i < 8; ++i) {
        CameraDefinition c = start.getCamera(i);
        c.setPosition(1.0, 2.0, 3.0);
        start.setCamera(i, c);
    }
    CameraRigDefinition out = ring(3, 100.0, 50.0); // other contents are overwritten
    CameraRigSolver solver;
    solver.setCalculateRigShape(false);
    solver.setCorrectHorizontalRing(false);
    std::vector<CameraTrack*> frames{&frame};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(solver.solve(out, start, frames));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.getNumberCameras(), 8u);
    // The links must come from the start rig, not from the three-camera ring that out held before
    // the call.
    EXPECT_EQ(out.getLinks(), start.getLinks());
    for (const CameraDefinition& c : out.getCameras())
        EXPECT_EQ(c.getPosition(), vnl_double_3(0.0, 0.0, 0.0));
}

// Image tracks alone do not fix the size of a rig, so the solve sets it from the diameter it is
// given. The true ring has radius 0.1, but a diameter of 0.3 must yield a root mean square radius
// of 0.15.
TEST(RigStagedSolve, SphericalSolveEndsAtHalfTheRigDiameter)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0, 0.1);
    CameraTrack frame = observe(truth, 1200, 2.0, 20.0, 0.3);
    CameraRigDefinition out;
    testing::internal::CaptureStderr();
    SolveRig(nullptr, out, perturbed(truth), {&frame}, eSolveSpherical, eFocalLengthSingle, eLensDistortionNone, true,
             true, true, 0.3);
    testing::internal::GetCapturedStderr();
    double squared = 0.0;
    for (const CameraDefinition& c : out.getCameras())
        squared += c.getPosition().squared_magnitude();
    EXPECT_NEAR(std::sqrt(squared / 8.0), 0.15, 1e-6);
    // Levelled: the ring's viewing directions are horizontal again.
    for (const CameraDefinition& c : out.getCameras())
        EXPECT_NEAR(c.getWorldDirection()[1], 0.0, 0.01);
}

TEST(RigStagedSolve, ProgressMessageAndIntervals)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0);
    CameraTrack frame = observe(truth, 600, 1000.0, 2000.0, 0.3);
    // The test keeps its own shared pointer, so the recorded events can still be read after the
    // solve.
    auto progress = boost::make_shared<RecordingProgress>();
    CameraRigSolver solver;
    solver.setProgressReporter(ProgressReporter(progress));
    CameraRigDefinition out;
    std::vector<CameraTrack*> frames{&frame};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(solver.solve(out, perturbed(truth), frames));
    testing::internal::GetCapturedStderr();
    // With the solver's default settings nothing is reported for the stretch from 0.8 to 0.9. The
    // comparison covers order and count, so an additional message or interval fails the test as
    // well.
    const std::vector<std::string> expected{"message Solve cameras", "interval 0.000000 0.600000",
                                            "interval 0.600000 0.800000", "interval 0.900000 1.000000"};
    EXPECT_EQ(progress->events, expected);
}

TEST(RigStagedSolve, TrackPointsAndTheFrameLine)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0);
    CameraTrack frame(42);
    CameraTrack empty(-3);
    // Only the tracks are taken over, so frame keeps the number 42 that the printed line must
    // show.
    frame.getTracks() = observe(truth, 50, 1000.0, 2000.0, 0.0).getTracks();
    // Camera 0 sees this point at its image centre and camera 1 sees it far off its own centre,
    // which no single point on this ring can satisfy. The track goes last so that the checks below
    // can tell it from the good ones.
    FeatureTrack bad;
    bad.getFeatures().emplace_back(0, Feature(512.0, 512.0));
    bad.getFeatures().emplace_back(1, Feature(900.0, 900.0));
    frame.getTracks().push_back(bad);
    CameraRigSolver solver;
    testing::internal::CaptureStderr();
    solver.triangulateCameraTrack(frame, truth);
    solver.triangulateCameraTrack(empty, truth);
    const std::string out = testing::internal::GetCapturedStderr();
    // The prefix "Frame: 42 Error = " is 18 characters long, so the number read by std::stod
    // further down begins at index 18. That error stays below 0.01 although the bad track is in
    // the frame, so rejected tracks must not count towards it.
    EXPECT_EQ(out.substr(0, 18), "Frame: 42 Error = ");
    // A frame without tracks prints -1 as its error, and the leading line break shows that its
    // line follows the first frame's.
    EXPECT_NE(out.find("\nFrame: -3 Error = -1\n"), std::string::npos) << out;
    EXPECT_LT(std::stod(out.substr(18)), 0.01);
    for (std::size_t i = 0; i + 1 < frame.getTracks().size(); ++i)
        EXPECT_TRUE(frame.getTracks()[i].getPoint().getIsValid());
    EXPECT_EQ(frame.getTracks().back().getPoint().getRMSE(), -1.0);
}

// Each angle is shifted by full turns to lie close to the one in the preceding rig, after that one
// was itself unwrapped. The second angle goes from 170 to -175, which becomes 185; the 178 after
// it is only 7 away from 185 and stays. Compared with the raw -175 it would have become -182.
TEST(RigStagedSolve, AnimatedRotationsAreMadeContinuous)
{
    std::vector<CameraRigDefinition> rigs(3, ring(1, 100.0, 90.0));
    const double angles[] = {170.0, -175.0, 178.0};
    for (int k = 0; k < 3; ++k) {
        CameraDefinition c = rigs[k].getCamera(0);
        // The comparison counts as 0 or 1, so the third angle is -179, 179, -179; the middle one
        // must unwrap to -181.
        c.setRotation(10.0, angles[k], -179.0 + 358.0 * (k == 1));
        rigs[k].setCamera(0, c);
    }
    CameraRigSolver::unwrapRotations(rigs);
    EXPECT_EQ(rigs[0].getCamera(0).getRotation(), vnl_double_3(10.0, 170.0, -179.0));
    EXPECT_EQ(rigs[1].getCamera(0).getRotation(), vnl_double_3(10.0, 185.0, -181.0));
    EXPECT_EQ(rigs[2].getCamera(0).getRotation(), vnl_double_3(10.0, 178.0, -179.0));
}

// Two rigs for one frame are refused. Empty lists are refused too, although their sizes agree.
TEST(RigStagedSolve, AnimatedSizesMustMatch)
{
    CameraRigSolver solver;
    std::vector<CameraRigDefinition> rigs(2);
    CameraTrack frame;
    EXPECT_FALSE(solver.finaliseAnimatedRigs(rigs, CameraRigTree(), {&frame}));
    std::vector<CameraRigDefinition> none;
    EXPECT_FALSE(solver.finaliseAnimatedRigs(none, CameraRigTree(), {}));
}

TEST(RigStagedSolve, AnimatedSolveGivesOneRigPerFrame)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0);
    CameraTrack a(5), b(9);
    a.getTracks() = observe(truth, 600, 1000.0, 2000.0, 0.3, 1).getTracks();
    b.getTracks() = observe(truth, 600, 1000.0, 2000.0, 0.3, 2).getTracks();
    // Both output lists start with the wrong length and contents, so the checks show that they are
    // replaced: one rig per track, and the frame numbers taken from the tracks.
    std::vector<int> frames{1, 2, 3};
    std::vector<CameraRigDefinition> rigs(4);
    testing::internal::CaptureStderr();
    SolveAnimatedRig(nullptr, frames, rigs, perturbed(truth), {&a, &b}, eSolveNodal, eFocalLengthSingle,
                     eLensDistortionNone, true, true, false, 0.2);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames, (std::vector<int>{5, 9}));
    ASSERT_EQ(rigs.size(), 2u);
    for (const CameraRigDefinition& r : rigs)
        for (double e : rotationErrors(truth, r))
            EXPECT_LT(e, 0.1);
    EXPECT_NE(out.find("Frame: 5 Error = "), std::string::npos);
    EXPECT_NE(out.find("Frame: 9 Error = "), std::string::npos);
}

// An error of 50 is the largest that still leaves a point valid. The two observations lie 50
// columns either side of the point, so the root mean square is sqrt((50 * 50 + 50 * 50) / 2) = 50.
// The second track exceeds that by 6.4e-8 and must be rejected with -1.
TEST(RigStagedSolve, PointErrorOfExactlyFiftyIsStillValid)
{
    // Lat-long camera pixels are those of the 4096 x 2048 panorama, residuals per 2048 input
    // pixels: two observations symmetric about the view straight ahead err by their offset.
    const CameraRigDefinition rig = latLongCamera();
    CameraTrack frame(1);
    for (double offset : {50.0, 50.0 + 1e-9 * 64.0}) {
        FeatureTrack t;
        t.getFeatures().emplace_back(0, Feature(2048.0 - offset, 1024.0));
        t.getFeatures().emplace_back(0, Feature(2048.0 + offset, 1024.0));
        frame.getTracks().push_back(t);
    }
    CameraRigSolver solver;
    testing::internal::CaptureStderr();
    solver.triangulateCameraTrack(frame, rig);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Frame: 1 Error = 50\n");
    EXPECT_EQ(frame.getTracks()[0].getPoint().getRMSE(), 50.0);
    EXPECT_EQ(frame.getTracks()[1].getPoint().getRMSE(), -1.0);
}
