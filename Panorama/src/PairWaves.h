#pragma once

// The order in which the pairs of a vector pass may run at once.

#include <algorithm>
#include <utility>
#include <vector>

namespace Qir {
namespace ImageStitcher {
namespace detail {

// The wave of every pair (its two cameras), in the pass's order: a pair
// reads its cameras' fields as the pairs before it leave them and adds to
// them, so it comes after every earlier pair that shares a camera with it.
// The pairs of one wave share no camera; the cameras' fields then see the
// pairs in the pass's order, whatever runs at once within a wave.
inline std::vector<int> pairWaves(const std::vector<std::pair<int, int>>& pairs)
{
    auto shares = [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
        return a.first == b.first || a.first == b.second || a.second == b.first || a.second == b.second;
    };
    std::vector<int> wave(pairs.size(), 0);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (shares(pairs[i], pairs[j]))
                wave[i] = std::max(wave[i], wave[j] + 1);
    return wave;
}

} // namespace detail
} // namespace ImageStitcher
} // namespace Qir
