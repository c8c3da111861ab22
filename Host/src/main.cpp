#include "ambrel/BlasThreads.h"
#include "ambrel/CommandLine.h"
#include "ambrel/Commands.h"
#include "ambrel/ImageFile.h"
#include "ambrel/Render.h"
#include "ambrel/Scripting.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// The first Ctrl-C stops the render cleanly (no half-written files) and
// raises KeyboardInterrupt in Python; a second one ends the process at once,
// taking the file being written with it.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler counts in an atomic");

void onInterrupt(int)
{
    if (interrupts++ == 0) {
        Ambrel::interruptRenders();
        Ambrel::interruptPython();
        return;
    }
    Ambrel::removeUnfinishedFile();
    _exit(130);
}

void catchInterrupts()
{
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    Ambrel::useSingleThreadedBlas();
    // Pictures, decoded files and the file chunks go straight to the system and back. Left
    // to itself the allocator raises this bound to the largest block freed so far, and the
    // next blocks of that size land in thread heaps that keep their pages: every frame of a
    // sequence would then leave some more memory behind.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    Ambrel::CommandLine cl;
    try {
        cl = Ambrel::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Ambrel::UsageError& e) {
        std::fprintf(stderr, "ambrel: %s\n%s", e.what(), Ambrel::usageText());
        return 2;
    }
    catchInterrupts();
    return Ambrel::runCommand(cl, stdout, stderr);
}
