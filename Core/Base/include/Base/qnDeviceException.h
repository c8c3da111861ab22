#pragma once

#include "Base/qnException.h"

namespace Quennel {
namespace Device {

namespace Impl {
class DeviceBaseImpl;
}

// Base of the device errors; carries no template of its own.
class Exception : public Base::Exception {};

// Throw sites add "Size" (unsigned long), "DeviceName" (std::string) and
// "DevicePtr" (Impl::DeviceBaseImpl*).
class OutOfMemoryException : public Exception {
public:
    OutOfMemoryException();
};

} // namespace Device
} // namespace Quennel
