/*
 * Path helpers for writers: resolveFileTarget follows links one hop at a time, so a link to a
 * missing file still yields the name it points at.
 */
#include "FileTarget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace Ambrel {

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string folderOfExecutable()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating null, so the length comes from n.
    return n > 0 ? folderOf(std::string(buf, size_t(n))) : "";
}

FileTarget resolveFileTarget(const std::string& path)
{
    FileTarget t;
    t.path = path;
    struct stat st {};
    // Bounded, so that a loop of links ends; the last name is then used as is.
    for (int hops = 0; hops < 40 && ::lstat(t.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        std::vector<char> buf(4096);
        const ssize_t n = ::readlink(t.path.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0)
            break;
        const std::string next(buf.data(), size_t(n));
        // A relative link counts from the link's own folder: "/a/l" pointing at "b/c" becomes
        // "/a/b/c".
        t.path = next[0] == '/' ? next : folderOf(t.path) + next;
    }
    // Still a link: the hops ran out or readlink failed.
    if (::lstat(t.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        t.linkLoop = true;
        return t;
    }
    if (::stat(t.path.c_str(), &st) == 0) {
        t.exists = true;
        t.regular = S_ISREG(st.st_mode);
        t.folder = S_ISDIR(st.st_mode);
    }
    return t;
}

} // namespace Ambrel
