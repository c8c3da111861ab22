// The rig model's cameras (double, what the solvers fit) and the kernels' cameras
// (single precision, what the renders project with) are two codes of one model: the
// same cameras, converted by the one conversion, must look the same way and put the
// same world points on the same pixels. A convention change in either fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../src/LensLaunch.h"
#include "../src/LensProjectorMath.h"
#include "Panorama/RigCameraParameters.h"
#include "libTessimVR/Rig/qnCameraDefinition.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"

namespace {

using Quennel::Research::CameraDefinition;
using Quennel::Research::ProjectionTypeEnum;
using Quennel::Research::SphericalTransform;
namespace Lens = Qir::ImageProjection::Lens;
namespace Detail = Qir::ImageProjection::detail;

// Depth handed to the rig transform before it turns pixels into world points. The poses sit at
// most a few hundredths from the origin, so they are small offsets beside it.
constexpr double kConvergence = 10.0;
// In pixels. The kernel side works in single precision and the rig side in double, so the two
// agree closely but not bit for bit.
constexpr double kPixelTolerance = 0.05;
constexpr double kDirectionTolerance = 1e-5;

// The three polynomial coefficients, the centre shift and the direction in which the polynomial is
// applied. The first entry of kLenses has to stay the ideal lens, as the second test picks it by
// index.
struct LensCase {
    const char* name;
    double k[3];
    double shift[2];
    bool undistort;
};

// Rotation in degrees about x, y and z, then position. Entry 0 of kPoses must stay the identity,
// because the lat-long skip goes by index and not by value.
struct Pose {
    double rotation[3];
    double position[3];
};

// Image size in pixels. Neither entry of kFormats has the 23.5 by 15.6 shape of the sensor, so the
// models must also agree on how sensor and image sides relate.
struct Format {
    double width, height;
};

const ProjectionTypeEnum kProjections[] = {Quennel::Research::eProjectionRectilinear,
                                           Quennel::Research::eProjectionFisheye,
                                           Quennel::Research::eProjectionSpherical};
const LensCase kLenses[] = {
    {"ideal", {0, 0, 0}, {0, 0}, true},
    {"barrel", {-0.08, 0.02, -0.004}, {0, 0}, true},
    {"shifted", {0.05, -0.01, 0.002}, {0.03, -0.02}, true},
    {"inverse", {-0.06, 0.015, 0}, {-0.01, 0.025}, false},
};
const Pose kPoses[] = {
    {{0, 0, 0}, {0, 0, 0}},
    {{10, -35, 5}, {0.04, -0.02, 0.03}},
    {{-60, 120, -170}, {0, 0.05, 0}},
    {{85, 0, 30}, {-0.03, 0, 0.02}},
};
const Format kFormats[] = {{1920, 1080}, {1408, 1408}};
// Rig turns as the renderers apply them (0: none).
const double kRigTurns[][3] = {{0, 0, 0}, {5, 40, -12}};

CameraDefinition rigCamera(ProjectionTypeEnum projection, const LensCase& lens, const Pose& pose, const Format& f)
{
    CameraDefinition c;
    c.setProjection(projection);
    c.setFocalLength(projection == Quennel::Research::eProjectionRectilinear ? 14.0 : 8.5);
    c.setSensorSize(23.5, 15.6);
    c.setFormatWidth(f.width);
    c.setFormatHeight(f.height);
    c.setDistortion(lens.k[0], lens.k[1], lens.k[2]);
    c.setCentreShift(lens.shift[0], lens.shift[1]);
    c.setUndistort(lens.undistort);
    c.setRotation(pose.rotation[0], pose.rotation[1], pose.rotation[2]);
    c.setPosition(pose.position[0], pose.position[1], pose.position[2]);
    // Comes last, because the field of view is derived from the focal length set above; calling it
    // earlier would leave the two out of step.
    c.setFieldOfViewFromFocalLength();
    return c;
}

// The kernels' source side for the converted camera.
Lens::LensSetup kernelCamera(const CameraDefinition& c)
{
    const Qir::ImageProjection::CameraParameters camera = Quennel::Research::cameraParametersOf(c);
    Lens::SideParams side;
    Detail::setLens(side, camera);
    Detail::setPose(side, camera);
    Detail::setDistortion(side, Quennel::Research::distortionParametersOf(c));
    // The formats in use are whole numbers, so the casts lose nothing.
    Detail::setSize(side, static_cast<int>(c.getFormatWidth()), static_cast<int>(c.getFormatHeight()));
    // Only the source side is filled in, since kernelPixel reads nothing else; the target and
    // shared parameters stay at their defaults.
    return Lens::makeSetup(side, Lens::SideParams::targetDefaults(), Lens::SharedParams());
}

// Takes a world point to a pixel the way the kernels do: project for the lens type, then apply the
// distortion in place. The pixel is written even when the point is not seen; an unknown type
// returns false and leaves x and y alone.
bool kernelPixel(const Lens::LensSetup& s, const vnl_double_3& world, double& x, double& y)
{
    const Lens::V3 X{static_cast<float>(world[0]), static_cast<float>(world[1]), static_cast<float>(world[2])};
    float qx = 0.f, qy = 0.f;
    bool seen = false;
    // The lens type is a template argument of project, so the runtime value has to be mapped to
    // one of three instances.
    switch (s.src.type) {
    case 0:
        seen = Lens::project<0>(s, X, qx, qy);
        break;
    case 1:
        seen = Lens::project<1>(s, X, qx, qy);
        break;
    case 2:
        seen = Lens::project<2>(s, X, qx, qy);
        break;
    default:
        return false;
    }
    if (s.src.distort)
        Lens::distortionStep(s.src, qx, qy);
    x = qx;
    y = qy;
    return seen;
}

// The rig model's image of a world point. The kernels apply the polynomial forward when
// the camera undistorts and invert it otherwise; the rig model holds both directions.
bool rigPixel(const SphericalTransform& t, const CameraDefinition& c, const vnl_double_3& world, vnl_double_2& pixel)
{
    vnl_double_2 ideal;
    const bool seen = t.projectFromWorld(ideal, world, c.getProjection());
    // The lat-long camera has no lens step, so its projected pixel is already the final one.
    if (c.getProjection() == Quennel::Research::eProjectionSpherical)
        pixel = ideal;
    else if (c.getUndistort())
        t.distort(pixel, ideal);
    else
        t.undistort(pixel, ideal);
    return seen;
}

// Names the case in failure messages. Pose and turn are indices into their tables, not angles.
std::string describe(ProjectionTypeEnum p, const LensCase& lens, int pose, const Format& f, int turn)
{
    std::ostringstream s;
    s << "projection " << static_cast<int>(p) << ", lens " << lens.name << ", pose " << pose << ", format " << f.width
      << "x" << f.height << ", rig turn " << turn;
    return s.str();
}

// Each case builds a rig camera, compares its view direction with that of its conversion, then
// lifts grid pixels to world points and sends every point through both models. Two lat-long cases
// and 128 others remain after the skip, with 25 points each: 3250 comparisons.
TEST(RigCameraModels, BothModelsLookTheSameWayAndPutWorldPointsOnTheSamePixels)
{
    int compared = 0;
    for (ProjectionTypeEnum projection : kProjections)
        for (const LensCase& lens : kLenses)
            for (int pose = 0; pose < static_cast<int>(std::size(kPoses)); ++pose)
                for (const Format& format : kFormats)
                    for (int turn = 0; turn < static_cast<int>(std::size(kRigTurns)); ++turn) {
                        const bool latLong = projection == Quennel::Research::eProjectionSpherical;
                        // The rig's lat-long camera has no lens, pose or turn of its own.
                        if (latLong && (lens.k[0] != 0 || pose != 0 || turn != 0))
                            continue;
                        SCOPED_TRACE(describe(projection, lens, pose, format, turn));
                        CameraDefinition c = rigCamera(projection, lens, kPoses[pose], format);
                        const vnl_double_3 rigTurn(kRigTurns[turn][0], kRigTurns[turn][1], kRigTurns[turn][2]);
                        // The turn must come before the direction, the transform and the kernel
                        // setup are taken from c, or they would describe different cameras.
                        if (turn != 0)
                            c.rotate(rigTurn);

                        const vnl_double_3 d = c.getWorldDirection();
                        const Norv::Image::Vector3 k = Quennel::Research::cameraParametersOf(c).direction();
                        EXPECT_NEAR(k.x, d[0], kDirectionTolerance);
                        EXPECT_NEAR(k.y, d[1], kDirectionTolerance);
                        EXPECT_NEAR(k.z, d[2], kDirectionTolerance);

                        SphericalTransform t(c);
                        t.setConvergenceDepth(static_cast<float>(kConvergence));
                        // Using the format as output size puts the rig's pixels on the same scale
                        // as the kernels'.
                        t.setOutputImageSize(static_cast<float>(format.width), static_cast<float>(format.height));
                        // Does not depend on the grid point, so one setup serves all 25.
                        const Lens::LensSetup s = kernelCamera(c);
                        // World points seen from a grid over the image, inside the lens's reach.
                        for (double fy = 0.1; fy < 0.95; fy += 0.2)
                            for (double fx = 0.1; fx < 0.95; fx += 0.2) {
                                const vnl_double_2 start(fx * format.width, fy * format.height);
                                vnl_double_3 world;
                                // The start pixel only serves to find a world point. It is not
                                // compared later, because the lens step can move the rig's answer
                                // away from it.
                                t.projectToWorld(world, start, projection);
                                vnl_double_2 rig;
                                // Zeroed because kernelPixel may return without writing them.
                                double kx = 0, ky = 0;
                                const bool rigSees = rigPixel(t, c, world, rig);
                                const bool kernelSees = kernelPixel(s, world, kx, ky);
                                EXPECT_EQ(kernelSees, rigSees) << "at " << fx << ", " << fy;
                                // Checked whether or not the point is seen, so the models must
                                // agree on the pixel in both cases.
                                EXPECT_NEAR(kx, rig[0], kPixelTolerance) << "at " << fx << ", " << fy;
                                EXPECT_NEAR(ky, rig[1], kPixelTolerance) << "at " << fx << ", " << fy;
                                ++compared;
                            }
                    }
    // Keeps the test from passing with nothing compared, should the tables or the skip rule
    // change.
    EXPECT_GT(compared, 0);
}

TEST(RigCameraModels, TurningTheRigCameraOrItsConversionGivesTheSameCamera)
{
    // The panorama renderer turns the rig camera, the stitcher the converted one.
    for (const Pose& pose : kPoses)
        for (const auto& turn : kRigTurns) {
            CameraDefinition c = rigCamera(Quennel::Research::eProjectionFisheye, kLenses[0], pose, kFormats[0]);
            // Has to be taken before c is turned below, since c.rotate changes the camera in
            // place.
            Qir::ImageProjection::CameraParameters converted = Quennel::Research::cameraParametersOf(c);
            // One path converts and then turns in single precision, the other turns in double and
            // then converts; both must end at the same camera.
            converted.rotate(static_cast<float>(turn[0]), static_cast<float>(turn[1]), static_cast<float>(turn[2]));
            c.rotate(vnl_double_3(turn[0], turn[1], turn[2]));
            const Qir::ImageProjection::CameraParameters turned = Quennel::Research::cameraParametersOf(c);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(converted.position()[i], turned.position()[i], 1e-5);
            }
            // Compares directions and not rotation angles, as different angle triples can describe
            // the same orientation.
            const Norv::Image::Vector3 a = converted.direction(), b = turned.direction();
            EXPECT_NEAR(a.x, b.x, kDirectionTolerance);
            EXPECT_NEAR(a.y, b.y, kDirectionTolerance);
            EXPECT_NEAR(a.z, b.z, kDirectionTolerance);
        }
}

} // namespace
