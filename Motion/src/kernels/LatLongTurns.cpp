#include "LatLongTurns.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <tuple>

namespace Qir {
namespace MotionKernels {

using NumericalOptimisation::Motion::PrimalDual::LatLongGeometry;

namespace {

// Bytes kept at once, the latest tables first: a pyramid's levels of a 2K
// lat-long pair at full detail, both ways. A level of more than a quarter of
// it is not tabled.
constexpr size_t kKeptBytes = size_t(64) << 20;
constexpr long kMostPixels = long(kKeptBytes / 4 / (4 * sizeof(float)));

struct Kept {
    int width, height;
    bool forward;
    std::shared_ptr<const LatLongTurns> table;
};

} // namespace

LatLongTurns::LatLongTurns(const LatLongGeometry& g, bool forward)
    : width_(g.w), positions_(4 * static_cast<size_t>(g.w) * g.h)
{
    // The same sines and products as the geometry's sphereStep by (+-1, 0) and (0, +-1).
    const float s = forward ? g.step : -g.step;
    const float cs = std::cos(s), sn = std::sin(s);
    const NumericalOptimisation::Motion::PrimalDual::BandDirections directions(g, 0, g.w, 0, g.h, 0, 0);
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            float d[3];
            directions.at(x, y, d);
            float* p = positions_.data() + 4 * (static_cast<size_t>(y) * g.w + x);
            g.turn(d, cs, sn, 1.f, 0.f, p[0], p[1]);
            g.turn(d, 1.f, 0.f, cs, sn, p[2], p[3]);
        }
}

std::shared_ptr<const LatLongTurns> LatLongTurns::of(const LatLongGeometry& g, bool forward)
{
    if (static_cast<long>(g.w) * g.h > kMostPixels)
        return nullptr;
    static std::mutex mutex;
    static std::deque<Kept> kept;
    std::lock_guard<std::mutex> lock(mutex);
    for (const Kept& k : kept)
        if (std::tie(k.width, k.height, k.forward) == std::tie(g.w, g.h, forward))
            return k.table;
    auto table = std::make_shared<const LatLongTurns>(g, forward);
    kept.push_back({g.w, g.h, forward, table});
    static size_t bytes = 0;
    bytes += table->bytes();
    while (bytes > kKeptBytes) {
        bytes -= kept.front().table->bytes();
        kept.pop_front();
    }
    return table;
}

} // namespace MotionKernels
} // namespace Qir
