// Execution contexts: bound images, parameter and result blocks, runs and
// result read-back; LaunchKernel on top of them.

#include <cstring>
#include <memory>
#include <sstream>

#include "Internal.h"
#include "Qir/Compute.h"
#include "Qir/QirLibrary.h"

namespace Qir {
namespace JIT {

namespace {

// Byte block aligned for any parameter struct.
class Block {
public:
    // Rounds up to whole max_align_t units and adds one, so even size 0 gets storage. With 32-byte
    // units, 40 bytes take (40 + 31) / 32 + 1 = 3 units. The trailing () zeroes them, while size()
    // still reports the 40 asked for.
    explicit Block(std::size_t size)
        : size_(size),
          data_(new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1]())
    {}
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(data_.get()); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(data_.get()); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<std::max_align_t[]> data_;
};

// The hash is printed even when the text is known, because lookups go by hash alone.
std::string describe(const ParamName& name)
{
    std::ostringstream os;
    if (!name.text.empty())
        os << '"' << name.text << "\" ";
    os << "0x" << std::hex << name.hash;
    return os.str();
}

const char* typeName(int type)
{
    return type == ParamRecord::eFloat  ? "float"
           : type == ParamRecord::eInt  ? "int"
           : type == ParamRecord::eBool ? "bool"
                                        : "?";
}

} // namespace

// What a context keeps between runs. records and hashes run in parallel, so entry i of one belongs
// to entry i of the other. Callers write to params, a run reads working, and reductions fold into
// results.
struct ExecutionState {
    const Cpu::KernelBody* body;
    Block params, results;
    Block working; // the parameters of a run, after set-up
    std::vector<ParamRecord> records;
    std::vector<std::uint64_t> hashes;
    std::vector<Image::Image> bound;
    bool changed = false;
    bool resultsOfRun = false; // the result block holds a finished run's state

    explicit ExecutionState(const Cpu::KernelBody* b)
        : body(b), params(b->paramSize), results(b->resultSize), working(b->paramSize)
    {
        // The blocks are already zeroed, so whatever the init functions leave alone reads as zero.
        b->initParams(params.data());
        b->initResults(results.data());
        for (const Cpu::ParamDecl& d : b->params)
            add(d, false);
        for (const Cpu::ParamDecl& d : b->results)
            add(d, true);
    }
    void add(const Cpu::ParamDecl& d, bool inResult)
    {
        ParamRecord r;
        r.type = d.type;
        r.count = d.count;
        r.size = d.size;
        r.offset = d.offset;
        r.inResult = inResult;
        records.push_back(r);
        hashes.push_back(d.hash);
    }
    // Parameters were added before results, so a hash found in both resolves to the parameter. The
    // pointer stays valid because records does not grow after construction.
    const ParamRecord* find(std::uint64_t hash) const
    {
        for (std::size_t i = 0; i < hashes.size(); ++i)
            if (hashes[i] == hash)
                return &records[i];
        return nullptr;
    }
    // Offsets count from the start of their own block, so a record's offset must be paired with
    // the block chosen here.
    std::uint8_t* blockOf(const ParamRecord& r) { return r.inResult ? results.data() : params.data(); }
    const std::uint8_t* blockOf(const ParamRecord& r) const { return r.inResult ? results.data() : params.data(); }
};

// state_ is built from kernel_, so kernel_ has to be declared first in the class: members are
// initialised in declaration order.
KernelExecutionContext::KernelExecutionContext(std::shared_ptr<Kernel> kernel)
    : kernel_(std::move(kernel)), state_(std::make_unique<ExecutionState>(kernel_->impl().body))
{}

KernelExecutionContext::~KernelExecutionContext() = default;

void KernelExecutionContext::setImageParamBindings(const std::vector<Image::Image*>& images)
{
    const std::vector<std::string>& codes = kernel_->impl().typeCodes;
    if (images.size() != codes.size())
        throw Error("Qir: kernel " + kernel_->variantName() + " binds " + std::to_string(codes.size()) +
                    " images, given " + std::to_string(images.size()));
    // Collected in a local first, so that a mismatch part way through throws and leaves the
    // earlier bindings as they were.
    std::vector<Image::Image> bound;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!images[i] || detail::typeCode(*images[i]) != codes[i])
            throw Error("Qir: image " + std::to_string(i) + " does not match kernel " + kernel_->variantName());
        bound.push_back(*images[i]);
    }
    // Replacing the vector invalidates the image pointers that an earlier prepareRun handed out.
    state_->bound = std::move(bound);
}

