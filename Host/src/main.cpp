#include "ambrel/BlasThreads.h"
#include "ambrel/CommandLine.h"
#include "ambrel/Commands.h"
#include "ambrel/ImageFile.h"
#include "ambrel/Render.h"
#include "ambrel/Scripting.h"

#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// The first Ctrl-C or SIGTERM stops the work cleanly (no half-written files)
// and raises KeyboardInterrupt in Python. Work inside a library call that
// cannot be interrupted (a mesh reader, say) gets a short grace period, after
// which the process ends by itself (a command that ends in order by itself,
// holdInterruptGrace, gets a few seconds); a second signal ends it at once. Either
// way the file being written is removed and the exit status is 128 + the
// first signal.
constexpr long kGraceMilliseconds = 900;
constexpr long kHeldGraceMilliseconds = 5000;

std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler counts in an atomic");
sem_t graceStart;

[[noreturn]] void endNow()
{
    Ambrel::removeUnfinishedFile();
    static const char text[] = "ambrel: interrupted\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    _exit(Ambrel::interruptedExitStatus());
}

void onInterrupt(int signal)
{
    if (interrupts++ == 0) {
        Ambrel::noteInterruptSignal(signal);
        Ambrel::interruptRenders();
        Ambrel::interruptPython();
        sem_post(&graceStart);
        return;
    }
    endNow();
}

void graceWatch()
{
    while (sem_wait(&graceStart) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMilliseconds));
    for (long waited = kGraceMilliseconds; Ambrel::interruptGraceHeld() && waited < kHeldGraceMilliseconds;
         waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    endNow();
}

void catchInterrupts()
{
    sem_init(&graceStart, 0, 0);
    // The watch waits with every signal blocked, so the handler always runs
    // on a thread doing the work.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(graceWatch).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
