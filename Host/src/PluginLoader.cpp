/*
 * Turns a colon-separated path string into a list of folders and opens the ".so" files lying
 * directly in them with dlopen(). The default list comes from an environment variable, or from a
 * folder fixed at build time when that variable is unset or empty. Folders are taken in list
 * order. Missing folders and files that fail to load go into the returned report, and loading goes
 * on with the next one.
 */
#include "ambrel/PluginLoader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#ifndef AMBREL_DEFAULT_PLUGIN_DIR
#define AMBREL_DEFAULT_PLUGIN_DIR "plugins"
#endif

namespace Ambrel {

std::vector<std::string> pluginSearchPath(const char* value, const std::string& fallback)
{
    std::vector<std::string> folders;
    if (!value || !*value) {
        folders.push_back(fallback);
        return folders;
    }
    std::string s(value);
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(':', start);
        if (end == std::string::npos)
            end = s.size();
        // Empty pieces are dropped: "a::b" gives a and b, and ":" alone gives an empty list, not
        // the fallback.
        if (end > start)
            folders.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

std::vector<std::string> defaultPluginSearchPath()
{
    return pluginSearchPath(std::getenv("AMBREL_PLUGIN_PATH"), AMBREL_DEFAULT_PLUGIN_DIR);
}

PluginLoadReport loadPlugins(const std::vector<std::string>& folders)
{
    namespace fs = std::filesystem;
    PluginLoadReport report;
    for (const std::string& folder : folders) {
        std::error_code ec;
        // Not fatal, but said: a mistyped path would otherwise just lose the classes.
        if (!fs::is_directory(folder, ec)) {
            report.missingFolders.push_back(folder);
            continue;
        }
        std::vector<fs::path> files;
        for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".so" && e.is_regular_file(ec))
                files.push_back(e.path());
        // Directory order is unspecified; sorting makes the load order repeatable.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // A folder listed twice would otherwise report its files twice.
            if (std::find(report.loaded.begin(), report.loaded.end(), file.string()) != report.loaded.end())
                continue;
            // Never closed: descriptions registered by the file live in it.
            if (dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                report.loaded.push_back(file.string());
            } else {
                const char* why = dlerror();
                report.failures.push_back(file.string() + ": " + (why ? why : "cannot load"));
            }
        }
    }
    return report;
}

} // namespace Ambrel
