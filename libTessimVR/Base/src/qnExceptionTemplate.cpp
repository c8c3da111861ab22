#include <libTessimVR/Base/qnExceptionTemplate.h>

#include <atomic>

#include <libTessimVR/Base/qnLibraryException.h>

namespace Quennel {
namespace Exceptions {
namespace {

const char* const kThisFile = "TessimCore/Exception/src/qnExceptionTemplate";

// Built on first use, so that an exception thrown by another file's static initialiser
// still finds a registry.
std::map<int, ErrorEnum>& registry()
{
    static std::map<int, ErrorEnum> enums;
    return enums;
}

// The first lookup fills the standard codes when the load-time fill has not run yet; the
// flag is taken before filling so that a failure inside the fill does not start it again.
void ensureStandardEnums()
{
    static std::atomic<bool> attempted{false};
    if (!attempted.exchange(true))
        registerStandardErrorEnums();
}

// Fill at load as well, before any worker thread can build exceptions.
struct LoadTimeFill {
    LoadTimeFill()
    {
        try {
            ensureStandardEnums();
        } catch (...) {
            // Already recorded on the exception stack; a load must not fail for it.
        }
    }
} loadTimeFill;

} // namespace

ErrorEnum::ErrorEnum(int code) : code_(code)
{
    ensureStandardEnums();
    ErrorEnum found = define(code);
    if (ErrorEnumRegistry::lookup(code, found))
        templates_ = found.templates_;
}

ErrorEnum ErrorEnum::define(int code) { return ErrorEnum(code, NoLookup{}); }

int ErrorEnum::countPlaceholders(const char* text)
{
    int count = 0;
    for (const char* p = text; p && *p; ++p) {
        if (*p == '@' && p[1] >= '0' && p[1] <= '9')
            ++count;
    }
    return count;
}

void ErrorEnum::addTemplate(const char* text)
{
    const int count = countPlaceholders(text);
    if (count > 6)
        throw ExException::TooManyTemplateVars(QN_THROW_SITE(kThisFile), count);
    if (templates_.count(count))
        throw ExException::DuplicateTemplateFormat(QN_THROW_SITE(kThisFile));
    templates_[count] = text;
}

const char* ErrorEnum::getTemplate(int count) const
{
    const auto it = templates_.find(count);
    return it == templates_.end() ? nullptr : it->second;
}

bool ErrorEnumRegistry::hasEntries() { return !registry().empty(); }

bool ErrorEnumRegistry::isRegistered(int code) { return registry().count(code) != 0; }

void ErrorEnumRegistry::registerErrorEnum(const ErrorEnum& errorEnum)
{
    if (isRegistered(errorEnum.getCode()))
        throw ExException::DuplicateTemplate(QN_THROW_SITE(kThisFile));
    registry().emplace(errorEnum.getCode(), errorEnum);
}

bool ErrorEnumRegistry::lookup(int code, ErrorEnum& out)
{
    const auto& enums = registry();
    const auto it = enums.find(code);
    if (it == enums.end())
        return false;
    out = it->second;
    return true;
}

void ErrorEnumRegistry::clearForTesting() { registry().clear(); }

} // namespace Exceptions
} // namespace Quennel
