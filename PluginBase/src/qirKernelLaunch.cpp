/*
 * Makes a kernel for a list of images, fills its parameters, runs it and reads its results. The
 * constructor sets up the kernel and its execution context; the set overloads all go through write
 * into the context's blocks and return the object, so calls can be chained up to run. Results are
 * read by name after the run. The images and the device are held as bare pointers, so they must
 * outlive their use here.
 */
#include "PluginBase/qirKernelLaunch.h"

#include <cstring>
#include <stdexcept>

#include "Qir/Compute.h"

namespace Qir {
namespace ImageOps {

KernelRun::KernelRun(const Compute::ProgramSource& source, std::vector<Image::Image*> images, CodeGen::Flags flags)
    : images_(std::move(images))
{
    // Only the first image is checked for null, because the device for the whole run comes from
    // it.
    if (images_.empty() || !images_.front())
        throw std::invalid_argument("KernelRun: no images");
    device_ = dynamic_cast<Compute::Device*>(images_.front()->device());
    if (!device_)
        throw std::invalid_argument("KernelRun: the first image has no compute device");
    kernel_ = JIT::Kernel::Make(device_->context(), source, images_, JIT::ParamName("", 0), flags, nullptr, nullptr);
    context_ = std::make_unique<JIT::KernelExecutionContext>(kernel_);
    context_->setImageParamBindings(images_);
}

// The context goes before the kernel it runs.
KernelRun::~KernelRun() { context_.reset(); }

void KernelRun::write(const JIT::ParamName& name, std::int32_t type, int count, const void* bytes, std::size_t size)
{
    // The type must match exactly, but the count is compared only for arrays: three floats for a
    // record of four end in badType, while a single value skips that test. The record tells which
    // of the two blocks holds the parameter, and the context has to be told of the change after
    // the raw copy.
    const JIT::ParamRecord& record = context_->getMarshalledParamThrow(name);
    if (record.type != type || (count > 1 && record.count != count))
        context_->badType(name, record);
    std::uint8_t* block = record.inResult ? context_->resultBlock() : context_->paramBlock();
    std::memcpy(block + record.offset, bytes, size);
    context_->setParamsChanged();
}

KernelRun& KernelRun::set(const JIT::ParamName& name, float v)
{
    write(name, JIT::ParamRecord::eFloat, 1, &v, 4);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, std::int32_t v)
{
    write(name, JIT::ParamRecord::eInt, 1, &v, 4);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, bool v)
{
    // A bool takes one byte in the block, not four like the other scalars.
    write(name, JIT::ParamRecord::eBool, 1, &v, 1);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, const std::array<std::int32_t, 2>& v)
{
    write(name, JIT::ParamRecord::eInt, 2, v.data(), 8);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, const std::array<std::int32_t, 4>& v)
{
    write(name, JIT::ParamRecord::eInt, 4, v.data(), 16);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, const std::array<float, 2>& v)
{
    write(name, JIT::ParamRecord::eFloat, 2, v.data(), 8);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, const std::array<float, 3>& v)
{
    write(name, JIT::ParamRecord::eFloat, 3, v.data(), 12);
    return *this;
}
KernelRun& KernelRun::set(const JIT::ParamName& name, const std::array<float, 4>& v)
{
    write(name, JIT::ParamRecord::eFloat, 4, v.data(), 16);
    return *this;
}

void KernelRun::run(const Kernel::IterationController& controller) { context_->iterate(*device_, controller); }

// Keeps the kernel and device from construction, so the new images must suit both. The binding
// comes before the move, which empties the argument; if it throws, images_ still holds the old
// list.
void KernelRun::rebind(std::vector<Image::Image*> images)
{
    context_->setImageParamBindings(images);
    images_ = std::move(images);
}

void KernelRun::readTyped(const JIT::ParamName& name, std::int32_t type, void* out16) const
{
    context_->readResultTyped(name, type, out16);
}

std::array<float, 4> KernelRun::resultFloat4(const JIT::ParamName& name) const
{
    // Starts at zero, so components that the read does not write stay 0.
    std::array<float, 4> out{};
    readTyped(name, JIT::ParamRecord::eFloat, out.data());
    return out;
}

std::array<std::int32_t, 4> KernelRun::resultInt4(const JIT::ParamName& name) const
{
    std::array<std::int32_t, 4> out{};
    readTyped(name, JIT::ParamRecord::eInt, out.data());
    return out;
}

std::array<float, 4> KernelRun::resultUntyped(const JIT::ParamName& name) const
{
    std::array<float, 4> out{};
    context_->readResultUntyped(name, out.data());
    return out;
}

} // namespace ImageOps
} // namespace Qir
