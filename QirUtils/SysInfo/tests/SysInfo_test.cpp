/*
 * Runs the machine tests against a fake provider, so that any model and kernel can be played on
 * the build machine. The fixture installs a fresh fake before each test and puts the platform's
 * provider back afterwards, because provider, caches and environment variable are shared by the
 * whole process. A test normally describes a machine, which also clears the caches, and then asks
 * the public functions. The cases cover thresholds, caching, the details carried by the exception
 * and the environment override.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "SysInfo/qirSysInfo.h"

namespace {

using namespace Qir::SysInfo;

// Answers the two values from strings; a missing value fails with its errno,
// on the length call or (secondCallFails) on the copy.
class FakeValues : public SystemValueProvider {
public:
    // Counts each call, failed ones included, so a successful read of one value adds two. The key
    // joins the path: 6 and 2 give 602 for the model, 1 and 2 give 102 for the kernel.
    int read(const int* path, unsigned pathLength, void* buffer, std::size_t* length) override
    {
        ++calls;
        if (pathLength != 2)
            return fail(EINVAL);
        auto it = values.find(path[0] * 100 + path[1]);
        if (it == values.end() || (buffer && secondCallFails))
            return fail(error);
        if (!buffer) {
            *length = it->second.size();
            return 0;
        }
        // Copies no terminator; readValue supplies the closing zero byte itself.
        std::memcpy(buffer, it->second.data(), std::min(*length, it->second.size()));
        return 0;
    }
    void set(int top, int second, const std::string& value) { values[top * 100 + second] = value; }

    std::map<int, std::string> values;
    int error = ENOENT;
    bool secondCallFails = false;
    int calls = 0;

private:
    static int fail(int e)
    {
        errno = e;
        return -1;
    }
};

class SysInfoTest : public ::testing::Test {
protected:
    // The variable is removed before the provider is set, and setting the provider clears the
    // caches, so neither an inherited override nor an earlier test's answer reaches this one.
    void SetUp() override
    {
        unsetenv("QN_QIR_ALLOW_OPENCL_GPU");
        fake = std::make_shared<FakeValues>();
        setSystemValueProvider(fake);
    }
    void TearDown() override
    {
        unsetenv("QN_QIR_ALLOW_OPENCL_GPU");
        setSystemValueProvider(nullptr);
    }
    // The reset must come with the new values: without it the answers worked out for the previous
    // machine would be returned again.
    void machine(const std::string& model, const std::string& kernel)
    {
        fake->set(kCtlHardware, kHardwareModel, model);
        fake->set(kCtlKernel, kKernelOsRelease, kernel);
        resetCaches();
    }

    std::shared_ptr<FakeValues> fake;
};

TEST_F(SysInfoTest, OpenCLGpusFollowTheModelAndKernelTable)
{
    struct Case {
        const char* model;
        const char* kernel;
        bool allowed;
    };
    // Each limit is met from both sides: 601 passes 600 but 600 does not, 1105 passes 1104 but
    // 1104 does not. With MacPro6,1, kernel 130200 passes 130199 and 130100 fails. MacBookPro11,5
    // is allowed even on kernel 12, and iMac14,2 names neither family.
    const Case cases[] = {
        {"MacPro6,1", "13.2.0", true},      {"MacPro6,1", "13.1.0", false},     {"MacPro6,0", "13.2.0", false},
        {"MacPro7,1", "14.0.0", true},      {"MacBookPro11,5", "12.0.0", true}, {"MacBookPro11,4", "13.2.0", false},
        {"MacBookPro12,1", "13.0.0", true}, {"iMac14,2", "13.4.0", false},
    };
    for (const Case& c : cases) {
        machine(c.model, c.kernel);
        EXPECT_EQ(openCLGPUAllowed(), c.allowed) << c.model << " " << c.kernel;
    }
}

TEST_F(SysInfoTest, KernelVersionWithTwoNumbersReadsThePatchAsZero)
{
    // sscanf fills two numbers and the patch keeps its initial 0, so the version counts as 130200:
    // above 130199, but below 130201 and not above 130299.
    machine("MacPro6,1", "13.2");
    EXPECT_TRUE(kernelVersionAtLeast(13, 2, 0));
    EXPECT_FALSE(kernelVersionAtLeast(13, 2, 1));
    EXPECT_TRUE(isKernelNewerThan13_1_99());
    EXPECT_FALSE(isKernelNewerThan13_2_99());
    EXPECT_TRUE(openCLGPUAllowed());
}

TEST_F(SysInfoTest, KernelThresholdsAreStrict)
{
    // 130199 is above 130099 but only equal to the next threshold. The later machines do the same
    // around 130399, with 130400 and 130399.
    machine("MacPro6,1", "13.1.99");
    EXPECT_TRUE(isKernelNewerThan13_0_99());
    EXPECT_FALSE(isKernelNewerThan13_1_99());
    machine("MacPro6,1", "13.4.0");
    EXPECT_TRUE(isKernelNewerThan13_3_99());
    machine("MacPro6,1", "13.3.99");
    EXPECT_FALSE(isKernelNewerThan13_3_99());
}

TEST_F(SysInfoTest, ModelAtLeastComparesFamilyNumbers)
{
    machine("MacPro6,1", "13.2.0");
    // The model counts as 601, compared with 601, 509 and 602. "MacBookPro" does not occur in it,
    // so that family has no number and the answer is false.
    EXPECT_TRUE(modelAtLeast("MacPro", 6, 1));
    EXPECT_TRUE(modelAtLeast("MacPro", 5, 9));
    EXPECT_FALSE(modelAtLeast("MacPro", 6, 2));
    EXPECT_FALSE(modelAtLeast("MacBookPro", 1, 0));
    // Named but not at the start: the numbers are not read and count as 0.
    machine("iMacPro1,1", "13.2.0");
    EXPECT_TRUE(modelAtLeast("MacPro", 0, 0));
    EXPECT_FALSE(modelAtLeast("MacPro", 0, 1));
    EXPECT_FALSE(isMacProNewerThan6_0());
}

TEST_F(SysInfoTest, ValuesAreReadOncePerProcess)
{
    machine("MacPro6,1", "13.2.0");
    EXPECT_TRUE(openCLGPUAllowed());
    const int calls = fake->calls;
    // Model and kernel are each read with two calls. The MacBook Pro test is not reached, as the
    // Mac Pro rule already allowed the GPU.
    EXPECT_EQ(calls, 4); // length and bytes of each value
    EXPECT_TRUE(openCLGPUAllowed());
    // This comparison is not cached itself, but the kernel string it parses is, so the count stays
    // the same.
    EXPECT_TRUE(kernelVersionAtLeast(13, 0, 0));
    EXPECT_EQ(getAppleModelIdentifier(), "MacPro6,1");
    EXPECT_EQ(fake->calls, calls);
}

TEST_F(SysInfoTest, CachedAnswersStayAfterTheMachineChanges)
{
    machine("MacPro6,1", "13.1.0");
    EXPECT_FALSE(openCLGPUAllowed());
    // Sets the value directly, since machine() would reset the caches and the new kernel would
    // then be seen.
    fake->set(kCtlKernel, kKernelOsRelease, "13.2.0"); // no reset
    EXPECT_FALSE(openCLGPUAllowed());
    EXPECT_FALSE(isKernelNewerThan13_1_99());
}

TEST_F(SysInfoTest, FailedReadsRaiseTheDecoratedException)
{
    struct Case {
        bool secondCallFails;
        bool kernel;
        int line;
    };
    const Case cases[] = {{false, false, 33}, {true, false, 35}, {false, true, 105}, {true, true, 107}};
    for (const Case& c : cases) {
        fake->values.clear();
        // A failure on the copy needs a stored value, so that the length call succeeds first. With
        // the values cleared, the length call already fails.
        if (c.secondCallFails)
            machine("MacPro6,1", "13.2.0");
        fake->secondCallFails = c.secondCallFails;
        // Differs from the fake's default ENOENT, which shows that the reported number is the one
        // the provider set.
        fake->error = EPERM;
        resetCaches();
        try {
            c.kernel ? getKernelVersion() : getAppleModelIdentifier();
            ADD_FAILURE() << "no exception";
        } catch (const SysCTLFailedException& e) {
            EXPECT_EQ(e.userMessage(), "sysctl failed with errno: " + std::to_string(EPERM));
            ASSERT_NE(e.findValue<int>("VALUE"), nullptr);
            EXPECT_EQ(*e.findValue<int>("VALUE"), EPERM);
            ASSERT_NE(e.findValue<int>("ThrowLine"), nullptr);
            EXPECT_EQ(*e.findValue<int>("ThrowLine"), c.line);
            ASSERT_NE(e.findValue<std::string>("ThrowFile"), nullptr);
            EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), "QirUtils/SysInfo/src/qirSysInfo");
            ASSERT_NE(e.findValue<std::string>("ThrowFunction"), nullptr);
            const std::string function = c.kernel ? "getKernelVersion()" : "getAppleModelIdentifier()";
            EXPECT_EQ(*e.findValue<std::string>("ThrowFunction"),
                      "std::basic_string<char, std::char_traits<char>, std::allocator<char>> Qir::SysInfo::" +
                          function);
            ASSERT_NE(e.findValue<std::string>("ExceptionClass"), nullptr);
            EXPECT_NE(e.findValue<std::string>("ExceptionClass")->find("SysCTLFailedException"), std::string::npos);
        }
    }
}

TEST_F(SysInfoTest, UnreadableMachineAllowsNoOpenCLAndSaysSoForTheKernel)
{
    resetCaches(); // nothing set: every read fails
    testing::internal::CaptureStdout();
    EXPECT_FALSE(openCLGPUAllowed());
    // The message comes from this call: with an unreadable model, openCLGPUAllowed stops before it
    // asks for the kernel.
    EXPECT_FALSE(kernelVersionAtLeast(1, 0, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Kernel version could not be identified!\n"), std::string::npos);
    // False even though the limit is 0: an unreadable model has no number, unlike a family named
    // later in the string, which counts as 0.
    EXPECT_FALSE(modelAtLeast("MacPro", 0, 0));
}

TEST_F(SysInfoTest, ThisPlatformCannotReadEitherValue)
{
    // Null swaps the fake for the default provider. The getters let its failure through as an
    // exception, while the tests built on them catch it and answer false.
    setSystemValueProvider(nullptr);
    EXPECT_THROW(getKernelVersion(), SysCTLFailedException);
    EXPECT_THROW(getAppleModelIdentifier(), SysCTLFailedException);
    EXPECT_FALSE(isMacProNewerThan6_0());
    EXPECT_FALSE(isMacBookProNewerThan11_4());
}

TEST_F(SysInfoTest, EnvironmentOverrideAllowsAnyMachineAndIsEchoedOnce)
{
    setenv("QN_QIR_ALLOW_OPENCL_GPU", "1", 1);
    resetCaches();
    testing::internal::CaptureStderr();
    // The fake holds no values here, so this passes only because the override is looked at before
    // the machine.
    EXPECT_TRUE(openCLGPUAllowed());
    EXPECT_TRUE(openCLGPUAllowed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QN_QIR_ALLOW_OPENCL_GPU: 1\n");
}

TEST_F(SysInfoTest, EnvironmentZeroLeavesTheDecisionToTheModel)
{
    setenv("QN_QIR_ALLOW_OPENCL_GPU", "0", 1);
    machine("MacBookPro11,5", "13.0.0");
    // Capturing has to start before the first query, because the echo is written only when the
    // variable is read into the cache.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(openCLGPUAllowed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QN_QIR_ALLOW_OPENCL_GPU: 0\n");
    setenv("QN_QIR_ALLOW_OPENCL_GPU", "no", 1);
    // The reset inside machine() also forgets the cached override, so "no" is read afresh; it is
    // echoed as 0 and the kernel, 130100, then refuses.
    machine("MacPro6,1", "13.1.0");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openCLGPUAllowed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QN_QIR_ALLOW_OPENCL_GPU: 0\n");
}

} // namespace
