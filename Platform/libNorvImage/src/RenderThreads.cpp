/*
 * Shares a range of indices among threads through one atomic counter. Each worker, the caller
 * included, takes the next index when it is free, so one slow item does not hold up the rest.
 */
#include "RenderThreads.h"

#include <Norv/Image/HostServices.h>

#include "OpUse.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Norv {
namespace Image {

void parallelRange(int begin, int end, const std::function<void(int)>& body, const std::function<bool()>& stop)
{
    int count = end - begin;
    if (count <= 0)
        return;
    int threads = std::min(renderThreads(), count);
    if (threads <= 1) {
        for (int i = begin; i < end && !(stop && stop()); ++i)
            body(i);
        return;
    }
    std::atomic<int> next{begin};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto worker = [&] {
        OpUse scope(nullptr); // inputs the body looks up stay put until the worker ends
        for (;;) {
            int i = next++;
            if (i >= end || (stop && stop()))
                return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(failureMutex);
                // Only the first exception is kept; setting the counter to the end then makes the
                // other workers leave once their current item is done.
                if (!failure)
                    failure = std::current_exception();
                next = end;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break; // the system refused a thread: the ones we have share the work
        }
    }
    // The caller is a worker too, so the range gets done even if no thread could be started.
    worker();
    for (std::thread& t : pool)
        t.join();
    // Rethrown only after the joins, because the workers use this function's locals by reference.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace Image
} // namespace Norv
