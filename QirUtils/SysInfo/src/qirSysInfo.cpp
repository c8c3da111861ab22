/*
 * Decides whether OpenCL GPUs may be used by turning a model string and a kernel string into
 * single numbers and comparing them with thresholds. A test goes through cachedTest to modelNumber
 * or kernelNumber, which call the public getters; those go through cachedValue to readValue and
 * the current provider. Provider, cached strings, cached answers and the environment value are
 * process-wide and filled under one recursive mutex. A failed read leaves its string cache empty
 * and travels as an exception up to the number functions, which turn it into "no number", so the
 * comparisons answer false.
 */
#include "SysInfo/qirSysInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

namespace Qir {
namespace SysInfo {

// The placeholder is filled from the info named VALUE that throwFailed adds, so the two names must
// stay the same.
SysCTLFailedException::SysCTLFailedException() { addInfo("UserMessage", "sysctl failed with errno: %%(VALUE)%%"); }

namespace {

// This platform has no sysctl of that kind: every read fails.
class UnavailableProvider : public SystemValueProvider {
public:
    int read(const int*, unsigned, void*, std::size_t*) override
    {
        errno = ENOSYS;
        return -1;
    }
};

// An empty optional means "not worked out yet", which is different from a cached false or 0.
// Resetting assigns a fresh Caches, so a field added here is forgotten with the others.
struct Caches {
    std::optional<std::string> kernel, model;
    std::optional<int> environment;
    std::optional<bool> macPro, macBookPro, kernel13_0, kernel13_1, kernel13_2, kernel13_3, openCL;
};

// Recursive: a cached test fills the value caches it reads from.
std::recursive_mutex& cacheMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

Caches& caches()
{
    static Caches c;
    return c;
}

std::shared_ptr<SystemValueProvider>& providerSlot()
{
    static std::shared_ptr<SystemValueProvider> provider = std::make_shared<UnavailableProvider>();
    return provider;
}

// Where each read failure is reported from: fixed, as the reports of the
// shipped library name them.
struct ThrowSite {
    int firstLine, secondLine;
    const char* function;
};
constexpr const char* kThrowFile = "QirUtils/SysInfo/src/qirSysInfo";
// The first number is reported when the length call fails and the second when the copy fails; the
// tests compare both.
const ThrowSite kModelSite{33, 35,
                           "std::basic_string<char, std::char_traits<char>, std::allocator<char>> "
                           "Qir::SysInfo::getAppleModelIdentifier()"};
const ThrowSite kKernelSite{105, 107,
                            "std::basic_string<char, std::char_traits<char>, std::allocator<char>> "
                            "Qir::SysInfo::getKernelVersion()"};

// The errno arrives by value, so building the exception cannot change the number that is reported.
[[noreturn]] void throwFailed(int error, int line, const char* function)
{
    SysCTLFailedException e;
    e.addInfo(Quennel::Base::ExceptionInfo<int>("VALUE", error));
    Quennel::Base::throwDecorated(e, kThrowFile, line, function);
}

// Asks for the length first, then for the bytes; the value ends at its
// first zero byte.
std::string readValue(int top, int second, const ThrowSite& site)
{
    int path[2] = {top, second};
    std::shared_ptr<SystemValueProvider> provider = providerSlot();
    std::size_t length = 128;
    if (provider->read(path, 2, nullptr, &length) != 0)
        throwFailed(errno, site.firstLine, site.function);
    // The extra zero byte ends the string even when the provider fills all length bytes without a
    // terminator: a 9-byte "MacPro6,1" gets a 10-byte buffer.
    std::vector<char> bytes(length + 1, '\0');
    if (provider->read(path, 2, bytes.data(), &length) != 0)
        throwFailed(errno, site.secondLine, site.function);
    return std::string(bytes.data());
}

const std::string& cachedValue(std::optional<std::string>& slot, int top, int second, const ThrowSite& site)
{
    std::lock_guard<std::recursive_mutex> lock(cacheMutex());
    // If readValue throws, the slot stays empty and the next call asks the provider again; only
    // successful reads are kept.
    if (!slot)
        slot = readValue(top, second, site);
    return *slot;
}

// The member pointer picks the field of Caches that holds the answer. The lock is held while
// compute runs, so the test is worked out once even when several threads ask, and compute may
// itself call other cached tests.
bool cachedTest(std::optional<bool> Caches::*slot, bool (*compute)())
{
    std::lock_guard<std::recursive_mutex> lock(cacheMutex());
    std::optional<bool>& answer = caches().*slot;
    if (!answer)
        answer = compute();
    return *answer;
}

// a * 100 + b of "<family>a,b"; nullopt when the model does not name the
// family or cannot be read.
std::optional<int> modelNumber(const std::string& family)
{
    std::string model;
    try {
        model = getAppleModelIdentifier();
    } catch (const Quennel::Base::Exception&) {
        return std::nullopt;
    }
    // A plain substring search: "MacBookPro11,5" does not contain "MacPro", so the two families
    // stay apart.
    if (model.find(family) == std::string::npos)
        return std::nullopt;
    // Builds the pattern, for example "MacPro%d,%d". A percent sign in the family is doubled so
    // that sscanf matches it literally instead of reading it as a conversion.
    std::string format;
    for (char c : family) {
        format += c;
        if (c == '%')
            format += '%';
    }
    format += "%d,%d";
    int major = 0, minor = 0;
    // "MacBookPro11,5" gives 11 * 100 + 5 = 1105. Matching starts at the first character of the
    // model, and numbers that are not matched keep their 0.
    std::sscanf(model.c_str(), format.c_str(), &major, &minor);
    return major * 100 + minor;
}

// "13.2.0" gives 13 * 10000 + 2 * 100 + 0 = 130200. A failed read is announced on standard output
// on each call, since this function caches nothing; the cached tests reach it once per reset.
std::optional<int> kernelNumber()
{
    std::string version;
    try {
        version = getKernelVersion();
    } catch (const Quennel::Base::Exception&) {
        std::cout << "Kernel version could not be identified!" << std::endl;
        return std::nullopt;
    }
    int major = 0, minor = 0, patch = 0;
    std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
    return major * 10000 + minor * 100 + patch;
}

bool kernelAbove(int threshold)
{
    std::optional<int> n = kernelNumber();
    // Strictly greater: 13.1.99 is 130199 and does not pass the threshold 130199, while 13.2.0
    // does. No number means false.
    return n && *n > threshold;
}

bool modelAbove(const char* family, int threshold)
{
    std::optional<int> n = modelNumber(family);
    return n && *n > threshold;
}

int environmentOverride()
{
    std::lock_guard<std::recursive_mutex> lock(cacheMutex());
    std::optional<int>& value = caches().environment;
    if (!value) {
        const char* text = std::getenv("QN_QIR_ALLOW_OPENCL_GPU");
        // atoi gives 0 for text that does not start with a number, so "no" counts like "0". The
        // value is echoed whenever the variable is set, even when it is 0.
        value = text ? std::atoi(text) : 0;
        if (text)
            std::cerr << "QN_QIR_ALLOW_OPENCL_GPU: " << *value << std::endl;
    }
    return *value;
}

} // namespace

void setSystemValueProvider(std::shared_ptr<SystemValueProvider> provider)
{
    // Provider and caches change under one lock, which cached reads also hold from start to
    // finish, so an answer from the old provider cannot be stored after the clearing.
    std::lock_guard<std::recursive_mutex> lock(cacheMutex());
    providerSlot() = provider ? std::move(provider) : std::make_shared<UnavailableProvider>();
    caches() = Caches();
}

void resetCaches()
{
    std::lock_guard<std::recursive_mutex> lock(cacheMutex());
    caches() = Caches();
}

std::string getKernelVersion() { return cachedValue(caches().kernel, kCtlKernel, kKernelOsRelease, kKernelSite); }

std::string getAppleModelIdentifier() { return cachedValue(caches().model, kCtlHardware, kHardwareModel, kModelSite); }

bool modelAtLeast(const std::string& family, int major, int minor)
{
    std::optional<int> n = modelNumber(family);
    return n && *n >= major * 100 + minor;
}

bool kernelVersionAtLeast(int major, int minor, int patch)
{
    std::optional<int> n = kernelNumber();
    return n && *n >= major * 10000 + minor * 100 + patch;
}

bool isMacProNewerThan6_0()
{
    return cachedTest(&Caches::macPro, [] { return modelAbove("MacPro", 600); });
}

bool isMacBookProNewerThan11_4()
{
    return cachedTest(&Caches::macBookPro, [] { return modelAbove("MacBookPro", 1104); });
}

bool isKernelNewerThan13_0_99()
{
    return cachedTest(&Caches::kernel13_0, [] { return kernelAbove(130099); });
}

bool isKernelNewerThan13_1_99()
{
    return cachedTest(&Caches::kernel13_1, [] { return kernelAbove(130199); });
}

bool isKernelNewerThan13_2_99()
{
    return cachedTest(&Caches::kernel13_2, [] { return kernelAbove(130299); });
}

bool isKernelNewerThan13_3_99()
{
    return cachedTest(&Caches::kernel13_3, [] { return kernelAbove(130399); });
}

bool openCLGPUAllowed()
{
    // The override comes first, so a non-zero value needs no readable machine. The kernel is read
    // only once the Mac Pro test has passed; the MacBook Pro rule ignores it.
    return cachedTest(&Caches::openCL, [] {
        if (environmentOverride() != 0)
            return true;
        if (isMacProNewerThan6_0() && isKernelNewerThan13_1_99())
            return true;
        return isMacBookProNewerThan11_4();
    });
}

} // namespace SysInfo
} // namespace Qir
