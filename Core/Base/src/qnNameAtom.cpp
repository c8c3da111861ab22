#include "Base/qnNameAtom.h"

#include <memory>

namespace Quennel {
namespace Base {
namespace Impl {

NameAtomRegistry::NameAtomRegistry() { enter(std::string()); }

NameAtomRegistry* NameAtomRegistry::create(const char* const* startupNames)
{
    static boost::mutex createMutex;
    boost::lock_guard<boost::mutex> lock(createMutex);
    // Registries live to the end of the process; references to their texts
    // are handed out freely.
    std::unique_ptr<NameAtomRegistry> registry(new NameAtomRegistry());
    for (const char* const* name = startupNames; name && *name; ++name)
        registry->enter(*name);
    return registry.release();
}

void NameAtomRegistry::enter(const std::string& text)
{
    // Reserve first so that the append cannot fail after the map insert,
    // which keeps both directions consistent on allocation failure.
    namesById_.reserve(namesById_.size() + 1);
    auto inserted = idsByName_.emplace(text, static_cast<std::uint32_t>(namesById_.size()));
    namesById_.push_back(&inserted.first->first);
}

std::uint32_t NameAtomRegistry::intern(const std::string& text)
{
    if (text.empty())
        return 0;
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = idsByName_.find(text);
    if (it != idsByName_.end())
        return it->second;
    std::uint32_t id = static_cast<std::uint32_t>(namesById_.size());
    enter(text);
    return id;
}

std::uint32_t NameAtomRegistry::find(const std::string& text) const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = idsByName_.find(text);
    return it == idsByName_.end() ? 0 : it->second;
}

const std::string& NameAtomRegistry::name(std::uint32_t id) const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return *namesById_[id < namesById_.size() ? id : 0];
}

std::uint32_t NameAtomRegistry::count() const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return static_cast<std::uint32_t>(namesById_.size() - 1);
}

void NameAtomRegistry::clear()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    namesById_.clear();
    idsByName_.clear();
    enter(std::string());
}

namespace {
const char* const memoryKinds[] = {"buffer", "texture", nullptr};
const char* const dictionaryKeys[] = {"NumCores", "MemorySize", "LongName", nullptr};
const char* const valueTypeNames[] = {"bool",   "char",       "int8",   "uint8",    "int16", "uint16",
                                      "int32",  "uint32",     "int64",  "uint64",   "float", "double",
                                      "string", "dictionary", "vector", "timebase", nullptr};
} // namespace

const char* const* NameAtomStartupNames<Device::Memory>::names() { return memoryKinds; }
const char* const* NameAtomStartupNames<Dictionary>::names() { return dictionaryKeys; }
const char* const* NameAtomStartupNames<AnyType>::names() { return valueTypeNames; }

} // namespace Impl

namespace {
// The start-up interning: the registries enter these texts when they are
// made, so touching the tags here fixes their ids before any other use.
struct StartupNames {
    StartupNames()
    {
        NameAtom<Dictionary>("NumCores");
        NameAtom<Dictionary>("MemorySize");
        NameAtom<Dictionary>("LongName");
        NameAtom<Device::Memory>("buffer");
        NameAtom<Device::Memory>("texture");
    }
} startupNames;
} // namespace

} // namespace Base
} // namespace Quennel