const ParamRecord& KernelExecutionContext::getMarshalledParamThrow(const ParamName& name) const
{
    const ParamRecord* r = state_->find(name.hash);
    if (!r)
        throw ParamError("Qir: kernel " + kernel_->variantName() + " has no parameter " + describe(name));
    return *r;
}

// Does not return: callers go straight on to their memcpy and rely on the throw to stop them.
void KernelExecutionContext::badType(const ParamName& name, const ParamRecord& record) const
{
    throw ParamError("Qir: value of wrong type for parameter " + describe(name) + " of kernel " +
                     kernel_->variantName() + " (expects " + typeName(record.type) + " x" +
                     std::to_string(record.count) + ")");
}

std::uint8_t* KernelExecutionContext::paramBlock() { return state_->params.data(); }
std::uint8_t* KernelExecutionContext::resultBlock() { return state_->results.data(); }
const std::uint8_t* KernelExecutionContext::resultBlock() const { return state_->results.data(); }
std::size_t KernelExecutionContext::paramBlockSize() const { return state_->params.size(); }
std::size_t KernelExecutionContext::resultBlockSize() const { return state_->results.size(); }
// Raised by the setParam overloads and lowered by iterate() after a run; a run with nothing to do
// leaves it as it was.
void KernelExecutionContext::setParamsChanged() { state_->changed = true; }
bool KernelExecutionContext::paramsChanged() const { return state_->changed; }

void KernelExecutionContext::setParam(const ParamName& name, const float* values, int count)
{
    // Finds results as well as parameters, so a result's start value can be set this way. The
    // count must match exactly: a record of 3 floats takes neither 1 value nor 4.
    const ParamRecord& r = getMarshalledParamThrow(name);
    if (r.type != ParamRecord::eFloat || r.count != count)
        badType(name, r);
    std::memcpy(state_->blockOf(r) + r.offset, values, sizeof(float) * static_cast<std::size_t>(count));
    setParamsChanged();
}

void KernelExecutionContext::setParam(const ParamName& name, const std::int32_t* values, int count)
{
    const ParamRecord& r = getMarshalledParamThrow(name);
    if (r.type != ParamRecord::eInt || r.count != count)
        badType(name, r);
    std::memcpy(state_->blockOf(r) + r.offset, values, sizeof(std::int32_t) * static_cast<std::size_t>(count));
    setParamsChanged();
}

void KernelExecutionContext::setParam(const ParamName& name, bool value)
{
    const ParamRecord& r = getMarshalledParamThrow(name);
    if (r.type != ParamRecord::eBool || r.count != 1)
        badType(name, r);
    std::memcpy(state_->blockOf(r) + r.offset, &value, 1);
    setParamsChanged();
}

