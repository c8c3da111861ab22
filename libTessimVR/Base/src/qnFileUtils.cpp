/*
 * Wraps the system's file, folder and library calls, and adds functions that work on path text
 * alone without touching the disk. Failures come back as false, null, zero or an empty text rather
 * than as exceptions. The listing functions share one folder walk, and the pattern search is built
 * on it and in turn serves the search through several folders. Results are appended to the
 * caller's list, except in the searches over several folders, which clear it first.
 */
#include <libTessimVR/Base/qnFileUtils.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <ftw.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quennel {
namespace {

// stat follows links, so a link whose target is gone counts as missing, as does a path that may
// not be searched.
bool statOf(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool isSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

// Calls `visit(name)` for every entry of the folder; false when it cannot be opened.
template <class Visit> bool forEachEntry(const std::string& folder, Visit visit)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    // The name is copied because the entry's storage may be reused by the next readdir. "." and
    // ".." are passed on too, so visitors must filter them.
    while (const dirent* entry = ::readdir(dir))
        visit(std::string(entry->d_name));
    ::closedir(dir);
    return true;
}

bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

using DirectoryId = std::pair<dev_t, ino_t>;

bool findFilesBelow(const std::string& folder, std::vector<std::string>& names, const std::string& extension,
                    bool recursive, std::set<DirectoryId>& ancestors)
{
    // Names are collected before any descent, so only one folder is open at a time however deep
    // the tree is.
    std::vector<std::string> entries;
    if (!forEachEntry(folder, [&](const std::string& n) { entries.push_back(n); }))
        return false;
    for (std::string name : entries) {
        // The extension is compared with its dot, as in ".txt". The test covers folders as well,
        // so a filtered walk enters only folders whose own name has that extension.
        if (!extension.empty() && getExtension(name, '.') != extension)
            name.clear(); // filtered out, and not descended into either
        struct stat st;
        const std::string path = folder + "/" + name;
        // The name is tested first because st is left unfilled for a filtered entry.
        const bool directory = !name.empty() && statOf(path, st) && S_ISDIR(st.st_mode);
        if (directory) {
            if (!recursive || isDotEntry(name))
                continue;
            // A link back into the current path would make the walk endless.
            const DirectoryId id(st.st_dev, st.st_ino);
            if (!ancestors.insert(id).second)
                continue;
            std::vector<std::string> found;
            // A subfolder that cannot be opened is skipped without failing the whole search; only
            // the starting folder decides the result.
            if (findFilesBelow(path, found, extension, recursive, ancestors)) {
                // Names stay relative to the starting folder: "c.txt" found in "b" is returned as
                // "b/c.txt".
                for (const std::string& f : found)
                    names.push_back(name + "/" + f);
            }
            // Only folders on the current path are held, so a folder that can be reached by two
            // separate links is listed under both.
            ancestors.erase(id);
        } else if (!name.empty()) {
            names.push_back(name);
        }
    }
    return true;
}

// A non-zero result makes nftw stop, so removal ends at the first entry that cannot be deleted.
int removeVisited(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path) == 0 ? 0 : 1; }

// The order of the folders is the order of preference: the first library that loads wins and later
// folders are not tried.
template <class Folders> void* loadFromFolders(const std::string& name, const Folders& folders)
{
    for (const auto& folder : folders) {
        if (void* handle = loadLibrary(joinPath(folder, name)))
            return handle;
    }
    return nullptr;
}

template <class Folders>
void findInFolders(const std::string& namePattern, const Folders& folders, std::vector<std::string>& paths)
{
    // Cleared once here, because findMatching appends and the matches of all folders must add up.
    paths.clear();
    for (const auto& folder : folders)
        findMatching(joinPath(folder, namePattern), paths);
}

void replaceAll(char* text, char from, char to)
{
    for (char* p = text; p && *p; ++p) {
        if (*p == from)
            *p = to;
    }
}

} // namespace

bool fileExists(const std::string& path)
{
    struct stat st;
    return statOf(path, st);
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return statOf(path, st) && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path)
{
    struct stat st;
    return statOf(path, st) && S_ISREG(st.st_mode);
}

std::int64_t getFileSize(const std::string& path)
{
    struct stat st;
    // Zero stands for an empty file and for a failed stat alike; use fileExists to tell them
    // apart.
    return statOf(path, st) ? static_cast<std::int64_t>(st.st_size) : 0;
}

