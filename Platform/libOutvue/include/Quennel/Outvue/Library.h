// Loading device libraries, and the devices of every registered class.
#pragma once

#include <Quennel/Outvue/Device.h>
#include <Quennel/Outvue/DeviceClass.h>
#include <Quennel/Outvue/Types.h>

#include <memory>
#include <string>
#include <vector>

namespace Quennel {
namespace Outvue {

// A loaded device library: its static initialisers registered its classes; unloading
// (the destructor) takes them away again.
class DeviceLibrary {
public:
    // Null with `error` set when the file cannot be loaded or registers no class.
    static std::unique_ptr<DeviceLibrary> load(const std::string& path, std::string& error);
    ~DeviceLibrary();
    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<const DeviceClass*>& classes() const { return classes_; }
    // A symbol of the library, null when absent.
    void* symbol(const char* name) const;

private:
    DeviceLibrary(void* handle, std::string path, std::vector<const DeviceClass*> classes);
    void* handle_;
    std::string path_;
    std::vector<const DeviceClass*> classes_;
};

// The devices of every registered class, class after class.
std::vector<DeviceExtInfo> enumerateDevices();
// Through the class that listed the entry; eDeviceNotOpened when that class is gone.
ErrorCode deviceCaps(const DeviceExtInfo& info, DeviceCaps& caps);
std::unique_ptr<Device> createDevice(const DeviceExtInfo& info, ErrorCode* result = nullptr);

} // namespace Outvue
} // namespace Quennel
