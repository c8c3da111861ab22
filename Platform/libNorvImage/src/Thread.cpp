#include <Norv/Image/Thread.h>

#include <Qir/AllowedCpus.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Norv {
namespace Image {
namespace Thread {

namespace {

int initialCPUs()
{
    if (const char* env = std::getenv("AMBREL_NUM_CPUS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0 && n <= 4096) {
            // The framework's pool follows the host's count unless set on its own.
            setenv("QIR_CPU_THREADS", env, 0);
            return static_cast<int>(n);
        }
    }
    return Qir::allowedCpuCount();
}

// Threads still running per data pointer.
struct Registry {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<void*, unsigned> running;
};

Registry& registry()
{
    // Never destroyed: detached workers may still touch it at process exit.
    static Registry* r = new Registry;
    return *r;
}

thread_local const ThreadInfo* tCurrent = nullptr;

void runEntry(Entry entry, const ThreadInfo& info)
{
    const ThreadInfo* previous = tCurrent;
    tCurrent = &info;
    try {
        entry(info.index, info.count, info.data);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Thread %u of %u ended with an exception: %s\n", info.index, info.count, e.what());
    } catch (...) {
        std::fprintf(stderr, "Thread %u of %u ended with an exception\n", info.index, info.count);
    }
    tCurrent = previous;
}

void finishOne(void* data)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.running.find(data);
    if (it != r.running.end() && --it->second == 0) {
        r.running.erase(it);
        r.finished.notify_all();
    }
}

// Threads that finished their entry wait here for the next spawn instead of
// ending, which saves a thread start per index. A spawn never waits for one:
// with none idle it starts a fresh thread, so every index still runs at once.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool hasTask = false;
    Entry entry = nullptr;
    ThreadInfo info{0, 0, nullptr};
};

struct IdleWorkers {
    std::mutex mutex;
    std::vector<Worker*> workers;
};

IdleWorkers& idleWorkers()
{
    // Never destroyed, like the registry: idle workers outlive main.
    static IdleWorkers* idle = new IdleWorkers;
    return *idle;
}

Worker* takeIdleWorker()
{
    IdleWorkers& idle = idleWorkers();
    std::lock_guard<std::mutex> lock(idle.mutex);
    if (idle.workers.empty())
        return nullptr;
    Worker* w = idle.workers.back();
    idle.workers.pop_back();
    return w;
}

void workerLoop(Worker* w)
{
    for (;;) {
        Entry entry;
        ThreadInfo info;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [w] { return w->hasTask; });
            entry = w->entry;
            info = w->info;
        }
        runEntry(entry, info);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->hasTask = false;
        }
        // Idle before the wait can return, so that the next spawn finds this thread.
        {
            IdleWorkers& idle = idleWorkers();
            std::lock_guard<std::mutex> lock(idle.mutex);
            idle.workers.push_back(w);
        }
        finishOne(info.data);
    }
}

} // namespace

int numCPUs = initialCPUs();
int numThreads = numCPUs;

void spawn(Entry entry, unsigned count, void* data)
{
    if (!entry || count == 0)
        return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.running[data] += count;
    }
    for (unsigned i = 0; i < count; ++i) {
        const ThreadInfo info{i, count, data};
        if (Worker* w = takeIdleWorker()) {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->entry = entry;
            w->info = info;
            w->hasTask = true;
            w->wake.notify_one();
            continue;
        }
        Worker* w = new Worker;
        w->entry = entry;
        w->info = info;
        w->hasTask = true;
        try {
            std::thread(workerLoop, w).detach();
        } catch (...) {
            // No thread to be had (system limit or memory): run it here instead.
            delete w;
            runEntry(entry, info);
            finishOne(data);
        }
    }
}

void wait(void* data)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.finished.wait(lock, [&] { return r.running.find(data) == r.running.end(); });
}

const ThreadInfo* thisThread() { return tCurrent; }

} // namespace Thread
} // namespace Image
} // namespace Norv
