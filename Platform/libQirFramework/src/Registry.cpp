// Kernel bodies, registered variant names and the kernel cache.

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "Internal.h"
#include "Qir/Testing.h"

namespace Qir {
namespace detail {
namespace {

// One mutex guards every field. Bodies come from registerBody, while counts, names, first and
// total come from AddPrecompiledKernel, and a kernel normally needs an entry on both sides before
// Kernel::Make hands it out.
struct Registry {
    std::shared_mutex mutex; // launches only read
    std::unordered_map<std::string, Cpu::KernelBody> bodies;
    std::unordered_map<std::string, int> counts;
    std::vector<std::string> names; // first registration order
    std::unordered_map<std::string, QirTesting::Record> first;
    int total = 0;
    int autoRegister = -1; // -1: not decided yet (environment)
    // Keyed by device pointer and variant name, so each device gets its own kernel. A hit skips
    // the body and registration checks, which is why changes to the registration state clear this
    // map.
    std::map<std::pair<const void*, std::string>, std::shared_ptr<JIT::Kernel>> kernels;
};

// The function-local static is built on first call, so registrars in other files can use it
// whatever their initialisation order. The heap object is never deleted, which keeps it usable
// while other statics are being destroyed.
Registry& registry()
{
    static Registry* r = new Registry(); // used from static initialisers and exit paths
    return *r;
}

} // namespace

// The pointer outlives the lock because unordered_map keeps element addresses across rehashing.
// Returns null for an unknown id.
const Cpu::KernelBody* findBody(const std::string& id)
{
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.bodies.find(id);
    return it == r.bodies.end() ? nullptr : &it->second; // bodies are never removed
}

// The whole list must match in length and order, so {"1f", "1f"} does not satisfy a kernel that
// declares only {"1f", "1f", "1f"}.
bool bodyHasCombo(const Cpu::KernelBody& body, const std::vector<std::string>& codes)
{
    for (const auto& combo : body.combos.list)
        if (combo == codes)
            return true;
    return false;
}

bool isVariantRegistered(const std::string& name)
{
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return r.counts.count(name) != 0;
}

// Takes the exclusive lock because the first call may store the decision. The environment is read
// once: a value starting with '1' turns it on, anything else or an unset variable turns it off.
bool autoRegister()
{
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    if (r.autoRegister < 0) {
        const char* env = std::getenv("QIR_AUTOREGISTER");
        r.autoRegister = env && env[0] == '1';
    }
    return r.autoRegister == 1;
}

// Builds one image's part of a variant name, for example "3f" for three float components. An
// unknown pixel type or a component count outside 1 to 4 gives an empty string, which Kernel::Make
// turns into KernelNotFound.
std::string typeCode(const Image::Image& image)
{
    const char* t = Pixel::DataEnumTypeCode(image.dataType());
    if (!*t || image.components() < 1 || image.components() > 4)
        return std::string();
    return std::to_string(image.components()) + t;
}

} // namespace detail

namespace Cpu {

void registerBody(const KernelBody& body)
{
    ::Qir::detail::Registry& r = ::Qir::detail::registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.bodies.find(body.id);
    if (it == r.bodies.end())
        r.bodies.emplace(body.id, body);
    else
        it->second.combos += body.combos; // a second file adds variants of one kernel
}

// One combination per component count, with all images alike: same(2, "f") gives {"1f", "1f"} up
// to {"4f", "4f"}.
Combos Combos::same(int images, const char* type)
{
    Combos c;
    for (int n = 1; n <= 4; ++n)
        c.list.emplace_back(static_cast<std::size_t>(images), std::to_string(n) + type);
    return c;
}

// Codes starting with a digit are fixed; a leading letter stands for a component count from 1 to
// 4, and the same letter takes the same count wherever it appears. {"Nf", "1f"} gives {"1f",
// "1f"}, {"2f", "1f"}, {"3f", "1f"} and {"4f", "1f"}.
Combos Combos::expand(std::initializer_list<const char*> codes)
{
    // Letters in order of first appearance vary independently, the first
    // slowest, as registrars list them.
    std::vector<char> letters;
    for (const char* code : codes)
        if (code[0] < '0' || code[0] > '9')
            if (std::find(letters.begin(), letters.end(), code[0]) == letters.end())
                letters.push_back(code[0]);
    Combos c;
    // One counter per letter, all starting at 1. Without letters this is empty, and the loop below
    // emits a single combination and stops.
    std::vector<int> value(letters.size(), 1);
    while (true) {
        std::vector<std::string> combo;
        for (const char* code : codes) {
            if (code[0] >= '0' && code[0] <= '9') {
                combo.emplace_back(code);
                continue;
            }
            const auto at = std::find(letters.begin(), letters.end(), code[0]) - letters.begin();
            // Swaps the letter for its current count and keeps the rest of the code, so "Mui" with
            // M at 2 becomes "2ui".
            combo.push_back(std::to_string(value[static_cast<std::size_t>(at)]) + (code + 1));
        }
        c.list.push_back(std::move(combo));
        int i = static_cast<int>(letters.size()) - 1;
        // Counts up like an odometer from the last letter. A counter passing 4 returns to 1 and
        // carries to the letter before it; with two letters (1, 4) is followed by (2, 1).
        for (; i >= 0; --i) {
            if (++value[static_cast<std::size_t>(i)] <= 4)
                break;
            value[static_cast<std::size_t>(i)] = 1;
        }
        // The carry ran past the first letter, so every combination has been listed.
        if (i < 0)
            break;
    }
    return c;
}

} // namespace Cpu

namespace Compute {

// A length of 0 means that text is zero-terminated and gets measured here. Null text or identifier
// becomes an empty string.
ProgramSource::ProgramSource(const char* text, std::size_t length, std::size_t, const char* identifier)
    : text_(text ? std::string(text, length ? length : std::char_traits<char>::length(text)) : std::string()),
      identifier_(identifier ? identifier : "")
{}

} // namespace Compute

namespace JIT {

// Counts one registration of a variant. The name must equal the string Kernel::Make builds,
// identifier, target and type codes joined by underscores, as the lookup compares it exactly.
// Returns 0 for a null or empty name and 1 otherwise.
int AddPrecompiledKernel(const char* name, const void* blobA, std::size_t storedA, std::size_t unpackedA, const void*,
                         std::size_t, std::size_t, const void*, std::size_t)
{
    if (!name || !*name)
        return 0;
    ::Qir::detail::Registry& r = ::Qir::detail::registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // operator[] inserts 0 for a new name, which marks the first registration. Later ones raise
    // only the counters, so names stays free of duplicates and the first record is kept.
    int& count = r.counts[name];
    if (count == 0) {
        r.names.emplace_back(name);
        QirTesting::Record& rec = r.first[name];
        // Blobs are not needed here; keep small ones for inspection.
        if (blobA && storedA <= 64)
            rec.blobA.assign(static_cast<const char*>(blobA), storedA);
        rec.storedA = storedA;
        rec.unpackedA = unpackedA;
    }
    ++count;
    ++r.total;
    return 1;
}

Kernel::Kernel(std::unique_ptr<KernelImpl> impl) : impl_(std::move(impl)) {}
Kernel::~Kernel() = default;
const std::string& Kernel::variantName() const { return impl_->variant; }

// Builds the variant name, tries the cache, then demands a body with this exact combination and,
// unless auto-registering is on, a registered variant. Throws KernelNotFound if an image is null
// or has no type code, or if either check fails.
std::shared_ptr<Kernel> Kernel::Make(const Compute::Context& context, const Compute::ProgramSource& source,
                                     const std::vector<Image::Image*>& images, const ParamName&, CodeGen::Flags flags,
                                     const char*, const char*)
{
    const std::string target = detail::targetFor(context, flags);
    std::vector<std::string> codes;
    std::string name = source.identifier() + "_" + target;
    for (const Image::Image* image : images) {
        const std::string code = image ? detail::typeCode(*image) : std::string();
        if (code.empty())
            throw KernelNotFound("Qir: kernel " + source.identifier() + " given an image without pixels");
        codes.push_back(code);
        name += "_" + code;
    }
    ::Qir::detail::Registry& r = ::Qir::detail::registry();
    const void* deviceKey = context.device();
    {
        std::shared_lock<std::shared_mutex> lock(r.mutex);
        auto it = r.kernels.find({deviceKey, name});
        if (it != r.kernels.end())
            return it->second;
    }
    // The shared lock above has ended by now. It has to, since findBody, autoRegister and
    // isVariantRegistered each lock the same mutex, which is not recursive.
    const Cpu::KernelBody* body = detail::findBody(source.identifier());
    if (!body || !detail::bodyHasCombo(*body, codes))
        throw KernelNotFound("Qir: no kernel body for " + name);
    if (!detail::autoRegister() && !detail::isVariantRegistered(name))
        throw KernelNotFound("Qir: kernel variant not registered: " + name);
    auto impl = std::make_unique<KernelImpl>();
    impl->body = body;
    impl->variant = name;
    impl->typeCodes = codes;
    auto kernel = std::make_shared<Kernel>(std::move(impl));
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // If another thread stored this variant in the meantime, emplace keeps that kernel and both
    // callers share it; the one built here is dropped.
    return r.kernels.emplace(std::make_pair(deviceKey, name), kernel).first->second;
}

} // namespace JIT
} // namespace Qir

