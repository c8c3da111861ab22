// The internal error report of the exception stack and the log file it is appended to.
#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>

#include <libTessimVR/Base/qnExceptionStack.h>
#include <libTessimVR/Base/qnFileUtils.h>
#include <libTessimVR/Base/qnStringUtils.h>

namespace Quennel {
namespace Exceptions {
namespace {

const char* const kThisFile = "TessimCore/Exception/src/qnExceptionStack";
const mode_t kLogFolderMode = 0770;

// asctime_r ends its text with a newline, so the fallback is a bare newline and the report keeps
// its line layout.
std::string localTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char buffer[64] = {};
    return asctime_r(&parts, buffer) ? std::string(buffer) : std::string("\n");
}

// The text of the failure that just happened; read before any other system call.
std::string failureText()
{
    const std::string text = errnoText();
    return text.empty() ? "No errno" : text;
}

// Puts the failure on the exception stack under key 0 instead of throwing it. The 4 becomes
// writeReport's own result, and the line comes from the caller so that the record points at the
// step that failed.
template <class Failure> int recordLogFailure(const std::string& path, const std::string& reason, int line)
{
    Failure failure("unknown()", kThisFile, line, "open", path, reason);
    ExceptionStack::push(failure, 0, "unknown()", kThisFile, line);
    return 4;
}

} // namespace

DirRestorer::~DirRestorer() { changeDirectory(directory_); }

std::string ExceptionStack::getDefaultLogFolder() { return "/var/tmp/Quennel/"; }

std::string ExceptionStack::getSupportAddress() { return "support@tessimvr.example"; }

std::string ExceptionStack::getLogPath(const std::string& folderName, const std::string& fileName)
{
    std::string folder = getDefaultLogFolder();
    getEnv("QUENNEL_ERROR_DIR", folder);
    // With the default folder, names "a" and "b" give "/var/tmp/Quennel//a/b.log"; the doubled
    // slash counts as one when the path is opened.
    return folder + "/" + folderName + "/" + fileName + ".log";
}

void ExceptionStack::printReport(std::ostream& os, bool formatCodes, const std::string& title)
{
    // This flag is shared by the whole process and keeps its new value after the report is
    // printed.
    setUseFormatCodes(formatCodes);
    if (formatCodes)
        os << "#FC(R)";
    os << std::string(28, '-') << std::endl << "QUENNEL INTERNAL ERROR REPORT " << std::endl;
    if (!title.empty())
        os << title << std::endl;
    os << localTimeText() << std::endl;
    if (formatCodes)
        os << "#FC(4)";

    // A consistent copy taken under the read lock; printing it needs no lock.
    const ThreadEntries stack = snapshot();
    for (const auto& key : stack) {
        if (stack.size() > 1)
            os << "Thread " << key.first << std::endl << std::string(40, '-') << std::endl;
        int number = static_cast<int>(key.second.size());
        // Newest entry first, numbered down to 1. A failure pushed once has two entries, so it
        // prints as 2 (where it was recorded) and 1 (where it was thrown).
        for (auto it = key.second.rbegin(); it != key.second.rend(); ++it, --number)
            os << number << ". " << it->second;
        os << std::endl;
    }
    os << std::endl << "Email to " << getSupportAddress() << std::endl;
}

int ExceptionStack::writeReport(const char* folderName, const char* fileName, const std::string& title)
{
    std::string path = getLogPath(folderName ? folderName : "", fileName ? fileName : "");
    const std::string workingDirectory = getCurrentDirectory();
    // The probe below changes directory into each prefix, so a relative log folder is
    // anchored at the working directory first.
    if (path.empty() || path[0] != '/')
        path = joinPath(workingDirectory, path);
    // Puts the process-wide working directory back on every return below.
    DirRestorer restorer(workingDirectory);

    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // A folder that exists but cannot be entered ends here too, because mkdir refuses an
        // existing name. A new folder need not be entered, since each prefix is absolute.
        if (!changeDirectory(prefix) && !makeDirectory(prefix, kLogFolderMode))
            return recordLogFailure<File::DirectoryMake>(path, failureText(), __LINE__);
    }

    std::FILE* file = std::fopen(path.c_str(), "a");
    const std::string reason = failureText();
    if (!file)
        return recordLogFailure<File::FileOpen>(path, reason, __LINE__);
    std::ostringstream report;
    // The whole report is built in memory first, so one length comparison shows whether it was
    // written completely.
    printReport(report, false, title);
    report << "\n";
    const std::string text = report.str();
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered text may reach the disk only at closing, so a full disk can show up here first. The
    // file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        return recordLogFailure<File::FileOpen>(path, failureText(), __LINE__);
    return 0;
}

} // namespace Exceptions
} // namespace Quennel
