/*
 * Loads device libraries and reaches their devices through the class registry. Loading runs a
 * library's static initialisers, which register its classes, and load() finds them by comparing
 * the registry before and after. The free functions look the class up by id on every call, so an
 * entry that outlives its class gives an error code. Devices run code from their library, so they
 * must be destroyed before its DeviceLibrary.
 */
#include <Quennel/Outvue/Library.h>

#include <dlfcn.h>

#include <algorithm>

namespace Quennel {
namespace Outvue {

DeviceLibrary::DeviceLibrary(void* handle, std::string path, std::vector<const DeviceClass*> classes)
    : handle_(handle), path_(std::move(path)), classes_(std::move(classes))
{}

DeviceLibrary::~DeviceLibrary() { ::dlclose(handle_); }

std::unique_ptr<DeviceLibrary> DeviceLibrary::load(const std::string& path, std::string& error)
{
    const std::vector<const DeviceClass*> before = DeviceClass::registered();
    // RTLD_NOW makes an unresolved function fail here and not at its first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : path + ": cannot be loaded";
        return nullptr;
    }
    std::vector<const DeviceClass*> added;
    for (const DeviceClass* c : DeviceClass::registered())
        if (std::find(before.begin(), before.end(), c) == before.end())
            added.push_back(c);
    // Opening a library that is already loaded runs no initialisers again, so nothing is added;
    // the close gives back the reference dlopen took.
    if (added.empty()) {
        ::dlclose(handle);
        error = path + ": registers no device class (or is loaded already)";
        return nullptr;
    }
    return std::unique_ptr<DeviceLibrary>(new DeviceLibrary(handle, path, std::move(added)));
}

void* DeviceLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::vector<DeviceExtInfo> enumerateDevices()
{
    std::vector<DeviceExtInfo> all;
    for (const DeviceClass* c : DeviceClass::registered()) {
        std::vector<DeviceExtInfo> some = c->enumerate();
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

ErrorCode deviceCaps(const DeviceExtInfo& info, DeviceCaps& caps)
{
    const DeviceClass* c = DeviceClass::find(info.classId);
    return c ? c->caps(info.datum, caps) : eDeviceNotOpened;
}

std::unique_ptr<Device> createDevice(const DeviceExtInfo& info, ErrorCode* result)
{
    const DeviceClass* c = DeviceClass::find(info.classId);
    Device* device = nullptr;
    const ErrorCode code = c ? c->create(info.datum, device) : eDeviceNotOpened;
    if (result)
        *result = code;
    if (code != eSuccess)
        return nullptr; // a failed create hands out nothing
    return std::unique_ptr<Device>(device);
}

} // namespace Outvue
} // namespace Quennel