// Turns the bound state into a launch without running it, and returns false if the clipped region
// or component range is empty. The launch holds pointers into this context (working, results and
// the bound images), so the context must outlive it and not be rebound or prepared again before it
// has run.
bool KernelExecutionContext::prepareRun(const ::Qir::Kernel::IterationController& ctl, detail::PreparedLaunch& out)
{
    const Cpu::KernelBody& body = *state_->body;
    std::vector<Image::Image>& bound = state_->bound;
    if (bound.empty())
        throw Error("Qir: kernel " + kernel_->variantName() + " run without bound images");
    // Each run folds from the kernel's start values, not from the last run's result.
    if (body.reduction && state_->resultsOfRun) {
        // Zeroing first gives the same state as a new context, including bytes that initResults
        // does not write. This comes before the empty-region test, so a run with nothing to do
        // still drops the old result.
        std::memset(state_->results.data(), 0, state_->results.size());
        body.initResults(state_->results.data());
        state_->resultsOfRun = false;
    }

    // The image whose box bounds the run; an index outside the list falls back to the last image.
    // With 3 images, a domain of 1 picks the second, while -1 or 3 picks the third.
    const int domain = body.domain >= 0 && body.domain < static_cast<int>(bound.size())
                           ? body.domain
                           : static_cast<int>(bound.size()) - 1;
    const Image::Box whole = bound[static_cast<std::size_t>(domain)].box();
    // Four zero corners mean the whole box. Otherwise the region is clipped: (-5, 0) to (50, 20)
    // on a 40x30 image at the origin becomes (0, 0) to (40, 20).
    Image::Box region = (ctl.x0 || ctl.y0 || ctl.x1 || ctl.y1) ? Image::Box(ctl.x0, ctl.y0, ctl.x1, ctl.y1) : whole;
    region = region.intersect(whole);
    // The range comes from the last image, whichever image is the domain. Both limits at 0 select
    // every component; once either is set both count, so first 1 and end 3 of 4 run components 1
    // and 2, while first 2 and end 0 run none.
    int c0 = 0, c1 = bound.back().components();
    if (ctl.firstComponent || ctl.endComponent) {
        c0 = std::max(0, ctl.firstComponent);
        c1 = std::min(c1, ctl.endComponent);
    }
    if (region.empty() || c1 <= c0)
        return false;

    // Set-up works on a copy, so that the block keeps what the caller wrote.
    Block& working = state_->working;
    std::memcpy(working.data(), state_->params.data(), state_->params.size());
    if (body.setup) {
        // These views live just for the set-up call, so set-up has to put whatever it derives from
        // them into the working block.
        std::vector<Cpu::BoundImage> views(bound.size());
        for (std::size_t i = 0; i < bound.size(); ++i) {
            views[i].box = bound[i].box();
            views[i].n = bound[i].components();
            views[i].type = bound[i].dataType();
            views[i].edge = bound[i].edgeColour();
        }
        body.setup(working.data(), Cpu::Bound{views.data(), static_cast<int>(views.size())});
    }
    out.body = &body;
    out.variant = &kernel_->variantName();
    out.params = working.data();
    out.results = state_->results.data();
    out.images.clear();
    // Points at the context's own copies, not at the caller's Image objects, which may be gone by
    // the time the launch runs.
    for (Image::Image& im : bound)
        out.images.push_back(&im);
    out.region = region;
    out.c0 = c0;
    out.c1 = c1;
    return true;
}

void KernelExecutionContext::iterate(Quennel::Device::DeviceBase&, const ::Qir::Kernel::IterationController& ctl)
{
    detail::PreparedLaunch launch;
    if (!prepareRun(ctl, launch))
        return;
    detail::runLaunches(&launch, 1);
    // Updated only after the run returns. resultsOfRun makes the next prepareRun of a reduction
    // start afresh, while the result can be read until then.
    state_->changed = false;
    state_->resultsOfRun = true;
}

// Takes only records of 4 elements and 16 bytes, so the fixed-size copy stays inside the record;
// out16 must have room for 16 bytes.
void KernelExecutionContext::readResultTyped(const ParamName& name, int type, void* out16) const
{
    const ParamRecord& r = getMarshalledParamThrow(name);
    if (r.type != type || r.count != 4)
        badType(name, r);
    if (getMarshalledParamThrow(name).size != 16)
        badType(name, r);
    std::memcpy(out16, state_->blockOf(r) + r.offset, 16);
}

void KernelExecutionContext::readResultUntyped(const ParamName& name, void* out16) const
{
    const ParamRecord& r = getMarshalledParamThrow(name);
    // Copy only what the record holds: shorter records are zero-padded.
    std::memset(out16, 0, 16);
    // Three floats fill 12 bytes and leave the last 4 zero; a record longer than 16 bytes is cut
    // off there.
    std::memcpy(out16, state_->blockOf(r) + r.offset, std::min<std::size_t>(r.size, 16));
}

ParamHandler::Param ParamHandler::makeParam(const ParamName& name, float v) { return makeParam(name, &v, 1); }

ParamHandler::Param ParamHandler::makeParam(const ParamName& name, int v)
{
    // Gives the value an address of the element type that the pointer overload expects.
    const std::int32_t i = v;
    return makeParam(name, &i, 1);
}

