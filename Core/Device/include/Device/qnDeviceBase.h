#pragma once

#include <memory>
#include <utility>

#include <boost/noncopyable.hpp>

#include "Base/qnDeviceException.h"
#include "Base/qnRefCounter.h"
#include "Device/qnDeviceMemory.h"
#include "Device/qnDeviceTypes.h"

namespace Quennel {
namespace Device {

namespace Impl {
class DeviceBaseImpl;
}

// Counted handle of a compute device; the compute framework takes devices as
// DeviceBase&. All behaviour lives in the implementation (see
// Device/qnDeviceBaseImpl.h), which a concrete device derives from.
//
// Allocation raises OutOfMemoryException ("Size", "DeviceName", "DevicePtr");
// the try-forms return an empty Memory or a null handle instead.
class DeviceBase : public Base::RefCounter, private boost::noncopyable {
public:
    // Takes over impl; raises Base::Assert when it is null.
    explicit DeviceBase(Impl::DeviceBaseImpl* impl);
    explicit DeviceBase(std::unique_ptr<Impl::DeviceBaseImpl> impl);
    // Empties the pool while the implementation is whole, then deletes it.
    ~DeviceBase() override;

    Impl::DeviceBaseImpl& impl() const { return *_impl; }
    const Info* info() const;
    bool sharesMemoryWith(const DeviceBase& other) const;
    bool isValid() const;

    Memory allocate(unsigned long size, unsigned int alignment);
    Memory tryAllocate(unsigned long size, unsigned int alignment);
    MemoryHandlePtr allocateHandle(unsigned long size, unsigned int alignment);
    MemoryHandlePtr tryAllocateHandle(unsigned long size, unsigned int alignment);
    // Back to the pool ("buffer" blocks within the largest pooled size, with
    // pooling on) or to the device.
    void free(Memory& block);

    // Sent to the destination's device / the source's device; size 0 = the
    // smaller of the two blocks.
    void copyFrom(Memory& destination, const Memory& source, unsigned long size);
    void copyTo(Memory& destination, const Memory& source, unsigned long size);

    unsigned long memoryLimit() const;
    void setMemoryLimit(unsigned long bytes);
    unsigned long allocatedBytes() const;
    unsigned long unpooledBytes() const;

    bool memoryPoolEnabled() const;
    void setMemoryPoolEnabled(bool enabled);
    unsigned long memoryPoolMaxBlockSize() const;
    void setMemoryPoolMaxBlockSize(unsigned long bytes);
    unsigned long memoryPoolMaxBytes() const;
    void setMemoryPoolMaxBytes(unsigned long bytes);
    void setMemoryPoolMaxBlockCount(unsigned int count);
    unsigned int memoryPoolBlockCount() const;

    Base::NameAtom<Profile::Event> memAllocUnpooledName() const;
    Base::NameAtom<Profile::Event> memFreeUnpooledName() const;
    Base::NameAtom<Profile::Event> memAllocName() const;
    Base::NameAtom<Profile::Event> memFreeName() const;
    Base::NameAtom<Profile::Event> copyFromName() const;
    Base::NameAtom<Profile::Event> copyToName() const;
    Base::NameAtom<Profile::Event> copyOnName() const;
    Base::NameAtom<Profile::Event> executeName() const;

private:
    std::unique_ptr<Impl::DeviceBaseImpl> _impl;
};

using DeviceBasePtr = Base::RefPtr<DeviceBase>;

// A new counted device over a new implementation of type ImplT.
template <class ImplT, class... Args> DeviceBasePtr makeDevice(Args&&... args)
{
    return DeviceBasePtr(new DeviceBase(std::make_unique<ImplT>(std::forward<Args>(args)...)));
}

// The process-wide Dummy CPU: plain host memory that allocates nothing and
// copies bytes. Made once, on first call, from any thread.
DeviceBase* dummyCPUDevice();

} // namespace Device
} // namespace Quennel
