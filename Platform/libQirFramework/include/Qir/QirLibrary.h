#pragma once

#include <vector>

#include "Qir/Compute.h"

// Entry points of the framework's device contexts.
class QirLibrary {
public:
    // The process's CPU device (the same object on every call).
    static Qir::Compute::DevicePtr GetCurrentCPUContext();
    // GPU devices of an API (4 OpenCL, 8 CUDA), preferred first; empty on
    // machines without one.
    static std::vector<Qir::Compute::DevicePtr> GetGPUContexts(int api);
    // The first of GetGPUContexts(api), or null.
    static Qir::Compute::DevicePtr GetCurrentGPUContext(int api);
};
