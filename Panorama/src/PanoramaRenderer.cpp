// The camera solver's preview renderer: rig geometry and crop-mask alpha.

#include "Panorama/PanoramaRenderer.h"

#include <string>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Op.h>

#include "Panorama/CropMasks.h"
#include "Panorama/RigCameraParameters.h"
#include "libTessimVR/Rig/qnCameraRigDefinition.h"

namespace Quennel {
namespace Research {

using Qir::Image::Image;

namespace {

// The sign is tested before the cast, since a negative index would turn into a huge unsigned one.
bool hasCamera(const CameraRigDefinition* rig, int c)
{
    return rig && c >= 0 && static_cast<std::size_t>(c) < rig->getCameras().size();
}

// Indices past the crop list (the Stitcher asks for every camera of the
// multi-view interface) get the default crop, as the geometry gets defaults.
CropDefinition cropOf(const CameraRigDefinition* rig, int c)
{
    if (rig && c >= 0 && static_cast<std::size_t>(c) < rig->getCrops().size())
        return rig->getCrops()[static_cast<std::size_t>(c)];
    return CropDefinition();
}

} // namespace

// The rig may be null: the camera getters then answer with defaults and the fetches return false.
PanoramaRenderer::PanoramaRenderer(Norv::Image::Op* op, const CameraRigDefinition* rig,
                                   const Qir::Compute::DevicePtr& processing, const Qir::Compute::DevicePtr& output,
                                   const Norv::Image::Matrix4& rigTransform)
    : CommonPanoramaRenderer(op), rig_(rig), rigTransform_(rigTransform)
{
    setDevices(processing, output);
}

PanoramaRenderer::~PanoramaRenderer() = default;

// The count comes from the multi-view interface and not from the rig, so callers may pass indices
// the rig has no camera for. The getters below have to accept them.
int PanoramaRenderer::numberOfCameras() { return multiViewInterface() ? multiViewInterface()->numberOfCameras() : 0; }

Qir::ImageProjection::CameraParameters PanoramaRenderer::cameraParameters(int c)
{
    if (!hasCamera(rig_, c))
        return Qir::ImageProjection::CameraParameters();
    // A copy is turned, so the rig keeps its own orientation and repeated calls don't add up the
    // transform.
    CameraDefinition camera = rig_->getCameras()[static_cast<std::size_t>(c)];
    camera.rotate(rigTransform_);
    return cameraParametersOf(camera);
}

// The rig transform is left out here, because the lens shift and distortion don't depend on where
// the camera points.
Qir::ImageProjection::DistortionParameters PanoramaRenderer::distortionParameters(int c)
{
    if (!hasCamera(rig_, c))
        return Qir::ImageProjection::DistortionParameters();
    return distortionParametersOf(rig_->getCameras()[static_cast<std::size_t>(c)]);
}

Qir::ImageProjection::SphereParameters PanoramaRenderer::sphereParameters()
{
    Qir::ImageProjection::SphereParameters p;
    p.setRadius(convergenceDepth_);
    return p;
}

void PanoramaRenderer::reportMissingAlpha(int camera)
{
    // Cameras count from 0 but the message counts from 1, so camera 0 is reported as "Input 1".
    // The text goes through "%s" so that it is never read as a format.
    if (op())
        op()->error("%s", ("Input " + std::to_string(camera + 1) +
                           " is missing alpha. Add alpha to the input or set the Mask settings in the Cameras tab "
                           "to generate it.")
                              .c_str());
}

// Fails without an input for the camera, or when an image has to be allocated and there is no
// output device.
bool PanoramaRenderer::generateCropMask(Image& alpha, int camera)
{
    Norv::Image::Iop* input = imageInput(camera);
    if (!input)
        return false;
    // An image that already has pixels is filled at its own size; an empty one is made as a single
    // float channel of the input's format size.
    if (alpha.empty()) {
        if (!outputDevice())
            return false;
        alpha = Image(Qir::Image::Info(Qir::Image::Box(0, 0, input->format().width(), input->format().height()), 1,
                                       Qir::Pixel::eFloat32),
                      *outputDevice(), Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
    }
    const CropDefinition crop = cropOf(rig_, camera);
    CropMaskGenerator generator;
    generator.setShape(static_cast<int>(crop.getShape()));
    generator.setSize(static_cast<float>(crop.getSize()[0]), static_cast<float>(crop.getSize()[1]));
    generator.setFeather(static_cast<float>(crop.getFeather()));
    generator.setRegion(0.f, 1.f, 0.f, 1.f);
    generator.generate(alpha);
    return true;
}

// The crop shape picks the source of the alpha. eCropSource reads it from the input and reports an
// error if that fails; any other shape draws the mask and doesn't need alpha in the input.
bool PanoramaRenderer::fetchAlpha(Image& image, int camera, int subInput)
{
    if (!rig_)
        return false;
    if (cropOf(rig_, camera).getShape() != eCropSource)
        return generateCropMask(image, camera);
    if (CommonPanoramaRenderer::fetchAlpha(image, camera, subInput))
        return true;
    reportMissingAlpha(camera);
    return false;
}

// Without a rig it returns before either flag is written. Otherwise both flags are set even on
// failure, so a caller can tell a missing colour from a missing alpha.
bool PanoramaRenderer::fetchColourAndAlpha(Image& colour, Image& alpha, int camera, int subInput, bool& colourFound,
                                           bool& alphaFound)
{
    if (!rig_)
        return false;
    bool haveColour = false, haveAlpha = false;
    if (cropOf(rig_, camera).getShape() == eCropSource) {
        // The result is judged by the two flags, not by the base call's return value.
        CommonPanoramaRenderer::fetchColourAndAlpha(colour, alpha, camera, subInput, haveColour, haveAlpha);
        if (!haveAlpha)
            reportMissingAlpha(camera);
    } else {
        haveColour = fetchColour(colour, camera, subInput);
        haveAlpha = generateCropMask(alpha, camera);
    }
    colourFound = haveColour;
    alphaFound = haveAlpha;
    return haveColour && haveAlpha;
}

} // namespace Research
} // namespace Quennel
