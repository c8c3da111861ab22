#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Qir/Context.h"
#include "Qir/Image.h"
#include "Qir/Rect.h"

namespace Quennel {
namespace Device {
class DeviceBase;
}
} // namespace Quennel

namespace Qir {

namespace detail {
struct PreparedLaunch;
}

namespace CodeGen {
// 1: scalar variant; 19: four-wide variant (same results).
struct Flags {
    std::uint32_t value = 1;
    constexpr Flags(std::uint32_t v = 1) : value(v) {}
};
} // namespace CodeGen

namespace Kernel {
// The region of one run. All-zero box: the kernel's domain (normally the
// output's box); all-zero component range: all components of the output.
struct IterationController {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::int32_t firstComponent = 0, endComponent = 0;
    std::int32_t countA = 1, countB = 1;
    bool flag = true;

    IterationController() = default;
    IterationController(int ax0, int ay0, int ax1, int ay1) : x0(ax0), y0(ay0), x1(ax1), y1(ay1) {}
    explicit IterationController(const Quennel::Math::Rect<int>& r) : x0(r.x0), y0(r.y0), x1(r.x1), y1(r.y1) {}
};
} // namespace Kernel

namespace JIT {

// 64-bit FNV-1a of a text; the hash of parameters named without a literal one.
constexpr std::uint64_t nameHash(const char* s, std::uint64_t h = 0xcbf29ce484222325ull)
{
    return *s ? nameHash(s + 1, (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ull) : h;
}

// A kernel parameter name: a text and its hash. Records are matched by hash.
struct ParamName {
    std::string text;
    std::uint64_t hash = 0;

    ParamName() = default;
    ParamName(const char* t, std::uint64_t h) : text(t ? t : ""), hash(h) {}
    ParamName(std::string t, std::uint64_t h) : text(std::move(t)), hash(h) {}
    explicit ParamName(std::uint64_t h) : hash(h) {}
    // Named only: hashed with nameHash.
    ParamName(const char* t) : text(t ? t : ""), hash(nameHash(t ? t : "")) {}
    ParamName(const std::string& t) : text(t), hash(nameHash(t.c_str())) {}
};

// Where a parameter lives. type: 1 float, 3 int, 4 bool.
struct ParamRecord {
    enum Type : std::int32_t { eFloat = 1, eInt = 3, eBool = 4 };
    std::int32_t type = 0;
    std::int32_t count = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    bool inResult = false;
};

// Thrown for a missing kernel variant, a missing parameter or a mistyped value.
class Error : public std::exception {
public:
    explicit Error(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};
class KernelNotFound : public Error {
    using Error::Error;
};
class ParamError : public Error {
    using Error::Error;
};

struct KernelImpl;

// A kernel variant chosen for a device and image types; shared and cached.
class Kernel {
public:
    static std::shared_ptr<Kernel> Make(const Compute::Context& context, const Compute::ProgramSource& source,
                                        const std::vector<Image::Image*>& images, const ParamName& prefix = {},
                                        CodeGen::Flags flags = 1, const char* options = nullptr,
                                        const char* entry = nullptr);
    const std::string& variantName() const;
    const KernelImpl& impl() const { return *impl_; }

    explicit Kernel(std::unique_ptr<KernelImpl> impl);
    ~Kernel();

private:
    std::unique_ptr<KernelImpl> impl_;
};

struct ExecutionState;

// One use of a kernel: bound images, parameter and result blocks, runs.
class KernelExecutionContext {
public:
    explicit KernelExecutionContext(std::shared_ptr<Kernel> kernel);
    ~KernelExecutionContext();
    KernelExecutionContext(const KernelExecutionContext&) = delete;
    KernelExecutionContext& operator=(const KernelExecutionContext&) = delete;

    // Images in launch order; rebinding needs the same count and types.
    void setImageParamBindings(const std::vector<Image::Image*>& images);

    const ParamRecord& getMarshalledParamThrow(const ParamName& name) const;
    [[noreturn]] void badType(const ParamName& name, const ParamRecord& record) const;

    std::uint8_t* paramBlock();
    std::uint8_t* resultBlock();
    const std::uint8_t* resultBlock() const;
    std::size_t paramBlockSize() const;
    std::size_t resultBlockSize() const;
    void setParamsChanged();
    bool paramsChanged() const;

    // Type-checked writes (count: 1 to 4 elements).
    void setParam(const ParamName& name, const float* values, int count);
    void setParam(const ParamName& name, const std::int32_t* values, int count);
    void setParam(const ParamName& name, bool value);
    void setParam(const ParamName& name, float v) { setParam(name, &v, 1); }
    void setParam(const ParamName& name, std::int32_t v) { setParam(name, &v, 1); }

    // Runs the kernel synchronously over the controller's region.
    void iterate(Quennel::Device::DeviceBase& device, const ::Qir::Kernel::IterationController& controller = {});

    // Result read-back after iterate. Typed: the record must have the type
    // (ParamRecord::Type), 4 elements and 16 bytes, else badType. Untyped:
    // what the record holds, zero-padded to 16 bytes; no type check.
    void readResultTyped(const ParamName& name, int type, void* out16) const;
    void readResultUntyped(const ParamName& name, void* out16) const;

private:
    friend class LaunchSequence;
    // What iterate runs; false when the region or component range is empty.
    bool prepareRun(const ::Qir::Kernel::IterationController& controller, detail::PreparedLaunch& out);

    std::shared_ptr<Kernel> kernel_;
    std::unique_ptr<ExecutionState> state_;
};

// Images of a launch, in launch order (an image both read and written is
// listed at each of its places).
class ImageHandler {
public:
    template <class... I> ImageHandler(int count, I*... images) : images_{images...}
    {
        if (count != static_cast<int>(sizeof...(I)))
            throw Error("ImageHandler: image count does not match the images given");
    }
    ImageHandler(std::initializer_list<Image::Image*> images) : images_(images) {}
    explicit ImageHandler(std::vector<Image::Image*> images) : images_(std::move(images)) {}
    const std::vector<Image::Image*>& images() const { return images_; }

private:
    std::vector<Image::Image*> images_;
};

class ParamHandler {
public:
    struct Param {
        ParamName name;
        std::int32_t type = 0; // ParamRecord::Type
        std::int32_t count = 0;
        union {
            float f[4];
            std::int32_t i[4];
            bool b;
        } value{};
    };
    static Param makeParam(const ParamName& name, float v);
    static Param makeParam(const ParamName& name, int v);
    static Param makeParam(const ParamName& name, bool v);
    static Param makeParam(const ParamName& name, double v) { return makeParam(name, static_cast<float>(v)); }
    static Param makeParam(const ParamName& name, const float* v, int count);
    static Param makeParam(const ParamName& name, const std::int32_t* v, int count);

    ParamHandler() = default;
    template <class... P> ParamHandler(int count, const P&... params) : params_{params...}
    {
        if (count != static_cast<int>(sizeof...(P)))
            throw Error("ParamHandler: parameter count does not match the parameters given");
    }
    ParamHandler(std::initializer_list<Param> params) : params_(params) {}
    const std::vector<Param>& params() const { return params_; }
    void add(const Param& p) { params_.push_back(p); }

private:
    std::vector<Param> params_;
};

// Make, bind, set, run and release in one synchronous call. Without a region
// the kernel's own domain is covered (normally the output's box).
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images, bool unused = false);
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params,
                  bool unused = false);
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params,
                  const Quennel::Math::Rect<int>& region, bool unused = false);
void LaunchKernel(const Compute::ProgramSource& source, const ImageHandler& images,
                  const Quennel::Math::Rect<int>& region, bool unused = false);

// Launches that run together. add makes, binds and sets each as LaunchKernel
// does (and throws as it does); run runs them in order, each seeing every
// write of those before. Where all of them go to the thread pool they share
// one pass of it, a barrier between launches instead of a join and a wake-up;
// the bands, and so the results, are those of launches one by one.
class LaunchSequence {
public:
    LaunchSequence();
    ~LaunchSequence();
    LaunchSequence(const LaunchSequence&) = delete;
    LaunchSequence& operator=(const LaunchSequence&) = delete;

    void add(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params = {});
    void add(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler& params,
             const Quennel::Math::Rect<int>& region);
    // Runs and empties the sequence. The first failing band's exception
    // reaches the caller; launches after it do not run.
    void run();
    std::size_t size() const { return launches_.size(); }

private:
    void append(const Compute::ProgramSource& source, const ImageHandler& images, const ParamHandler* params,
                const Quennel::Math::Rect<int>* region);

    struct Entry;
    std::vector<std::unique_ptr<Entry>> launches_;
};

// Hands one precompiled variant to the framework. Names may repeat.
int AddPrecompiledKernel(const char* name, const void* blobA, std::size_t storedA, std::size_t unpackedA,
                         const void* blobB, std::size_t storedB, std::size_t unpackedB, const void* description,
                         std::size_t descriptionSize);

} // namespace JIT
} // namespace Qir

extern "C" void QuarlLibrary_ABI_0_1_001();
