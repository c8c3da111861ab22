// The `ambrel` command line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace Ambrel {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrameRange {
    int first = 1;
    int last = 1;
};

// The largest `--datum`: an index of OpenHMD's device list, of which the device library
// reads the low 8 bits.
constexpr unsigned long long kLargestDatum = 255;

struct CommandLine {
    std::string command; // "render", "info", "metadata", "save", "python", "press", "execute", "monitor", "help"
    std::string script;  // render, metadata, save, press, execute; python: the .py file
    std::vector<std::string> scriptArgs; // python: what follows the file (sys.argv[1:])
    std::string knob;                    // press: NODE.KNOB
    bool save = false;                   // press --save
    std::vector<std::string> nodes;      // -n, may repeat for render
    bool hasFrames = false;              // -F given
    FrameRange frames;
    std::string output;     // -o
    std::string className;  // info CLASS
    std::string view;       // --view NAME (metadata)
    int threads = 0;        // -j N; 0 = one per CPU
    bool quiet = false;     // -q: no progress
    bool answerYes = false; // --yes / --no: operators' and scripts' questions
    // monitor: --list, --datum N, --mode mono|stereo, --frames N (repaints), --screenshot FILE
    bool listDevices = false;
    bool hasDatum = false;
    unsigned long long datum = 0; // at most kLargestDatum
    bool stereo = false;
    int repaints = 120;
    std::string screenshot;
    double memoryLimitGB =
        0; // --memory-limit GB: the most one image may take; 0 = AMBREL_MEMORY_LIMIT or half the memory
};

// "--memory-limit" and AMBREL_MEMORY_LIMIT: a number of gigabytes above 0.
// Throws UsageError naming `what`.
double parseMemoryLimit(const std::string& text, const std::string& what);

// Throws UsageError with a one-line reason.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// "1-3", "7", "-2-4", "-5--3".
FrameRange parseFrameRange(const std::string& text);

const char* usageText();

} // namespace Ambrel