ParamHandler::Param ParamHandler::makeParam(const ParamName& name, bool v)
{
    Param p;
    p.name = name;
    p.type = ParamRecord::eBool;
    p.count = 1;
    p.value.b = v;
    return p;
}

namespace {
template <class T> ParamHandler::Param makeVector(const ParamName& name, const T* v, int count, std::int32_t type)
{
    // Checked before the memcpy, as count alone decides how many bytes go into the value.
    if (count < 1 || count > 4)
        throw Error("Qir: parameters have 1 to 4 elements");
    ParamHandler::Param p;
    p.name = name;
    p.type = type;
    p.count = count;
    std::memcpy(static_cast<void*>(&p.value), v, sizeof(T) * static_cast<std::size_t>(count));
    return p;
}
} // namespace

ParamHandler::Param ParamHandler::makeParam(const ParamName& name, const float* v, int count)
{
    return makeVector<float>(name, v, count, ParamRecord::eFloat);
}

ParamHandler::Param ParamHandler::makeParam(const ParamName& name, const std::int32_t* v, int count)
{
    return makeVector<std::int32_t>(name, v, count, ParamRecord::eInt);
}

namespace {

// LaunchKernel's context: made for the first image's device (views without
// a device run on the CPU), bound and set.
std::unique_ptr<KernelExecutionContext> contextFor(const Compute::ProgramSource& source, const ImageHandler& images,
                                                   const ParamHandler* params, Compute::DevicePtr& device)
{
    const std::vector<Image::Image*>& list = images.images();
    if (list.empty() || !list.front())
        throw Error("Qir: LaunchKernel without images");
    // The cast gives null both for an image without a device and for a device of another type, and
    // either way the CPU context is used.
    device = dynamic_cast<Compute::Device*>(list.front()->device());
    if (!device)
        device = QirLibrary::GetCurrentCPUContext();
    std::shared_ptr<Kernel> kernel =
        Kernel::Make(device->context(), source, list, ParamName("", 0), CodeGen::Flags(1), nullptr, nullptr);
    auto ctx = std::make_unique<KernelExecutionContext>(kernel);
    // Throws if the images do not fit the kernel; the setParam calls below do so for an unknown
    // name or a wrong type or count. Bad arguments thus fail before anything runs.
    ctx->setImageParamBindings(list);
    if (params)
        for (const ParamHandler::Param& p : params->params()) {
            if (p.type == ParamRecord::eFloat)
                ctx->setParam(p.name, p.value.f, p.count);
            else if (p.type == ParamRecord::eInt)
                ctx->setParam(p.name, p.value.i, p.count);
            else
                ctx->setParam(p.name, p.value.b);
        }
    return ctx;
}

// Makes a context for a single run and drops it afterwards, results included. A null region means
// the whole image.
void launch(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler* params,
            const Quennel::Math::Rect<int>* region)
{
    Compute::DevicePtr device;
    const std::unique_ptr<KernelExecutionContext> ctx = contextFor(source, images, params, device);
    ::Qir::Kernel::IterationController ctl;
    if (region) {
        // An empty region has to stop here: one with all corners at 0 would reach prepareRun
        // looking like a request for the whole image. The arguments have been checked by then, so
        // mistakes are still reported.
        if (region->empty())
            return;
        ctl = ::Qir::Kernel::IterationController(*region);
    }
    ctx->iterate(*device, ctl);
}

} // namespace

// The overloads differ only in what they pass on: null stands for no parameters or no region.
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images, bool)
{
    launch(source, images, nullptr, nullptr);
}
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params, bool)
{
    launch(source, images, &params, nullptr);
}
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params,
                  const Quennel::Math::Rect<int>& region, bool)
{
    launch(source, images, &params, &region);
}
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images,
                  const Quennel::Math::Rect<int>& region, bool)
{
    launch(source, images, nullptr, &region);
}

// One queued launch. Its pointers lead into the context, so the two are kept together; repeats
// share the context through the shared pointer.
struct LaunchSequence::Entry {
    std::shared_ptr<KernelExecutionContext> context;
    detail::PreparedLaunch launch;
    // What it was added with, to find repeats.
    const Compute::ProgramSource* source = nullptr;
    std::vector<ParamHandler::Param> params;
    bool hasRegion = false;
    Quennel::Math::Rect<int> region;
};

