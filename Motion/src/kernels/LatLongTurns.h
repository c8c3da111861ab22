#pragma once

// Where every pixel of a lat-long level lands by one step about X and about
// Y, either way: the solver's differences read there at every iteration of
// every warp, so the footprints' floors and fractions are worked out once
// per level size.

#include <memory>
#include <vector>

#include "Motion/qirLatLongGeometry.h"

namespace Qir {
namespace MotionKernels {

class LatLongTurns {
public:
    // Turns by +1 (forward) or -1 steps.
    LatLongTurns(const NumericalOptimisation::Motion::PrimalDual::LatLongGeometry& g, bool forward);

    // A row's floors and fractions, from column 0, as footprintParts gives them.
    struct Parts {
        const int *x0, *y0;
        const float *fx, *fy;
    };
    // Of row y (from the level's top): the X turn (which 0) or the Y turn (which 1).
    Parts row(int y, int which) const
    {
        const size_t at = offset(y, which);
        return {floors_.data() + at, floors_.data() + at + width_, fractions_.data() + at,
                fractions_.data() + at + width_};
    }

    // The table of g's size and direction, shared while anyone holds it; null for a level
    // too large to keep one (its turns are then worked out as they are needed).
    static std::shared_ptr<const LatLongTurns> of(const NumericalOptimisation::Motion::PrimalDual::LatLongGeometry& g,
                                                  bool forward);

    size_t bytes() const { return floors_.size() * sizeof(int) + fractions_.size() * sizeof(float); }

private:
    size_t offset(int y, int which) const
    {
        return (2 * static_cast<size_t>(y) + static_cast<size_t>(which)) * 2 * width_;
    }

    size_t width_;
    std::vector<int> floors_;
    std::vector<float> fractions_;
};

} // namespace MotionKernels
} // namespace Qir
