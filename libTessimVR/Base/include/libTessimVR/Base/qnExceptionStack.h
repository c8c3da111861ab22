#pragma once
// Process-wide record of caught exceptions per thread key, and the error report and log
// that print it.
#include <iosfwd>
#include <map>
#include <string>

#include "qnLibraryException.h"

namespace Quennel {
namespace Exceptions {

class ExceptionStack {
public:
    using Entries = std::map<int, ErrorRecord>;   // position -> record snapshot
    using ThreadEntries = std::map<int, Entries>; // thread key -> entries

    // Records e under `threadKey`: the first recording of a key also keeps the throw
    // position (position 0), then every recording adds one entry at the given position.
    static void push(ExceptionI& e, int threadKey, const char* function, const char* sourceFile, int line);
    // A copy of the newest entry of the lowest thread key; an empty record when the stack is empty.
    static ErrorRecord top();
    static bool isEmpty();
    static void clear();
    // A copy of every entry, for readers that walk the stack.
    static ThreadEntries snapshot();

    // The internal error report: heading, title, date, every entry, support address.
    static void printReport(std::ostream& os, bool formatCodes, const std::string& title);
    // Appends the report to getLogPath(folderName, fileName); 0 on success, 4 on failure
    // (the failure is recorded on the stack, never thrown).
    static int writeReport(const char* folderName, const char* fileName, const std::string& title);
    // QUENNEL_ERROR_DIR (or the default folder) + "/" + folder + "/" + file + ".log".
    static std::string getLogPath(const std::string& folderName, const std::string& fileName);
    static std::string getDefaultLogFolder();
    static std::string getSupportAddress();
};

// Restores the process's working directory when it goes out of scope.
class DirRestorer {
public:
    explicit DirRestorer(const std::string& directory) : directory_(directory) {}
    DirRestorer(const DirRestorer&) = delete;
    DirRestorer& operator=(const DirRestorer&) = delete;
    virtual ~DirRestorer();

private:
    std::string directory_;
};

} // namespace Exceptions
} // namespace Quennel
