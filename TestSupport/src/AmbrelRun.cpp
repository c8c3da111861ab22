/*
 * Runs a program as a child process whose output goes to files in a capture folder, then waits for
 * it and reads the files back. Every run passes through startProcess() and finishAmbrel(); the
 * other run functions differ in how they build the arguments and in how many children they start
 * before waiting. The capture folder must exist until finishAmbrel() has returned.
 */
#include "TestSupport/AmbrelRun.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace TessimTest {

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // If the file did not open, nothing is inserted and the result is the empty string.
    s << in.rdbuf();
    return s.str();
}

const char* ambrelExecutable() { return AMBREL_EXE; }

// Changes this process's own environment, which children started later inherit. An existing
// "detect_leaks=0" becomes "detect_leaks=0:quarantine_size_mb=0".
FreedBlocksReturned::FreedBlocksReturned()
{
    if (!kAddressSanitizer)
        return;
    const char* given = getenv("ASAN_OPTIONS");
    // Remembered apart from the text, so that a variable that was unset is removed again rather
    // than left behind empty.
    had_ = given != nullptr;
    options_ = given ? given : "";
    // The later of two settings wins.
    setenv("ASAN_OPTIONS", (options_ + (options_.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
}

FreedBlocksReturned::~FreedBlocksReturned()
{
    if (!kAddressSanitizer)
        return;
    if (had_)
        setenv("ASAN_OPTIONS", options_.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

namespace {

// Everything the child does between fork and exec is async-signal-safe or
// ends in _exit: the test process may have threads running.
Running startProcess(const char* program, const std::vector<std::string>& argv, const std::string& captureDir,
                     const AmbrelSetup& setup)
{
    Running run;
    run.outPath = captureDir + "/ambrel.out";
    run.errPath = captureDir + "/ambrel.err";
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the child has
    // called execv.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(run.outPath.c_str(), "w", stdout))
            _exit(126);
        // With one stream, both descriptors share a single open file and its write position, so
        // the texts interleave instead of overwriting each other. No error file is then created,
        // and err reads back empty.
        if (setup.oneStream ? dup2(fileno(stdout), fileno(stderr)) < 0 : !freopen(run.errPath.c_str(), "w", stderr))
            _exit(126);
        if (!setup.workingDir.empty() && chdir(setup.workingDir.c_str()) != 0)
            _exit(126);
        if (!setup.pluginPath.empty())
            setenv("AMBREL_PLUGIN_PATH", setup.pluginPath.c_str(), 1);
        execv(program, args.data());
        // Reached only when execv fails. Status 127 means the program could not be started, 126
        // that its surroundings could not be set up.
        _exit(127);
    }
    // A failed fork leaves -1 here, which finishAmbrel() takes as a run that never started.
    run.pid = pid;
    return run;
}

} // namespace

Running startAmbrel(const std::vector<std::string>& args, const std::string& captureDir, const AmbrelSetup& setup)
{
    std::vector<std::string> argv{AMBREL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return startProcess(AMBREL_EXE, argv, captureDir, setup);
}

std::string signalName(int signal)
{
    const char* abbrev = sigabbrev_np(signal);
    const char* text = strsignal(signal);
    std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
    if (text)
        name += std::string(" (") + text + ")";
    return name;
}

std::string lastLines(const std::string& text, int count)
{
    // Walks back one newline per line wanted, after stepping over a final one so that it does not
    // count as an empty line. For "a\nb\nc\n" and 2, start goes from 5 to 3 to 1, and the text
    // after position 1 is "b\nc\n".
    std::size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n')
        --start;
    for (int n = 0; n < count && start > 0; ++n) {
        const std::size_t nl = text.rfind('\n', start - 1);
        start = nl == std::string::npos ? 0 : nl;
        if (nl == std::string::npos)
            break;
    }
    return text.substr(start > 0 ? start + 1 : 0);
}

RunResult finishAmbrel(const Running& run)
{
    RunResult r;
    int status = 0;
    struct rusage usage = {};
    // wait4 reports the resource use of this one child, so the peak is not mixed with that of
    // other runs. The pid check keeps a failed start from waiting for some other child.
    const bool waited = run.pid > 0 && wait4(run.pid, &status, 0, &usage) == run.pid;
    r.peakKilobytes = usage.ru_maxrss;
    if (waited && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    if (waited && WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    // Read only after the wait, when the child has finished writing.
    r.out = readText(run.outPath);
    r.err = readText(run.errPath);
    // A killed child says nothing itself; without this a crash under load leaves only "-1".
    if (r.signal != 0) {
        std::fprintf(stderr, "ambrel (pid %d) was killed by %s%s\n", run.pid, signalName(r.signal).c_str(),
                     WCOREDUMP(status) ? ", core dumped" : "");
        std::fprintf(stderr, "its last lines of standard output:\n%s\n", lastLines(r.out, 20).c_str());
        std::fprintf(stderr, "its last lines of standard error:\n%s\n", lastLines(r.err, 20).c_str());
    }
    return r;
}

RunResult runAmbrel(const std::vector<std::string>& args, const AmbrelSetup& setup)
{
    ScratchDir capture;
    return finishAmbrel(startAmbrel(args, capture.path(), setup));
}

std::vector<RunResult> runAmbrelAll(const std::vector<std::vector<std::string>>& runs, const AmbrelSetup& setup)
{
    std::vector<std::unique_ptr<ScratchDir>> captures;
    std::vector<Running> running;
    // All children are started before the first wait, so they run at the same time. Each needs its
    // own folder because the capture file names are fixed.
    for (const auto& args : runs) {
        captures.push_back(std::make_unique<ScratchDir>());
        running.push_back(startAmbrel(args, captures.back()->path(), setup));
    }
    std::vector<RunResult> results;
    for (const Running& r : running)
        results.push_back(finishAmbrel(r));
    return results;
}

RunResult runAmbrelLine(const std::string& arguments, const AmbrelSetup& setup)
{
    ScratchDir capture;
    // The shell only splits the line; `exec` leaves `ambrel` as the process waited for.
    const std::vector<std::string> argv{"sh", "-c", "exec \"$0\" " + arguments, AMBREL_EXE};
    // The executable is passed as $0 and quoted in the command, so a path with spaces stays one
    // word while the shell splits the arguments.
    return finishAmbrel(startProcess("/bin/sh", argv, capture.path(), setup));
}

std::string runAmbrelText(const std::string& arguments, int* exitCode, AmbrelSetup setup)
{
    // The setup is taken by value, so the caller's own keeps its setting.
    setup.oneStream = true;
    const RunResult r = runAmbrelLine(arguments, setup);
    *exitCode = r.exitCode;
    return r.out;
}

} // namespace TessimTest
