/*
 * Counts what kernel registrars hand to the library, using the library's record of registered
 * names. A registrar expands its type combinations over four targets and does so once, however
 * many threads call it; the dispatcher functions do this for whole sets of kernels. Records
 * outlive a test, so tests use ids of their own or compare totals before and after. The concurrent
 * tests also require that a call returns only when registration is complete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

using Qir::Cpu::Combos;
using Quennel::Research::KernelRegistrar;
using Quennel::Research::RegistrationSet;

namespace {

const std::string kMaskedCopy = "78f37280d9f335d245027aad93bedc17bcd0ea6bf0f857d71cc67b396a7573ea";
const std::string kCopy = "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1";

// Gives 64 characters, the length of a real id. Tests use different last characters, because a
// reused id would find the records of an earlier test.
std::string fakeId(char c) { return std::string(63, '0') + c; }

int namesWithPrefix(const std::string& prefix)
{
    const auto names = QirTesting::registeredNames();
    // rfind from position 0 is a starts-with test. Names are counted, not records, so a name
    // handed over four times counts once.
    return static_cast<int>(
        std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }));
}

struct CountCase {
    const char* what;
    Combos combos;
    int registrations;
};

TEST(PluginBaseKernelRegistration, OneRegistrationPerTargetAndTypeCombination)
{
    // Combinations times four targets: 1 gives 4, the 4 like-typed pairs give 16, and 4 * 4 * 4 =
    // 64 free triples give 256.
    const std::vector<CountCase> cases = {
        {"one combination", Combos::of({{"1f"}}), 4},
        {"like-typed four", Combos::same(2), 16},
        {"sixty-four", Combos::expand({"Nf", "Mf", "Kf"}), 256},
    };
    char tag = '1';
    for (const auto& c : cases) {
        const std::string id = fakeId(tag++);
        KernelRegistrar registrar(0, id.c_str(), c.combos);
        // The total covers the whole process, so only its growth says something about this
        // registrar.
        const int before = QirTesting::totalRegistrations();
        registrar.registerPrecompiledKernel();
        EXPECT_EQ(QirTesting::totalRegistrations() - before, c.registrations) << c.what;
        EXPECT_EQ(namesWithPrefix(id), c.registrations) << c.what;
        registrar.registerPrecompiledKernel();
        EXPECT_EQ(QirTesting::totalRegistrations() - before, c.registrations) << c.what << ": registers once";
    }
}

TEST(PluginBaseKernelRegistration, VariantNamesEndWithTargetAndTypeCodes)
{
    const std::string id = fakeId('a');
    KernelRegistrar registrar(0, id.c_str(), Combos::of({{"3f", "1f"}}));
    registrar.registerPrecompiledKernel();
    // The name is the id, then the target, then one type code per image, joined by underscores.
    for (const char* target : {"_2_2_1_3f_1f", "_2_2_19_3f_1f", "_4_4_1_3f_1f", "_4_8_1_3f_1f"})
        EXPECT_EQ(QirTesting::registrationCount(id + target), 1) << target;
    EXPECT_EQ(Quennel::Research::variantName(id, "4_8_1", {"3f", "1f"}), id + "_4_8_1_3f_1f");
    // The CPU variants' first blob is the two-byte placeholder.
    for (const char* target : {"_2_2_1_3f_1f", "_2_2_19_3f_1f"}) {
        const auto rec = QirTesting::firstRecord(id + target);
        EXPECT_EQ(rec.blobA, "12");
        EXPECT_EQ(rec.storedA, 2u);
        EXPECT_EQ(rec.unpackedA, 2u);
    }
}

TEST(PluginBaseKernelRegistration, ConcurrentFirstCallsRegisterOnce)
{
    const std::string id = fakeId('b');
    KernelRegistrar registrar(0, id.c_str(), Combos::same(1));
    const int before = QirTesting::totalRegistrations();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { registrar.registerPrecompiledKernel(); });
    for (auto& t : threads)
        t.join();
    // Four combinations on four targets, as if one thread had called; a second pass by another
    // thread would raise this to 32 or leave a figure in between.
    EXPECT_EQ(QirTesting::totalRegistrations() - before, 16);
}

TEST(PluginBaseKernelRegistration, ACallThatFindsRegistrationUnderWayReturnsOnlyWhenItIsDone)
{
    // An operator constructed while another registers must find every
    // variant registered when its own call returns.
    const Combos many = Combos::expand({"Nf", "Mf", "Kf"});
    // The empty id leaves just the suffix of the last combination on the target that is listed
    // last, the variant most likely to be absent if a call returned too soon.
    const std::string last = Quennel::Research::variantName("", "4_8_1", many.list.back());
    // A registrar has a single first call, so each try at the race needs a new id and registrar.
    for (char tag = 'c'; tag <= 'f'; ++tag) {
        const std::string id = fakeId(tag);
        KernelRegistrar registrar(0, id.c_str(), many);
        std::atomic<bool> go{false};
        std::atomic<int> early{0};
        std::vector<std::thread> operators;
        for (int i = 0; i < 8; ++i)
            operators.emplace_back([&] {
                // Holds the threads until all eight exist, so that their calls overlap as much as
                // possible.
                while (!go.load())
                    std::this_thread::yield();
                registrar.registerPrecompiledKernel();
                // Looked up right after this thread's own call returns; a zero count means the
                // call did not wait for the thread doing the registration.
                if (QirTesting::registrationCount(id + last) == 0)
                    ++early;
            });
        go = true;
        for (auto& t : operators)
            t.join();
        EXPECT_EQ(early.load(), 0) << id;
        EXPECT_EQ(namesWithPrefix(id), 256);
    }
}

TEST(PluginBaseKernelRegistration, ConcurrentDispatchersHandEachVariantOverOnce)
{
    std::vector<std::thread> operators;
    // Holds whether or not an earlier test has already run the dispatcher, since the counts below
    // are totals per name and not growth.
    for (int i = 0; i < 8; ++i)
        operators.emplace_back([] { Quennel::Research::registerPrecompiledKernels(); });
    for (auto& t : operators)
        t.join();
    // The OpenCL target belongs to the bundle's set only, so its counts are this set's alone.
    for (const KernelRegistrar* r : Quennel::Research::bundleRegistrars()) {
        for (const auto& codes : r->combos().list) {
            const std::string name = Quennel::Research::variantName(r->identifier(), "4_4_1", codes);
            // The expected count comes from the registrar, because some kernels hand the same name
            // over more than once.
            EXPECT_EQ(QirTesting::registrationCount(name), r->recordsPerName()) << name;
        }
    }
}

// A second registrar of the copy kernel, as a file might declare by mistake.
QN_BUNDLE_KERNEL(duplicateCopy, 1000000, "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1",
                 Combos::same(2));

TEST(PluginBaseKernelRegistration, BundleDispatcherRunsOnceAndMaskedCopyHandsNamesOverFourTimes)
{
    Quennel::Research::registerPrecompiledKernels();
    const int after = QirTesting::totalRegistrations();
    Quennel::Research::registerPrecompiledKernels();
    EXPECT_EQ(QirTesting::totalRegistrations(), after) << "a second operator registers nothing";

    // Four combinations on four targets make 16 names; at four records each that is the 64 below.
    EXPECT_EQ(namesWithPrefix(kMaskedCopy), 16);
    int records = 0;
    for (const auto& name : QirTesting::registeredNames())
        if (name.rfind(kMaskedCopy, 0) == 0)
            records += QirTesting::registrationCount(name);
    EXPECT_EQ(records, 64);
    EXPECT_EQ(QirTesting::registrationCount(kMaskedCopy + "_4_4_1_3f_1f_3f"), 4);
    // The count stays 1 despite the duplicate registrar declared above.
    EXPECT_EQ(QirTesting::registrationCount(kCopy + "_4_4_1_2f_2f"), 1) << "one registrar per kernel and set";

    // The panorama renderer's set has its own flags and no OpenCL target.
    Quennel::Research::registerPanoramaPrecompiledKernels();
    // One record from each of the two sets. The 4_4_1 name below stays at 1 because the second set
    // does not have that target.
    EXPECT_EQ(QirTesting::registrationCount(kCopy + "_2_2_1_2f_2f"), 2);
    EXPECT_EQ(QirTesting::registrationCount(kCopy + "_4_4_1_2f_2f"), 1);
    EXPECT_EQ(QirTesting::registrationCount(kCopy + "_4_8_1_2f_2f"), 2);

    // Registered variants can be made.
    auto cpu = QirLibrary::GetCurrentCPUContext();
    Qir::Image::Image a(Qir::Image::Info(0, 0, 2, 2, 2, Qir::Pixel::eFloat32), *cpu), b = a.makeLike(*cpu);
    Qir::Compute::ProgramSource copy(nullptr, 0, 0, kCopy.c_str());
    // Two images of two components match the 2f_2f variant, so the kernel can be made from its id
    // alone, without program text.
    EXPECT_NO_THROW(
        Qir::JIT::Kernel::Make(cpu->context(), copy, {&a, &b}, Qir::JIT::ParamName("", 0), 19, nullptr, nullptr));
}

} // namespace
