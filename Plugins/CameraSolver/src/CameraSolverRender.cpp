// The camera solver's image: the stitched lat-long preview on the main view;
// on a camera view its input with the crop as alpha, or that camera alone in
// the panorama.

#include <CameraSolver/CameraSolverPlugin.h>

#include <Base/qnException.h>
#include <Norv/Image/Iop.h>
#include <Panorama/CropMasks.h>
#include <Panorama/PanoramaRenderer.h>
#include <PluginBase/qirHostImageBridge.h>
#include <PluginBase/qirImageFromHost.h>

#include <Qir/Image.h>

#include <set>
#include <sstream>
#include "PluginBase/qirRenderError.h"

namespace Quennel {
namespace Research {

namespace {

// Fills a requested image plane by one of two routes, chosen in renderPlane from the view being
// output. A camera view with projection type 0 goes to renderCameraView, which copies that
// camera's input and adds an alpha; type 1 and the main view go through a PanoramaRenderer built
// for the call. Bad settings and missing inputs end in a zeroed plane or an error on the node
// rather than an exception. The renderer's processing device is the GPU when it is both enabled
// and present, otherwise the CPU.
const Qir::Compute::DevicePtr& processingDeviceOf(const AmbrelPlugins::QirSettings& settings)
{
    return settings.useGPUIfAvailable() && settings.gpuDevice() ? settings.gpuDevice() : settings.cpuDevice();
}

// Uses the channel set's own stream operator, so the two missing-input messages in
// renderCameraView name channels as the host prints them.
std::string channelText(const Norv::Image::ChannelSet& channels)
{
    std::ostringstream os;
    os << channels;
    return os.str();
}

} // namespace

void CameraSolverPlugin::renderPlane(Norv::Image::ImagePlane& plane)
{
    CameraRigDefinition rig = cameraRig_.getCameraRig(false);
    const int n = static_cast<int>(rig.getNumberCameras());
    const int view = outputContext().view();
    const bool cameraView = multiViewLayout_.isCameraView(view);
    // Views count cameras from 1 and the rig from 0, so camera 3 becomes index 2. On the main view
    // the index is -1.
    const int c = cameraView ? multiViewLayout_.cameraOfView(view) - 1 : -1;
    if (cameraView) {
        const auto* in = dynamic_cast<Norv::Image::Iop*>(input(c));
        // Input c belongs to camera c. A camera with no usable RGB input, or a projection type
        // other than 0 and 1, gives a black plane without raising an error.
        if (c < 0 || c >= n || !in || !in->channels().contains(Norv::Image::ChannelSet(Norv::Image::Mask_RGB)) ||
            (cameraViewsProjectionType_ != 0 && cameraViewsProjectionType_ != 1)) {
            plane.fillZero();
            return;
        }
        // A pass-through needs no stitching engine.
        if (cameraViewsProjectionType_ == 0) {
            renderCameraView(plane, &rig, c);
            return;
        }
    }
    // A negative radius turned the preview inside out (a nodal rig's mirrored). Only the
    // preview fails: a Match or the metadata of a script that holds one still run.
    if (!(convergenceDepth_ >= 0.0f)) {
        // The negated test also catches NaN, which a plain "less than 0" would let through. Zero
        // itself is accepted.
        error("convergenceDepth is %g: the convergence depth is a distance of 0 or more",
              static_cast<double>(convergenceDepth_));
        plane.fillZero();
        return;
    }
    // A rotation still being dragged shows in the preview.
    Norv::Image::Matrix4 rigTransform = rigTransformMatrix();
    // Has to come before the renderer is built, because the renderer is handed both the rig and
    // this transform.
    toolbox_.applyPendingRotation(rig, rigTransform);
    // The renderer receives the address of the local rig. The rig is declared first, so it
    // outlives the renderer.
    PanoramaRenderer renderer(this, &rig, processingDeviceOf(*this), cpuDevice(), rigTransform);
    renderer.setMultiViewInterface(this);
    renderer.setConvergenceDepth(usableConvergenceDepth(convergenceDepth_));
    if (cameraView) {
        renderer.setResampleType(1);
        renderer.setVectorsAtOutputResolution(true);
        // Camera c goes in whatever its enabled flag says, unlike the main view's set below, which
        // leaves disabled cameras out.
        renderer.renderCameras(plane, std::set<int>{c}, c);
        return;
    }
    std::set<int> enabled;
    for (int i = 0; i < n; ++i)
        if (rig.getCamera(static_cast<unsigned long>(i)).getEnabled())
            enabled.insert(i);
    renderer.renderCameras(plane, enabled, -1);
}

// A null rig or an index outside it returns before the plane is touched. From the zero fill
// onwards, a return before the copying starts leaves the plane black.
void CameraSolverPlugin::renderCameraView(Norv::Image::ImagePlane& plane, const CameraRigDefinition* rig, int c)
{
    if (!rig)
        return;
    if (c < 0 || c >= static_cast<int>(rig->getNumberCameras())) {
        error("%s", "Requested input is not valid");
        return;
    }
    plane.fillZero();
    try {
        if (aborted())
            return;
        auto* in = dynamic_cast<Norv::Image::Iop*>(input(c));
        Norv::Image::ChannelSet wanted(Norv::Image::Mask_RGB);
        // Alpha is requested only when the input has it. Its absence matters later only for a crop
        // whose shape is eCropSource.
        if (in && in->channels().contains(Norv::Image::ChannelSet(Norv::Image::Mask_Alpha)))
            wanted += Norv::Image::ChannelSet(Norv::Image::Mask_Alpha);
        if (!in || !in->channels().contains(Norv::Image::ChannelSet(Norv::Image::Mask_RGB))) {
            error("%s", AmbrelPlugins::inputMissingMessage(std::to_string(c + 1), channelText(wanted)).c_str());
            return;
        }
        Qir::Image::Image image;
        if (!AmbrelPlugins::fetchInputImage(*this, image, c, in->info().box(), wanted))
            return;
        // The null test also protects the dereference of cpuDevice() where the mask is created
        // below.
        if (!cpuDevice() || !AmbrelPlugins::isImageOnDevice(image, *cpuDevice())) {
            error("%s", AmbrelPlugins::inputMissingMessage(std::to_string(c + 1), channelText(wanted)).c_str());
            return;
        }
        if (aborted())
            return;
        const CropDefinition& crop = rig->getCrops()[static_cast<std::size_t>(c)];
        // This shape takes the input's own alpha as the crop, so no mask is generated and an input
        // without alpha is an error.
        if (crop.getShape() == eCropSource) {
            if (!wanted.contains(Norv::Image::ChannelSet(Norv::Image::Mask_Alpha))) {
                error("%s", "Requested input is missing alpha");
                return;
            }
            AmbrelPlugins::copyImageToPlane(plane, image, wanted);
            return;
        }
        // The crop's alpha, generated over the input's box, beside its colour.
        Qir::Image::Image mask(Qir::Image::Info(image.box(), 1, Qir::Pixel::eFloat32), *cpuDevice(),
                               Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
        CropMaskGenerator generator;
        generator.setShape(static_cast<int>(crop.getShape()));
        generator.setSize(static_cast<float>(crop.getSize()[0]), static_cast<float>(crop.getSize()[1]));
        generator.setFeather(static_cast<float>(crop.getFeather()));
        generator.setRegion(0.f, 1.f, 0.f, 1.f);
        generator.generate(mask);
        // Colour comes from components 0 to 2 of the input and alpha from the mask's single
        // component, so an alpha fetched with the input is not used here.
        AmbrelPlugins::copyComponentToPlane(plane, image, Norv::Image::Chan_Red, 0);
        AmbrelPlugins::copyComponentToPlane(plane, image, Norv::Image::Chan_Green, 1);
        AmbrelPlugins::copyComponentToPlane(plane, image, Norv::Image::Chan_Blue, 2);
        AmbrelPlugins::copyComponentToPlane(plane, mask, Norv::Image::Chan_Alpha, 0);
    } catch (const Base::InterruptedException&) {
        // An interrupted render is no failure, so it ends without an error message.
        return;
    } catch (...) {
        error("%s", Quennel::AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
}

} // namespace Research
} // namespace Quennel
