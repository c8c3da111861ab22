/*
 * Turns API, device and vendor values into display text and implements Info, the description of a
 * device. Info publishes its memory size and name through a property dictionary whose entries
 * refer to its own fields, so its constructors and its assignment end with bindProperties().
 */
#include "Device/qnDeviceTypes.h"

namespace Quennel {
namespace Device {

const char* displayName(APIEnum api)
{
    switch (api) {
    case eNoAPI:
        return "No API";
    case eHost:
        return "Host";
    case eOpenCL:
        return "OpenCL";
    case eCUDA:
        return "CUDA";
    }
    // Reached by values that match no enumerator, such as a cast from an unused number.
    return "Invalid";
}

const char* displayName(DeviceEnum kind)
{
    switch (kind) {
    case eNoDevice:
        return "No Device";
    case eCPU:
        return "CPU";
    case eGPU:
        return "GPU";
    }
    return "Invalid";
}

const char* displayName(VendorEnum vendor)
{
    switch (vendor) {
    case eNoVendor:
        return "No Vendor";
    case eUnknownVendor:
        return "Unknown Vendor";
    case eNVIDIA:
        return "NVIDIA";
    case eATI:
        return "ATI";
    case eAMD:
        return "AMD";
    }
    return "Invalid";
}

Info::Info(const Type& type, const std::string& name, unsigned long memorySize, int coreCount)
    : Type(type), _name(name), _memorySize(memorySize), _coreCount(coreCount)
{
    // "Card" with CUDA, NVIDIA and GPU gives "Card-CUDA (NVIDIA/GPU)".
    _description = _name + "-" + displayName(api) + " (" + displayName(vendor) + "/" + displayName(kind) + ")";
    bindProperties();
}

// The reference counter starts afresh, because holders of the source do not hold the copy.
Info::Info(const Info& other)
    : Base::RefCounter(), Type(other), _name(other._name), _memorySize(other._memorySize),
      _properties(other._properties), _coreCount(other._coreCount), _description(other._description)
{
    // The copied entries own copies; bind them to this object's fields again.
    bindProperties();
}

Info& Info::operator=(const Info& other)
{
    if (this != &other) {
        // Only the Type base is assigned; the reference count still belongs to this object's own
        // holders.
        Type::operator=(other);
        _name = other._name;
        _memorySize = other._memorySize;
        _coreCount = other._coreCount;
        _properties = other._properties;
        _description = other._description;
        bindProperties();
    }
    return *this;
}

Info::~Info() = default;

void Info::bindProperties()
{
    // Replaces the entries under these two keys and leaves others as they are.
    _properties[Base::DictionaryKeys::MemorySize] = Base::bindingTo(_memorySize);
    _properties[Base::DictionaryKeys::LongName] = Base::bindingTo(_name);
}

} // namespace Device
} // namespace Quennel
