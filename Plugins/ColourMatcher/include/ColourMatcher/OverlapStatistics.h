#pragma once
// The robust statistics of the exposure analysis: which samples of a camera
// pair agree with the pair's consensus ratio, and the greedy normalisation
// of the luminance gains by the matrix of pair ratios.
#include <cstddef>
#include <vector>

#include <vnl/vnl_vector.h>

namespace Quennel {
namespace Research {

struct PairSelection {
    float median = 0;
    float mad = 0;
    std::size_t quantilePosition = 0; // in the sorted deviations
    float threshold = 0;
    std::vector<std::size_t> kept; // indices into the ratios, ascending
};

// Median of the ratios, deviations from it, threshold max(Q, 2 MAD) with Q
// the deviation at c - trunc(0.3 c); a sample is kept when its deviation is
// below the threshold or 0. Ties are ordered by index.
PairSelection selectPairSamples(const std::vector<float>& ratios);

// Divides out the largest ratio of R (n x n, 0 unknown, 1 on the diagonal)
// while it exceeds 1.1, at most 3 n times, never touching 0 or 1 entries;
// g gets each step's factor. True when the largest ratio exceeded 1.1: g is
// then divided by its largest element and is worth handing to the solver.
bool greedyInitialGains(std::vector<std::vector<float>>& R, vnl_vector<float>& g);

} // namespace Research
} // namespace Quennel
