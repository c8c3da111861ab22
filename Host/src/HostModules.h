// The host's own modules (image files, monitor output) and the libraries they load: looked
// for beside the host's libraries (../lib from the executable), then where the build put them.
#pragma once

#include <string>
#include <vector>

namespace Ambrel {

// The places to look, in order.
std::vector<std::string> hostLibraryPlaces(const std::string& name, const std::string& builtPath);

// Opens the first of those places that exists, for the rest of the process, and returns
// its `symbol`; null with `error` set when no place has the file (`path` then empty), the
// file does not load, or it lacks the symbol.
void* openHostModule(const std::string& name, const std::string& builtPath, const char* symbol, std::string& path,
                     std::string& error);

} // namespace Ambrel
