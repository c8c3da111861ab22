#pragma once

// Registration of the bundle's precompiled kernels with the framework.
// Each kernel has a registrar: its identifier and its type combinations in
// their fixed order. A dispatcher runs every registrar of a registration set
// once per process (atomic once-only flags, set before registering).

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Qir/CpuKernel.h"

namespace Quennel {
namespace Research {

// Two registration sets: the bundle's (every target) and the panorama
// renderer's second one (no OpenCL target).
enum class RegistrationSet { Bundle = 0, PanoramaRenderer = 1 };

// Targets in registration order.
const std::vector<std::string>& registrationTargets(RegistrationSet set);

// identifier + "_" + target + ("_" + code) per image.
std::string variantName(const std::string& identifier, const std::string& target,
                        const std::vector<std::string>& typeCodes);

class KernelRegistrar {
public:
    // order: place in the dispatchers' fixed order (ascending). recordsPerName:
    // how many records each name is handed over with (the masked copy: 4).
    KernelRegistrar(int order, const char* identifier, Qir::Cpu::Combos combos, int recordsPerName = 1);
    KernelRegistrar(const KernelRegistrar&) = delete;
    KernelRegistrar& operator=(const KernelRegistrar&) = delete;

    // Registers this kernel's variants for the set, once per process.
    void registerPrecompiledKernel(RegistrationSet set = RegistrationSet::Bundle);

    int order() const { return order_; }
    const std::string& identifier() const { return identifier_; }
    const Qir::Cpu::Combos& combos() const { return combos_; }
    int recordsPerName() const { return recordsPerName_; }

private:
    int order_;
    std::string identifier_;
    Qir::Cpu::Combos combos_;
    int recordsPerName_;
    std::atomic<bool> done_[2] = {false, false};     // set before registering
    std::atomic<bool> finished_[2] = {false, false}; // set after
    // Held while a set's variants go over, so that a concurrent caller
    // returns only once they are all registered.
    std::mutex registering_[2];
};

// A registrar that is one of the bundle's: constructed at static
// initialisation, it joins the dispatchers' list.
class BundleKernel : public KernelRegistrar {
public:
    BundleKernel(int order, const char* identifier, Qir::Cpu::Combos combos, int recordsPerName = 1);
};

// The bundle's registrars in the dispatchers' order.
std::vector<KernelRegistrar*> bundleRegistrars();

// One entry of a plug-in file's registration table.
struct RegistrarTableEntry {
    const char* prefix; // first twelve hexadecimal digits of the identifier
    int variants;       // records over the four targets
};

// The entries of a table that starts with the head the blender's and the
// disparity generator's share (qirKernelTableHead.cpp), then `count` rows of
// its own.
std::vector<RegistrarTableEntry> tableWithSharedHead(const RegistrarTableEntry* rows = nullptr, std::size_t count = 0);

// A plug-in file's registration table, in its fixed order: each entry is the
// first of `own` and then of the bundle's registrars whose identifier starts
// with its prefix; an entry whose body the file does not carry gets a
// placeholder registrar under the prefix, names only.
class RegistrarTable {
public:
    RegistrarTable(const RegistrarTableEntry* entries, std::size_t count,
                   const std::vector<KernelRegistrar*>& own = {});

    // Every registrar of the table, once per table (each also keeps its own
    // once-only flag; this only saves walking the table again).
    void registerAll();

    const std::vector<KernelRegistrar*>& registrars() const { return registrars_; }
    // Records a registrar hands over: per target and combination, as many as
    // it gives each name.
    static int recordsOf(const KernelRegistrar& r);
    int variantCount() const;

private:
    std::vector<KernelRegistrar*> registrars_;
    std::vector<std::unique_ptr<KernelRegistrar>> placeholders_;
    std::atomic<bool> done_{false};
};

// The dispatcher that every operator constructor calls.
void registerPrecompiledKernels();
// The panorama renderer's own dispatcher (second registration set).
void registerPanoramaPrecompiledKernels();

// Declares a bundle registrar in a source file.
#define QN_BUNDLE_KERNEL(var, order, id, combos, ...)                                                                  \
    ::Quennel::Research::BundleKernel var(order, id, combos, ##__VA_ARGS__)

#define QN_KERNEL_CAT2(a, b) a##b
#define QN_KERNEL_CAT(a, b) QN_KERNEL_CAT2(a, b)

// One kernel from its identifier, written once: its CPU body (`Qir/CpuKernel.h`), the
// program that launches it and its bundle registrar at `order` in the dispatchers'
// list. At namespace scope after the body; `program` may be qualified, and a header
// declares it for the launching code.
#define QN_KERNEL(Body, program, order, id, combos)                                                                    \
    QIR_CPU_KERNEL(Body, id, combos);                                                                                  \
    static ::Quennel::Research::BundleKernel QN_KERNEL_CAT(qnBundleKernel_, __LINE__)(order, id, combos);              \
    const ::Qir::Compute::ProgramSource program(nullptr, 0, 0, id)

// The same for a kernel whose registrar the bundle's kernel table already holds.
#define QN_KERNEL_BODY(Body, program, id, combos)                                                                      \
    QIR_CPU_KERNEL(Body, id, combos);                                                                                  \
    const ::Qir::Compute::ProgramSource program(nullptr, 0, 0, id)

// The same for a kernel that only its plug-in's dispatcher registers, through `registrar`.
#define QN_PLUGIN_KERNEL(Body, program, registrar, id, combos)                                                         \
    QIR_CPU_KERNEL(Body, id, combos);                                                                                  \
    ::Quennel::Research::KernelRegistrar registrar(0, id, combos);                                                     \
    const ::Qir::Compute::ProgramSource program(nullptr, 0, 0, id)

} // namespace Research
} // namespace Quennel