// access checks the real user and group, which can differ from the effective ones that opening a
// file uses.
bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
bool isWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }
bool isReadWritable(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

// The mode is reduced by the process umask, and a folder that already exists gives false.
bool makeDirectory(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0; }

bool makeDirectories(const std::string& path, mode_t mode)
{
    std::string p = path + "/";
    std::deque<std::string> missing;
    struct stat st;
    // Climbs until a level exists. For "/a/b/c" with only "/a" present it collects "/a/b/" and
    // "/a/b/c/", parents first. A relative path can run down to the empty text, which ends the
    // climb.
    while (!statOf(p, st)) {
        if (p.empty())
            break;
        missing.push_front(p);
        p = getParentDirectory(p, 1);
    }
    for (const std::string& level : missing) {
        // Levels made before a failure are left in place.
        if (!makeDirectory(level, mode))
            return false;
    }
    return true;
}

// Changes the working directory for every thread of the process, and with it the meaning of
// relative paths.
bool changeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }
bool setPermissions(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }
// chmod ignores the umask, so the file really becomes readable and writable for everyone.
bool setReadWriteMode(const std::string& path) { return setPermissions(path, 0666); }
// std::remove also deletes an empty folder here, not only files.
bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool removeTree(const std::string& path)
{
    // FTW_DEPTH visits the contents before their folder, which must be empty to be removed.
    // FTW_PHYS does not follow links, so a link is deleted and its target stays. The number limits
    // how many folders are held open at once.
    return ::nftw(path.c_str(), removeVisited, 10240, FTW_DEPTH | FTW_PHYS) == 0;
}

// An existing target file is replaced without notice.
bool renameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }

std::string getCurrentDirectory()
{
    char buffer[1024];
    // The buffer includes the terminating null, so a path of more than 1023 characters gives an
    // empty text.
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string getRealPath(const std::string& path)
{
    // Every part of the path must exist, otherwise the result is empty.
    char* resolved = ::realpath(path.c_str(), nullptr); // a per-call buffer
    if (!resolved)
        return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string getTempDirectory() { return "/var/tmp/"; }

// basename and dirname may modify their argument: each call works on its own copy.
std::string getBaseName(const std::string& path)
{
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    // The result may point into the copy, so it is turned into a string before the copy goes away.
    // A trailing slash is ignored: "a/b/" gives "b".
    return ::basename(copy.data());
}

std::string getDirName(const std::string& path)
{
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    // A name without a slash gives ".", so findMatching searches the working directory for it.
    return ::dirname(copy.data());
}

bool listFiles(const std::string& folder, std::vector<std::string>& names)
{
    return forEachEntry(folder, [&](const std::string& name) {
        // A link to a folder counts as a folder and is left out, while a link without a target is
        // listed.
        if (!isDotEntry(name) && !isDirectory(folder + "/" + name))
            names.push_back(name);
    });
}

bool listEntries(const std::string& folder, std::vector<std::string>& names)
{
    return forEachEntry(folder, [&](const std::string& name) {
        if (!isDotEntry(name))
            names.push_back(name);
    });
}

bool findFiles(const std::string& folder, std::vector<std::string>& names, const std::string& extension, bool recursive)
{
    std::set<DirectoryId> ancestors;
    struct stat st;
    // The starting folder is entered first, so a link back to it is caught like any other loop.
    if (statOf(folder, st))
        ancestors.insert(DirectoryId(st.st_dev, st.st_ino));
    return findFilesBelow(folder, names, extension, recursive, ancestors);
}

void findMatching(const std::string& pattern, std::vector<std::string>& paths)
{
    const std::string folder = getDirName(pattern);
    const std::string glob = getBaseName(pattern);
    forEachEntry(folder, [&](const std::string& name) {
        // No flags are given, so "*" also matches names that begin with a dot.
        if (!isDotEntry(name) && ::fnmatch(glob.c_str(), name.c_str(), 0) == 0)
            paths.push_back(joinPath(folder, name));
    });
}

void findMatchingInDirs(const std::string& namePattern, const std::vector<std::string>& folders,
                        std::vector<std::string>& paths)
{
    findInFolders(namePattern, folders, paths);
}

void findMatchingInDirs(const std::string& namePattern, const std::vector<const char*>& folders,
                        std::vector<std::string>& paths)
{
    findInFolders(namePattern, folders, paths);
}

// RTLD_NOW resolves all symbols at once, so a missing one gives null here and not a failure at a
// later call.
void* loadLibrary(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW); }

void* loadLibraryFromDirs(const std::string& name, const std::vector<std::string>& folders)
{
    return loadFromFolders(name, folders);
}

void* loadLibraryFromDirs(const std::string& name, const std::vector<const char*>& folders)
{
    return loadFromFolders(name, folders);
}

std::string joinPath(const std::string& a, const std::string& b)
{
    // Only a slash at the end of the first part is noticed. An empty first part gives "/b", which
    // is an absolute path.
    if (!a.empty() && a.back() == '/')
        return a + b;
    return a + "/" + b;
}

std::string joinWithSeparator(const std::string& a, const std::string& b, const std::string& separator)
{
    // Only a separator of one character can be recognised as already present; a longer one is
    // always added.
    if (!a.empty() && std::string(1, a.back()) == separator)
        return a + b;
    return a + separator + b;
}

std::string addTrailingSlash(const std::string& path)
{
    // An empty path stays empty, since adding a slash would turn it into the root.
    if (path.empty() || path.back() == '/')
        return path;
    return path + "/";
}

bool endsWith(const char* text, const char* suffix)
{
    // Null counts as empty, and an empty suffix matches every text.
    const std::string t(text ? text : ""), s(suffix ? suffix : "");
    return s.size() <= t.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

void splitPath(const std::string& path, std::string* folder, std::string* name)
{
    const std::size_t p = path.find_last_of("\\/:");
    // The separator stays with the folder: "a/b.c" gives "a/" and "b.c". Without a separator the
    // whole text goes to the folder and the name is empty. Either output may be null.
    if (folder)
        *folder = p == std::string::npos ? path : path.substr(0, p + 1);
    if (name)
        *name = p == std::string::npos ? std::string() : path.substr(p + 1);
}

void splitExtension(const std::string& path, std::string* base, std::string* extension)
{
    const std::size_t p = path.find_last_of(".\\/:");
    // The dot must follow a character of the name itself, so "a/.profile" has no extension, while
    // "b.tar.gz" splits into "b.tar" and ".gz". Base and extension together always give the path
    // again.
    const bool has = p != std::string::npos && path[p] == '.' && p != 0 && !isSeparator(path[p - 1]);
    if (base)
        *base = has ? path.substr(0, p) : path;
    if (extension)
        *extension = has ? path.substr(p) : std::string();
}

std::string getExtension(const std::string& path, char separator)
{
    const std::size_t r = path.rfind(separator);
    if (r == std::string::npos)
        return std::string();
    const std::size_t s = path.rfind('/');
    // A separator found before the last slash belongs to a folder name: "a.b/c" has no extension.
    if (s != std::string::npos && s >= r)
        return std::string();
    // Covers a leading dot only at the start of the whole path, so ".profile" gives nothing but
    // "a/.profile" gives ".profile", unlike splitExtension.
    if (separator == '.' && (r == 0 || (r == 1 && path.compare(0, 2, "..") == 0)))
        return std::string();
    return path.substr(r);
}

std::string getParentDirectory(const std::string& path, int levels)
{
    const std::size_t last = path.find_last_of("\\/:");
    // The file name goes first and does not count as a level: for "/a/b/c.txt" the climb starts at
    // "/a/b/", one level gives "/a/" and two give "/".
    const std::string dir = last == std::string::npos ? path : path.substr(0, last + 1);
    if (levels <= 0)
        return dir;
    std::size_t end = dir.size();
    // Steps over the closing separator, so that the search below finds the one before it.
    if (end > 0 && (dir[end - 1] == '/' || dir[end - 1] == '\\'))
        --end;
    for (;;) {
        if (end == 0)
            return dir.substr(0, 1);
        const std::size_t p = dir.find_last_of(":/\\", end - 1);
        if (p == std::string::npos) {
            std::string up;
            // The relative path is used up by the current level, and each level left adds one
            // "../": "a/b" gives an empty text for one level and "../../" for three.
            for (int i = 1; i < levels; ++i)
                up += "../";
            return up;
        }
        if (p > 0 && !isSeparator(dir[p - 1])) {
            if (--levels > 0) {
                end = p;
                continue;
            }
            // The separator found is replaced by a forward slash, even if it was a backslash.
            return dir.substr(0, p) + "/";
        }
        return dir.substr(0, p + 1); // the root, or a doubled separator as in "//server"
    }
}

void toBackslashes(std::string& path) { std::replace(path.begin(), path.end(), '/', '\\'); }
// Works in place, so the text must be writable; null is accepted and ignored.
void toBackslashes(char* path) { replaceAll(path, '/', '\\'); }
void toForwardSlashes(std::string& path) { std::replace(path.begin(), path.end(), '\\', '/'); }
void toForwardSlashes(char* path) { replaceAll(path, '\\', '/'); }

void reverseBytes(void* buffer, std::size_t length)
{
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // Swaps in place, so the bytes 1 2 3 4 become 4 3 2 1; for a single number this changes its
    // byte order.
    std::reverse(bytes, bytes + length);
}

} // namespace Quennel
