#include <Norv/Image/Thread.h>

#include <Qir/AllowedCpus.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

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
    std::fprintf(stderr, "Thread %u of %u ended with an exception: %s\n", info.index, info.count,
                 e.what());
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
    try {
      std::thread([entry, info] {
        runEntry(entry, info);
        finishOne(info.data);
      }).detach();
    } catch (...) {
      // No thread to be had (system limit or memory): run it here instead.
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
