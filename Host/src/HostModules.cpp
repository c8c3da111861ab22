/*
 * Locates a module file, loads it and returns one entry point. The search settles on the first
 * place that exists: a file there that fails to load ends it, and later places are not tried.
 */
#include "HostModules.h"

#include "FileTarget.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace Ambrel {

std::vector<std::string> hostLibraryPlaces(const std::string& name, const std::string& builtPath)
{
    const std::string here = folderOfExecutable();
    std::vector<std::string> out;
    // With the folder unknown, "../lib/" would be taken from the current directory.
    if (!here.empty())
        out.push_back(here + "../lib/" + name);
    if (!builtPath.empty())
        out.push_back(builtPath);
    return out;
}

void* openHostModule(const std::string& name, const std::string& builtPath, const char* symbol, std::string& path,
                     std::string& error)
{
    path.clear();
    for (const std::string& place : hostLibraryPlaces(name, builtPath)) {
        struct stat st {};
        if (::stat(place.c_str(), &st) != 0)
            continue;
        // Set before loading, so on failure callers can tell a broken module from an absent one.
        path = place;
        // Kept: the libraries these modules bring cannot be unloaded cleanly.
        void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = ::dlerror();
            return nullptr;
        }
        void* entry = ::dlsym(handle, symbol);
        if (!entry)
            error = place + " is not this host's " + name;
        return entry;
    }
    error = "the module " + name + " is not installed";
    return nullptr;
}

} // namespace Ambrel
