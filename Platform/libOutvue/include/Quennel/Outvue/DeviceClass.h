// A device library registers its device class by building one static DeviceClass; the
// class leaves the registry when the library is unloaded.
#pragma once

#include <Quennel/Outvue/Device.h>
#include <Quennel/Outvue/Types.h>

#include <cstdint>
#include <vector>

namespace Quennel {
namespace Outvue {

using CreateFunction = ErrorCode (*)(const void* datum, Device*& device);
using CapsFunction = ErrorCode (*)(const void* datum, DeviceCaps& caps);
using EnumerateFunction = std::vector<DeviceExtInfo> (*)();

class DeviceClass {
public:
    DeviceClass(CreateFunction create, CapsFunction caps, EnumerateFunction enumerate);
    ~DeviceClass();
    DeviceClass(const DeviceClass&) = delete;
    DeviceClass& operator=(const DeviceClass&) = delete;

    std::uint32_t classId() const { return classId_; }
    std::vector<DeviceExtInfo> enumerate() const { return enumerate_(); }
    // The datum of the entry goes back to the class as it came.
    ErrorCode caps(std::uint64_t datum, DeviceCaps& caps) const;
    ErrorCode create(std::uint64_t datum, Device*& device) const;

    // Every registered class, in registration order.
    static std::vector<const DeviceClass*> registered();
    static const DeviceClass* find(std::uint32_t classId);

    std::uint32_t classId_; // first member: set by the library, read by enumerate functions
private:
    CreateFunction create_;
    CapsFunction caps_;
    EnumerateFunction enumerate_;
};

} // namespace Outvue
} // namespace Quennel
