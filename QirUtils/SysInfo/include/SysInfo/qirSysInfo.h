#pragma once

// Facts about the machine: its model identifier and kernel version, and the
// tests built on them. Every answer is worked out once and cached.
//
// The two values are read through a SystemValueProvider shaped like the
// BSD sysctl call. The default one has no such interface on this platform
// and fails with ENOSYS, so every model and kernel test answers false here
// and OpenCL GPUs are only allowed through QN_QIR_ALLOW_OPENCL_GPU.

#include <cstddef>
#include <memory>
#include <string>

#include "Base/qnException.h"

namespace Qir {
namespace SysInfo {

// User message "sysctl failed with errno: %%(VALUE)%%"; VALUE is the errno.
class SysCTLFailedException : public Quennel::Base::Exception {
public:
    SysCTLFailedException();
};

// Management paths of the two values.
constexpr int kCtlKernel = 1, kKernelOsRelease = 2;
constexpr int kCtlHardware = 6, kHardwareModel = 2;

class SystemValueProvider {
public:
    virtual ~SystemValueProvider() = default;
    // As sysctl: with a null buffer sets *length to the value's size; else
    // copies at most *length bytes. 0 on success, -1 with errno set.
    virtual int read(const int* path, unsigned pathLength, void* buffer, std::size_t* length) = 0;
};

// Replaces the provider (null: the platform's) and forgets every cached
// answer, the environment override included.
void setSystemValueProvider(std::shared_ptr<SystemValueProvider> provider);
// Forgets every cached answer.
void resetCaches();

// Throw SysCTLFailedException when the value cannot be read.
std::string getKernelVersion();
std::string getAppleModelIdentifier();

// Model "<family><a>,<b>" with a * 100 + b >= major * 100 + minor.
bool modelAtLeast(const std::string& family, int major, int minor);
// Kernel "M.m.p" (missing numbers 0) with M * 10000 + m * 100 + p at least
// that of the arguments. Not cached.
bool kernelVersionAtLeast(int major, int minor, int patch);

// Cached tests.
bool isMacProNewerThan6_0();
bool isMacBookProNewerThan11_4();
bool isKernelNewerThan13_0_99();
bool isKernelNewerThan13_1_99();
bool isKernelNewerThan13_2_99();
bool isKernelNewerThan13_3_99();

// True when QN_QIR_ALLOW_OPENCL_GPU is a non-zero number, or on a Mac Pro
// newer than 6,0 with a kernel newer than 13.1.99, or on a MacBook Pro newer
// than 11,4. Cached.
bool openCLGPUAllowed();

} // namespace SysInfo
} // namespace Qir
