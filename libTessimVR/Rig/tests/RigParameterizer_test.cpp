/*
 * Checks the mapping between a camera rig and the flat parameter vector that an optimiser works
 * on. Options choose which blocks are free and whether cameras share them; setRig then packs the
 * values, and updateRig or setParameters turns a vector back into cameras. The options are set
 * before setRig in these tests, except where a count is clamped. The rotation logarithm and
 * exponential behind the rotation block are also tested directly at their two delicate ends, tiny
 * angles and half-turns.
 */
#include "libTessimVR/Rig/qnCameraRigParameterizer.h"

#include "SyntheticRig.h"

#include <gtest/gtest.h>

using namespace Quennel::Research;
using syntheticrig::angleOf;
using syntheticrig::pinhole;

namespace {

// Gives each camera different lens values so that mixed-up indices show: focal lengths 10, 11 and
// 12, K1 of 0.1, 0.2 and 0.3, and yaw of 0, 120 and 240 degrees.
CameraRigDefinition threeCameras()
{
    CameraRigDefinition rig;
    rig.setNumberCameras(3);
    for (unsigned long i = 0; i < 3; ++i) {
        CameraDefinition c = pinhole(1024.0, 90.0, 120.0 * i);
        c.setFocalLength(10.0 + i);
        c.setDistortion(0.1 * (i + 1), -0.05 * i, 0.01);
        c.setCentreShift(0.01 * i, -0.02 * i);
        c.setPosition(1.0 + i, 2.0, -i);
        rig.setCamera(i, c);
    }
    return rig;
}

// Measures the angle of the rotation left between the two cameras, which is zero when they agree
// however their Euler angles are written.
double rotationDifference(const CameraDefinition& a, const CameraDefinition& b)
{
    return angleOf(a.getWorldToCameraRotation().transpose() * b.getWorldToCameraRotation());
}

} // namespace

// By default focal length and rotation are free, and the focal length is shared: 1 + 3 * 3 = 10.
TEST(RigParameterizer, CountsFollowTheFreeBlocks)
{
    const CameraRigDefinition rig = threeCameras();
    CameraRigParameterizer p;
    p.setRig(rig);
    EXPECT_EQ(p.getNumberParameters(), 10u); // one shared focal length, three rotations

    p.setNumberDistortionCoefficients(5);
    // A request above the three coefficients of the lens model is clamped to 3.
    EXPECT_EQ(p.getNumberDistortionCoefficients(), 3u);

    CameraRigParameterizer shift;
    shift.setOptimizeCentreShift(true);
    shift.setRig(rig);
    EXPECT_EQ(shift.getNumberParameters(), 10u); // a centre shift needs lens distortion free

    CameraRigParameterizer all;
    all.setOptimizePosition(true);
    all.setOptimizeLensDistortion(true);
    all.setOptimizeCentreShift(true);
    all.setIndependentFocalLengths(true);
    all.setIndependentLenses(true);
    all.setRig(rig, {0, 2});
    // Two cameras are selected, each with its own lens: 2 focal lengths, 2 * 3 values each for
    // rotation, position and distortion, and 2 * 2 for the centre shift, 24 in total.
    EXPECT_EQ(all.getNumberParameters(), 2u + 6u + 6u + 6u + 4u);
}

// Every block is free and independent, so nothing is averaged and the round trip must be lossless.
// Lens values need to match to 1e-12; rotations pass through the logarithm and back to Euler
// angles and get a wider limit.
TEST(RigParameterizer, PackThenUnpackRestoresEveryCamera)
{
    CameraRigDefinition rig = threeCameras();
    // Yaw 180 degrees is a half-turn: its log must keep the axis. Just below it too.
    for (unsigned long i = 0; i < 3; ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setRotation(5.0 * i, i == 0 ? 180.0 : i == 1 ? 179.9999 : 33.0, 0.0);
        rig.setCamera(i, c);
    }
    CameraRigParameterizer p;
    p.setOptimizePosition(true);
    p.setOptimizeLensDistortion(true);
    p.setOptimizeCentreShift(true);
    p.setIndependentFocalLengths(true);
    p.setIndependentLenses(true);
    p.setRig(rig);
    const vnl_vector<double> x = p.getParameters();
    CameraRigDefinition out = rig;
    p.updateRig(out, x);
    for (unsigned long i = 0; i < 3; ++i) {
        const CameraDefinition &a = rig.getCamera(i), &b = out.getCamera(i);
        EXPECT_NEAR(b.getFocalLength(), a.getFocalLength(), 1e-12);
        for (unsigned k = 0; k < 3; ++k) {
            EXPECT_NEAR(b.getDistortion()[k], a.getDistortion()[k], 1e-12);
            EXPECT_NEAR(b.getPosition()[k], a.getPosition()[k], 1e-12);
        }
        EXPECT_NEAR(b.getCentreShift()[0], a.getCentreShift()[0], 1e-12);
        EXPECT_NEAR(b.getCentreShift()[1], a.getCentreShift()[1], 1e-12);
        EXPECT_LT(rotationDifference(a, b), 1e-4) << "camera " << i;
    }
}

