#pragma once

// The positions every pixel of a lat-long level reaches by one step about X
// and about Y, either way: the solver's differences read them at every
// iteration of every warp, so they are worked out once per level size.

#include <memory>
#include <vector>

#include "Motion/qirLatLongGeometry.h"

namespace Qir {
namespace MotionKernels {

class LatLongTurns {
public:
    // Turns by +1 (forward) or -1 steps.
    LatLongTurns(const NumericalOptimisation::Motion::PrimalDual::LatLongGeometry& g, bool forward);

    // Of the pixel at (x, y) from the level's corner: X turn to (ax, ay), Y turn to (bx, by).
    void at(int x, int y, float& ax, float& ay, float& bx, float& by) const
    {
        const float* p = positions_.data() + 4 * (static_cast<size_t>(y) * width_ + x);
        ax = p[0];
        ay = p[1];
        bx = p[2];
        by = p[3];
    }

    // The table of g's size and direction, shared while anyone holds it; null for a level
    // too large to keep one (its turns are then worked out as they are needed).
    static std::shared_ptr<const LatLongTurns> of(const NumericalOptimisation::Motion::PrimalDual::LatLongGeometry& g,
                                                  bool forward);

    size_t bytes() const { return positions_.size() * sizeof(float); }

private:
    int width_;
    std::vector<float> positions_;
};

} // namespace MotionKernels
} // namespace Qir
