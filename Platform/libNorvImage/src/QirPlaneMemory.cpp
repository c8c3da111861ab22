// Plane buffers live in host memory of the compute framework's CPU device, so
// that a plane viewed as a framework image is on that device. The handle a
// buffer holds points at the block's Quennel::Device::MemoryHandle.

#include <Norv/Image/ImagePlane.h>

#include <algorithm>
#include <new>

#include "Device/qnDeviceMemory.h"
#include "Qir/QirLibrary.h"

namespace Norv {
namespace Image {
namespace {

class QirCpuPlaneMemory : public PlaneMemoryProvider {
public:
    std::shared_ptr<void> allocate(std::size_t bytes, float** data) override
    {
        // The device is made on first use, not during static initialisation.
        Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
        Quennel::Device::MemoryHandlePtr block = cpu->tryAllocateHandle(std::max<std::size_t>(bytes, 1), 64);
        if (!block)
            throw std::bad_alloc();
        // No zeroing here: the plane buffer zeros what its first writer leaves.
        *data = static_cast<float*>(block->data());
        Quennel::Device::MemoryHandle* raw = block.get();
        return std::shared_ptr<void>(raw, [block](void*) mutable { block.reset(); });
    }
    const char* name() const override { return "Qir CPU device"; }
};

const bool installed = [] {
    setPlaneMemoryProvider(std::make_shared<QirCpuPlaneMemory>());
    return true;
}();

} // namespace
} // namespace Image
} // namespace Norv
