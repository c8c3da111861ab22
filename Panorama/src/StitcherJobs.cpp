// Jobs several at once: each thread takes the next job until none is left.

#include "StitcherJobs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include <Norv/Image/Thread.h>

#include "Panorama/Stitcher.h"

namespace Qir {
namespace ImageStitcher {

namespace detail {

namespace {

// Shares a batch of independent jobs among threads through one Round, which lives on the stack of
// runJobs. Each thread runs runRound, drawing job indices from the shared counter until they run
// out and storing failures by job index. runJobs waits for all threads before it reads the errors.
// runPairJobs builds on this by giving each thread an estimator of its own.
struct Round {
    std::size_t jobs = 0;
    const std::function<void(std::size_t, std::size_t)>* job = nullptr;
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors;
};

void runRound(unsigned index, unsigned, void* data)
{
    Round& round = *static_cast<Round*>(data);
    // The atomic increment hands out each index once. Every thread draws one index too many before
    // it stops: 3 jobs on 2 threads leave the counter at 5.
    for (std::size_t i = round.next++; i < round.jobs; i = round.next++) {
        try {
            (*round.job)(index, i);
        } catch (...) {
            // Keeps the exception from leaving the thread function. Each job has its own slot, so
            // no lock is needed.
            round.errors[i] = std::current_exception();
        }
    }
}

} // namespace

std::size_t jobThreads(std::size_t count)
{
    // At least one processor is assumed; a count of 0 still gives 0.
    return std::min(count, static_cast<std::size_t>(std::max(1, Norv::Image::Thread::numCPUs)));
}

void runJobs(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& job)
{
    Round round;
    round.jobs = count;
    round.job = &job;
    round.errors.resize(count);
    if (threads <= 1 || count <= 1) {
        runRound(0, 1, &round);
    } else {
        Norv::Image::Thread::spawn(runRound, static_cast<unsigned>(threads), &round);
        // The threads use round through its address, so it must outlive them.
        Norv::Image::Thread::wait(&round);
    }
    for (const std::exception_ptr& error : round.errors)
        if (error)
            std::rethrow_exception(error);
}

} // namespace detail

void Stitcher::runPairJobs(std::size_t count, const std::function<void(PairMotionEstimator&, std::size_t)>& job)
{
    // Each thread with its own copy of the estimator; the caller's is the first.
    std::vector<std::unique_ptr<PairMotionEstimator>> copies;
    const std::size_t wanted = detail::jobThreads(count);
    // Wanting 4 threads makes 3 copies. A null clone ends the loop, and the round runs with the
    // estimators there are.
    while (copies.size() + 1 < wanted) {
        std::unique_ptr<PairMotionEstimator> copy = estimator_->clone();
        if (!copy)
            break;
        copies.push_back(std::move(copy));
    }
    // Thread 1 uses copies[0], so the thread count must not exceed the copies plus one.
    detail::runJobs(count, copies.size() + 1, [&](std::size_t thread, std::size_t i) {
        job(thread == 0 ? *estimator_ : *copies[thread - 1], i);
    });
}

} // namespace ImageStitcher
} // namespace Qir
