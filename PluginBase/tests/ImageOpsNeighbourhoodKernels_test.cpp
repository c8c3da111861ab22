/*
 * Checks the registry of precompiled kernels rather than pixel results. Kernels reach the registry
 * through registrars that live beside the operations using them, so both tests call operations
 * from each group they inspect and then query the registered names or the list of registrars. The
 * first test counts the variants for each identifier, and the second requires a strict order and
 * unique identifiers across the whole bundle. The fixture has to register the kernels before
 * either test asks for them.
 */
#include <set>
#include <string>
#include <vector>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsBlend.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsMorphology.h"
#include "PluginBase/qirImageOpsReduce.h"
#include "PluginBase/qirImageOpsResample.h"
#include "PluginBase/qirImageOpsSpherical.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "Qir/Testing.h"

using PluginBaseNeighbourhoodKernels = opstest::ImageOpsTest;

namespace {

// Counts by prefix: a registered name is the identifier followed by a suffix for the variant. A
// name shorter than the identifier compares unequal and adds nothing.
int variantsOf(const std::string& identifier)
{
    int n = 0;
    for (const std::string& name : QirTesting::registeredNames())
        n += name.compare(0, identifier.size(), identifier) == 0;
    return n;
}

} // namespace

TEST_F(PluginBaseNeighbourhoodKernels, EveryKernelIsRegisteredForEachTargetAndCombination)
{
    struct Case {
        const char* identifier;
        // Multiplied by four in the check below, so an entry of 4 expects 16 registered names and
        // the Gaussian spot, with 1, expects 4. Adding or dropping a variant of a kernel means
        // changing its entry here.
        int combinations;
    };
    const Case cases[] = {
        {"5a688313ff9a2a9c219f63c4cca780ad3200047ad042eaed5147a6e6e83d8b4b", 4}, // box, direct
        {"af4e3d1ebbd7aad60f3104f8104f2b112ff9f9018ffb5753711d446fbe42f0f5", 4}, // box, running sum
        {"b3b1bfb2177a147f7189ae80c20eaa28842e2010b65dad0101abce27a0950cc0", 4}, // three-tap
        {"4c1cd76178a230b51b50ad73ccda6cf979ebe8a3f41eb57890cd1d672294ede9", 4}, // Gaussian taps
        {"83322c7b2ee0008bc2d208c435c7178283e72236da9e3db5a01e87c6666aa9b8", 4}, // weighted Gaussian
        {"d00e7d7b5d9bbe464ac687e5fbc1a08c6754c9852af7da2c7716e12553dac9a0", 4}, // in-bounds Gaussian
        {"655ed18f10926b2da8e9a6b70262ffc9abf79686f4e57d223fe7743609005956", 1}, // Gaussian spot
        {"ccb7d92899d374f6ee2959ca2df63a7605a0f04f992e50fdd08df961dc0ed7c0", 4}, // spherical filter
        {"0e29949ef8aa30bb6a9dea2665f58e6b5da4fb635c14b2c819eab6b6d9c96ee9", 4}, // lat-long resize
        {"a855fdcebdbf983a636f4513a6a596ac25f4d139309985336e3a229adafa7119", 4}, // resize
        {"0bb6a84e39f367f5c543606dbc2175e5d0e88ae078cdad6a63d4e23dd533659b", 4}, // 2 x 2 reduction
        {"abe0576940ffe69eaad93bf687f0422f43738c8b5d3822bcae3ef8b344c7c293", 4}, // nearest
        {"23f090b3313a5a9330bd1e85e30e3fc21c69293de3e557973a411e7f3ba25e1a", 4}, // area
        {"8da5c0f4a121c4c3f835640b6a1ebb389be0c5111047b7a3ca460db8f7714b82", 4}, // cubic
        {"4433ecdedc578a8e7fa5c5147ee28a49cd18d957c332ca69af2689ecd3015fbc", 4}, // affine
        {"db920c42d8b5fc00efbd876d9ad1ffe82158f76e4827772c669c3b13ca17477c", 4}, // smoothstep
        {"9488359a80367e3da82d94b22a7979df57d1b48aa20d2ca649752289c8061e21", 4}, // dilation
        {"cba9f07db227ab3e12bcd5a0630202fbfb859c47e12ed060a140c8d19288fbe1", 4}, // erosion
        {"40dafd7cd5385b3352d39114fbad8bd9f106da3ba1b2da57cc324a3ea1d3dee6", 4}, // inner boundary
        {"93df0f1ccad02bf85cae179518adf86bbb78d1eb18c99ca76979e3dee5dc14dd", 4}, // outer boundary
    };
    // Each group's kernels come with its operations (the library is static):
    // one operation of every group runs here.
    const opstest::Image a = opstest::constant(opstest::Box(0, 0, 2, 2), 1, 1.f);
    opstest::Image b = opstest::blank(a.box(), 1);
    // A linker takes an object out of a static library only when something refers to it, so these
    // calls matter even where their results are overwritten. Removing one can make the counts of
    // its group drop to zero.
    Qir::ImageOps::smooth3Tap(a, b);
    Qir::ImageOps::resize(a, b);
    Qir::ImageOps::resizeLatLong(a, b);
    // Runs last, so the check below sees its output alone. The source is 1 everywhere and the
    // image border does not count as an edge, hence no boundary pixel.
    Qir::ImageOps::innerBoundary(a, b, 2);
    EXPECT_TRUE(opstest::samplesAre(b, [](int, int, int) { return 0.f; }));

    for (const Case& k : cases)
        EXPECT_EQ(variantsOf(k.identifier), 4 * k.combinations) << k.identifier;

    // The weighted blur pairs any data type with a one-component weight.
    const std::string weighted = "83322c7b2ee0008bc2d208c435c7178283e72236da9e3db5a01e87c6666aa9b8";
    // Exact counts catch a duplicate registration as well as an absent one, which the prefix
    // totals could not pin to one variant.
    EXPECT_EQ(QirTesting::registrationCount(weighted + "_4_8_1_3f_1f_3f"), 1);
    EXPECT_EQ(QirTesting::registrationCount(weighted + "_2_2_19_2f_2f_2f"), 0);
    const std::string spot = "655ed18f10926b2da8e9a6b70262ffc9abf79686f4e57d223fe7743609005956";
    EXPECT_EQ(QirTesting::registrationCount(spot + "_2_2_1_1f"), 1);
}

