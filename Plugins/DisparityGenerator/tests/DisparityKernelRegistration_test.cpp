// The plug-in's registration table: its length, its variants, once per
// process, and every type combination of the four own kernels on both CPU
// targets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DisparityTestGraph.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/Testing.h"

using namespace DisparityTestGraph;
namespace Disparity = Quennel::Research::Disparity;

TEST(DisparityGeneratorRegistration, TableHasTheRegistrarsAndVariantsInAll)
{
    // The totals are exact, so adding or dropping a kernel or a single variant anywhere in the
    // table means changing these numbers too.
    EXPECT_EQ(Disparity::registrarCount(), 112);
    EXPECT_EQ(Disparity::variantCount(), 2268);
    // Each row's two counts are compared by themselves, as the totals would still agree if one row
    // were short and another too long by the same amount.
    for (const Disparity::TableRow& row : Disparity::tableRows())
        EXPECT_EQ(row.variants, row.listed) << row.identifier;
}

TEST(DisparityGeneratorRegistration, SecondNodeRegistersNothing)
{
    Graph first({});
    first.op();
    // Read only after the first operator exists, so the table has already gone over. The lower
    // bound leaves room for registrations that come from elsewhere in the process.
    const int before = QirTesting::totalRegistrations();
    EXPECT_GE(before, 2268);
    Graph second({});
    second.op();
    // The direct call is measured against the same count as the second operator, so neither way in
    // may add anything.
    Disparity::registerPrecompiledKernels();
    EXPECT_EQ(QirTesting::totalRegistrations(), before);
}

TEST(DisparityGeneratorRegistration, OwnKernelsResolveForEveryCombinationOnTheCpuTargets)
{
    // Called here so that the test also passes when it is run alone or first.
    Disparity::registerPrecompiledKernels();
    struct Kernel {
        const char* id;
        std::vector<std::vector<std::string>> combos;
    };
    const Kernel kernels[] = {
        {"9bf918b172574a62764e3e9b53016c06667faf056ca8982eef82737f3de57438",
         {{"1f", "1f", "4f", "2f"}, {"1f", "1f", "4f", "4f"}, {"4f", "4f", "4f", "2f"}, {"4f", "4f", "4f", "4f"}}},
        {"3444288aa1c7a7d5133ee9647e79c0946d7043ef8588bf25df702537adc95823",
         {{"2f", "1f", "4f", "4f", "4f"},
          {"2f", "4f", "4f", "4f", "4f"},
          {"4f", "1f", "4f", "4f", "4f"},
          {"4f", "4f", "4f", "4f", "4f"}}},
        {"01423e4b8ae2d7fe03768307dfc38a7133f544a54cd041c90a8289bf7ed490c4",
         {{"2f", "2f", "1f", "1f", "4f", "4f", "4f"},
          {"2f", "2f", "4f", "1f", "4f", "4f", "4f"},
          {"4f", "2f", "1f", "1f", "4f", "4f", "4f"},
          {"4f", "2f", "4f", "1f", "4f", "4f", "4f"}}},
        {"73d721510156d421aa5b4679563fca9faa67f6d5a9ab2e4249c415da4737663e", {{"4f", "4f"}}},
    };
    // The lists hold 4 + 4 + 4 + 1 = 13 combinations, and with four targets each that makes 52
    // variant names.
    for (const Kernel& k : kernels)
        for (const auto& codes : k.combos) {
            EXPECT_TRUE(QirTesting::hasBody(k.id, codes)) << k.id;
            for (const char* target : {"2_2_1", "2_2_19", "4_4_1", "4_8_1"}) {
                const std::string name = Quennel::Research::variantName(k.id, target, codes);
                EXPECT_EQ(QirTesting::registrationCount(name), 1) << name;
            }
        }
}

// Operators may be made on several threads at once: the table still goes
// over exactly once.
TEST(DisparityGeneratorRegistration, ConcurrentFirstCallsRegisterEachVariantOnce)
{
    const std::string probe = Quennel::Research::variantName(
        "73d721510156d421aa5b4679563fca9faa67f6d5a9ab2e4249c415da4737663e", "2_2_1", {"4f", "4f"});
    // Registration cannot be undone within a process, so after an earlier test the difference
    // below would be 0, not 2268.
    if (QirTesting::registrationCount(probe) > 0)
        GTEST_SKIP() << "the table already went over in this process";
    const int before = QirTesting::totalRegistrations();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { Disparity::registerPrecompiledKernels(); });
    for (std::thread& t : threads)
        t.join();
    // A second pass over the table would show here as 4536.
    EXPECT_EQ(QirTesting::totalRegistrations() - before, 2268);
    EXPECT_EQ(QirTesting::registrationCount(probe), 1);
}
