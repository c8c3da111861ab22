#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "Device/qnDeviceBase.h"
#include "Device/qnDeviceBaseImpl.h"
#include "Qir/Context.h"

namespace Qir {
namespace Compute {

// A framework device: a DeviceBase whose implementation is one of the
// framework's devices (the host CPU, or a test GPU over host memory).
class Device : public Quennel::Device::DeviceBase {
public:
    explicit Device(std::unique_ptr<Quennel::Device::Impl::DeviceBaseImpl> impl);
    ~Device() override;

    Context context() { return Context(this); }

    // Held around a render. Counting only: renders on one device do not
    // exclude each other.
    virtual void acquire();
    virtual void release();
    int acquireBalance() const { return acquired_.load(); }

    // Descriptions of the devices with this API (4 OpenCL, 8 CUDA, 2 Host) and
    // device kind (2 CPU, 4 GPU); bits may be combined.
    static std::vector<Quennel::Device::InfoPtr> findInfo(int api, int deviceType);

private:
    std::atomic<int> acquired_{0};
};

using DevicePtr = Quennel::Base::RefPtr<Device>;

// Binds a context to the calling thread for its lifetime (nestable).
class AutoContextThreadBinder {
public:
    explicit AutoContextThreadBinder(const Context& context);
    explicit AutoContextThreadBinder(Device* device) : AutoContextThreadBinder(Context(device)) {}
    explicit AutoContextThreadBinder(const DevicePtr& device) : AutoContextThreadBinder(Context(device.get())) {}
    ~AutoContextThreadBinder();
    AutoContextThreadBinder(const AutoContextThreadBinder&) = delete;
    AutoContextThreadBinder& operator=(const AutoContextThreadBinder&) = delete;

    // The innermost context bound on this thread (empty when none).
    static Context current();
};

} // namespace Compute
} // namespace Qir
