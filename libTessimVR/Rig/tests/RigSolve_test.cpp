#include "libTessimVR/Rig/qnCameraRigSolver.h"

#include "SyntheticRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Quennel::Research;
using namespace syntheticrig;

namespace {

void expectEverywhereBelow(const std::vector<double>& errors, double limit, const char* what)
{
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_LT(errors[i], limit) << what << " of camera " << i;
}

// The rig solved from `start` (one focal length, no distortion, initial rotations and rig
// shape computed, diameter 0.2); what the solve printed goes to `printed`.
CameraRigDefinition solveFrom(const CameraRigDefinition& start, CameraTrack& frame, SolveTypeEnum type, bool level,
                              std::string* printed = nullptr)
{
    CameraRigDefinition solved;
    testing::internal::CaptureStderr();
    SolveRig(nullptr, solved, start, {&frame}, type, eFocalLengthSingle, eLensDistortionNone, true, true, level, 0.2);
    const std::string out = testing::internal::GetCapturedStderr();
    if (printed)
        *printed = out;
    return solved;
}

} // namespace

TEST(RigSolveKnownGeometry, NodalRingComesBackFromAPerturbedStart)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0);
    CameraTrack frame = observe(truth, 2000, 1000.0, 2000.0, 0.3);
    std::string out;
    const CameraRigDefinition solved = solveFrom(perturbed(truth), frame, eSolveNodal, false, &out);
    ASSERT_EQ(solved.getNumberCameras(), 8u);
    const std::vector<double> rotation = rotationErrors(truth, solved);
    expectEverywhereBelow(rotation, 0.05, "rotation error");

    for (unsigned long i = 0; i < 8; ++i) {
        EXPECT_NEAR(solved.getCamera(i).getFocalLength() / truth.getCamera(i).getFocalLength(), 1.0, 0.003);
        EXPECT_EQ(solved.getCamera(i).getPosition(), vnl_double_3(0.0, 0.0, 0.0));
    }
    EXPECT_NE(out.find("Camera Rig\nroot camera = "), std::string::npos) << out;
    EXPECT_NE(out.find("Frame: 0 Error = "), std::string::npos) << out;
    int valid = 0;
    for (const FeatureTrack& t : frame.getTracks())
        if (t.getPoint().getIsValid()) {
            ++valid;
            EXPECT_LE(t.getPoint().getRMSE(), 50.0);
        }
    EXPECT_GT(valid, 1900);
}

TEST(RigSolveKnownGeometry, SphericalRingEndsOnItsSphere)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0, 0.1);
    CameraTrack frame = observe(truth, 2000, 2.0, 20.0, 0.3);
    const CameraRigDefinition solved = solveFrom(perturbed(truth), frame, eSolveSpherical, false);
    ASSERT_EQ(solved.getNumberCameras(), 8u);
    const std::vector<double> rotation = rotationErrors(truth, solved);
    expectEverywhereBelow(rotation, 0.1, "rotation error");
    const Matrix33 G = bestAlignment(truth, solved);
    double squared = 0.0;
    for (unsigned long i = 0; i < 8; ++i) {
        const vnl_double_3 p = solved.getCamera(i).getPosition();
        squared += p.squared_magnitude();
        // The sphere term of the position fit holds each camera near the sphere the
        // normalisation puts their root mean square on.
        EXPECT_NEAR(p.magnitude(), 0.1, 1e-3) << "radius of camera " << i;
        // Solved world = G^T true world.
        const vnl_double_3 expected = G.transpose() * truth.getCamera(i).getPosition();
        const double c = dot_product(p, expected) / (p.magnitude() * expected.magnitude());
        EXPECT_LT(std::acos(std::min(1.0, c)) * 180.0 / kPi, 5.0) << "direction of camera " << i;
    }
    EXPECT_NEAR(std::sqrt(squared / 8.0), 0.1, 1e-6);
}

namespace {

// Cameras of `fov` degrees looking along (pitch, yaw) pairs, every one linked to every other.
CameraRigDefinition looking(const std::vector<std::pair<double, double>>& pitchYaw, double fov)
{
    CameraRigDefinition rig;
    const unsigned long n = pitchYaw.size();
    rig.setNumberCameras(n);
    for (unsigned long i = 0; i < n; ++i) {
        rig.setCamera(i, pinhole(1024.0, fov, pitchYaw[i].second, pitchYaw[i].first));
        std::set<unsigned long> others;
        for (unsigned long j = 0; j < n; ++j)
            if (j != i)
                others.insert(j);
        rig.setLinked(i, others);
    }
    return rig;
}

// Degrees between the solved rig's up and the true one, and between camera 0's heading in the
// solved rig and in the start: the solve keeps the start's frame.
void expectTheStartFrame(const CameraRigDefinition& truth, const CameraRigDefinition& start,
                         const CameraRigDefinition& solved, const char* what)
{
    ASSERT_EQ(solved.getNumberCameras(), truth.getNumberCameras()) << what;
    expectEverywhereBelow(rotationErrors(truth, solved), 0.1, what);
    const Matrix33 G = bestAlignment(truth, solved);
    EXPECT_LT(std::acos(std::min(1.0, G(1, 1))) * 180.0 / kPi, 1.0) << what << ": tilt";
    vnl_double_3 a = solved.getCamera(0).getWorldDirection(), b = start.getCamera(0).getWorldDirection();
    a[1] = b[1] = 0.0;
    const double heading = std::atan2(vnl_cross_3d(a, b)[1], dot_product(a, b)) * 180.0 / kPi;
    EXPECT_LT(std::fabs(heading), 0.5) << what << ": heading of camera 0";
}

} // namespace

// The solve fixes no absolute orientation: the rig comes out in the start rig's frame, its up
// the start's up and camera 0's heading the start's, whichever ring the levelling may take as
// the horizon, also for three rings of four cameras and for a ring with a camera up and one down.
TEST(RigSolveKnownGeometry, TheSolvedRigKeepsTheStartRigsUpAndHeading)
{
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> pitchYaw;
        double fov;
    };
    const std::vector<Case> cases{
        {"horizontal ring", {{0, 0}, {0, 45}, {0, 90}, {0, 135}, {0, 180}, {0, 225}, {0, 270}, {0, 315}}, 80.0},
        {"three rings",
         {{0, 0},
          {0, 90},
          {0, 180},
          {0, 270},
          {45, 0},
          {-45, 0},
          {45, 180},
          {-45, 180},
          {45, 90},
          {-45, 90},
          {45, 270},
          {-45, 270}},
         100.0},
        {"ring with poles", {{0, 0}, {0, 60}, {0, 120}, {0, 180}, {0, 240}, {0, 300}, {89, 0}, {-89, 0}}, 100.0}};
    for (const Case& c : cases)
        for (bool level : {true, false}) {
            const CameraRigDefinition truth = looking(c.pitchYaw, c.fov);
            CameraTrack frame = observe(truth, 3000, 1000.0, 2000.0, 0.3);
            const CameraRigDefinition start = perturbed(truth);
            const CameraRigDefinition solved = solveFrom(start, frame, eSolveNodal, level);
            expectTheStartFrame(truth, start, solved, (std::string(c.what) + (level ? ", levelled" : "")).c_str());
        }
}
