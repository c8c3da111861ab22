// BLAS in ambrel runs on one thread whatever the environment the user started it with.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace AmbrelTest;

namespace {

int threadCount(int pid)
{
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct DuringRender {
    int threads = 0;
    bool blasLoaded = false;
};

// The process's threads while a test operator below a file read waits inside its render.
DuringRender threadsDuringRender(const ScratchDir& dir)
{
    ScratchDir capture;
    const Running run = startAmbrel({"render", dir.file("s.json"), "-q", "-j", "1"}, capture.path());
    for (int i = 0; i < 2000 && readText(run.errPath).find("waiting") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Threads that are started by a library's loading are up by now; let any late one show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DuringRender d;
    d.threads = threadCount(run.pid);
    d.blasLoaded = readText("/proc/" + std::to_string(run.pid) + "/maps").find("openblas") != std::string::npos;
    kill(run.pid, SIGINT);
    finishAmbrel(run);
    return d;
}

} // namespace

TEST(BlasThreads, AmbrelSetsOpenBlasToOneThreadWithTheThreadVariablesUnset)
{
    // The suite's own runs set these; the host has to do without them.
    unsetenv("OPENBLAS_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    unsetenv("GOTO_NUM_THREADS");
    ScratchDir dir;
    writeText(dir.file("blas.py"),
              "import ctypes, os\n"
              "names = sorted({l.split()[-1] for l in open('/proc/self/maps') if 'openblas' in l.split()[-1]})\n"
              "for n in names:\n"
              "    lib = ctypes.CDLL(n, mode=os.RTLD_NOLOAD)\n"
              "    if hasattr(lib, 'openblas_get_num_threads'):\n"
              "        print(n, lib.openblas_get_num_threads())\n"
              "print('env', os.environ.get('OPENBLAS_NUM_THREADS'))\n");
    const RunResult r = runAmbrel({"python", dir.file("blas.py")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Every OpenBLAS in the process reports one thread; the setting also reaches one loaded later.
    EXPECT_NE(r.out.find("env 1\n"), std::string::npos) << r.out;
    for (size_t at = r.out.find("openblas"); at != std::string::npos; at = r.out.find("openblas", at + 1)) {
        const size_t end = r.out.find('\n', at);
        EXPECT_EQ(r.out.substr(r.out.rfind(' ', end) + 1, end - r.out.rfind(' ', end) - 1), "1") << r.out;
    }
}

TEST(BlasThreads, NoBlasWorkerThreadExistsDuringARender)
{
    unsetenv("OPENBLAS_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    unsetenv("GOTO_NUM_THREADS");
    ScratchDir dir;
    writeFixture(dir.file("in.png"), patternPixels(16, 8, {"R", "G", "B"}));
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Read", "name": "In", "knobs": {"file": ")" +
                                      dir.file("in.png") + R"("}},
    {"class": "AmbrelTestOp", "name": "T", "inputs": ["In"], "knobs": {"delay": 20000}},
    {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                      dir.file("out.png") + R"("}}]})");
    const DuringRender unset = threadsDuringRender(dir);
    // A PNG read brings OpenBLAS in with the image library (an EXR goes through OpenEXR alone):
    // without that the count says nothing.
    ASSERT_TRUE(unset.blasLoaded);
    // The yardstick: the same render told by the environment to run BLAS on one thread.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    const DuringRender told = threadsDuringRender(dir);
    unsetenv("OPENBLAS_NUM_THREADS");
    ASSERT_TRUE(told.blasLoaded);
    EXPECT_EQ(unset.threads, told.threads);
}