// A fixed focal length still has to change when the distortion does, because the product f * (1 +
// K1 + K2 + K3) is what stays constant.
TEST(RigParameterizer, FocalLengthFollowsTheLensWhenItIsNotFree)
{
    const CameraRigDefinition rig = threeCameras();
    CameraRigParameterizer p;
    p.setOptimizeFocalLength(false);
    p.setOptimizeRotation(false);
    p.setOptimizeLensDistortion(true);
    p.setNumberDistortionCoefficients(1);
    p.setIndependentLenses(true);
    p.setRig(rig);
    vnl_vector<double> x = p.getParameters();
    ASSERT_EQ(x.size(), 3u);
    // For camera 1 the sum is 1 + 0.2 - 0.05 + 0.01 = 1.16 and the normalised K1 is 0.2 / 1.16 =
    // 0.172. Adding 0.05 brings the sum to about 1.231, so the focal length falls from 11 to 11 *
    // 1.16 / 1.231, about 10.36.
    x[1] += 0.05; // camera 1's normalised K1
    p.setParameters(x);
    for (unsigned long i = 0; i < 3; ++i) {
        const CameraDefinition &a = rig.getCamera(i), &b = p.getCameras()[i];
        const vnl_double_3 Ka = a.getDistortion(), Kb = b.getDistortion();
        // f (1 + K1 + K2 + K3) is kept; K2 and K3 keep their normalised values.
        EXPECT_NEAR(b.getFocalLength() * (1.0 + Kb[0] + Kb[1] + Kb[2]),
                    a.getFocalLength() * (1.0 + Ka[0] + Ka[1] + Ka[2]), 1e-12);
        EXPECT_NEAR(Kb[1] / (1.0 + Kb[0] + Kb[1] + Kb[2]), Ka[1] / (1.0 + Ka[0] + Ka[1] + Ka[2]), 1e-12);
        // Lenses are independent here, so the other two cameras must not notice the change.
        if (i != 1) {
            EXPECT_NEAR(b.getFocalLength(), a.getFocalLength(), 1e-12);
        }
    }
    EXPECT_GT(std::abs(p.getCameras()[1].getFocalLength() - rig.getCamera(1).getFocalLength()), 0.1);
}

// Camera 2 is left out of the optimised set yet still contributes to the starting mean of the
// shared values. On the way back only cameras 0 and 1 receive them.
TEST(RigParameterizer, SharedValuesAreAveragedOverAllButWrittenOnlyToTheOptimised)
{
    const CameraRigDefinition rig = threeCameras();
    CameraRigParameterizer p;
    p.setOptimizeRotation(false);
    p.setOptimizeLensDistortion(true);
    p.setOptimizeCentreShift(true);
    p.setRig(rig, {0, 1});
    const vnl_vector<double> x = p.getParameters();
    ASSERT_EQ(x.size(), 1u + 3u + 2u);
    EXPECT_NEAR(x[0], 11.0, 1e-12); // mean of 10, 11, 12
    EXPECT_NEAR(x[4], 0.01, 1e-12); // mean centre shift x of 0, 0.01, 0.02
    CameraRigDefinition out = rig;
    p.updateRig(out, x);
    for (unsigned long i = 0; i < 2; ++i) {
        EXPECT_NEAR(out.getCamera(i).getCentreShift()[0], 0.01, 1e-12);
        // The plain coefficients are averaged, (0.1 + 0.2 + 0.3) / 3 = 0.2; averaging normalised
        // ones would give about 0.197.
        EXPECT_NEAR(out.getCamera(i).getDistortion()[0], 0.2, 1e-12);
    }
    EXPECT_EQ(out.getCamera(2).getFocalLength(), 12.0);
    EXPECT_EQ(out.getCamera(2).getDistortion(), rig.getCamera(2).getDistortion());
}

// Near the identity the usual formulas divide by a vanishing sine, so both directions need a
// series there. The logarithm's z is (R(1,0) - R(0,1)) / 2 = 1e-13, and the exponential must keep
// that value instead of rounding it to zero.
TEST(RigParameterizer, AxisAnglePacksTinyRotationsThroughTheSeries)
{
    vnl_matrix_fixed<double, 3, 3> R;
    R.set_identity();
    R(1, 0) = 1e-13;
    R(0, 1) = -1e-13;
    const vnl_double_3 r = rotationLog(R);
    EXPECT_DOUBLE_EQ(r[2], 1e-13); // half the antisymmetric part
    const vnl_matrix_fixed<double, 3, 3> back = rotationExp(vnl_double_3(0.0, 0.0, 1e-13));
    EXPECT_DOUBLE_EQ(back(1, 0), 1e-13);
    EXPECT_DOUBLE_EQ(back(0, 0), 1.0);
}

// At 180 degrees the antisymmetric part of the matrix vanishes, so the axis cannot be read from it
// as for smaller angles.
TEST(RigParameterizer, HalfTurnKeepsItsAxis)
{
    for (double yaw : {180.0, 179.9999, -179.9999}) {
        CameraDefinition c = pinhole(1024.0, 90.0, yaw);
        const vnl_double_3 r = rotationLog(c.getWorldToCameraRotation());
        EXPECT_NEAR(r.magnitude(), std::abs(yaw) * syntheticrig::kPi / 180.0, 1e-6) << yaw;
        // The absolute value is compared because both signs of the axis describe the same
        // half-turn.
        EXPECT_NEAR(std::abs(r[1]), r.magnitude(), 1e-6) << yaw;
        EXPECT_LT(angleOf(rotationExp(r).transpose() * c.getWorldToCameraRotation()), 1e-5) << yaw;
    }
}
