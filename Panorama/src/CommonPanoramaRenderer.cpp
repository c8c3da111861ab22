// The render driver and the fetches from the operator's inputs.

#include "Panorama/PanoramaRenderer.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <Norv/Image/Channel.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Lock.h>
#include <Norv/Image/Op.h>

#include "Base/qnException.h"
#include "Panorama/OutputLayers.h"
#include "Panorama/RenderGuards.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirHostImageBridge.h"
#include "PluginBase/qirImageFromHost.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include "PluginBase/qirRenderError.h"

namespace Quennel {
namespace Research {

using Norv::Image::ChannelSet;
using Qir::Image::Image;
using Qir::ImageMemory::MemoryContext;
using Qir::ImageMemory::MemoryManager;

namespace {

// A new float image on the device over the box.
Image newFloatImage(Quennel::Device::DeviceBase& device, const Qir::Image::Box& box, int components)
{
    return Image(Qir::Image::Info(box, components, Qir::Pixel::eFloat32), device, Qir::Image::LayoutSpec(1, 1, 0), 0,
                 Qir::Image::eBufferKind);
}

} // namespace

// Only the overlap of the two boxes is written, so plane pixels outside the image keep their
// values. Both boxes are half-open: a plane over x 0 to 100 and an image over 10 to 50 give x0 =
// 10 and x1 = 50, and boxes that do not meet leave the loops with nothing to do.
void copyComponentIntoPlane(const Image& image, int k, Norv::Image::ImagePlane& plane, Norv::Image::Channel channel)
{
    const int z = plane.chanNo(channel);
    // A channel the plane does not carry, or a component the image does not have, makes the call a
    // no-op, so renderBody can pass the stitch-map channels without testing for them first.
    if (z < 0 || k < 0 || k >= image.components())
        return;
    // The loop below dereferences pixel addresses directly, so the image has to be in CPU memory
    // first.
    const Image host = image.distributeTo(*QirLibrary::GetCurrentCPUContext(), Qir::Image::eBufferKind);
    const Norv::Image::Box& pb = plane.box();
    const Qir::Image::Box& ib = host.box();
    const int x0 = std::max(pb.x(), ib.x0), x1 = std::min(pb.r(), ib.x1);
    const int y0 = std::max(pb.y(), ib.y0), y1 = std::min(pb.t(), ib.y1);
    float* data = plane.writableData();
    const std::size_t col = plane.colStride(), row = plane.rowStride(), chan = plane.chanStride();
    // The plane's data is indexed from its box corner, while host.address takes absolute
    // coordinates. In a plane at the origin with column stride 4, row stride 40 and channel stride
    // 1, pixel (2, 1) of channel 3 is element 40 + 8 + 3 = 51.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            data[static_cast<std::size_t>(y - pb.y()) * row + static_cast<std::size_t>(x - pb.x()) * col +
                 static_cast<std::size_t>(z) * chan] = *static_cast<const float*>(host.address(x, y, k));
}

// A null op is accepted: imageInput, renderCameras and fetchInput test for it before they use it.
CommonPanoramaRenderer::CommonPanoramaRenderer(Norv::Image::Op* op) : op_(op) { registerPanoramaPrecompiledKernels(); }

CommonPanoramaRenderer::~CommonPanoramaRenderer()
{
    // The handles are dropped in a fixed order, output before processing, whatever order the
    // members are declared in.
    output_ = Qir::Compute::DevicePtr();
    processing_ = Qir::Compute::DevicePtr();
}

// Both devices must be set before a render: renderBody returns false, with no error message, while
// either is missing.
void CommonPanoramaRenderer::setDevices(const Qir::Compute::DevicePtr& processing,
                                        const Qir::Compute::DevicePtr& output)
{
    processing_ = processing;
    output_ = output;
}

// The same value for any cameras and index: neither argument nor any setting enters the hash here.
Norv::Image::Hash CommonPanoramaRenderer::hash(const std::set<int>&, int) { return Norv::Image::Hash(0); }

// Does nothing here. renderBody calls it after its own setters and before it reads passThrough(),
// so a setting made at this point replaces the general one and still counts in the choice of path.
void CommonPanoramaRenderer::configureStitcher(Qir::ImageStitcher::Stitcher&) {}

Norv::Image::Iop* CommonPanoramaRenderer::imageInput(int input) const
{
    // Null also results when the input is connected to something that is not an Iop, since the
    // cast then fails.
    if (!op_ || input < 0)
        return nullptr;
    auto* iop = dynamic_cast<Norv::Image::Iop*>(op_->input(input));
    // Callers read format() and channels() straight from the returned pointer, so the validation
    // is done here for all of them.
    if (iop)
        iop->validate(true);
    return iop;
}

Norv::Image::Iop* CommonPanoramaRenderer::cameraInput(int camera, int subInput) const
{
    // The views translate a camera and sub-input into an operator input number. Without views no
    // camera has an input.
    return views_ ? imageInput(views_->inputForCamera(camera, subInput)) : nullptr;
}

Qir::ImageStitcher::StitchCamera CommonPanoramaRenderer::cameraDescription(int camera)
{
    Qir::ImageStitcher::StitchCamera description(camera, Qir::ImageProjection::eLatLong);
    description.setCameraParameters(cameraParameters(camera));
    description.setDistortionParameters(distortionParameters(camera));
    description.setSphereParameters(sphereParameters());
    // With nothing connected the description keeps its default input size; the camera is still
    // described, so the list keeps its numbering.
    if (Norv::Image::Iop* input = cameraInput(camera, 0))
        description.setInputSize(input->format().width(), input->format().height());
    return description;
}

// Render driver -------------------------------------------------------------------

bool CommonPanoramaRenderer::render(Norv::Image::ImagePlane& plane)
{
    // A camera with no input fails the whole render, but one whose input lacks RGB is merely left
    // out: of three cameras where the second has no RGB, the set is {0, 2}.
    CameraSet cameras;
    const int count = numberOfCameras();
    for (int i = 0; i < count; ++i) {
        Norv::Image::Iop* input = cameraInput(i, 0);
        if (!input)
            return false;
        if (input->channels().contains(ChannelSet(Norv::Image::Mask_RGB)))
            cameras.insert(i);
    }
    if (cameras.empty())
        return false;
    // The index -1 names no single camera, which keeps renderBody off the stitch-map path.
    return renderCameras(plane, cameras, -1);
}

// Leaves the render by an exception that renderCameras catches. Needs a non-null op_, which
// renderCameras has tested by then.
void CommonPanoramaRenderer::checkAborted() const
{
    if (op_->aborted())
        throw Quennel::Base::InterruptedException();
}

// Keeps exceptions from reaching the caller. An abort and a failure both return false, but only
// the failure is reported on the operator, as an interrupted render is not an error.
bool CommonPanoramaRenderer::renderCameras(Norv::Image::ImagePlane& plane, const CameraSet& cameras, int cameraIndex)
{
    if (!op_)
        return false;
    try {
        return renderBody(plane, cameras, cameraIndex);
    } catch (const Quennel::Base::InterruptedException&) {
        return false;
    } catch (...) {
        op_->error("%s", Quennel::AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
    return false;
}

bool CommonPanoramaRenderer::renderBody(Norv::Image::ImagePlane& plane, const CameraSet& cameras, int cameraIndex)
{
    checkAborted();
    if (!processing_ || !output_)
        return false;
    // These scoped objects last until the function returns or throws and are destroyed in reverse
    // order, so the binder for the processing device goes last.
    Qir::Compute::AutoContextThreadBinder binder(processing_);
    MemoryManager::addDevice(output_.get());
    MemoryContext outputMemory(output_.get());
    MemoryContext processingMemory(processing_.get());
    ScopedMemoryPoolSettings pool(processing_, kRenderMemoryPoolBytes, kRenderMemoryPoolMaxBlockSize);
    checkAborted();

    // Zeros whatever the plane's layout; a framework view holds at most
    // four components, a plane with layers more.
    plane.fillZero();
    // The view may stay empty or differ in component count from the output; the copy at the end
    // tests for both before using it.
    Image view;
    AmbrelPlugins::imageFromPlane(plane, view);

    // Every camera is described, not just those in the set, so that a position in this list equals
    // the camera number used by cameras and cameraIndex.
    std::vector<Qir::ImageStitcher::StitchCamera> descriptions;
    const int count = numberOfCameras();
    for (int i = 0; i < count; ++i)
        descriptions.push_back(cameraDescription(i));
    checkAborted();

    const int w = plane.width(), h = plane.height();
    const Qir::Image::Box box(0, 0, w, h);
    Qir::ImageStitcher::Stitcher stitcher;
    stitcher.setOutputRegion(box);
    if (vectorsAtOutputResolution_)
        stitcher.setAnalysisRegion(box);
    else
        stitcher.setVectorDetail(vectorDetail_);
    // The stitcher is a local object, so the pointer to this renderer cannot outlive it.
    stitcher.setImageFetcher(this);
    stitcher.setOutputDevice(output_.get());
    stitcher.setProcessingDevice(processing_.get());
    stitcher.setResampleType(resampleType_);
    stitcher.setCameras(descriptions);
    configureStitcher(stitcher);

    const ChannelSet stitchMap = getStitchMapChannels();
    // A single map needs all three: stitch-map channels in the plane, a camera index of 0 or more,
    // and a stitcher that does not pass through. Otherwise the cameras are stitched.
    const bool oneMap = plane.channels().contains(stitchMap) && cameraIndex >= 0 && !stitcher.passThrough();
    // The stitch writes at most four components and a map two: the rest of
    // the output must be zero, not whatever the allocation held.
    const int components = oneMap ? 2 : std::min(plane.nComps(), 4);
    Qir::ImageMemory::ImagePtr output =
        MemoryManager::allocate(output_.get(), Qir::Image::Info(box, components, Qir::Pixel::eFloat32),
                                Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
    Qir::ImageOps::clear(*output);

    bool result = true;
    // In pass-through the preparation is skipped and, as oneMap is then false, control goes on to
    // stitch.
    if (!stitcher.passThrough())
        result = stitcher.prepareCameras(cameras);
    if (result)
        result = oneMap ? stitcher.renderCamera(cameraIndex, *output) : stitcher.stitch(cameras, *output);
    // The plane was zeroed above, so a failed stitch leaves it black rather than partly written.
    if (!result)
        return false;
    if (oneMap) {
        // The map's two components belong in the plane's stitch-map
        // channels, wherever they sit among its components. Found by name:
        // channel numbers follow the order the host first met the names.
        const std::string layer = kStitchMapLayer;
        copyComponentIntoPlane(*output, 0, plane, Norv::Image::getChannel(layer + ".u"));
        copyComponentIntoPlane(*output, 1, plane, Norv::Image::getChannel(layer + ".v"));
    } else if (!view.empty() && view.components() == output->components()) {
        Qir::ImageOps::copyOverlap(*output, view);
    } else {
        // Reached when the view cannot take the output as a whole. A plane of six components gets
        // a four-component output, which fills the first four channels in the set's order; the
        // other two stay zero.
        auto channel = plane.channels().begin();
        for (int k = 0; k < output->components(); ++k, ++channel)
            copyComponentIntoPlane(*output, k, plane, *channel);
    }
    return true;
}

// Fetches -------------------------------------------------------------------------

ChannelSet CommonPanoramaRenderer::fetchInput(Image& image, const ChannelSet& wanted, const ChannelSet& optional,
                                              int camera, int subInput)
{
    // Held until the function returns, so it covers the fetch as well as the checks.
    ScopedContextLock hold(processing_);
    if (!op_)
        return ChannelSet();
    std::ostringstream label, wantedText;
    label << "Source " << camera;
    wantedText << wanted;
    // Built up front because two failures share it; for camera 2 it begins "Input Source 2
    // missing".
    const std::string missing = "Input " + label.str() + " missing " + wantedText.str();

    const int inputNumber = views_ ? views_->inputForCamera(camera, subInput) : -1;
    Norv::Image::Iop* input = imageInput(inputNumber);
    const ChannelSet fetch = wanted + optional;
    // A missing wanted channel is an error shown to the user, while a missing optional one only
    // shows in the returned set. An empty set means that nothing usable was fetched.
    if (!input || !input->channels().contains(wanted)) {
        op_->error("%s", missing.c_str());
        return ChannelSet();
    }
    if (wanted.empty() && !input->channels().contains(optional))
        return ChannelSet();
    if (!output_)
        return ChannelSet();
    // The whole format of the input is fetched, whatever the size of the plane being rendered.
    const Norv::Image::Box box(0, 0, input->format().width(), input->format().height());
    if (!AmbrelPlugins::fetchInputImage(*op_, *output_, image, inputNumber, box, fetch))
        return ChannelSet();
    if (!AmbrelPlugins::isImageOnDevice(image, *output_)) {
        op_->error("%s", missing.c_str());
        return ChannelSet();
    }
    // With RGB wanted and alpha optional, an input without alpha returns RGB alone, though alpha
    // was part of the request.
    return input->channels().contains(optional) ? fetch : wanted;
}

bool CommonPanoramaRenderer::fetchColour(Image& image, int camera, int subInput)
{
    const ChannelSet rgb(Norv::Image::Mask_RGB);
    ChannelSet got;
    // An empty image is fetched into directly. One that already holds pixels is overwritten only
    // after a successful fetch, so a failure leaves it as it was.
    if (image.empty()) {
        got = fetchInput(image, rgb, ChannelSet(), camera, subInput);
    } else {
        Image fetched;
        got = fetchInput(fetched, rgb, ChannelSet(), camera, subInput);
        if (got.contains(rgb))
            image.copyFrom(fetched);
    }
    return got.contains(rgb);
}

// Alpha is asked for as optional, so an input without it gives false and no error message, unlike
// fetchColour.
bool CommonPanoramaRenderer::fetchAlpha(Image& image, int camera, int subInput)
{
    const ChannelSet alpha(Norv::Image::Chan_Alpha);
    ChannelSet got;
    if (image.empty()) {
        got = fetchInput(image, ChannelSet(), alpha, camera, subInput);
    } else {
        Image fetched;
        got = fetchInput(fetched, ChannelSet(), alpha, camera, subInput);
        if (got.contains(alpha))
            image.copyFrom(fetched);
    }
    return got.contains(alpha);
}

// One fetch serves both images and is then split. The result is true only when both were found;
// the two flags tell which one was missing.
bool CommonPanoramaRenderer::fetchColourAndAlpha(Image& colour, Image& alpha, int camera, int subInput,
                                                 bool& colourFound, bool& alphaFound)
{
    const ChannelSet rgb(Norv::Image::Mask_RGB);
    Image fetched;
    const ChannelSet got = fetchInput(fetched, rgb, ChannelSet(Norv::Image::Chan_Alpha), camera, subInput);
    const bool haveColour = got.contains(rgb);
    const bool haveAlpha = got.contains(Norv::Image::Chan_Alpha);
    // Images the caller supplies are written in place; empty ones are allocated on the fetched
    // image's box and device. The test on the found channels comes first because a failed fetch
    // may leave no device to read.
    if (haveColour && colour.empty())
        colour = newFloatImage(*fetched.device(), fetched.box(), 3);
    if (haveAlpha && alpha.empty())
        alpha = newFloatImage(*fetched.device(), fetched.box(), 1);
    if (haveColour || haveAlpha) {
        Quennel::Device::DeviceBase* target = haveColour ? colour.device() : alpha.device();
        const Image here = target ? fetched.distributeTo(*target, Qir::Image::eBufferKind) : fetched;
        if (haveColour)
            Qir::ImageOps::copyChannelRange(here, colour, 0, 2);
        // The request was RGB plus alpha, so alpha is the fourth component, index 3.
        if (haveAlpha)
            Qir::ImageOps::copyChannel(here, alpha, 3, 0);
    }
    colourFound = haveColour;
    alphaFound = haveAlpha;
    return haveColour && haveAlpha;
}

bool CommonPanoramaRenderer::fetchCameras(const CameraSet& cameras)
{
    // The images are dropped after each turn; what remains is whether every camera delivered both
    // colour and alpha. The first that does not ends the loop, and an empty set gives true.
    for (int c : cameras) {
        Image colour, alpha;
        bool colourFound = false, alphaFound = false;
        if (!fetchColourAndAlpha(colour, alpha, c, 0, colourFound, alphaFound))
            return false;
    }
    return true;
}

} // namespace Research
} // namespace Quennel
