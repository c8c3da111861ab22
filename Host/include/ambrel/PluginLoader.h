// Loads plug-in files; their static initialisers register the node classes.
#pragma once

#include <string>
#include <vector>

namespace Ambrel {

// The folders named by `value` (colon separated, empty entries skipped), or
// `fallback` when `value` is null or empty.
std::vector<std::string> pluginSearchPath(const char* value, const std::string& fallback);

// AMBREL_PLUGIN_PATH, or the build's plug-in folder.
std::vector<std::string> defaultPluginSearchPath();

struct PluginLoadReport {
    std::vector<std::string> loaded;   // file paths
    std::vector<std::string> failures; // "path: reason"
    std::vector<std::string> missingFolders;
};

// Opens every "*.so" file of the folders, in name order within a folder.
// Files stay loaded for the life of the process: the classes they register
// point into them. A file that fails to load is reported, not fatal.
PluginLoadReport loadPlugins(const std::vector<std::string>& folders);

} // namespace Ambrel
