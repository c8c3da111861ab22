/*
 * Keeps the process-wide list of device classes, which a class joins in its constructor and leaves
 * in its destructor. One mutex guards the list and the id counter; readers get a copy, so calls
 * into a class run without the lock held. The list holds plain pointers, so a class found here may
 * be used only while that object lives.
 */
#include <Quennel/Outvue/DeviceClass.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace Quennel {
namespace Outvue {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<const DeviceClass*> classes;
    std::uint32_t nextId = 1;
};

// Built on first use: device libraries register from their static initialisers.
Registry& registry()
{
    static Registry* r = new Registry; // outlives the unloading of every library
    return *r;
}

const void* asPointer(std::uint64_t datum) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(datum)); }

} // namespace

DeviceClass::DeviceClass(CreateFunction create, CapsFunction caps, EnumerateFunction enumerate)
    : classId_(0), create_(create), caps_(caps), enumerate_(enumerate)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Ids start at 1, so an entry left at the default classId of 0 finds no class.
    classId_ = r.nextId++;
    r.classes.push_back(this);
}

DeviceClass::~DeviceClass()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.classes.erase(std::remove(r.classes.begin(), r.classes.end(), this), r.classes.end());
}

ErrorCode DeviceClass::caps(std::uint64_t datum, DeviceCaps& caps) const { return caps_(asPointer(datum), caps); }

ErrorCode DeviceClass::create(std::uint64_t datum, Device*& device) const { return create_(asPointer(datum), device); }

std::vector<const DeviceClass*> DeviceClass::registered()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.classes;
}

const DeviceClass* DeviceClass::find(std::uint32_t classId)
{
    for (const DeviceClass* c : registered())
        if (c->classId() == classId)
            return c;
    return nullptr;
}

} // namespace Outvue
} // namespace Quennel
