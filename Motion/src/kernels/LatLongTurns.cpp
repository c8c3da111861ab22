#include "LatLongTurns.h"

#include "Motion/qirKeptTables.h"

#include <cmath>
#include <tuple>

namespace Qir {
namespace MotionKernels {

using NumericalOptimisation::Motion::PrimalDual::LatLongGeometry;

namespace {

// Bytes kept at once, the latest tables first: a pyramid's levels of a 2K
// lat-long pair at full detail, both ways. A level of more than a quarter of
// it is not tabled.
constexpr size_t kKeptBytes = size_t(64) << 20;
// Two floors and two fractions per turn, two turns per pixel.
constexpr long kMostPixels = long(kKeptBytes / 4 / (8 * sizeof(float)));

} // namespace

LatLongTurns::LatLongTurns(const LatLongGeometry& g, bool forward)
    : width_(static_cast<size_t>(g.w)), floors_(4 * width_ * g.h), fractions_(floors_.size())
{
    // The same sines and products as the geometry's sphereStep by (+-1, 0) and (0, +-1).
    float cs, sn;
    g.stepTurn(forward ? 1.f : -1.f, cs, sn);
    const NumericalOptimisation::Motion::PrimalDual::BandDirections directions(g, 0, g.w, 0, g.h, 0, 0);
    std::vector<float> px(width_), py(width_);
    for (int y = 0; y < g.h; ++y)
        for (int which = 0; which < 2; ++which) {
            for (int x = 0; x < g.w; ++x) {
                float d[3];
                directions.at(x, y, d);
                if (which == 0)
                    g.turn(d, cs, sn, 1.f, 0.f, px[x], py[x]);
                else
                    g.turn(d, 1.f, 0.f, cs, sn, px[x], py[x]);
            }
            const size_t at = offset(y, which);
            NumericalOptimisation::Motion::PrimalDual::footprintParts(
                px.data(), py.data(), g.w, floors_.data() + at, floors_.data() + at + width_, fractions_.data() + at,
                fractions_.data() + at + width_);
        }
}

std::shared_ptr<const LatLongTurns> LatLongTurns::of(const LatLongGeometry& g, bool forward)
{
    if (static_cast<long>(g.w) * g.h > kMostPixels)
        return nullptr;
    return NumericalOptimisation::Motion::PrimalDual::recentTable<LatLongTurns>(
        std::make_tuple(g.w, g.h, forward), kKeptBytes,
        [&] { return std::make_shared<const LatLongTurns>(g, forward); });
}

} // namespace MotionKernels
} // namespace Qir
