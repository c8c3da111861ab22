#pragma once
// File, directory and path helpers over the POSIX file system. Failures are reported
// through the result only (false, 0, null, empty); errno is left as the failing call set it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Quennel {

// ---- single paths ------------------------------------------------------------------------
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path); // links are followed
bool isRegularFile(const std::string& path);
std::int64_t getFileSize(const std::string& path); // 0 when the status query fails
bool isReadable(const std::string& path);
bool isWritable(const std::string& path);
bool isReadWritable(const std::string& path);
bool makeDirectory(const std::string& path, mode_t mode);
// Creates every missing level, outermost first; levels made before a failure stay.
bool makeDirectories(const std::string& path, mode_t mode);
bool changeDirectory(const std::string& path);
bool setPermissions(const std::string& path, mode_t mode);
bool setReadWriteMode(const std::string& path); // 0666
bool removeFile(const std::string& path);       // a file or an empty directory
bool removeTree(const std::string& path);       // does not follow links
bool renameFile(const char* from, const char* to);
std::string getCurrentDirectory();                // empty when it cannot be determined
std::string getRealPath(const std::string& path); // empty when it cannot be resolved
std::string getTempDirectory();                   // "/var/tmp/"
std::string getBaseName(const std::string& path); // POSIX basename rules
std::string getDirName(const std::string& path);  // POSIX dirname rules

// ---- listings and libraries (they append and never clear, unless said) ------------------
bool listFiles(const std::string& folder, std::vector<std::string>& names);   // no directories
bool listEntries(const std::string& folder, std::vector<std::string>& names); // all but . and ..
// Names relative to `folder`; `extension` includes its dot, empty for none. A recursive
// walk enters each directory at most once along a path, so link cycles end.
bool findFiles(const std::string& folder, std::vector<std::string>& names, const std::string& extension,
               bool recursive);
// Paths of the entries whose names match the glob of the pattern's last component.
void findMatching(const std::string& pattern, std::vector<std::string>& paths);
// Clears `paths`, then findMatching(joinPath(folder, pattern)) for each folder in order.
void findMatchingInDirs(const std::string& namePattern, const std::vector<std::string>& folders,
                        std::vector<std::string>& paths);
void findMatchingInDirs(const std::string& namePattern, const std::vector<const char*>& folders,
                        std::vector<std::string>& paths);
void* loadLibrary(const std::string& path); // dlopen, all symbols bound at once; null on failure
void* loadLibraryFromDirs(const std::string& name, const std::vector<std::string>& folders);
void* loadLibraryFromDirs(const std::string& name, const std::vector<const char*>& folders);

// ---- path strings (nothing touches the file system) -------------------------------------
std::string joinPath(const std::string& a, const std::string& b);
std::string joinWithSeparator(const std::string& a, const std::string& b, const std::string& separator);
std::string addTrailingSlash(const std::string& path);
bool endsWith(const char* text, const char* suffix);
// Folder up to and including the last "\\", "/" or ":"; either output may be null.
void splitPath(const std::string& path, std::string* folder, std::string* name);
// "a/b.tar.gz" -> "a/b.tar" + ".gz"; hidden files have no extension. Outputs may be null.
void splitExtension(const std::string& path, std::string* base, std::string* extension);
std::string getExtension(const std::string& path, char separator);
// Goes up `levels` folders from the folder part of `path` (see the tests for the rules).
std::string getParentDirectory(const std::string& path, int levels);
void toBackslashes(std::string& path);
void toBackslashes(char* path);
void toForwardSlashes(std::string& path);
void toForwardSlashes(char* path);
void reverseBytes(void* buffer, std::size_t length);

} // namespace Quennel
