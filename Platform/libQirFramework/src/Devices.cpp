// The framework's devices: one host CPU per process and, for tests, GPU
// devices that live in host memory.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "Internal.h"
#include "Qir/Compute.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

namespace Qir {
namespace Compute {
namespace {

using Quennel::Device::Memory;

constexpr unsigned long kDefaultPoolBytes = 1ul << 30;

unsigned long physicalMemory()
{
    // sysconf reports failure as -1, which would turn into a huge unsigned number; both values are
    // checked before the casts, and 0 stands for an unknown size.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<unsigned long>(pages) * static_cast<unsigned long>(page) : 0;
}

// Host memory, 64-byte aligned at least; copies are byte copies (every
// framework device here lives in host memory).
class HostMemoryImpl : public Quennel::Device::Impl::DeviceBaseImpl {
public:
    using DeviceBaseImpl::DeviceBaseImpl;

    Memory allocateUnpooled(unsigned long size, unsigned int alignment) override
    {
        // A zero-byte request gets the same empty Memory as a failed allocation, so a caller
        // cannot tell the two apart from the block alone.
        if (size == 0)
            return Memory();
        // Capacity is the size asked for, so that the pool can hand the block
        // out again for an equal request.
        const unsigned long align = std::max<unsigned long>(64, alignment);
        void* p = nullptr;
        // posix_memalign wants a power of two that is a multiple of the pointer size. The floor of
        // 64 meets that; a larger alignment must itself be a power of two, or the call fails and
        // an empty Memory is returned.
        if (posix_memalign(&p, align, size) != 0 || !p)
            return Memory();
        return Memory(p, size, size, static_cast<unsigned int>(align), handle(), Quennel::Base::MemoryKinds::Buffer);
    }
    void freeUnpooled(Memory& block) override { std::free(block.data()); }
    void copyFrom(Memory& destination, const Memory& source, unsigned long size) override
    {
        copyBytes(destination, source, size);
    }
    void copyTo(Memory& destination, const Memory& source, unsigned long size) override
    {
        copyBytes(destination, source, size);
    }

private:
    static void copyBytes(Memory& destination, const Memory& source, unsigned long size)
    {
        // Size 0 means as much as both blocks hold: 4096 bytes into a block of 1024 copies 1024. A
        // size given by the caller is used as it is, so it must fit both blocks.
        if (size == 0)
            size = std::min(destination.size(), source.size());
        // memmove allows the two ranges to overlap; blocks with the same start need no copy.
        if (size && destination.data() && source.data() && destination.data() != source.data())
            std::memmove(destination.data(), source.data(), size);
    }
};

class FakeGpuImpl : public HostMemoryImpl {
public:
    using HostMemoryImpl::HostMemoryImpl;
    // Test GPUs are apart from the host even though their bytes are not.
    bool sharesMemoryWith(const DeviceBaseImpl& other) const override { return &other == this; }
};

// The mutex guards the three members below it, and every function here that touches them holds it.
// The CPU device is made on first request, and envRead limits the environment to one reading.
struct DeviceRegistry {
    std::mutex mutex;
    DevicePtr cpu;
    std::vector<DevicePtr> gpus;
    bool envRead = false;
};

DeviceRegistry& registry()
{
    static DeviceRegistry* r = new DeviceRegistry(); // lives until exit: devices outlive every image
    return *r;
}

DevicePtr makeFakeGpu(int api, const std::string& name, int cores, unsigned long memBytes)
{
    using namespace Quennel::Device;
    // Any code other than OpenCL's makes a CUDA device.
    const APIEnum a = api == eOpenCL ? eOpenCL : eCUDA;
    InfoPtr info(new Info(Type(a, eGPU, eNVIDIA), name, memBytes, cores));
    DevicePtr d(new Device(std::make_unique<FakeGpuImpl>(info)));
    d->setMemoryPoolMaxBytes(kDefaultPoolBytes);
    return d;
}

// QIR_FAKE_GPUS="CUDA:name:cores:bytes[:limit];OpenCL:..." for whole-process tests.
void readFakeGpuEnvironment(DeviceRegistry& r)
{
    // The caller must hold the registry mutex. The flag is set before the variable is looked up,
    // so an unset variable also counts as read and is not looked up again.
    if (r.envRead)
        return;
    r.envRead = true;
    const char* env = std::getenv("QIR_FAKE_GPUS");
    if (!env)
        return;
    std::stringstream all(env);
    std::string entry;
    while (std::getline(all, entry, ';')) {
        std::vector<std::string> f;
        std::stringstream one(entry);
        std::string part;
        while (std::getline(one, part, ':'))
            f.push_back(part);
        // "CUDA:T:16:4096:1024" splits into five fields, the last being the limit. Entries with
        // fewer than four are skipped, and a name cannot contain a colon because the split would
        // cut it.
        if (f.size() < 4)
            continue;
        const int api = f[0] == "OpenCL" ? 4 : 8;
        DevicePtr d = makeFakeGpu(api, f[1], std::atoi(f[2].c_str()), std::strtoul(f[3].c_str(), nullptr, 10));
        if (f.size() > 4)
            d->setMemoryLimit(std::strtoul(f[4].c_str(), nullptr, 10));
        r.gpus.push_back(d);
    }
}

// Contexts bound on this thread, innermost last; other threads have their own stack and do not see
// them.
thread_local std::vector<Context> boundStack;

} // namespace

Device::Device(std::unique_ptr<Quennel::Device::Impl::DeviceBaseImpl> impl) : DeviceBase(std::move(impl)) {}
Device::~Device() = default;

// Acquire and release only move a counter, so a pair that does not match shows up as a balance
// other than zero.
void Device::acquire() { acquired_.fetch_add(1); }
void Device::release() { acquired_.fetch_sub(1); }

std::vector<Quennel::Device::InfoPtr> Device::findInfo(int api, int deviceType)
{
    std::vector<Quennel::Device::InfoPtr> out;
    // The CPU device is fetched before the lock is taken: GetCurrentCPUContext locks the same
    // mutex, which is not recursive, so calling it inside the block below would deadlock.
    std::vector<DevicePtr> all{QirLibrary::GetCurrentCPUContext()};
    {
        DeviceRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        readFakeGpuEnvironment(r);
        all.insert(all.end(), r.gpus.begin(), r.gpus.end());
    }
    for (const DevicePtr& d : all) {
        const Quennel::Device::Info* info = d->info();
        // Both arguments are bit masks, so api 12 (4 | 8) matches OpenCL and CUDA devices alike.
        // GetGPUContexts, in contrast, compares for equality.
        if ((static_cast<int>(info->api) & api) && (static_cast<int>(info->kind) & deviceType))
            out.emplace_back(const_cast<Quennel::Device::Info*>(info));
    }
    return out;
}

AutoContextThreadBinder::AutoContextThreadBinder(const Context& context) { boundStack.push_back(context); }
// Pops whatever is on top, so binders must end in reverse order of their creation and on the
// thread that made them.
AutoContextThreadBinder::~AutoContextThreadBinder() { boundStack.pop_back(); }
Context AutoContextThreadBinder::current() { return boundStack.empty() ? Context() : boundStack.back(); }

} // namespace Compute

namespace Image {

Image::Image(const Info& info, Quennel::Device::DeviceBase& device, const LayoutSpec&, std::uint32_t flags,
             std::uint32_t kind)
{
    if (info.components < 0 || info.components > 4)
        throw std::invalid_argument("Qir::Image: images have 1 to 4 components");
    if (info.type != Pixel::eFloat32 && info.type != Pixel::eUInt32 && info.type != Pixel::eNone)
        throw std::invalid_argument("Qir::Image: unsupported data type");
    // The state is built in a local and moved into impl_ last, so a failed allocation leaves no
    // half-made image. The layout argument is ignored: the pixels get one planar tile.
    auto impl = std::make_shared<ImageImpl>();
    impl->info = info;
    impl->device = &device;
    impl->kind = kind;
    impl->flags = flags;
    const std::size_t bytes = info.byteSize();
    // An info without bytes gives an image that keeps its description but has no tile and
    // allocates nothing.
    if (bytes) {
        // Throws OutOfMemoryException when the device cannot provide it.
        MemoryHandlePtr mem = device.allocateHandle(bytes, 64);
        impl->tiles.emplace_back(TileLayout::planar(info.box, info.components, info.type), mem, mem->data());
        float pattern;
        // The fill pattern is a float, so only Float32 images take it; every sample in all
        // components is overwritten.
        if (info.type == Pixel::eFloat32 && detail::newImageFill(pattern))
            std::fill_n(static_cast<float*>(mem->data()), bytes / sizeof(float), pattern);
    }
    impl_ = std::move(impl);
}

Image Image::makeLike(Quennel::Device::DeviceBase& device, std::uint32_t kind) const
{
    if (empty())
        return Image();
    // Box, components, type and flags carry over, but the pixels do not; a caller that needs them
    // must copy them, as distributeTo does.
    return Image(info(), device, LayoutSpec(), flags(), kind);
}

Image Image::distributeTo(Quennel::Device::DeviceBase& device, std::uint32_t kind) const
{
    Quennel::Device::DeviceBase* here = this->device();
    // No pixels move when the image is empty, is already on the device or sits in memory the
    // device shares. The kind argument then has no effect.
    if (empty() || here == &device || (here && here->sharesMemoryWith(device)))
        return *this;
    Image copy = makeLike(device, kind);
    copy.copyFrom(*this);
    return copy;
}

} // namespace Image

namespace detail {

Quennel::Device::DeviceBase* deviceOfHandle(const Quennel::Device::MemoryHandle* handle)
{
    return handle ? handle->rawDevice() : nullptr;
}

// Picks the target part of a kernel variant's name from the device's API and kind. Flags matter on
// the host CPU only, where any value but 19 selects "2_2_1"; an unsupported device throws
// KernelNotFound.
std::string targetFor(const Compute::Context& context, CodeGen::Flags flags)
{
    using namespace Quennel::Device;
    if (!context.device())
        throw JIT::KernelNotFound("Qir: no device to run the kernel on");
    const Info* info = context.device()->info();
    if (info->api == eHost && info->kind == eCPU)
        return flags.value == 19 ? "2_2_19" : "2_2_1";
    if (info->kind == eGPU && info->api == eOpenCL)
        return "4_4_1";
    if (info->kind == eGPU && info->api == eCUDA)
        return "4_8_1";
    throw JIT::KernelNotFound("Qir: no kernel target for device " + info->name());
}

} // namespace detail
} // namespace Qir

