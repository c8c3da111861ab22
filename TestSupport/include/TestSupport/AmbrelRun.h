// The built `ambrel` started as a subprocess on a script, a Python file or any
// command, with its standard output, standard error and exit status read back;
// and the scratch folders such runs work in.
#pragma once

#include <TestSupport/ScratchDir.h>

#include <string>
#include <utility>
#include <vector>

namespace TessimTest {

struct RunResult {
    int exitCode = -1;      // -1: killed by a signal (a crash) or never started
    int signal = 0;         // the signal that ended it, 0 when it exited
    std::string out;        // standard output
    std::string err;        // standard error
    long peakKilobytes = 0; // the run's peak resident memory (runs started in the background)
};

struct AmbrelSetup {
    AmbrelSetup(std::string plugins = {}, std::string folder = {})
        : pluginPath(std::move(plugins)), workingDir(std::move(folder))
    {}
    // AMBREL_PLUGIN_PATH of the run; empty: the test's own environment decides.
    std::string pluginPath;
    // Folder the run starts in; empty: the test's own.
    std::string workingDir;
    // Standard error into `out` as well, interleaved as written (`err` stays empty).
    bool oneStream = false;
};

// `ambrel` running in the background; its output goes to files in the capture folder.
struct Running {
    int pid = -1;
    std::string outPath, errPath;
};
Running startAmbrel(const std::vector<std::string>& args, const std::string& captureDir, const AmbrelSetup& setup = {});
RunResult finishAmbrel(const Running& running);

// One run, to its end.
RunResult runAmbrel(const std::vector<std::string>& args, const AmbrelSetup& setup = {});
// Several runs at once (each `ambrel` takes a while to start); results in the
// order of the runs.
std::vector<RunResult> runAmbrelAll(const std::vector<std::vector<std::string>>& runs, const AmbrelSetup& setup = {});
// The arguments as one command line, split and unquoted as the shell does.
RunResult runAmbrelLine(const std::string& arguments, const AmbrelSetup& setup = {});
// The same with both streams as one text, as a terminal shows them, and the exit status.
std::string runAmbrelText(const std::string& arguments, int* exitCode, AmbrelSetup setup = {});

// "SIGSEGV (Segmentation fault)" and the like.
std::string signalName(int signal);
// The last `count` lines of a text (all of it when shorter).
std::string lastLines(const std::string& text, int count);

// The executable the runs start.
const char* ambrelExecutable();

// Whether this build (and so the `ambrel` it runs) is under AddressSanitizer, whose
// processes hold shadow memory and a quarantine of freed blocks beside their own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
// A bound on a child's peak memory, doubled under the sanitizer for its own share.
constexpr long memoryBound(long bound) { return kAddressSanitizer ? 2 * bound : bound; }
// While one lives, the children started under the sanitizer give freed blocks straight
// back, so memory that a run frees and takes again counts once, as without it.
class FreedBlocksReturned {
public:
    FreedBlocksReturned();
    ~FreedBlocksReturned();
    FreedBlocksReturned(const FreedBlocksReturned&) = delete;
    FreedBlocksReturned& operator=(const FreedBlocksReturned&) = delete;

private:
    bool had_ = false;
    std::string options_;
};

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path); // empty when the file cannot be read

} // namespace TessimTest
