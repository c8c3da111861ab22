// Writing scripts and pictures onto links, pipes and missing folders: the
// thing named must never be swapped for a plain file.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace AmbrelTest;

namespace {

// The format gives a picture 4 pixels wide, which the link test reads back. FILE is replaced by
// writeScriptTo.
const char* const kScript = R"({"nodes": [{"class": "Constant", "name": "C", "knobs": {"format": "{4 2 1}"}},
  {"class": "Write", "name": "Out", "inputs": ["C"], "knobs": {"file": "FILE"}}]})";

std::string writeScriptTo(const std::string& file)
{
    std::string s = kScript;
    // The search is case-sensitive, so it passes over the knob name `file` and finds the capitals.
    // The 4 is the length of that word. The path goes in unescaped and must be valid inside a JSON
    // string.
    s.replace(s.find("FILE"), 4, file);
    return s;
}

bool isLink(const std::string& path)
{
    // lstat looks at the name itself, while stat would follow the link and report its target. A
    // missing path gives false.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isFifo(const std::string& path)
{
    // lstat again, so a plain file or a link put in the pipe's place is noticed.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Everything a writer puts into the fifo, read on another thread.
std::future<std::string> drain(const std::string& fifo)
{
    // Opening a fifo for reading waits until a writer opens it, so this needs a thread of its own.
    // With a deferred launch nothing would run before get(). The path is captured by value because
    // the caller passes a temporary. The future's destructor waits for the thread, so the reader
    // must be able to finish even when a test fails early.
    return std::async(std::launch::async, [fifo] {
        std::string text;
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0)
            return text;
        char buf[4096];
        // read returns 0 once the last writer has closed its end, and a negative number on an
        // error. Either one ends the loop.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        ::close(fd);
        return text;
    });
}

} // namespace

TEST(WriteTargets, SaveOntoALinkUpdatesItsTargetAndKeepsTheLink)
{
    ScratchDir dir;
    writeText(dir.file("real.json"), writeScriptTo("a.png"));
    // A relative target is resolved from the folder of the link, so this points to the real.json
    // beside it.
    ASSERT_EQ(::symlink("real.json", dir.file("link.json").c_str()), 0);
    // The link is reached in two ways: as the script saved in place, and as the -o target. The
    // second round loads what the first one saved.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"save", dir.file("link.json")},
          std::vector<std::string>{"save", dir.file("real.json"), "-o", dir.file("link.json")}}) {
        const RunResult r = runAmbrel(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(isLink(dir.file("link.json")));
        EXPECT_NE(readText(dir.file("real.json")).find("\"Constant\""), std::string::npos);
        // Exactly these two names may remain, so a temporary file left by the save fails the test
        // too.
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"link.json", "real.json"}));
    }
}

TEST(WriteTargets, SaveIntoAPipeWritesTheTextIntoIt)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), writeScriptTo("a.png"));
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // The reader starts before the save, because opening the pipe for writing would otherwise wait
    // for one.
    auto text = drain(dir.file("pipe"));
    const RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("pipe")});
    // Lets the reader go should the save never have opened the pipe.
    const int unblock = ::open(dir.file("pipe").c_str(), O_WRONLY | O_NONBLOCK);
    // The non-blocking open fails when nobody is reading, which is normal once the reader has
    // finished. If it succeeds, closing the descriptor gives the waiting reader its end of file.
    if (unblock >= 0)
        ::close(unblock);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // get() waits until the reader is done, so the whole text is compared. This is why the reader
    // had to be released first.
    EXPECT_NE(text.get().find("\"Write\""), std::string::npos);
    EXPECT_TRUE(isFifo(dir.file("pipe")));
}

TEST(WriteTargets, SaveToDashPrintsTheScript)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), writeScriptTo("a.png"));
    const RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"Constant\""), std::string::npos);
    // The dash must not be taken for a file name, so no file called "-" may appear.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
}

TEST(WriteTargets, WriteThroughALinkFillsItsTarget)
{
    ScratchDir dir;
    ::mkdir(dir.file("sub").c_str(), 0700);
    // The link may point to a file that does not exist, but the folder sub has to be there. The
    // render must create the picture at the link's target.
    ASSERT_EQ(::symlink("sub/real.png", dir.file("out.png").c_str()), 0); // not made yet
    writeText(dir.file("s.json"), writeScriptTo(dir.file("out.png")));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(isLink(dir.file("out.png")));
    EXPECT_EQ(readFixture(dir.file("sub/real.png")).width, 4);
    // The list shows the folder sub itself and not what is in it, so this checks that nothing
    // extra was left beside the link.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.png", "s.json", "sub"}));
}

TEST(WriteTargets, WriteRefusesAPipe)
{
    ScratchDir dir;
    // Nobody reads this pipe, so an ordinary open for writing would wait and the run would not
    // end. The refusal has to come before that.
    ASSERT_EQ(::mkfifo(dir.file("out.png").c_str(), 0600), 0);
    writeText(dir.file("s.json"), writeScriptTo(dir.file("out.png")));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(dir.file("out.png") + ": not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(isFifo(dir.file("out.png")));
}

TEST(WriteTargets, WriteIntoAMissingFolderNamesTheFolderAndReportsNoFrameDone)
{
    ScratchDir dir;
    // Two levels are missing, and the message is expected to give the full folder of the picture,
    // nodir/sub, not just the first missing part.
    writeText(dir.file("s.json"), writeScriptTo(dir.file("nodir/sub/x.png")));
    const RunResult r = runAmbrel({"render", dir.file("s.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("folder " + dir.file("nodir/sub") + " does not exist"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".tmp."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 1"), std::string::npos) << r.err;
}

// A folder that takes no new file (here one of the kernel's, refused also to root) is
// named with the reason, not through the libraries' words about the temporary file.
TEST(WriteTargets, WriteIntoAFolderThatTakesNoNewFileNamesTheFolder)
{
    // An EXR and a PNG name are tried, because the same message is expected for both formats.
    for (const char* name : {"/proc/ambrel-no-such-file.exr", "/proc/ambrel-no-such-file.png"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        writeText(dir.file("s.json"), writeScriptTo(name));
        const RunResult r = runAmbrel({"render", dir.file("s.json")});
        EXPECT_EQ(r.exitCode, 1);
        // The expected text stops at the opening bracket, so the system's own wording of the
        // reason is not pinned.
        EXPECT_NE(r.err.find(std::string(name) + ": cannot write: no new file can be made in /proc ("),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(".tmp."), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("frame 1"), std::string::npos) << r.err;
    }
}

// A script that cannot be saved says why: the folder missing, or the system's reason.
TEST(WriteTargets, SaveThatCannotWriteSaysWhy)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), writeScriptTo(dir.file("x.png")));
    // On Linux /dev/full can be opened, but each write to it fails for lack of space. It covers an
    // error that comes after opening, while the missing folder fails before that.
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("nodir/sub/x.json"), "cannot write the script: folder " + dir.file("nodir/sub") + " does not exist"},
        {"/dev/full", "cannot write the script: No space left on device"},
    };
    for (const auto& [out, message] : cases) {
        SCOPED_TRACE(out);
        const RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(out + ": " + message), std::string::npos) << r.err;
    }
}
