// The render of the spherical transform: the two rotations, the input
// fetch, the conversion through the projector and the copy into the plane.
#include <SphericalTransform/SphericalTransformPlugin.h>

#include <SphericalTransform/MouseZoomKnob.h>
#include <SphericalTransform/SphericalTransformConversion.h>

#include <Panorama/RenderGuards.h>

#include <PluginBase/qirHostImageBridge.h>
#include <PluginBase/qirImageMemory.h>

#include "Qir/QirLibrary.h"

#include <MouseRotate/MouseRotateKnob.h>

#include <Base/qnException.h>

#include <Norv/Image/ImagePlane.h>

#include <algorithm>
#include <vector>
#include "PluginBase/qirRenderError.h"

namespace Quennel {
namespace Research {

using Norv::Image::Box;
using Norv::Image::ChannelSet;
using Norv::Image::ImagePlane;
using Norv::Image::Quaternion;

namespace {

void throwIfAborted(const Norv::Image::Op& op)
{
    if (op.aborted())
        throw Quennel::Base::InterruptedException();
}

// The render's pool of freed blocks (its fetched source, coordinate maps and
// result, a few planes' worth) is given back once the render is over: the next
// frame needs the memory for its own files and would otherwise find it held.
class ReleasePooledBlocksAtEnd {
public:
    explicit ReleasePooledBlocksAtEnd(std::vector<Qir::Compute::DevicePtr> devices) : devices_(std::move(devices)) {}
    ~ReleasePooledBlocksAtEnd()
    {
        for (const Qir::Compute::DevicePtr& device : devices_) {
            if (!device)
                continue;
            const bool enabled = device->memoryPoolEnabled();
            device->setMemoryPoolEnabled(false); // empties the pool
            device->setMemoryPoolEnabled(enabled);
        }
    }
    ReleasePooledBlocksAtEnd(const ReleasePooledBlocksAtEnd&) = delete;
    ReleasePooledBlocksAtEnd& operator=(const ReleasePooledBlocksAtEnd&) = delete;

private:
    std::vector<Qir::Compute::DevicePtr> devices_;
};

Quaternion normalised(Quaternion q)
{
    q.normalize();
    return q;
}

} // namespace

Quaternion SphericalTransformPlugin::inputRotation()
{
    return normalised(inputRotation_.rotation(Quaternion(), false));
}

Quaternion SphericalTransformPlugin::outputRotation()
{
    const MouseRotateKnob* k = mouseRotateKnob();
    return normalised(outputRotation_.rotation(k ? k->rotation() : Quaternion(), false));
}

bool SphericalTransformPlugin::transformImage(ImagePlane& plane, const Quaternion& in, const Quaternion& out)
{
    ConversionRequest r;
    r.region = plane.box();
    r.channels = plane.channels();
    const auto side = [](int type, int fisheye, int cubeFormat, int packing, const LensSettings& lens) {
        ConversionSide s;
        s.type = type;
        s.fisheyeModel = fisheye;
        s.packing = cubeFormat == SphericalTransformPlugin::eImage ? packing + 1 : 0;
        s.focal = lens.focal;
        std::copy(lens.sensor, lens.sensor + 2, s.sensor);
        std::copy(lens.k, lens.k + 3, s.k);
        std::copy(lens.shift, lens.shift + 2, s.shift);
        s.undistort = lens.undistort;
        std::copy(lens.position, lens.position + 3, s.position);
        return s;
    };
    const int inType = inputProjection(), outType = outputProjection();
    r.source = side(inType, fisheyeTypeInput_, packingTypeInput_, cubemapPackingInput_, inputCamera_.lens());
    r.destination = side(outType, fisheyeTypeOutput_, packingTypeOutput_, cubemapPackingOutput_, outputCamera_.lens());
    r.destination.width = plane.box().w() - 2 * adjustBBox_;
    r.destination.height = plane.box().h() - 2 * adjustBBox_;
    r.inputRotation = in;
    r.outputRotation = out;
    r.sourceRotation = in.matrix();
    r.destinationRotation = out.matrix();
    // The face turn follows the side's turn on the output, as it does on the input.
    if (outType == 3 && packingTypeOutput_ == eViews)
        r.destinationRotation =
            r.destinationRotation * cubeFaceMatrix(Norv::Image::OutputContext::viewname(outputContext().view()));
    else if (outType == 3 && packingTypeOutput_ == eFaces && cubemapFace_ >= 0 && cubemapFace_ < 6)
        r.destinationRotation = r.destinationRotation * cubeFaceMatrix(cubeFaceViewName(cubemapFace_));
    if (inType == 3 && packingTypeInput_ != eImage)
        for (int face = 0; face < 6; ++face) {
            r.faceInputs.push_back(packingTypeInput_ == eViews ? face + 1 : face);
            r.faceRotations.push_back(r.sourceRotation * cubeFaceMatrix(cubeFaceViewName(face)));
        }
    if (MouseZoomKnob* zoom = mouseZoomKnob())
        r.destination.focal = zoom->zoomedFocalLength(r.destination.sensor[0], r.destination.focal);
    // Proxy renders need no lens change: the projector measures focal
    // length and shift in sensor widths, whatever the pixel count, so a
    // proxy plane sees the full-size view through fewer pixels. Dividing the
    // sensors by the proxy scale as well would widen the view.
    r.filter = resampleType_;
    r.convergence = convergence_;

    Qir::Compute::DevicePtr cpuPtr = QirLibrary::GetCurrentCPUContext();
    Qir::Compute::DevicePtr processing = processingDevice();
    if (!processing)
        processing = cpuPtr;
    Qir::ImageMemory::MemoryManager::addDevice(cpuPtr.get());
    // Ends after the lock, the pool settings and every image below.
    const ReleasePooledBlocksAtEnd release({cpuPtr, processing != cpuPtr ? processing : Qir::Compute::DevicePtr()});
    const ScopedContextLock lock(processing);
    Qir::ImageMemory::MemoryContext cpuMemory(cpuPtr.get());
    std::unique_ptr<Qir::ImageMemory::MemoryContext> processingMemory;
    if (processing != cpuPtr)
        processingMemory = std::make_unique<Qir::ImageMemory::MemoryContext>(processing.get());
    const ScopedMemoryPoolSettings pool(processing, kRenderMemoryPoolBytes, kRenderMemoryPoolMaxBlockSize);

    plane.writableData();
    const auto deliver = [&](const Qir::Image::Image& piece, const ChannelSet& channels) {
        throwIfAborted(*this);
        const Qir::ImageMemory::ImagePtr onCpu = Qir::ImageMemory::MemoryManager::imageOnDevice(cpuPtr.get(), piece);
        // The piece's pixels land where they lie in the plane: its corner at its own place.
        const Qir::Image::Box& at = piece.box();
        AmbrelPlugins::copyImageToPlaneRegion(plane, *onCpu, channels, at, at.x0, at.y0);
    };
    return convertProjection(*this, r, processing.get(), deliver);
}

bool SphericalTransformPlugin::doRenderPlane(ImagePlane& plane)
{
    try {
        throwIfAborted(*this);
        const Quaternion in = inputRotation();
        const Quaternion out = outputRotation();
        if (!transformImage(plane, in, out)) {
            plane.fillZero();
            return false;
        }
        return !aborted();
    } catch (const Quennel::Base::InterruptedException&) {
        // The host gave up on this plane: end quietly, cache nothing.
    } catch (...) {
        error("%s", Quennel::AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
    return false;
}

} // namespace Research
} // namespace Quennel
