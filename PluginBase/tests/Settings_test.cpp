/*
 * Checks how QirSettings turns the GPUs of the machine, the chosen API and the user's switch into
 * the devices to render on, and how the GPU knobs present that choice in a node. Most tests first
 * add fake GPUs and then build the settings or the node that should find them. Fake GPUs, the
 * system value provider and the environment variable are shared by the whole process, so the
 * fixture resets them around each test. Free functions that group, rank and describe devices are
 * tested directly on small hand-made lists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>

#include "PluginBase/qirSettings.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"
#include "SysInfo/qirSysInfo.h"

namespace {

using namespace Quennel::AmbrelPlugins;
using Qir::Compute::DevicePtr;
namespace NI = Norv::Image;

constexpr int kOpenCL = 4, kCUDA = 8;
// Sizes such as 8 * kGiB need an unsigned long of 64 bits; in 32 bits they would wrap to 0.
constexpr unsigned long kGiB = 1ul << 30;

// A machine whose model and kernel the tests choose.
class FixedMachine : public Qir::SysInfo::SystemValueProvider {
public:
    FixedMachine(std::string model, std::string kernel) : model_(std::move(model)), kernel_(std::move(kernel)) {}
    // Follows the two-call pattern of sysctl: without a buffer it reports the length, with one it
    // copies the text. Any path that does not start with kCtlHardware gets the kernel text, and 0
    // means success.
    int read(const int* path, unsigned, void* buffer, std::size_t* length) override
    {
        const std::string& v = path[0] == Qir::SysInfo::kCtlHardware ? model_ : kernel_;
        // Copies at most *length characters and adds no terminating null, so the caller has to go
        // by the length.
        if (buffer)
            v.copy(static_cast<char*>(buffer), *length);
        else
            *length = v.size();
        return 0;
    }

private:
    std::string model_, kernel_;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value set in the shell that starts the tests would otherwise change the OpenCL rule
        // they check.
        unsetenv("QN_QIR_ALLOW_OPENCL_GPU");
        Qir::SysInfo::setSystemValueProvider(nullptr);
    }
    void TearDown() override
    {
        // Googletest runs TearDown after a failed ASSERT too, so fake GPUs do not leak into the
        // next test.
        QirTesting::clearFakeGPUs();
        unsetenv("QN_QIR_ALLOW_OPENCL_GPU");
        Qir::SysInfo::setSystemValueProvider(nullptr);
    }
};

// Stands for a machine where a GPU is present but cannot be used. C++ does not dispatch to this
// override while the base constructor runs, so the base must ask isGPUUsable later for the refusal
// to count.
class RefusingSettings : public QirSettings {
public:
    explicit RefusingSettings(int api) : QirSettings(api) {}
    bool isGPUUsable(const DevicePtr&) override { return false; }
};

TEST_F(SettingsTest, WithoutGpusTheCpuIsUsed)
{
    QirSettings settings;
    EXPECT_EQ(settings.cpuDevice(), QirLibrary::GetCurrentCPUContext());
    EXPECT_FALSE(settings.gpuDevice());
    EXPECT_TRUE(settings.gpuDevices().empty());
    EXPECT_FALSE(settings.multipleGPUs());
    EXPECT_TRUE(settings.useGPUIfAvailable());
    EXPECT_EQ(settings.gpuDescription(), "Not available");
    // Without a GPU the list falls back to the CPU and is not empty, although the user's switch is
    // still on.
    ASSERT_EQ(settings.renderDevices().size(), 1u);
    EXPECT_EQ(settings.renderDevices()[0], settings.cpuDevice());
    EXPECT_EQ(settings.processingDevice(), settings.cpuDevice());
    EXPECT_FALSE(settings.openCLGPUAllowed()) << "this machine cannot be identified";
}

TEST_F(SettingsTest, GpuNameShowsTheCountFromTwoGpusOn)
{
    DevicePtr first = QirTesting::addFakeGPU(kCUDA, "PbCard", 16, 4 * kGiB);
    {
        QirSettings one(0);
        EXPECT_EQ(one.gpuDevice(), first);
        EXPECT_EQ(one.gpuDescription(), "PbCard");
        EXPECT_EQ(one.processingDevice(), first);
        EXPECT_FALSE(one.multipleGPUs());
    }
    QirTesting::addFakeGPU(kCUDA, "PbCard", 16, 4 * kGiB);
    QirSettings two(0);
    EXPECT_TRUE(two.multipleGPUs());
    EXPECT_EQ(two.gpuDescription(), "2x PbCard");
}

TEST_F(SettingsTest, TheApiValueChoosesTheGpuList)
{
    DevicePtr cuda = QirTesting::addFakeGPU(kCUDA, "PbCuda", 8, kGiB);
    DevicePtr opencl = QirTesting::addFakeGPU(kOpenCL, "PbOpenCL", 8, kGiB);
    // Value 0 picks from the CUDA GPUs and 1 from the OpenCL ones. An unknown value such as 7 is
    // no error: it finds no GPU, and rendering goes to the CPU.
    EXPECT_EQ(QirSettings(0).gpuDevice(), cuda);
    EXPECT_EQ(QirSettings(1).gpuDevice(), opencl);
    QirSettings none(7);
    EXPECT_FALSE(none.gpuDevice());
    EXPECT_EQ(none.gpuDescription(), "Not available");
    EXPECT_EQ(none.renderDevices(), DeviceList{none.cpuDevice()});
}

TEST_F(SettingsTest, TheAutomaticApiFollowsTheOpenCLRule)
{
    DevicePtr cuda = QirTesting::addFakeGPU(kCUDA, "PbCuda", 8, kGiB);
    DevicePtr opencl = QirTesting::addFakeGPU(kOpenCL, "PbOpenCL", 8, kGiB);
    // Without an argument the API is chosen automatically: CUDA here, as OpenCL is not allowed on
    // an unidentified machine.
    EXPECT_EQ(QirSettings().gpuDevice(), cuda);
    // With this model and kernel the OpenCL rule says yes, and the automatic choice moves to the
    // OpenCL card although the CUDA card is still there.
    Qir::SysInfo::setSystemValueProvider(std::make_shared<FixedMachine>("MacPro6,1", "13.2.0"));
    QirSettings mac;
    EXPECT_EQ(mac.gpuDevice(), opencl);
    EXPECT_TRUE(mac.openCLGPUAllowed());
    EXPECT_EQ(QirSettings::openCLGPUAllowedInt(), 1);
    EXPECT_TRUE(QirSettings::openCLGPUAllowedBool());
}

TEST_F(SettingsTest, RenderDevicesFollowTheUsersChoiceAndUsability)
{
    DevicePtr gpu = QirTesting::addFakeGPU(kCUDA, "PbCard", 8, kGiB);
    QirSettings settings(0);
    EXPECT_EQ(settings.renderDevices(), DeviceList{gpu});
    // The switch acts on an existing settings object; the GPU stays present but is no longer
    // rendered on.
    settings.setUseGPUIfAvailable(false);
    EXPECT_EQ(settings.renderDevices(), DeviceList{settings.cpuDevice()});
    EXPECT_EQ(settings.processingDevice(), settings.cpuDevice());

    RefusingSettings refusing(0);
    EXPECT_EQ(refusing.gpuDescription(), "Not available");
    EXPECT_EQ(refusing.renderDevices(), DeviceList{refusing.cpuDevice()});
}

TEST_F(SettingsTest, SeveralGpusRenderTogetherOnlyWhereOpenCLIsAllowed)
{
    DevicePtr a = QirTesting::addFakeGPU(kOpenCL, "PbCard", 8, 4 * kGiB);
    DevicePtr smaller = QirTesting::addFakeGPU(kOpenCL, "PbCard", 8, 2 * kGiB);
    DevicePtr a2 = QirTesting::addFakeGPU(kOpenCL, "PbCard", 8, 4 * kGiB);
    EXPECT_EQ(QirSettings(1).renderDevices(), DeviceList{a}) << "OpenCL not allowed here";
    setenv("QN_QIR_ALLOW_OPENCL_GPU", "1", 1);
    // The settings built above may have left the answer of the OpenCL rule in a cache, so it is
    // dropped for the new variable to be seen.
    Qir::SysInfo::resetCaches();
    // Keeps whatever is printed while the settings are built out of the test log; the capture has
    // to be ended before another can start.
    testing::internal::CaptureStderr();
    QirSettings allowed(1);
    testing::internal::GetCapturedStderr();
    // The 2 GiB card is left out because its memory differs from that of the first one.
    EXPECT_EQ(allowed.renderDevices(), (DeviceList{a, a2}));
}

TEST_F(SettingsTest, MatchingGpusCompareDescriptionCoresAndMemory)
{
    DevicePtr a = QirTesting::addFakeGPU(kCUDA, "PbCard", 8, 4 * kGiB);
    DevicePtr smaller = QirTesting::addFakeGPU(kCUDA, "PbCard", 8, 4 * kGiB - 1);
    DevicePtr fewer = QirTesting::addFakeGPU(kCUDA, "PbCard", 6, 4 * kGiB);
    DevicePtr a2 = QirTesting::addFakeGPU(kCUDA, "PbCard", 8, 4 * kGiB);
    DevicePtr other = QirTesting::addFakeGPU(kOpenCL, "PbCard", 8, 4 * kGiB);
    // 8 GiB is 2^33 and 4 GiB is 2^32, so both are 0 in their low 32 bits. A comparison cut to 32
    // bits would wrongly take this card as a match.
    DevicePtr twice = QirTesting::addFakeGPU(kCUDA, "PbCard", 8, 8 * kGiB); // same low 32 bits as a
    // Each rejected card differs from the reference in one respect: one byte of memory, two cores,
    // the API or twice the memory. The reference itself is part of the result, and the order of
    // the list is kept.
    EXPECT_EQ(matchingGPUs(a, {a, smaller, fewer, twice, a2, other}), (DeviceList{a, a2}));
    EXPECT_TRUE(matchingGPUs(nullptr, {a}).empty());
}

TEST_F(SettingsTest, LargestIdenticalGroupScoresMembersTimesCores)
{
    DevicePtr a = QirTesting::addFakeGPU(kCUDA, "PbA", 8, kGiB);
    DevicePtr b = QirTesting::addFakeGPU(kCUDA, "PbB", 12, kGiB);
    DevicePtr a2 = QirTesting::addFakeGPU(kCUDA, "PbA", 8, kGiB);
    DevicePtr c = QirTesting::addFakeGPU(kCUDA, "PbC", 16, kGiB);
    // Two PbA cards score 2 x 8 = 16 and beat the single PbB with 1 x 12, although PbB has more
    // cores per card.
    EXPECT_EQ(largestIdenticalGPUGroup({a, b, a2}), (DeviceList{a, a2}));
    // PbB leads the list but scores only 12. PbA and PbC both reach 16, and PbA wins because its
    // group is met first.
    EXPECT_EQ(largestIdenticalGPUGroup({b, a, a2, c}), (DeviceList{a, a2})) << "16 ties 16: the first";
    EXPECT_EQ(largestIdenticalGPUGroup({b, c}), DeviceList{c});
    EXPECT_TRUE(largestIdenticalGPUGroup({}).empty());
    DevicePtr none = QirTesting::addFakeGPU(kCUDA, "PbNone", 0, kGiB);
    DevicePtr none2 = QirTesting::addFakeGPU(kCUDA, "PbNone2", 0, kGiB);
    EXPECT_EQ(largestIdenticalGPUGroup({none, none2}), DeviceList{none}) << "no score: the first group";
}

TEST_F(SettingsTest, DeviceWithMostCoresTakesTheFirstOnTies)
{
    DevicePtr a = QirTesting::addFakeGPU(kCUDA, "PbA", 8, kGiB);
    DevicePtr b = QirTesting::addFakeGPU(kCUDA, "PbB", 12, kGiB);
    DevicePtr c = QirTesting::addFakeGPU(kCUDA, "PbC", 12, kGiB);
    // The last two both have 12 cores; the earlier one must win so that the choice depends only on
    // the list order.
    EXPECT_EQ(deviceWithMostCores({a, b, c}), b);
    EXPECT_FALSE(deviceWithMostCores({}));
}

TEST_F(SettingsTest, DeviceTypeAndDescriptionTexts)
{
    using namespace Quennel::Device;
    struct Case {
        Type type;
        const char* text;
    };
    // The text is built as API (vendor/device), with each part looked up on its own. APIEnum(16)
    // and DeviceEnum(8) therefore read Invalid while eATI beside them keeps its name.
    const Case cases[] = {
        {Type(eHost, eCPU, eUnknownVendor), "Host (Unknown Vendor/CPU)"},
        {Type(eCUDA, eGPU, eNVIDIA), "CUDA (NVIDIA/GPU)"},
        {Type(eOpenCL, eGPU, eAMD), "OpenCL (AMD/GPU)"},
        {Type(eNoAPI, eNoDevice, eNoVendor), "No API (No Vendor/No Device)"},
        {Type(APIEnum(16), DeviceEnum(8), eATI), "Invalid (ATI/Invalid)"},
        {Type(APIEnum(3), DeviceEnum(16), VendorEnum(5)), "Invalid (Invalid/Invalid)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deviceTypeText(c.type), c.text);
    DevicePtr gpu = QirTesting::addFakeGPU(kCUDA, "PbCard", 8, kGiB);
    EXPECT_EQ(deviceDescriptionText(*gpu), "PbCard - CUDA (NVIDIA/GPU)");
}

TEST_F(SettingsTest, CurrentGpuContextsPerApi)
{
    EXPECT_FALSE(currentCUDAGPUContext());
    DevicePtr cuda = QirTesting::addFakeGPU(kCUDA, "PbCuda", 8, kGiB);
    EXPECT_EQ(currentCUDAGPUContext(), cuda);
    // A CUDA card alone does not provide an OpenCL context.
    EXPECT_FALSE(currentOpenCLGPUContext());
}

// An operator that declares only the GPU knobs (and one after them through
// the returned wrapper).
class GpuKnobsOp : public NI::NoIop, public QirSettings {
public:
    // API value 0 selects from the CUDA list, which is why the tests below add CUDA cards.
    explicit GpuKnobsOp(NI::Node* node) : NoIop(node), QirSettings(0) {}
    const char* Class() const override { return "PbGpuKnobs"; }
    int minimum_inputs() const override { return 0; }
    void knobs(NI::Knob_Callback f) override
    {
        GPUKnobOptions options;
        options.trailingText = trailingText;
        KnobFlagWrapper wrapped = addGPUKnobs(f, options);
        // Flags set on the wrapper reach the knobs made through it from here on, not those
        // addGPUKnobs has already made.
        wrapped.setFlags(wrapperFlags);
        NI::Int_knob(wrapped, &after, "after");
    }
    // Static because knobs() already runs while the node is being built, before a test can get
    // hold of the operator.
    static bool trailingText;
    static std::uint64_t wrapperFlags;
    int after = 0;
};
bool GpuKnobsOp::trailingText = false;
std::uint64_t GpuKnobsOp::wrapperFlags = 0;

// Registers the class name with its factory, so that a Node can be built from the name alone.
const NI::Description gpuKnobsDescription("PbGpuKnobs", [](NI::Node* n) -> NI::Op* { return new GpuKnobsOp(n); });

TEST_F(SettingsTest, GpuKnobsInOrderWithTheirTexts)
{
    QirTesting::addFakeGPU(kCUDA, "PbCard", 8, kGiB);
    GpuKnobsOp::trailingText = false;
    GpuKnobsOp::wrapperFlags = 0;
    NI::Node node("PbGpuKnobs", "gpu1");
    // Five knobs come from addGPUKnobs and the sixth is "after". A wrong count ends the test here,
    // before the loop asks for knobs by index.
    ASSERT_EQ(node.numKnobs(), 6);
    struct Expected {
        int kind;
        const char* name;
        const char* label;
    };
    // Listed in the order of creation, which the loop checks by index. The unnamed entries are
    // plain text and can't be looked up by name.
    const Expected expected[] = {
        {NI::TEXT_KNOB, "", "Local GPU:"},
        {NI::TEXT_KNOB, "gpuName", ""},
        {NI::TEXT_KNOB, "", " "},
        {NI::BOOL_KNOB, "useGPUIfAvailable", "Use GPU if available"},
        {NI::OBSOLETE_KNOB, "enableMultiGPU", ""},
        {NI::INT_KNOB, "after", ""},
    };
    for (int i = 0; i < 6; ++i) {
        NI::Knob* k = node.knob(i);
        EXPECT_EQ(k->kind(), expected[i].kind) << i;
        EXPECT_EQ(k->name(), expected[i].name) << i;
        EXPECT_EQ(k->label(), expected[i].label) << i;
    }
    EXPECT_EQ(node.knob(0)->extraText(), "");
    EXPECT_EQ(node.knob("gpuName")->extraText(), "PbCard");
    // Tooltips are compared word for word, so a change to the user's text has to be made here as
    // well.
    EXPECT_EQ(node.knob("gpuName")->tooltip(),
              "This is the GPU that will be used for rendering, when <b>Use GPU if available</b> is selected.\n\n"
              "If you have more than one GPU in your machine, you can select a different <b>GPU Device</b> to use "
              "by editing your <b>Preferences</b>. (Note that selecting a different GPU will require a restart of "
              "Ambrel to take effect.)\n\n<b>Local GPU</b> will be shown as <b>Not available</b> when any of the "
              "following is true:\n\t * <b>Use CPU</b> is selected as the <b>GPU Device</b> in your "
              "<b>Preferences</b>.\n\t * No suitable GPU was found on your system. Please refer to the "
              "documentation for details of the requirements for GPU acceleration.\n\t * It was not possible to "
              "create a context for processing on the selected GPU. For example, this can happen when there is "
              "not enough free memory available on the GPU.\n\n\n\tTo use the GPU when rendering from the "
              "command line, add <b>--gpu</b> to your command.\n");
    EXPECT_EQ(node.knob("useGPUIfAvailable")->tooltip(),
              "Select this to render on the <b>Local GPU</b>, if available.\n\nYou can select this even if no GPU "
              "is currently available on your machine. The GPU will then be used whenever the script is opened on "
              "a machine which does have a GPU available. You should also select this if you wish to render from "
              "the command line with the <b>--gpu</b> option.\n\nIf this node requires full frames from its "
              "inputs, and is therefore unable to reduce its memory overhead, it will fall back to the CPU if an "
              "attempt to render a frame on the GPU fails due to lack of memory. When this occurs, a warning "
              "message will be printed to the console.");
    // The box is ticked by default, and a boolean knob reads as 1.0 through get_value.
    EXPECT_EQ(node.knob("useGPUIfAvailable")->get_value(), 1.0);
}

TEST_F(SettingsTest, TrailingTextAndWrapperFlags)
{
    GpuKnobsOp::trailingText = true;
    GpuKnobsOp::wrapperFlags = NI::Knob::HIDDEN;
    NI::Node node("PbGpuKnobs", "gpu2");
    // The node has taken both values by now; they are reset so that later tests start from the
    // defaults.
    GpuKnobsOp::trailingText = false;
    GpuKnobsOp::wrapperFlags = 0;
    ASSERT_EQ(node.numKnobs(), 7);
    // The trailing text sits between enableMultiGPU at index 4 and "after" at index 6.
    NI::Knob* trailing = node.knob(5);
    EXPECT_EQ(trailing->kind(), NI::TEXT_KNOB);
    EXPECT_EQ(trailing->name(), "");
    EXPECT_EQ(trailing->label(), "");
    EXPECT_EQ(trailing->extraText(), "");
    EXPECT_EQ(node.knob("gpuName")->extraText(), "Not available");
    EXPECT_TRUE(node.knob("after")->flag(NI::Knob::HIDDEN));
    EXPECT_FALSE(node.knob("useGPUIfAvailable")->flag(NI::Knob::HIDDEN));
}

TEST_F(SettingsTest, UseGpuKnobIsBoundAndOldMultiGpuScriptsLoad)
{
    NI::Node node("PbGpuKnobs", "gpu3");
    auto* op = dynamic_cast<GpuKnobsOp*>(node.firstOp());
    ASSERT_NE(op, nullptr);
    std::string error;
    // The obsolete knob still accepts a value, so that scripts which contain it load without an
    // error.
    EXPECT_TRUE(node.loadKnob("enableMultiGPU", "true", &error)) << error;
    EXPECT_TRUE(node.loadKnob("useGPUIfAvailable", "false", &error)) << error;
    op->validate(true);
    EXPECT_FALSE(op->useGPUIfAvailable());
    // The obsolete knob must not be written out again, so a script loses it when it is next saved.
    for (const NI::Node::KnobText& saved : node.saveKnobs())
        EXPECT_NE(saved.name, "enableMultiGPU");
}

} // namespace
