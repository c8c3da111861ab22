// Pair jobs several at once: each thread with its own copy of the
// estimator. The jobs of a round read nothing another one writes, so each
// result is the one a lone run gives, whatever the threads.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <Norv/Image/Thread.h>

#include "Panorama/Stitcher.h"

namespace Qir {
namespace ImageStitcher {

namespace {

// Thread i takes the next job with estimator i until none is left.
struct Round {
    std::vector<PairMotionEstimator*> estimators;
    std::size_t jobs = 0;
    std::function<void(PairMotionEstimator&, std::size_t)> job;
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors;
};

void runRound(unsigned index, unsigned, void* data)
{
    Round& round = *static_cast<Round*>(data);
    PairMotionEstimator& estimator = *round.estimators[index];
    for (std::size_t i = round.next++; i < round.jobs; i = round.next++) {
        try {
            round.job(estimator, i);
        } catch (...) {
            round.errors[i] = std::current_exception();
        }
    }
}

} // namespace

void Stitcher::runPairJobs(std::size_t count, const std::function<void(PairMotionEstimator&, std::size_t)>& job)
{
    const std::size_t wanted = std::min(count, static_cast<std::size_t>(std::max(1, Norv::Image::Thread::numCPUs)));
    std::vector<std::unique_ptr<PairMotionEstimator>> copies;
    while (copies.size() + 1 < wanted) {
        std::unique_ptr<PairMotionEstimator> copy = estimator_->clone();
        if (!copy)
            break;
        copies.push_back(std::move(copy));
    }
    if (copies.empty()) {
        for (std::size_t i = 0; i < count; ++i)
            job(*estimator_, i);
        return;
    }
    Round round;
    round.estimators.push_back(estimator_);
    for (const auto& copy : copies)
        round.estimators.push_back(copy.get());
    round.jobs = count;
    round.job = job;
    round.errors.resize(count);
    Norv::Image::Thread::spawn(runRound, static_cast<unsigned>(round.estimators.size()), &round);
    Norv::Image::Thread::wait(&round);
    // The first job that failed, as a lone run would have reported it.
    for (const std::exception_ptr& error : round.errors)
        if (error)
            std::rethrow_exception(error);
}

} // namespace ImageStitcher
} // namespace Qir
