/*
 * Picks the ratios of a camera pair that agree with each other and derives starting gains from a
 * matrix of such ratios. The selection keeps ratios near the median, with the cut at a quantile of
 * the deviations or twice their median, whichever is larger. The greedy step rescales the matrix
 * in place until its largest entry is at most 1.1 or 3n passes are spent, gathering the factors in
 * g. Neither function keeps state between calls.
 */
#include <ColourMatcher/OverlapStatistics.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

namespace Quennel {
namespace Research {

namespace {
constexpr double kOutlierQuantile = 0.3;
constexpr float kGreedyThreshold = 1.1f;
} // namespace

PairSelection selectPairSamples(const std::vector<float>& ratios)
{
    PairSelection s;
    const std::size_t c = ratios.size();
    if (c == 0)
        return s;
    std::vector<std::size_t> order(c);
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Equal values are ordered by index, since std::sort alone promises no order for them.
    const auto sortBy = [&order](const std::vector<float>& v) {
        std::sort(order.begin(), order.end(),
                  [&v](std::size_t a, std::size_t b) { return v[a] < v[b] || (v[a] == v[b] && a < b); });
    };
    sortBy(ratios);
    s.median = ratios[order[c / 2]];
    std::vector<float> deviation(c);
    for (std::size_t i = 0; i < c; ++i)
        deviation[i] = std::fabs(ratios[i] - s.median);
    sortBy(deviation);
    s.mad = deviation[order[c / 2]];
    // Ten samples give 10 - 3 = 7. Below four samples the position equals c, hence the clamp in
    // the next lookup.
    s.quantilePosition = c - static_cast<std::size_t>(std::trunc(kOutlierQuantile * static_cast<double>(c)));
    s.threshold = std::max(deviation[order[std::min(s.quantilePosition, c - 1)]], 2.0f * s.mad);
    for (std::size_t i = 0; i < c; ++i)
        // Exact agreement (identical or 8-bit exposures) is the best evidence
        // there is, not an outlier: deviation 0 is kept too.
        if (deviation[i] < s.threshold || deviation[i] == 0.0f)
            s.kept.push_back(i);
    return s;
}

bool greedyInitialGains(std::vector<std::vector<float>>& R, vnl_vector<float>& g)
{
    const std::size_t n = R.size();
    float current = FLT_MAX, first = FLT_MAX;
    for (std::size_t steps = 0; current > kGreedyThreshold && steps < 3 * n; ++steps) {
        // The smallest positive normal float, so that zero entries are not picked as the peak.
        current = FLT_MIN;
        std::size_t column = 0;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b)
                if (R[a][b] > current) {
                    current = R[a][b];
                    column = b;
                }
        if (steps == 0)
            first = current;
        for (std::size_t a = 0; a < n; ++a)
            if (R[a][column] != 0.0f && R[a][column] != 1.0f)
                R[a][column] /= current;
        for (std::size_t a = 0; a < n; ++a)
            if (R[column][a] != 0.0f && R[column][a] != 1.0f)
                R[column][a] *= current;
        g[static_cast<unsigned>(column)] *= current;
    }
    // A single pass leaves first equal to current. On false, g may already be scaled but is not
    // normalised.
    if (!(first > current))
        return false;
    g /= g.max_value();
    return true;
}

} // namespace Research
} // namespace Quennel