Qir::Compute::DevicePtr QirLibrary::GetCurrentCPUContext()
{
    using namespace Qir::Compute;
    DeviceRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.cpu) {
        using namespace Quennel::Device;
        // The core count is taken once, when the device is made; a later QirTesting::setCpuThreads
        // changes the engine's threads but not this Info.
        InfoPtr info(new Info(Type(eHost, eCPU, eUnknownVendor), "Host CPU", physicalMemory(),
                              Qir::detail::defaultCpuThreads()));
        r.cpu = DevicePtr(new Device(std::make_unique<HostMemoryImpl>(info)));
        // Freed buffers are kept for reuse, but not without bound in a long-lived host.
        r.cpu->setMemoryPoolMaxBytes(kDefaultPoolBytes);
    }
    return r.cpu;
}

std::vector<Qir::Compute::DevicePtr> QirLibrary::GetGPUContexts(int api)
{
    using namespace Qir::Compute;
    DeviceRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    readFakeGpuEnvironment(r);
    std::vector<DevicePtr> out;
    for (const DevicePtr& d : r.gpus)
        if (static_cast<int>(d->info()->api) == api)
            out.push_back(d);
    return out;
}

Qir::Compute::DevicePtr QirLibrary::GetCurrentGPUContext(int api)
{
    // No lock is taken here, because GetGPUContexts locks the registry itself.
    std::vector<Qir::Compute::DevicePtr> all = GetGPUContexts(api);
    return all.empty() ? Qir::Compute::DevicePtr() : all.front();
}

