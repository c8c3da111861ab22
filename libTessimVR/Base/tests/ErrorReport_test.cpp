/*
 * Tests the report text that ExceptionStack prints and the log files it writes. A test pushes
 * exceptions or provokes a failed write, then compares the printed string, the log file's contents
 * or the newest record on the stack. The stack, QUENNEL_ERROR_DIR and the working directory belong
 * to the whole process, so the fixture resets the first two around the tests, and the test that
 * changes the directory goes back itself. Log files go under a fresh temporary folder that the
 * fixture removes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <libTessimVR/Base/qnExceptionStack.h>
#include <libTessimVR/Base/qnFileUtils.h>

using namespace Quennel::Exceptions;

namespace {

class LibErrorReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ExceptionStack::clear();
        // Under $TMPDIR, where the test run looks for what was left.
        std::string pattern = (std::filesystem::temp_directory_path() / "qnErrorReportXXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, which is why pattern is a
        // modifiable string. A failure here returns before root_ is set, and GoogleTest then skips
        // the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        ExceptionStack::clear();
        unsetenv("QUENNEL_ERROR_DIR");
        Quennel::removeTree(root_);
    }
    // Renders the report with format codes off, so the expected texts contain no markers.
    static std::string report(const std::string& title)
    {
        std::ostringstream out;
        ExceptionStack::printReport(out, false, title);
        return out.str();
    }
    static std::string fileText(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string root_;
};

} // namespace

TEST_F(LibErrorReport, HeadingTitleAndNumberedEntries)
{
    OutOfMemory e("unknown()", "qnTexture", 96, 640, "Image allocation");
    ExceptionStack::push(e, 0, "unknown()", "qnMultiThreader", 12);
    const std::string text = report("Stitch failed");
    // The title line of the report ends in a space before its line break. Searching backwards from
    // position 0 can match only at the start, so this is a starts-with check.
    const std::string heading = std::string(28, '-') + "\nQUENNEL INTERNAL ERROR REPORT \nStitch failed\n";
    EXPECT_EQ(text.rfind(heading, 0), 0u) << text;
    // One push into an empty key makes two entries: the throw position as number 1 and the
    // recording position as number 2. Line numbers are padded to four digits, so 12 prints as
    // 0012.
    const std::size_t second = text.find("2.  [ Err 0005]\n   qnMultiThreader(0012)\n");
    const std::size_t first = text.find("1.  [ Err 0005]\n   qnTexture(0096)\n");
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(second, first) << "newest entry first";
    EXPECT_EQ(text.find("Thread "), std::string::npos) << "one key has no section heading";
    EXPECT_NE(text.find("\n\nEmail to " + ExceptionStack::getSupportAddress() + "\n"), std::string::npos);
}

TEST_F(LibErrorReport, EmptyTitleIsFollowedByTheDateAndABlankLine)
{
    const std::string text = report("");
    const std::string heading = std::string(28, '-') + "\nQUENNEL INTERNAL ERROR REPORT \n";
    ASSERT_EQ(text.rfind(heading, 0), 0u);
    // Without a title the date comes straight after the heading, so the first line break past the
    // heading ends the date line and the next character must be the blank line's break.
    const std::size_t dateEnd = text.find('\n', heading.size());
    ASSERT_NE(dateEnd, std::string::npos);
    EXPECT_EQ(text[dateEnd + 1], '\n');
    EXPECT_NE(text.find(" 20", heading.size()), std::string::npos) << "asctime form with the year";
}

TEST_F(LibErrorReport, SeveralKeysGetThreadSections)
{
    BadValue a(QN_THROW_SITE("a"), "x");
    BadValue b(QN_THROW_SITE("b"), "y");
    // Two different keys are needed here, since a report with one key prints no thread headings.
    // Sections come in ascending key order.
    ExceptionStack::push(a, 0, "unknown()", "w", 1);
    ExceptionStack::push(b, 3, "unknown()", "w", 2);
    const std::string text = report("");
    const std::string rule = std::string(40, '-') + "\n";
    const std::size_t zero = text.find("Thread 0\n" + rule);
    const std::size_t three = text.find("Thread 3\n" + rule);
    ASSERT_NE(zero, std::string::npos) << text;
    ASSERT_NE(three, std::string::npos) << text;
    EXPECT_LT(zero, three);
}

TEST_F(LibErrorReport, FormatCodesMarkTheReport)
{
    std::ostringstream out;
    ExceptionStack::printReport(out, true, "");
    EXPECT_EQ(out.str().rfind("#FC(R)---", 0), 0u);
    // Printing with codes turns on the process-wide flag and leaves it on. It is switched off
    // again below, or later tests would get markers in their texts.
    EXPECT_TRUE(getUseFormatCodes());
    setUseFormatCodes(false);
}

TEST_F(LibErrorReport, LogPathFollowsTheEnvironment)
{
    unsetenv("QUENNEL_ERROR_DIR");
    EXPECT_EQ(ExceptionStack::getLogPath("a", "b"), ExceptionStack::getDefaultLogFolder() + "/a/b.log");
    // A variable that is set but empty still counts as set: the folder part becomes empty and the
    // path starts at the root, instead of falling back to the default folder.
    setenv("QUENNEL_ERROR_DIR", "", 1);
    EXPECT_EQ(ExceptionStack::getLogPath("a", "b"), "/a/b.log");
    setenv("QUENNEL_ERROR_DIR", "/x/y", 1);
    EXPECT_EQ(ExceptionStack::getLogPath("a", "b"), "/x/y/a/b.log");
}

TEST_F(LibErrorReport, ReportIsAppendedToTheLog)
{
    // The logs folder does not exist yet, so the first writeReport has to create it along with the
    // Stitcher folder below it.
    setenv("QUENNEL_ERROR_DIR", (root_ + "/logs").c_str(), 1);
    const std::string cwd = Quennel::getCurrentDirectory();
    BadValue e(QN_THROW_SITE("t"), "x");
    ExceptionStack::push(e, 0, "unknown()", "w", 1);
    ASSERT_EQ(ExceptionStack::writeReport("Stitcher", "errors", "first"), 0);
    ASSERT_EQ(ExceptionStack::writeReport("Stitcher", "errors", "second"), 0);
    // Writing a report must leave the caller's working directory as it was.
    EXPECT_EQ(Quennel::getCurrentDirectory(), cwd);
    const std::string text = fileText(root_ + "/logs/Stitcher/errors.log");
    const std::size_t first = text.find("first\n");
    const std::size_t second = text.find("second\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "each report ends with an extra line break";
}

TEST_F(LibErrorReport, RelativeLogFolderIsAnchoredAtTheWorkingDirectory)
{
    const std::string cwd = Quennel::getCurrentDirectory();
    ASSERT_TRUE(Quennel::changeDirectory(root_));
    setenv("QUENNEL_ERROR_DIR", "rel/logs", 1);
    EXPECT_EQ(ExceptionStack::writeReport("f", "n", ""), 0);
    EXPECT_TRUE(Quennel::isRegularFile(root_ + "/rel/logs/f/n.log"));
    // The temporary folder may itself be reached through a link, so root_ is resolved before it is
    // compared with the current directory.
    EXPECT_EQ(Quennel::getCurrentDirectory(), Quennel::getRealPath(root_));
    Quennel::changeDirectory(cwd);
}

TEST_F(LibErrorReport, UncreatableFolderRecordsDirectoryMake)
{
    const std::string blocker = root_ + "/plainfile";
    // The temporary stream closes at the end of the statement, so the plain file is on disk before
    // a folder is wanted at the same path.
    std::ofstream(blocker) << "x";
    setenv("QUENNEL_ERROR_DIR", blocker.c_str(), 1);
    const std::string cwd = Quennel::getCurrentDirectory();
    EXPECT_EQ(ExceptionStack::writeReport("f", "n", "t"), 4);
    EXPECT_EQ(Quennel::getCurrentDirectory(), cwd);
    // The stack was empty, so the top entry is the one writeReport recorded about its own failure.
    // Its arguments are the operation, the full path of the log file rather than of the folder,
    // and the system's error text.
    const ErrorRecord top = ExceptionStack::top();
    EXPECT_STREQ(top.getTypeName(), "DirectoryMake");
    ASSERT_EQ(top.getArgumentCount(), 3);
    EXPECT_STREQ(top.getArguments().at(0).getText(), "open");
    EXPECT_EQ(top.getArguments().at(1).getString(), blocker + "/f/n.log");
    EXPECT_EQ(top.getArguments().at(2).getString(), std::strerror(EEXIST));
    EXPECT_FALSE(Quennel::fileExists(blocker + "/f"));
}

TEST_F(LibErrorReport, UnopenableLogFileRecordsFileOpen)
{
    setenv("QUENNEL_ERROR_DIR", root_.c_str(), 1);
    ASSERT_TRUE(Quennel::makeDirectories(root_ + "/f/n.log", 0700)); // a folder where the file goes
    EXPECT_EQ(ExceptionStack::writeReport("f", "n", "t"), 4);
    const ErrorRecord top = ExceptionStack::top();
    EXPECT_STREQ(top.getTypeName(), "FileOpen");
    // The folders could be used, so the failure moves on to opening the log. Opening a directory
    // for writing gives EISDIR, and that text must survive into the record.
    EXPECT_EQ(top.getArguments().at(2).getString(), std::strerror(EISDIR));
}
