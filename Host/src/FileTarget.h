// Where a write really lands: a rename over a link or a device would replace
// it with a plain file, so writers look here first.
#pragma once

#include <string>

namespace Ambrel {

struct FileTarget {
    std::string path; // symbolic links followed (also a link to a file not made yet)
    bool exists = false;
    bool regular = false; // a plain file; else a device, pipe, socket or folder
    bool folder = false;
    bool linkLoop = false; // the links never end in a file: nothing may be written there
};

FileTarget resolveFileTarget(const std::string& path);

// The folder part of a path ("" when it has none).
std::string folderOf(const std::string& path);

// The folder of the running executable, with its slash ("" when unknown).
std::string folderOfExecutable();

} // namespace Ambrel
