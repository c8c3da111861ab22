/*
 * Feeds the lat-long preview with the rig's geometry and with camera images that already carry the
 * solved gains and the global exposure. The geometry overrides read the owner's metadata, or plain
 * lat-long settings when the inputs are panoramas already; the fetch overrides let the base class
 * load an image and then scale its colour in place. A missing alpha becomes a constant 1. No state
 * is kept here besides the owner, so each call works with the gains of the owner's current frame.
 */
#include <ColourMatcher/ColourMatcherPlugin.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>

#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsFill.h"
#include "Panorama/RigCameraParameters.h"

namespace Quennel {
namespace Research {

ColourMatcherPanoramaRenderer::ColourMatcherPanoramaRenderer(ColourMatcherPlugin* owner)
    : CommonPanoramaRenderer(owner), owner_(owner)
{}

int ColourMatcherPanoramaRenderer::numberOfCameras() { return owner_->cameraCount(); }

// Cameras count from 0 here and from 1 in the metadata, hence camera + 1. The same rig rotation is
// added to each camera's own parameters, so the whole rig turns as one.
Qir::ImageProjection::CameraParameters ColourMatcherPanoramaRenderer::cameraParameters(int camera)
{
    Qir::ImageProjection::CameraParameters p;
    if (owner_->isLatLongInput())
        p.setProjectionType(Qir::ImageProjection::eLatLong);
    else
        p = cameraParametersOf(owner_->metadata().getCamera(camera + 1));
    // Lat-long cameras need no rig: without the key the rig is not turned
    // (asking the handler would fail the preview on the missing key).
    vnl_double_3 rig(0.0, 0.0, 0.0);
    if (!owner_->isLatLongInput() || owner_->metadata().getMetaDataBundle().getData("vr/rig/rotation"))
        rig = owner_->metadata().getRigRotation();
    p.rotate(static_cast<float>(rig[0]), static_cast<float>(rig[1]), static_cast<float>(rig[2]));
    return p;
}

Qir::ImageProjection::DistortionParameters ColourMatcherPanoramaRenderer::distortionParameters(int camera)
{
    Qir::ImageProjection::DistortionParameters p;
    if (owner_->isLatLongInput()) {
        p.setUndistort(false);
        return p;
    }
    return distortionParametersOf(owner_->metadata().getCamera(camera + 1));
}

Qir::ImageProjection::SphereParameters ColourMatcherPanoramaRenderer::sphereParameters()
{
    Qir::ImageProjection::SphereParameters p;
    Norv::Image::Knob* depth = owner_->knob("convergenceDepth");
    p.setRadius(depth ? static_cast<float>(depth->get_value_at(owner_->outputContext())) : 10.0f);
    return p;
}

// A camera index outside the gains leaves the image as fetched. Otherwise a gain of 1.2 at a
// global exposure of 1 multiplies its channel by 1.2 * 2 = 2.4, and alpha by 1.
void ColourMatcherPanoramaRenderer::applyGains(Qir::Image::Image& image, int camera)
{
    const auto gains = owner_->cameraGains();
    if (camera < 0 || static_cast<std::size_t>(camera) >= gains.size())
        return;
    const float e = owner_->exposureMultiplier();
    const auto& g = gains[static_cast<std::size_t>(camera)];
    Qir::ImageOps::multiplyChannels(image, image, {g[0] * e, g[1] * e, g[2] * e, 1.0f});
}

bool ColourMatcherPanoramaRenderer::constantAlpha(Qir::Image::Image& alpha, int camera)
{
    Norv::Image::Iop* in = cameraInput(camera, 0);
    if (!in)
        return false;
    // An image that already has an area is refilled at its own size; an empty one is allocated at
    // the size of the camera input's format.
    if (alpha.empty() || alpha.box().width() <= 0 || alpha.box().height() <= 0) {
        const Qir::Image::Box box(0, 0, in->format().width(), in->format().height());
        Qir::ImageMemory::ImagePtr made =
            Qir::ImageMemory::MemoryManager::allocateImage(outputDevice().get(), box, 1, 8);
        if (!made || made->empty())
            return false;
        alpha = *made;
    }
    Qir::ImageOps::fill(alpha, 1.0f);
    return true;
}

bool ColourMatcherPanoramaRenderer::fetchColour(Qir::Image::Image& image, int camera, int subInput)
{
    if (!CommonPanoramaRenderer::fetchColour(image, camera, subInput))
        return false;
    applyGains(image, camera);
    return true;
}

bool ColourMatcherPanoramaRenderer::fetchAlpha(Qir::Image::Image& image, int camera, int subInput)
{
    if (CommonPanoramaRenderer::fetchAlpha(image, camera, subInput))
        return true;
    return constantAlpha(image, camera);
}

bool ColourMatcherPanoramaRenderer::fetchColourAndAlpha(Qir::Image::Image& colour, Qir::Image::Image& alpha, int camera,
                                                        int subInput, bool& colourFound, bool& alphaFound)
{
    // The results go to local flags first: without colour the caller's flags stay as they were and
    // no gains are applied.
    bool gotColour = false, gotAlpha = false;
    CommonPanoramaRenderer::fetchColourAndAlpha(colour, alpha, camera, subInput, gotColour, gotAlpha);
    if (!gotColour)
        return false;
    applyGains(colour, camera);
    if (!gotAlpha)
        gotAlpha = constantAlpha(alpha, camera);
    colourFound = true;
    alphaFound = gotAlpha;
    return gotAlpha;
}

} // namespace Research
} // namespace Quennel
