#pragma once

#include <cstdint>
#include <string>

#include "Base/qnDictionary.h"
#include "Base/qnRefCounter.h"

namespace Quennel {
namespace Device {

// The values are single bits so that callers can build masks of them.
enum APIEnum : std::uint32_t { eNoAPI = 1, eHost = 2, eOpenCL = 4, eCUDA = 8 };
enum DeviceEnum : std::uint32_t { eNoDevice = 1, eCPU = 2, eGPU = 4 };
enum VendorEnum : std::uint32_t { eNoVendor = 1, eUnknownVendor = 2, eNVIDIA = 4, eATI = 8, eAMD = 16 };

// Display names ("Host", "CPU", "Unknown Vendor", ...); "Invalid" for any
// value outside the enumeration.
const char* displayName(APIEnum api);
const char* displayName(DeviceEnum kind);
const char* displayName(VendorEnum vendor);

// What a device is: programming interface, kind and maker.
struct Type {
    APIEnum api = eNoAPI;
    DeviceEnum kind = eNoDevice;
    VendorEnum vendor = eNoVendor;

    Type() = default;
    Type(APIEnum a, DeviceEnum k, VendorEnum v) : api(a), kind(k), vendor(v) {}

    bool isHostCPU() const { return api == eHost && kind == eCPU; }
};

// Description of one device, shared by counted reference (Base::RefPtr).
// The properties carry "MemorySize" and "LongName" bound to the fields.
class Info : public Base::RefCounter, public Type {
public:
    Info(const Type& type, const std::string& name, unsigned long memorySize, int coreCount);
    Info(const Info& other);
    Info& operator=(const Info& other);
    ~Info() override;

    const Type& type() const { return *this; }
    const std::string& name() const { return _name; }
    unsigned long memorySize() const { return _memorySize; }
    int coreCount() const { return _coreCount; }
    // name + "-" + API + " (" + vendor + "/" + kind + ")"
    const std::string& description() const { return _description; }

    const Base::Dictionary& properties() const { return _properties; }
    Base::Dictionary& properties() { return _properties; }

private:
    void bindProperties();

    std::string _name;
    unsigned long _memorySize;
    Base::Dictionary _properties;
    int _coreCount;
    std::string _description;
};

using InfoPtr = Base::RefPtr<Info>;

} // namespace Device
} // namespace Quennel
