// Cost of the core allocation paths beside the heap: the arena's bump
// allocation, a profiler recording (two clock readings included), and a
// device buffer round trip with and without the pool. Over a malloc-backed
// device the pool only breaks even; it pays off on devices whose own
// allocation is slow.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "Device/qnDeviceBase.h"
#include "Device/qnDeviceBaseImpl.h"
#include "Profile/qnArena.h"
#include "Profile/qnProfileProfiler.h"

namespace {

using namespace Quennel;

void ArenaAllocate(benchmark::State& state)
{
    static Base::Arena arena(64ul << 20, 8);
    if (state.thread_index() == 0)
        arena.reset();
    for (auto _ : state) {
        void* p = arena.allocate(48);
        if (!p) {
            state.PauseTiming();
            if (state.thread_index() == 0)
                arena.reset();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(ArenaAllocate)->ThreadRange(1, 8)->UseRealTime();

void HeapAllocate(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = std::malloc(48);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(HeapAllocate)->ThreadRange(1, 8)->UseRealTime();

void ProfilerRecord(benchmark::State& state)
{
    Profile::Profiler& profiler = Profile::Profiler::instance();
    static const Profile::Event::Name name("/Bench/Record");
    if (state.thread_index() == 0) {
        profiler.stop();
        profiler.setArenaSize(256ul << 20);
        profiler.start();
    }
    const auto thread = boost::this_thread::get_id();
    for (auto _ : state) {
        const std::int64_t now = Profile::Profiler::now();
        Profile::Event* e = profiler.record<Profile::Event>(name, "Bench", thread, now, now);
        benchmark::DoNotOptimize(e);
    }
    if (state.thread_index() == 0)
        profiler.stop();
}
BENCHMARK(ProfilerRecord)->ThreadRange(1, 8)->UseRealTime();

class MallocDevice : public Device::Impl::DeviceBaseImpl {
public:
    MallocDevice()
        : DeviceBaseImpl(Device::InfoPtr(
              new Device::Info(Device::Type(Device::eHost, Device::eCPU, Device::eUnknownVendor), "Bench", 0, 1)))
    {}
    Device::Memory allocateUnpooled(unsigned long size, unsigned int alignment) override
    {
        return Device::Memory(std::malloc(size), size, size, alignment, handle());
    }
    void freeUnpooled(Device::Memory& block) override { std::free(block.data()); }
    void copyFrom(Device::Memory&, const Device::Memory&, unsigned long) override {}
    void copyTo(Device::Memory&, const Device::Memory&, unsigned long) override {}
};

// A 1 MiB buffer allocated and released again: served by the pool when
// pooling is on (argument 1), by the heap when off (argument 0).
void DeviceBuffer(benchmark::State& state)
{
    auto device = Device::makeDevice<MallocDevice>();
    device->setMemoryPoolEnabled(state.range(0) != 0);
    for (auto _ : state) {
        Device::MemoryHandlePtr handle = device->allocateHandle(1ul << 20, 64);
        benchmark::DoNotOptimize(handle->data());
    }
}
BENCHMARK(DeviceBuffer)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
