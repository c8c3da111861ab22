#pragma once
// The random sample draw shared by the robust two-view estimators: every worker replays the
// one stream that starts from seed 0, so results depend only on the data and the worker count.
#include <libTessimVR/Base/qnRandom.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Quennel {
namespace MultiView {
namespace RobustSampling {

const double kUnknownCost = 3.4028234663852886e38; // the largest float: no cost yet, or cut off

// `size` distinct indices below n, in draw order; a repeated index is drawn again. Needs
// n >= size, or it would never finish.
inline void drawSample(std::uint32_t& seed, int n, int size, std::vector<int>& indices)
{
    const float q = 1.0f / 32767.0f;
    indices.clear();
    while (static_cast<int>(indices.size()) < size) {
        const int r = qnRandom(seed);
        int i = static_cast<int>(static_cast<float>(r) * q * static_cast<float>(n));
        i = std::max(0, std::min(n - 1, i));
        if (std::find(indices.begin(), indices.end(), i) == indices.end())
            indices.push_back(i);
    }
}

} // namespace RobustSampling
} // namespace MultiView
} // namespace Quennel