extern "C" __attribute__((visibility("default"))) void QuarlLibrary_ABI_0_1_001() {}

int QirTesting::registrationCount(const std::string& name)
{
    auto& r = Qir::detail::registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.counts.find(name);
    return it == r.counts.end() ? 0 : it->second;
}

QirTesting::Record QirTesting::firstRecord(const std::string& name)
{
    auto& r = Qir::detail::registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.first.find(name);
    return it == r.first.end() ? Record() : it->second;
}

std::vector<std::string> QirTesting::registeredNames()
{
    auto& r = Qir::detail::registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return r.names;
}

// Repeated registrations count here, whereas registeredNames lists each name once.
int QirTesting::totalRegistrations()
{
    auto& r = Qir::detail::registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return r.total;
}

// Kernel bodies and the auto-register setting stay. Cached kernels must go too, or Kernel::Make
// would still return variants that are no longer registered.
void QirTesting::clearRegistrations()
{
    auto& r = Qir::detail::registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.counts.clear();
    r.names.clear();
    r.first.clear();
    r.total = 0;
    r.kernels.clear();
}

bool QirTesting::hasBody(const std::string& id, const std::vector<std::string>& codes)
{
    const Qir::Cpu::KernelBody* body = Qir::detail::findBody(id);
    return body && Qir::detail::bodyHasCombo(*body, codes);
}

// Overrides the environment, which is not consulted afterwards because the value is no longer -1.
// Clearing the cache makes the next Kernel::Make apply the new setting.
void QirTesting::setAutoRegister(bool on)
{
    auto& r = Qir::detail::registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.autoRegister = on ? 1 : 0;
    r.kernels.clear();
}
