/*
 * Collects kernel registrars and hands the names of their precompiled variants to the JIT. Each
 * BundleKernel enters itself in a shared list during construction; the two public functions later
 * walk that list in order and register every identifier once for the chosen set. A RegistrarTable
 * does the same for a fixed list of identifier prefixes, using the caller's own registrars first,
 * then the bundle's, then placeholders it makes itself. Per-set flags in each registrar keep these
 * routes from registering one registrar twice.
 */
#include "PluginBase/qirKernelRegistration.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "Qir/JIT.h"

namespace Quennel {
namespace Research {

void linkBundleKernelTable();

namespace {

// The CPU variants' first blob: a two-byte placeholder.
const char kPlaceholder[] = "12";

struct RegistrarList {
    std::mutex mutex;
    std::vector<KernelRegistrar*> all;
};

RegistrarList& registrarList()
{
    // Created on first use, so static initialisers of other files can add to it in any order. It
    // is never deleted and thus stays valid during static destruction.
    static RegistrarList* list = new RegistrarList(); // filled by static initialisers
    return *list;
}

void runAll(RegistrationSet set)
{
    linkBundleKernelTable();
    // A kernel's variants go over at most once per set, even if two files
    // declare a registrar for it: the first in order is the one.
    std::set<std::string> seen;
    for (KernelRegistrar* r : bundleRegistrars())
        if (seen.insert(r->identifier()).second)
            r->registerPrecompiledKernel(set);
}

} // namespace

// The panorama set has no "4_4_1" target; the other three are shared.
const std::vector<std::string>& registrationTargets(RegistrationSet set)
{
    static const std::vector<std::string> bundle{"2_2_1", "2_2_19", "4_4_1", "4_8_1"};
    static const std::vector<std::string> panorama{"2_2_1", "2_2_19", "4_8_1"};
    return set == RegistrationSet::Bundle ? bundle : panorama;
}

// Identifier "abc", target "2_2_19" and codes "4f", "1f" give "abc_2_2_19_4f_1f".
std::string variantName(const std::string& identifier, const std::string& target,
                        const std::vector<std::string>& typeCodes)
{
    std::string name = identifier + "_" + target;
    for (const std::string& code : typeCodes)
        name += "_" + code;
    return name;
}

KernelRegistrar::KernelRegistrar(int order, const char* identifier, Qir::Cpu::Combos combos, int recordsPerName)
    : order_(order), identifier_(identifier), combos_(std::move(combos)), recordsPerName_(std::max(1, recordsPerName))
{}

BundleKernel::BundleKernel(int order, const char* identifier, Qir::Cpu::Combos combos, int recordsPerName)
    : KernelRegistrar(order, identifier, std::move(combos), recordsPerName)
{
    RegistrarList& list = registrarList();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.all.push_back(this);
}

// The first check skips the lock once a set is through. A thread arriving during registration
// waits on the mutex and then leaves at done_, so the names are in place when it returns. Finish
// sets its flag on an exception too, so later calls return at once.
void KernelRegistrar::registerPrecompiledKernel(RegistrationSet set)
{
    const int s = static_cast<int>(set);
    if (finished_[s].load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(registering_[s]);
    // Set before registering, so that a registration that throws is not repeated.
    if (done_[s].exchange(true))
        return;
    struct Finish {
        std::atomic<bool>& flag;
        ~Finish() { flag.store(true, std::memory_order_release); }
    } finish{finished_[s]};
    // Each target and code list makes one name, added recordsPerName_ times: 4 targets, 4 lists
    // and 4 records make 64 calls.
    for (const std::string& target : registrationTargets(set)) {
        const bool cpu = target.compare(0, 2, "2_") == 0;
        for (const auto& codes : combos_.list) {
            const std::string name = variantName(identifier_, target, codes);
            for (int i = 0; i < recordsPerName_; ++i)
                Qir::JIT::AddPrecompiledKernel(name.c_str(), cpu ? kPlaceholder : nullptr, cpu ? 2 : 0, cpu ? 2 : 0,
                                               nullptr, 0, 0, nullptr, 0);
        }
    }
}

std::vector<KernelRegistrar*> bundleRegistrars()
{
    RegistrarList& list = registrarList();
    std::vector<KernelRegistrar*> all;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        all = list.all;
    }
    // Registrars of equal order keep the sequence in which they were added.
    std::stable_sort(all.begin(), all.end(),
                     [](const KernelRegistrar* a, const KernelRegistrar* b) { return a->order() < b->order(); });
    return all;
}

void registerPrecompiledKernels() { runAll(RegistrationSet::Bundle); }

void registerPanoramaPrecompiledKernels() { runAll(RegistrationSet::PanoramaRenderer); }

namespace {

// Must equal the number of Bundle targets, the only set a RegistrarTable registers.
constexpr int kTableTargets = 4;

// Type codes for a name without a body: `count` distinct combinations of
// "1f" to "4f", on as few images as hold them.
Qir::Cpu::Combos namesOnly(int count)
{
    // Each image is a base-4 digit of i, the first one changing fastest. A count of 16 needs two
    // images, and i = 6 gives "3f", "2f".
    int images = 1;
    for (int n = 4; n < count; n *= 4)
        ++images;
    Qir::Cpu::Combos c;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> codes;
        for (int k = 0, v = i; k < images; ++k, v /= 4)
            codes.push_back(std::to_string(v % 4 + 1) + "f");
        c.list.push_back(codes);
    }
    return c;
}

KernelRegistrar* findByPrefix(const std::vector<KernelRegistrar*>& registrars, const char* prefix)
{
    // Compares twelve characters of the identifier with the whole prefix, so a shorter prefix does
    // not match a full identifier.
    for (KernelRegistrar* r : registrars)
        if (r->identifier().compare(0, 12, prefix) == 0)
            return r;
    return nullptr;
}

} // namespace

RegistrarTable::RegistrarTable(const RegistrarTableEntry* entries, std::size_t count,
                               const std::vector<KernelRegistrar*>& own)
{
    const std::vector<KernelRegistrar*> bundle = bundleRegistrars();
    for (std::size_t i = 0; i < count; ++i) {
        const RegistrarTableEntry& e = entries[i];
        KernelRegistrar* found = findByPrefix(own, e.prefix);
        if (!found)
            found = findByPrefix(bundle, e.prefix);
        // A placeholder uses the prefix as its identifier and yields the entry's count: 64
        // variants become 16 code lists for 4 targets. The table owns it, whereas found registrars
        // belong to others.
        if (!found) {
            placeholders_.push_back(
                std::make_unique<KernelRegistrar>(0, e.prefix, namesOnly(e.variants / kTableTargets)));
            found = placeholders_.back().get();
        }
        registrars_.push_back(found);
    }
}

void RegistrarTable::registerAll()
{
    if (done_.load(std::memory_order_acquire))
        return;
    // Two threads may both get here; each registrar still registers only once. done_ is set last,
    // so an early return means that the whole table is through.
    for (KernelRegistrar* r : registrars_)
        r->registerPrecompiledKernel(RegistrationSet::Bundle);
    done_.store(true, std::memory_order_release);
}

int RegistrarTable::recordsOf(const KernelRegistrar& r)
{
    return static_cast<int>(r.combos().list.size()) * kTableTargets * r.recordsPerName();
}

int RegistrarTable::variantCount() const
{
    int n = 0;
    for (const KernelRegistrar* r : registrars_)
        n += recordsOf(*r);
    return n;
}

} // namespace Research
} // namespace Quennel
