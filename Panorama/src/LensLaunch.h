#pragma once

// Filling the lens projector's parameters from the projection records and
// running it. Parameters start at the kernel's defaults; what a projector
// does not pass stays there.

#include "LensProjectorMath.h"
#include "Panorama/ProjectionParameters.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImageProjection {
namespace detail {

struct LensArguments {
    Lens::SideParams source;
    Lens::SideParams target = Lens::SideParams::targetDefaults();
    Lens::SharedParams shared;
};

// Focal length, sensor and projection type of a camera.
void setLens(Lens::SideParams& side, const CameraParameters& camera);
// The same camera seen as a camera of another type (converted focal length).
void setVirtualLens(Lens::SideParams& side, const CameraParameters& camera, int type, bool flag);
void setPose(Lens::SideParams& side, const CameraParameters& camera);
void setDistortion(Lens::SideParams& side, const DistortionParameters& distortion);
void setSphere(Lens::SharedParams& shared, const SphereParameters& sphere);
void setSize(Lens::SideParams& side, int width, int height);

// The camera image as the source, the output projection (the same camera
// seen through a virtual lens of that type) as the target grid.
LensArguments cameraToOutput(const CameraParameters& camera, const DistortionParameters& distortion,
                             const SphereParameters& sphere, int outputType);
// The output projection as the source, the camera as the target grid.
LensArguments outputToCamera(const CameraParameters& camera, const DistortionParameters& distortion,
                             const SphereParameters& sphere, int outputType);

// Runs the kernel from the coordinate image into out over out's region, or
// over the given part of it (the grid stays the images' own).
void runLensProjector(const Image::Image& coordinates, Image::Image& out, const LensArguments& args);
void runLensProjector(const Image::Image& coordinates, Image::Image& out, const LensArguments& args,
                      const Image::Box& region);

} // namespace detail
} // namespace ImageProjection
} // namespace Qir
