/*
 * Translates camera, distortion and sphere records into the plain parameters of the lens projector
 * and launches it. The small setters each fill one group of fields; cameraToOutput and
 * outputToCamera combine them for the two directions, and runLensProjector passes everything to
 * the kernel by name. Image sizes are not set by the two combining functions, so a caller has to
 * add them with setSize before launching.
 */
#include "LensLaunch.h"

#include <array>

#include "ProjectionLaunch.h"
#include "ProjectionPrograms.h"

namespace Qir {
namespace ImageProjection {
namespace detail {
namespace {

// Taking the array by reference keeps its length in the type, so the copy has exactly as many
// elements as the field.
template <std::size_t N> std::array<float, N> arrayOf(const float (&v)[N])
{
    std::array<float, N> a;
    for (std::size_t i = 0; i < N; ++i)
        a[i] = v[i];
    return a;
}

// Serves both sides of the projection: the names decide whether the values land in the source or
// the target parameters.
void setSide(Launch& launch, const Params::LensSideNames& names, const Lens::SideParams& side)
{
    launch.set(names.focal, side.focal)
        .set(names.sensor, arrayOf(side.sensor))
        .set(names.shift, arrayOf(side.shift))
        .set(names.distortion, arrayOf(side.k))
        .set(names.position, arrayOf(side.position))
        .set(names.rotation, arrayOf(side.rotation))
        .set(names.type, side.type)
        .set(names.fisheyeModel, side.fisheyeModel)
        .set(names.cubeLayout, side.cubeLayout)
        .set(names.undistort, side.undistort)
        .set(names.size, arrayOf(side.size));
}

void copyInto(float (&dst)[3], const Norv::Image::Vector3& v)
{
    dst[0] = v.x;
    dst[1] = v.y;
    dst[2] = v.z;
}

} // namespace

void setLens(Lens::SideParams& side, const CameraParameters& camera)
{
    side.focal = camera.focalLength();
    side.sensor[0] = camera.sensorSize()[0];
    side.sensor[1] = camera.sensorSize()[1];
    side.type = camera.projectionType();
}

void setVirtualLens(Lens::SideParams& side, const CameraParameters& camera, int type, bool flag)
{
    // Copies the real lens first and then replaces focal length and type. In the other order
    // setLens would undo the conversion. The sensor size stays the camera's own.
    setLens(side, camera);
    side.focal = camera.convertedFocalLength(type, flag);
    side.type = type;
}

void setPose(Lens::SideParams& side, const CameraParameters& camera)
{
    copyInto(side.position, camera.position());
    copyInto(side.rotation, camera.rotation());
}

// The lens centre shift travels with the distortion record, so a side that skips this call keeps
// the default shift as well.
void setDistortion(Lens::SideParams& side, const DistortionParameters& distortion)
{
    for (int i = 0; i < 3; ++i)
        side.k[i] = distortion.distortion()[static_cast<std::size_t>(i)];
    side.shift[0] = distortion.centreShift()[0];
    side.shift[1] = distortion.centreShift()[1];
    side.undistort = distortion.undistort();
}

void setSphere(Lens::SharedParams& shared, const SphereParameters& sphere)
{
    copyInto(shared.sphereRotation, sphere.rotation());
    for (int i = 0; i < 3; ++i)
        shared.depths[i] = sphere.radius()[static_cast<std::size_t>(i)];
    shared.zoneEdges[0] = sphere.zoneEdges()[0];
    shared.zoneEdges[1] = sphere.zoneEdges()[1];
    shared.zoneFalloffs[0] = sphere.zoneFalloffs()[0];
    shared.zoneFalloffs[1] = sphere.zoneFalloffs()[1];
}

// Sizes are integers in the records but floats in the kernel's parameters.
void setSize(Lens::SideParams& side, int width, int height)
{
    side.size[0] = static_cast<float>(width);
    side.size[1] = static_cast<float>(height);
}

LensArguments cameraToOutput(const CameraParameters& camera, const DistortionParameters& distortion,
                             const SphereParameters& sphere, int outputType)
{
    LensArguments a;
    setLens(a.source, camera);
    setDistortion(a.source, distortion);
    // A panoramic camera keeps the default pose. The same test on the output type below decides
    // about the target, so either side, both or neither may carry the camera's pose.
    if (!isPanoramicProjection(camera.projectionType()))
        setPose(a.source, camera);
    setVirtualLens(a.target, camera, outputType, true);
    if (!isPanoramicProjection(outputType))
        setPose(a.target, camera);
    setSphere(a.shared, sphere);
    return a;
}

// The mirror of cameraToOutput: the virtual lens is now the source and the real camera the target.
// Distortion goes with the real camera, so here it is set on the target, and the focal length is
// converted with the flag off.
LensArguments outputToCamera(const CameraParameters& camera, const DistortionParameters& distortion,
                             const SphereParameters& sphere, int outputType)
{
    LensArguments a;
    setVirtualLens(a.source, camera, outputType, false);
    if (!isPanoramicProjection(outputType))
        setPose(a.source, camera);
    setLens(a.target, camera);
    setDistortion(a.target, distortion);
    if (!isPanoramicProjection(camera.projectionType()))
        setPose(a.target, camera);
    setSphere(a.shared, sphere);
    return a;
}

// Covers the whole of the output; the work is done by the overload below.
void runLensProjector(const Image::Image& coordinates, Image::Image& out, const LensArguments& args)
{
    runLensProjector(coordinates, out, args, out.box());
}

void runLensProjector(const Image::Image& coordinates, Image::Image& out, const LensArguments& args,
                      const Image::Box& region)
{
    // Checked before the launch, since the kernel reads a coordinate for each pixel of the region.
    requireCovers(coordinates, region, out, "coordinate image");
    // The launch takes non-const image pointers, hence the cast. The coordinate image comes first
    // and the output last, which is the order the kernel expects. Both may be the same image, as
    // the projectors pass their map for input and output.
    Launch launch(Programs::kLensProjector, {const_cast<Image::Image*>(&coordinates), &out});
    setSide(launch, Params::kSource, args.source);
    setSide(launch, Params::kTarget, args.target);
    // Values shared by both sides are set once, outside setSide. The region given to run limits
    // the pixels written.
    launch.set(Params::kSphereRotation, arrayOf(args.shared.sphereRotation))
        .set(Params::kDepths, arrayOf(args.shared.depths))
        .set(Params::kZoneEdges, arrayOf(args.shared.zoneEdges))
        .set(Params::kZoneFalloffs, arrayOf(args.shared.zoneFalloffs))
        .set(Params::kInvert, args.shared.invert)
        .set(Params::kDirection, args.shared.direction)
        .run(region);
}

} // namespace detail
} // namespace ImageProjection
} // namespace Qir
