/*
 * Keeps a process-wide registry of operator classes, from a name to the builder that makes the
 * operator. Constructing a named description with a builder registers it, and later lookups return
 * the registry's own copy. The first registration of a name wins, and one mutex guards each
 * access.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/Op.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

namespace Norv {
namespace Image {

namespace {

struct Registry {
    std::mutex mutex;
    struct Entry {
        Description description;
        // Registrations of this name with the same builder; one with another builder is not
        // counted.
        int count;
    };
    std::map<std::string, Entry> byName;
};

// Built on first use: descriptions are made during static initialisation.
Registry& registry()
{
    static Registry r;
    return r;
}

} // namespace

Description::Description(const char* name, Builder builder, const char* buildStamp)
    : name_(name ? name : ""), builder_(builder), buildStamp_(buildStamp ? buildStamp : "")
{
    add(*this);
}

Op* Description::build(Node* node) const
{
    if (!builder_)
        return nullptr;
    try {
        return builder_(node);
    } catch (const std::bad_alloc&) {
        // Running out of memory reads as no operator; other exceptions from the builder reach the
        // caller.
        return nullptr;
    }
}

void Description::add(const Description& d)
{
    // A description without a name or builder can still exist, but find() will not return it.
    if (d.name_.empty() || !d.builder_)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.byName.find(d.name_);
    if (it == r.byName.end()) {
        r.byName.emplace(d.name_, Registry::Entry{d, 1});
        return;
    }
    if (it->second.description.builder_ == d.builder_) {
        ++it->second.count;
        return;
    }
    std::fprintf(stderr,
                 "Warning: operator class %s registered twice with different builders; "
                 "keeping the first\n",
                 d.name_.c_str());
}

const Description* Description::find(const char* name)
{
    if (!name)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.byName.find(name);
    // The pointer outlives the lock because map nodes do not move when others are inserted, and
    // entries are never erased.
    return it == r.byName.end() ? nullptr : &it->second.description;
}

std::vector<std::string> Description::names()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (auto& e : r.byName)
        out.push_back(e.first);
    return out;
}

int Description::registrationCount(const char* name)
{
    if (!name)
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? 0 : it->second.count;
}

} // namespace Image
} // namespace Norv
