#include "libTessimVR/Rig/qnCameraRigSolver.h"

#include "SyntheticRig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Research;
using namespace syntheticrig;

namespace {

void expectEverywhereBelow(const std::vector<double>& errors, double limit, const char* what)
{
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_LT(errors[i], limit) << what << " of camera " << i;
}

} // namespace

TEST(RigSolveKnownGeometry, NodalRingComesBackFromAPerturbedStart)
{
    const CameraRigDefinition truth = ring(8, 1024.0, 90.0);
    CameraTrack frame = observe(truth, 2000, 1000.0, 2000.0, 0.3);
    const CameraRigDefinition start = perturbed(truth);
    CameraRigDefinition solved;
    testing::internal::CaptureStderr();
    SolveRig(nullptr, solved, start, {&frame}, eSolveNodal, eFocalLengthSingle, eLensDistortionNone, true, true, false,
             0.2);
    const std::string out = testing::internal::GetCapturedStderr();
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
    const CameraRigDefinition start = perturbed(truth);
    CameraRigDefinition solved;
    testing::internal::CaptureStderr();
    SolveRig(nullptr, solved, start, {&frame}, eSolveSpherical, eFocalLengthSingle, eLensDistortionNone, true, true,
             false, 0.2);
    testing::internal::GetCapturedStderr();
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
