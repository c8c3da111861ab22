// The tracker's render: its input as it is, or turned by pan_tilt_roll.
#include <Tracker/Tracker4Iop.h>

#include <Panorama/RenderGuards.h>
#include <Panorama/VectorProjection.h>

#include <PluginBase/qirHostImageBridge.h>
#include <PluginBase/qirImageFromHost.h>
#include <PluginBase/qirImageMemory.h>
#include <PluginBase/qirImageOpsCopy.h>
#include <PluginBase/qirRenderError.h>

#include "Qir/QirLibrary.h"

#include <Base/qnException.h>

#include <Norv/Image/ImagePlane.h>

#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using Qir::ImageMemory::ImagePtr;
using Qir::ImageMemory::MemoryManager;

namespace {

// Turns the host's abort flag into an exception, so one call can leave renderPlane from any depth;
// the handler there swallows it without an error message.
void throwIfAborted(const NI::Op& op)
{
    if (op.aborted())
        throw Base::InterruptedException();
}

} // namespace

// Fetches the input on the CPU, then fills the plane group by group: a plain copy without a
// transform, otherwise a rotation on the processing device and a copy back. A failed fetch gives a
// zeroed plane, and no exception leaves the method.
void Tracker4Iop::renderPlane(NI::ImagePlane& plane)
{
    try {
        Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
        Qir::Compute::DevicePtr device = processingDevice();
        if (!device)
            device = cpu;
        throwIfAborted(*this);
        Qir::Compute::AutoContextThreadBinder bind(device);
        MemoryManager::addDevice(cpu.get());
        Qir::ImageMemory::MemoryContext cpuMemory(cpu.get());
        std::unique_ptr<Qir::ImageMemory::MemoryContext> deviceMemory;
        // The second memory context exists only for a device other than the CPU, which already has
        // one. Both are locals, so they also end when an exception unwinds the render.
        if (device != cpu)
            deviceMemory = std::make_unique<Qir::ImageMemory::MemoryContext>(device.get());
        const ScopedMemoryPoolSettings pool(device, kRenderMemoryPoolBytes, kRenderMemoryPoolMaxBlockSize);

        plane.writableData();
        throwIfAborted(*this);

        auto* in = dynamic_cast<NI::Iop*>(input(0));
        const NI::ChannelSet channelsWanted = plane.channels().empty() ? info().channels() : plane.channels();
        // An image holds four components at most: a wider set comes as groups.
        std::vector<Qir::Image::Image> fetched;
        bool ok = false;
        {
            // The lock covers the fetch alone and is released before the rotation starts.
            const ScopedContextLock lock(device);
            // The whole input box is asked for, not just the plane's, since a rotation can bring a
            // pixel from anywhere in the image. A null input leaves ok false.
            ok = in && AmbrelPlugins::fetchInputImages(*this, fetched, 0, in->info().box(), channelsWanted);
        }
        if (!ok) {
            plane.fillZero();
            return;
        }
        if (!AmbrelPlugins::allImagesOnDevice(fetched, *cpu)) {
            error("%s", "Unable to use specified device");
            plane.fillZero();
            return;
        }
        Qir::ImageProjection::QuaternionRotate rotate;
        rotate.setFilterType(filter);
        // Plane component at which the current group starts. With groups of 4 and 1 components,
        // the first writes from 0 and the second from 4.
        int first = 0;
        for (const Qir::Image::Image& group : fetched) {
            const int c = group.components();
            Qir::Image::Image out;
            AmbrelPlugins::imageFromPlaneComponents(plane, first, c, out);
            first += c;
            if (transform == kTransformNone) {
                Qir::ImageOps::copy(group, out);
                continue;
            }
            const ImagePtr source = MemoryManager::imageOnDevice(device.get(), group);
            // The target takes the box and data type of the plane's image, not of the source, so
            // the copy back needs no shift or conversion.
            const ImagePtr rotated = MemoryManager::allocateImage(device.get(), out.box(), c, out.dataType());
            throwIfAborted(*this);
            rotate.apply(*source, *rotated, renderRotation());
            // The abort flag is read on both sides of the rotation, so a cancelled render neither
            // starts it nor copies its result back.
            throwIfAborted(*this);
            const ImagePtr back = MemoryManager::imageOnDevice(cpu.get(), *rotated);
            Qir::ImageOps::copyChannelRange(*back, out, 0, c - 1);
        }
    } catch (const Base::InterruptedException&) {
        // An abort ends the render quietly; the plane keeps what it holds.
    } catch (const Base::Exception& e) {
        error("%s", e.userMessage().c_str());
    } catch (...) {
        // Only the core's exceptions carry a text meant for the user.
        error("%s", AmbrelPlugins::unknownRenderErrorMessage());
    }
}

} // namespace Research
} // namespace Quennel
