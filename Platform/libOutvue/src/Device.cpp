/*
 * Numbers devices from 1 in creation order, with an atomic counter shared between threads.
 */
#include <Quennel/Outvue/Device.h>

#include <atomic>

namespace Quennel {
namespace Outvue {

namespace {
std::atomic<std::uint64_t> devicesMade{0};
} // namespace

Device::Device() : serial_(++devicesMade) {}

Device::~Device() = default;

} // namespace Outvue
} // namespace Quennel