Qir::Compute::DevicePtr QirTesting::addFakeGPU(int api, const std::string& name, int cores, unsigned long memBytes,
                                               unsigned long memLimit)
{
    using namespace Qir::Compute;
    DevicePtr d = makeFakeGpu(api, name, cores, memBytes);
    if (memLimit)
        d->setMemoryLimit(memLimit);
    DeviceRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Reading the environment before the push keeps its devices ahead of the added one, which
    // matters to GetCurrentGPUContext as it returns the first match.
    readFakeGpuEnvironment(r);
    r.gpus.push_back(d);
    return d;
}

void QirTesting::clearFakeGPUs()
{
    using namespace Qir::Compute;
    DeviceRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Marks the environment as read even if it never was, so that a later lookup does not bring
    // its devices back after the clear.
    r.envRead = true;
    r.gpus.clear();
}

void QirTesting::setMemoryLimit(Quennel::Device::DeviceBase& device, unsigned long bytes)
{
    device.setMemoryLimit(bytes);
}

Qir::Compute::Context QirTesting::boundContext() { return Qir::Compute::AutoContextThreadBinder::current(); }

int QirTesting::acquireBalance(const Quennel::Device::DeviceBase& device)
{
    // A device that is not a Compute::Device reports 0, the same as one whose calls balance.
    const auto* d = dynamic_cast<const Qir::Compute::Device*>(&device);
    return d ? d->acquireBalance() : 0;
}
