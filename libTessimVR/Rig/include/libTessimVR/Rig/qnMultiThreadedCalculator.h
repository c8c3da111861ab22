#pragma once
// Best-of-N hypothesis search: a fixed number of random index samples, each turned into a
// hypothesis by the subclass and costed over all its data, evaluated in contiguous chunks on
// the workers. The samples restart from seed 0 on every call and ties keep the earliest
// sample, so the result does not depend on the worker count.
#include <libTessimVR/Base/qnMultiThreader.h>
#include <libTessimVR/Base/qnRandom.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

namespace Quennel {
namespace Research {

template <class T> class MultiThreadedCalculator : public Quennel::Thread::Forker<MultiThreadedCalculator<T>> {
public:
    std::uint64_t numberOfSamples;
    std::uint64_t sampleSize;
    std::vector<std::vector<int>> samples;
    std::vector<T> threadResults;
    std::vector<double> threadCosts;

    MultiThreadedCalculator(std::uint64_t count, std::uint64_t size)
        : Quennel::Thread::Forker<MultiThreadedCalculator<T>>(this), numberOfSamples(count), sampleSize(size)
    {}
    virtual ~MultiThreadedCalculator() = default;

    // False for a degenerate sample.
    virtual bool computeHypothesis(T& hypothesis, const std::vector<int>& sample) const = 0;
    // May return FLT_MAX once the running cost passes `bound`.
    virtual double computeCost(const T& hypothesis, double bound) const = 0;

    // `best` is left as the caller preset it when no hypothesis wins.
    bool calculate(T& best, std::size_t n)
    {
        const int workers = std::max(1, this->getNumThreads());
        generateSamples(n);
        threadResults.resize(static_cast<std::size_t>(workers));
        threadCosts.assign(static_cast<std::size_t>(workers), 0.0);
        this->run(&MultiThreadedCalculator::processThread);
        double minimum = FLT_MAX;
        for (int t = 0; t < workers; ++t)
            if (threadCosts[t] < minimum) {
                minimum = threadCosts[t];
                best = threadResults[t];
            }
        threadResults.clear();
        threadCosts.clear();
        samples.clear();
        return minimum < FLT_MAX;
    }

    void generateSamples(std::size_t n)
    {
        if (n < sampleSize)
            return;
        samples.clear();
        samples.resize(numberOfSamples);
        std::uint32_t state = 0;
        const float scale = static_cast<float>(static_cast<int>(n)) * 3.0518509e-05f;
        for (auto& sample : samples) {
            sample.resize(sampleSize);
            for (std::size_t j = 0; j < sampleSize; ++j) {
                int index;
                do {
                    index = static_cast<int>(static_cast<float>(qnRandom(state)) * scale);
                    index = std::min(std::max(index, 0), static_cast<int>(n) - 1);
                } while (std::find(sample.begin(), sample.begin() + j, index) != sample.begin() + j);
                sample[j] = index;
            }
        }
    }

    void processThread()
    {
        const int t = this->getThreadIndex();
        const int W = static_cast<int>(threadCosts.size());
        const int N = static_cast<int>(numberOfSamples);
        const int chunk = (N + W - 1) / W;
        const int begin = t * chunk, end = std::min((t + 1) * chunk, N);
        double bestCost = FLT_MAX;
        T result{};
        for (int i = begin; i < end; ++i) {
            if (i >= static_cast<int>(samples.size()))
                break;
            T h{};
            if (!computeHypothesis(h, samples[i]))
                continue;
            const double c = computeCost(h, bestCost);
            if (c < bestCost) {
                bestCost = c;
                result = h;
            }
        }
        threadResults[t] = result;
        threadCosts[t] = bestCost;
    }
};

} // namespace Research
} // namespace Quennel