namespace {

// Compares in order and byte by byte, over the bytes in use: 12 for 3 floats, 1 for a bool. The
// same values in another order, or 0.0 against -0.0, count as different, which merely costs a
// context of its own.
bool sameParams(const std::vector<ParamHandler::Param>& a, const std::vector<ParamHandler::Param>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const ParamHandler::Param &p = a[i], &q = b[i];
        const std::size_t bytes = p.type == ParamRecord::eBool ? 1 : 4 * static_cast<std::size_t>(p.count);
        if (p.name.hash != q.name.hash || p.type != q.type || p.count != q.count ||
            std::memcmp(&p.value, &q.value, std::min(bytes, sizeof(p.value))) != 0)
            return false;
    }
    return true;
}

} // namespace

LaunchSequence::LaunchSequence() = default;

// Defined here, where Entry is complete, as the vector of unique pointers needs that to delete its
// elements. Launches still queued are dropped without being run.
LaunchSequence::~LaunchSequence() = default;

void LaunchSequence::add(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params)
{
    append(source, images, &params, nullptr);
}

void LaunchSequence::add(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params,
                         const Quennel::Math::Rect<int>& region)
{
    append(source, images, &params, &region);
}

// Checks and prepares the launch now and leaves the running to run(). Parameters are copied at
// this point, so later changes to the caller's handler do not reach the queued launch.
void LaunchSequence::append(const Compute::ProgramSource& source, const ImageHandler& images,
                            const ParamHandler* params, const Quennel::Math::Rect<int>* region)
{
    auto entry = std::make_unique<Entry>();
    entry->source = &source;
    if (params)
        entry->params = params->params();
    entry->hasRegion = region != nullptr;
    if (region)
        entry->region = *region;
    // A repeat of a launch already here (a solver's steps, iteration after
    // iteration) shares its context: the same kernel, bindings and
    // parameters give the same run.
    const std::vector<Image::Image*>& list = images.images();
    for (const auto& e : launches_) {
        // Reductions are left out because a shared context means a shared result block, and a
        // repeat skips the prepareRun that resets it, so the second would fold on top of the
        // first. The body can be read unchecked, since only prepared launches are queued.
        if (e->source != &source || e->launch.body->reduction || e->hasRegion != entry->hasRegion ||
            (region && !(e->region == *region)) || e->launch.images.size() != list.size() ||
            !sameParams(e->params, entry->params))
            continue;
        bool same = true;
        // A null image never matches, so it falls through to contextFor and is rejected there.
        for (std::size_t i = 0; i < list.size() && same; ++i)
            same = list[i] && *list[i] == *e->launch.images[i];
        if (!same)
            continue;
        entry->context = e->context;
        // Both launches now point at the same working block, so set-up is not done again.
        entry->launch = e->launch;
        launches_.push_back(std::move(entry));
        return;
    }
    Compute::DevicePtr device;
    entry->context = contextFor(source, images, params, device);
    ::Qir::Kernel::IterationController ctl;
    if (region) {
        // Returns without queuing, for the same reason as in launch().
        if (region->empty())
            return;
        ctl = ::Qir::Kernel::IterationController(*region);
    }
    // A launch with nothing to do is not queued, which keeps every entry's launch filled in for
    // run() and for the search above.
    if (entry->context->prepareRun(ctl, entry->launch))
        launches_.push_back(std::move(entry));
}

void LaunchSequence::run()
{
    // Moved to a local, so the sequence is empty again even if the run throws, and the contexts
    // live until runLaunches is done with the pointers into them.
    const std::vector<std::unique_ptr<Entry>> entries = std::move(launches_);
    launches_.clear();
    std::vector<detail::PreparedLaunch> list;
    list.reserve(entries.size());
    // runLaunches takes a contiguous array, so the launches are copied out in the order they were
    // added; later ones may depend on what earlier ones wrote.
    for (const auto& e : entries)
        list.push_back(e->launch);
    if (!list.empty())
        detail::runLaunches(list.data(), static_cast<int>(list.size()));
}

} // namespace JIT
} // namespace Qir
