/*
 * Tests the path helpers and the file system helpers. The first group works on strings alone and
 * uses tables of inputs and expected results, including odd ones that callers may depend on. The
 * second group builds small trees in a temporary folder of its own and checks what the functions
 * report, create, find or delete there. Tests that need relative paths change the process-wide
 * working directory and restore it before they end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <libTessimVR/Base/qnFileUtils.h>

using namespace Quennel;
using Names = std::vector<std::string>;

namespace {

// Gives each test an empty folder and removes it with removeTree, itself one of the functions
// under test.
class LibFileTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Under $TMPDIR, where the test run looks for what was left.
        std::string pattern = (std::filesystem::temp_directory_path() / "qnFileUtilsXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { removeTree(root_); }
    void touch(const std::string& relative, const std::string& text = "x") const
    {
        // The unnamed stream is closed at the end of the statement, so the contents are on disk
        // when the helper returns.
        std::ofstream(root_ + "/" + relative) << text;
    }
    // A failed ASSERT returns from this helper alone, and the calling test goes on after it.
    void folder(const std::string& relative) const { ASSERT_TRUE(makeDirectory(root_ + "/" + relative, 0755)); }
    // The order of directory entries is not defined, so listings are sorted before comparison.
    static Names sorted(Names names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string root_;
};

} // namespace

TEST(LibPathStrings, ParentDirectory)
{
    // The file name is dropped first, then one folder per level: /a/b/c/f with 1 gives /a/b/.
    // Absolute paths stop at the root. Relative ones run empty and then gain ../ for each further
    // level, so a/b/f gives an empty text with 2 and ../ with 3. Backslashes come back as forward
    // slashes, and a bare name with level 0 is returned unchanged.
    struct Case {
        const char* path;
        int levels;
        const char* parent;
    } cases[] = {
        {"/a/b/c/f", 1, "/a/b/"},
        {"/a/b/c/f", 2, "/a/"},
        {"/a/b/c/f", 3, "/"},
        {"/a/b/c/f", 9, "/"},
        {"a/b/f", 1, "a/"},
        {"a/b/f", 2, ""},
        {"a/b/f", 3, "../"},
        {"a/b/f", 4, "../../"},
        {"f", 0, "f"},
        {"f", 1, ""},
        {"//server/f", 1, "//"},
        {"C:file", 1, "C/"},
        {"a\\b\\f", 1, "a/"},
        {"/a/b/c/f", 0, "/a/b/c/"},
        {"", 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getParentDirectory(c.path, c.levels), c.parent) << c.path << " " << c.levels;
}

TEST(LibPathStrings, SplitExtension)
{
    // A dot that begins the last path component is part of the name, not an extension. A colon
    // also ends a component, so c:.x has none. A dot at the very end counts as an extension of its
    // own.
    struct Case {
        const char* path;
        const char* base;
        const char* extension;
    } cases[] = {
        {"a/b.tar.gz", "a/b.tar", ".gz"}, {"dir/.hidden", "dir/.hidden", ""},
        {".hidden", ".hidden", ""},       {"a.b/c", "a.b/c", ""},
        {"name.", "name", "."},           {"c:.x", "c:.x", ""},
        {"plain", "plain", ""},
    };
    for (const Case& c : cases) {
        std::string base, extension;
        splitExtension(c.path, &base, &extension);
        EXPECT_EQ(base, c.base) << c.path;
        EXPECT_EQ(extension, c.extension) << c.path;
    }
    std::string onlyExtension;
    // Either output may be null when the caller wants just the other part.
    splitExtension("x.y", nullptr, &onlyExtension);
    EXPECT_EQ(onlyExtension, ".y");
}

TEST(LibPathStrings, GetExtension)
{
    EXPECT_EQ(getExtension("a/b.txt", '.'), ".txt");
    // Differs from splitExtension, which finds no extension here. This function ignores a leading
    // dot at the start of the whole path, but not after a folder.
    EXPECT_EQ(getExtension("dir/.hidden", '.'), ".hidden");
    EXPECT_EQ(getExtension(".hidden", '.'), "");
    EXPECT_EQ(getExtension("..", '.'), "");
    EXPECT_EQ(getExtension("a.b/c", '.'), "");
    EXPECT_EQ(getExtension("none", '.'), "");
    // The mark can be any character, and the last one in the path decides.
    EXPECT_EQ(getExtension("k-v-w", '-'), "-w");
}

TEST(LibPathStrings, SplitPath)
{
    // A path without a separator lands in the folder part and leaves the name empty. Slash,
    // backslash and colon all separate, and the separator stays at the end of the folder.
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {{"bare", "bare", ""}, {"a/b", "a/", "b"}, {"c:x", "c:", "x"}, {"a\\b\\c", "a\\b\\", "c"}};
    for (const Case& c : cases) {
        std::string folderPart, namePart;
        splitPath(c.path, &folderPart, &namePart);
        EXPECT_EQ(folderPart, c.folder);
        EXPECT_EQ(namePart, c.name);
    }
    std::string onlyName;
    splitPath("x/y", nullptr, &onlyName);
    EXPECT_EQ(onlyName, "y");
}

TEST(LibPathStrings, JoiningAndSlashes)
{
    EXPECT_EQ(joinPath("a", "b"), "a/b");
    EXPECT_EQ(joinPath("a/", "b"), "a/b");
    // An empty folder still gets the slash, so a relative name turns into an absolute path.
    // addTrailingSlash, in contrast, leaves an empty text empty.
    EXPECT_EQ(joinPath("", "b"), "/b");
    EXPECT_EQ(joinWithSeparator("a", "b", "::"), "a::b");
    EXPECT_EQ(joinWithSeparator("a:", "b", ":"), "a:b");
    EXPECT_EQ(joinWithSeparator("", "b", "-"), "-b");
    EXPECT_EQ(addTrailingSlash(""), "");
    EXPECT_EQ(addTrailingSlash("a/"), "a/");
    EXPECT_EQ(addTrailingSlash("a"), "a/");
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_FALSE(endsWith("bc", "abc"));
    std::string s = "a/b\\c";
    toBackslashes(s);
    EXPECT_EQ(s, "a\\b\\c");
    toForwardSlashes(s);
    EXPECT_EQ(s, "a/b/c");
    char text[] = "x/y";
    toBackslashes(text);
    EXPECT_STREQ(text, "x\\y");
    toForwardSlashes(text);
    EXPECT_STREQ(text, "x/y");
    // Just the first three of the four bytes are reversed, giving 3, 2, 1, 4. The fourth shows
    // that nothing past the count is touched.
    char bytes[] = {1, 2, 3, 4};
    reverseBytes(bytes, 3);
    EXPECT_EQ(std::string(bytes, 4), std::string("\3\2\1\4", 4));
    reverseBytes(bytes, 0);
    EXPECT_EQ(bytes[0], 3);
}

TEST(LibPathStrings, PosixBaseAndDirNames)
{
    // A trailing slash is ignored, and an empty path stands for the current folder.
    EXPECT_EQ(getBaseName("/a/b/"), "b");
    EXPECT_EQ(getBaseName(""), ".");
    EXPECT_EQ(getBaseName("/"), "/");
    EXPECT_EQ(getDirName("name"), ".");
    EXPECT_EQ(getDirName("/a"), "/");
    EXPECT_EQ(getDirName("/a/b/c"), "/a/b");
    EXPECT_EQ(getTempDirectory(), "/var/tmp/");
}

TEST_F(LibFileTree, QueriesOfSinglePaths)
{
    touch("f", "12345");
    folder("d");
    EXPECT_TRUE(fileExists(root_ + "/f"));
    EXPECT_TRUE(isRegularFile(root_ + "/f"));
    EXPECT_FALSE(isDirectory(root_ + "/f"));
    EXPECT_TRUE(isDirectory(root_ + "/d"));
    EXPECT_EQ(getFileSize(root_ + "/f"), 5);
    // A missing file reports size 0, the same as an empty one, so the size alone does not prove
    // that a file exists.
    EXPECT_EQ(getFileSize(root_ + "/missing"), 0);
    EXPECT_FALSE(fileExists(root_ + "/missing"));
    EXPECT_TRUE(isReadWritable(root_ + "/f"));
    EXPECT_TRUE(setReadWriteMode(root_ + "/f"));
    struct stat st;
    ASSERT_EQ(stat((root_ + "/f").c_str(), &st), 0);
    // The mask removes the file type bits. The mode must be exactly 0666, whatever the process's
    // umask took away when the file was created.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(renameFile((root_ + "/f").c_str(), (root_ + "/g").c_str()));
    EXPECT_TRUE(isRegularFile(root_ + "/g"));
    EXPECT_TRUE(removeFile(root_ + "/g"));
    EXPECT_FALSE(removeFile(root_ + "/g"));
    // root_ is resolved too, since the temporary folder may lie behind a link.
    EXPECT_EQ(getRealPath(root_ + "/d/../d"), getRealPath(root_) + "/d");
    EXPECT_EQ(getRealPath(root_ + "/nothing"), "");
}

TEST_F(LibFileTree, MakeDirectoriesCreatesEveryLevel)
{
    EXPECT_TRUE(makeDirectories(root_ + "/x/y/z", 0755));
    EXPECT_TRUE(isDirectory(root_ + "/x/y/z"));
    // An existing path is a success here, while makeDirectory fails on one.
    EXPECT_TRUE(makeDirectories(root_ + "/x/y/z", 0755)) << "an existing path";
    EXPECT_TRUE(makeDirectories("", 0755));
    EXPECT_FALSE(makeDirectory(root_ + "/x", 0755)) << "exists already";
    touch("file");
    // A plain file in the middle of the path cannot hold a folder, so the call has to fail.
    EXPECT_FALSE(makeDirectories(root_ + "/file/below", 0755));

    const std::string cwd = getCurrentDirectory();
    // The working directory applies to the whole process, so it is restored before the result is
    // checked by its absolute path.
    ASSERT_TRUE(changeDirectory(root_));
    EXPECT_TRUE(makeDirectories("rel/one", 0755));
    EXPECT_TRUE(changeDirectory(cwd));
    EXPECT_TRUE(isDirectory(root_ + "/rel/one"));
}

TEST_F(LibFileTree, RemoveTreeRemovesEverythingButFollowsNoLinks)
{
    folder("t");
    folder("t/s");
    touch("t/s/f");
    folder("keep");
    touch("keep/k");
    // The link inside the tree points to a folder outside it. Removal must delete the link itself,
    // and the file keep/k must survive.
    ASSERT_EQ(symlink((root_ + "/keep").c_str(), (root_ + "/t/link").c_str()), 0);
    EXPECT_TRUE(removeTree(root_ + "/t"));
    EXPECT_FALSE(fileExists(root_ + "/t"));
    EXPECT_TRUE(isRegularFile(root_ + "/keep/k"));
    EXPECT_FALSE(removeTree(root_ + "/t"));
}

TEST_F(LibFileTree, ListingsSkipDotEntries)
{
    touch("a");
    touch("b.log");
    folder("sub");
    // The list starts with an entry to show that results are added behind existing ones.
    Names files{"kept"};
    EXPECT_TRUE(listFiles(root_, files));
    EXPECT_EQ(sorted(files), (Names{"a", "b.log", "kept"})) << "appends, never clears";
    Names entries;
    EXPECT_TRUE(listEntries(root_, entries));
    // listEntries also returns folders, which listFiles leaves out. Neither returns the . and ..
    // entries.
    EXPECT_EQ(sorted(entries), (Names{"a", "b.log", "sub"}));
    EXPECT_FALSE(listFiles(root_ + "/missing", entries));
}

TEST_F(LibFileTree, FindFilesFiltersAndRecurses)
{
    touch("a.txt");
    touch("b.log");
    folder("s");
    touch("s/x.txt");
    // A folder whose name ends in the extension looks like a match. It must not be listed as a
    // file, yet with a filter it is the kind of folder that is searched.
    folder("s.txt");
    touch("s.txt/y.txt");
    Names flat;
    EXPECT_TRUE(findFiles(root_, flat, "", false));
    EXPECT_EQ(sorted(flat), (Names{"a.txt", "b.log"}));
    Names deep;
    EXPECT_TRUE(findFiles(root_, deep, "", true));
    // Names are relative to the starting folder and include the subfolders.
    EXPECT_EQ(sorted(deep), (Names{"a.txt", "b.log", "s.txt/y.txt", "s/x.txt"}));
    Names filtered;
    EXPECT_TRUE(findFiles(root_, filtered, ".txt", true));
    EXPECT_EQ(sorted(filtered), (Names{"a.txt", "s.txt/y.txt"})) << "only folders with the extension are entered";
    EXPECT_FALSE(findFiles(root_ + "/missing", filtered, "", true));
}

TEST_F(LibFileTree, FindFilesEndsOnLinkCycles)
{
    folder("a");
    touch("a/f");
    // The first link leads back to root_ and the second to its own folder a. Following them
    // without a check would never end or would list a/f again under longer names.
    ASSERT_EQ(symlink("..", (root_ + "/a/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (root_ + "/a/self").c_str()), 0);
    Names names;
    EXPECT_TRUE(findFiles(root_, names, "", true));
    EXPECT_EQ(sorted(names), (Names{"a/f"}));
}

TEST_F(LibFileTree, FindMatchingGlobs)
{
    touch("a.log");
    touch("b.log");
    touch("c.txt");
    touch(".hidden.log");
    Names paths;
    findMatching(root_ + "/*.log", paths);
    // The star also matches a leading dot, unlike in a shell, and results carry the folder from
    // the pattern.
    EXPECT_EQ(sorted(paths), (Names{root_ + "/.hidden.log", root_ + "/a.log", root_ + "/b.log"}));

    folder("two");
    touch("two/d.log");
    // This search replaces the list, so stale disappears, unlike with listFiles. A folder that
    // does not exist is passed over.
    Names inDirs{"stale"};
    findMatchingInDirs("*.log", std::vector<std::string>{root_ + "/two", root_ + "/none"}, inDirs);
    EXPECT_EQ(inDirs, (Names{root_ + "/two/d.log"}));
    const std::string two = root_ + "/two";
    findMatchingInDirs("d.*", std::vector<const char*>{two.c_str()}, inDirs);
    EXPECT_EQ(inDirs, (Names{root_ + "/two/d.log"}));

    const std::string cwd = getCurrentDirectory();
    ASSERT_TRUE(changeDirectory(root_));
    Names relative;
    // A pattern without a folder searches the working directory, and the result gains a ./ prefix.
    findMatching("c.*", relative);
    EXPECT_TRUE(changeDirectory(cwd));
    EXPECT_EQ(relative, (Names{"./c.txt"}));
}

TEST_F(LibFileTree, LibrariesLoadFromTheFirstFolderThatHasThem)
{
    EXPECT_EQ(loadLibrary(root_ + "/missing.so"), nullptr);
    // The C library is found in its own folder; a folder without it is skipped.
    void* handle = loadLibraryFromDirs(
        "libc.so.6", std::vector<std::string>{root_, "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"});
#if defined(__x86_64__)
    // The folders listed above are the usual ones on 64-bit x86 Linux, so a handle is expected on
    // that platform alone.
    EXPECT_NE(handle, nullptr);
#endif
    // Just the given folders are tried. The system loader's own search, which could find this
    // library by its bare name, must not step in.
    EXPECT_EQ(loadLibraryFromDirs("libc.so.6", std::vector<const char*>{root_.c_str()}), nullptr);
    (void)handle;
}