TEST_F(PluginBaseNeighbourhoodKernels, TheBundleRegistrarsFollowOneStrictOrder)
{
    // An operation of every group links that group's registrars in.
    const opstest::Image a = opstest::constant(opstest::Box(0, 0, 2, 2), 1, 1.f);
    // Serves as source and destination in turn, and its contents are not checked. The image a is
    // never written, so its sum at the end is still 2 * 2 * 1 = 4.
    opstest::Image b = opstest::blank(a.box(), 1);
    Qir::ImageOps::copy(a, b);
    Qir::ImageOps::blend(a, a, b, 0.5f, true);
    Qir::ImageOps::fill(b, 2.f);
    Qir::ImageOps::add(a, b, b);
    Qir::ImageOps::threshold(b, b, true, 0.5f);
    Qir::ImageOps::smooth3Tap(a, b);
    Qir::ImageOps::resize(a, b);
    Qir::ImageOps::resizeLatLong(a, b);
    Qir::ImageOps::innerBoundary(a, b, 2);
    EXPECT_EQ(Qir::ImageOps::reduceSum(a)[0], 4.f);

    // Equal places would leave the order to static initialisation.
    const std::vector<Quennel::Research::KernelRegistrar*> all = Quennel::Research::bundleRegistrars();
    // Stops the test on a short list, since the loop below would pass without checking anything if
    // the list were empty.
    ASSERT_GT(all.size(), 60u);
    std::set<std::string> identifiers;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) {
            // Comparing neighbours is enough: if each order is strictly below the next, no two
            // registrars anywhere in the list share a place.
            EXPECT_LT(all[i - 1]->order(), all[i]->order()) << all[i - 1]->identifier() << ", " << all[i]->identifier();
        }
        // The second member of the insertion result is false when the identifier is already in the
        // set, so two registrars for one identifier fail here.
        EXPECT_TRUE(identifiers.insert(all[i]->identifier()).second) << all[i]->identifier();
    }
}
