/*
 * Checks that CameraArranger resets a rig to full links and zero poses, turns a solved projection
 * matrix into a field of view and a focal length that fit the projection type, and prints a lens
 * model to stderr in a fixed layout. The rig tests start from squareCamera, whose pose is nonzero,
 * so a pose that was reset or solved can be told from one that was left as it was.
 */
#include "libTessimVR/Rig/qnCameraArranger.h"

#include "libTessimVR/MultiView/qnSequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace Quennel::Research;
namespace MV = Quennel::MultiView;

namespace {

// For a rectilinear lens the values agree: half the 36 wide sensor over a focal length of 18 is 1,
// the tangent of 45 degrees, which gives the 90 degree field of view.
CameraDefinition squareCamera(ProjectionTypeEnum projection)
{
    CameraDefinition c;
    c.setProjection(projection);
    c.setFormatWidth(512.0);
    c.setFormatHeight(512.0);
    c.setSensorSize(36.0, 36.0);
    c.setFieldOfView(90.0);
    c.setFocalLength(18.0);
    c.setRotation(10.0, 20.0, 30.0);
    c.setPosition(1.0, 2.0, 3.0);
    return c;
}

} // namespace

TEST(CameraArranger, ResetGivesFullLinksAndZeroPoses)
{
    // A single camera is the edge case: it has no other camera to link to, so its expected set is
    // empty.
    for (unsigned long n : {1ul, 4ul}) {
        CameraRigDefinition rig;
        rig.setNumberCameras(n);
        for (unsigned long i = 0; i < n; ++i) {
            rig.setCamera(i, squareCamera(eProjectionRectilinear));
            rig.setLinked(i, {});
        }
        // Camera 0 starts with a partial set, so the reset is tried on links that exist as well as
        // on empty ones.
        if (n > 1)
            rig.setLinked(0, {1});
        CameraArranger::resetRig(rig);
        for (unsigned long i = 0; i < n; ++i) {
            CameraRigDefinition::LinkSet expected;
            for (unsigned long j = 0; j < n; ++j)
                if (j != i)
                    expected.insert(j);
            EXPECT_EQ(rig.getLinks()[i], expected) << i;
            EXPECT_EQ(rig.getCamera(i).getRotation(), vnl_double_3(0.0, 0.0, 0.0));
            EXPECT_EQ(rig.getCamera(i).getPosition(), vnl_double_3(0.0, 0.0, 0.0));
        }
    }
}

TEST(CameraArranger, SolvedFieldOfViewAndFocalLengthPerProjection)
{
    // f = 1 relative to half the width: 90 degrees.
    for (ProjectionTypeEnum projection : {eProjectionRectilinear, eProjectionFisheye}) {
        CameraRigDefinition rig;
        rig.setNumberCameras(2);
        rig.setCamera(0, squareCamera(projection));
        rig.setCamera(1, squareCamera(projection));
        MV::Sequence sequence;
        MV::Camera* solved = sequence.addCamera(0, MV::Box2i{0, 0, 511, 511}, 1.0, 1.0f, 1.0f);
        sequence.addCamera(1, MV::Box2i{0, 0, 511, 511}, 1.0, 1.0f, 1.0f);
        MV::Matrix34 P;
        P.fill(0.0);
        P(0, 0) = P(1, 1) = 1.0;
        P(2, 2) = -1.0;
        // Unit scale in x and y with -1 in z describes an unrotated camera at the origin that
        // looks along -Z. Only this camera gets a matrix, which is what makes it the solved one.
        solved->setNormalisedProjection(P);
        CameraArranger::updateRig(sequence, rig, 1);
        const CameraDefinition c = rig.getCamera(0);
        EXPECT_NEAR(c.getFieldOfView(), 90.0, 1e-9);
        // An equidistant fisheye has radius = f * angle, so the half width 18 at 45 degrees (pi /
        // 4) gives f = 18 / (pi / 4), about 22.92. The rectilinear case gives 18 / tan(45 degrees)
        // = 18.
        const double expected = projection == eProjectionFisheye ? 36.0 / (M_PI / 2.0) : 18.0;
        EXPECT_NEAR(c.getFocalLength(), expected, 1e-9) << projection;
        // An unsolved camera keeps its definition.
        EXPECT_EQ(rig.getCamera(1).getFocalLength(), 18.0);
        EXPECT_EQ(rig.getCamera(1).getRotation(), vnl_double_3(10.0, 20.0, 30.0));
    }
}

TEST(CameraArranger, LensBlockNumbersCoefficientsFromOne)
{
    MV::LensModel lens(2);
    // Both values are exact in binary, so they print without rounding digits. Index 0 of the
    // vector appears as k[1].
    lens.coefficients = {0.25f, -0.5f};
    testing::internal::CaptureStderr();
    CameraArranger::printLensModel(lens);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "LENS MODEL: \n"
                                                      "            centre 0 0\n"
                                                      "            asymmetric distortion 0 0\n"
                                                      "            anamorphic = false\n"
                                                      "            anamorphic squeeze 1\n"
                                                      "            k[1] 0.25\n"
                                                      "            k[2] -0.5\n");
}
