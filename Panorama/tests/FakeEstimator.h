#pragma once

// A scripted motion estimator: counts calls, keeps copies of what it was
// given and writes the vectors a script returns for each call.

#include <array>
#include <functional>
#include <vector>

#include "Panorama/PairMotionEstimator.h"
#include "StitchTestSupport.h"

namespace stitchtest {

class FakeEstimator : public Qir::ImageStitcher::PairMotionEstimator {
public:
    struct Call {
        Image reference, target, mask;
    };
    std::vector<Call> calls;
    // Call number (from 0) -> the four channels written everywhere.
    std::function<std::array<float, 4>(int)> script = [](int) { return std::array<float, 4>{0.f, 0.f, 0.f, 0.f}; };

    void estimateVectorsWithMasks(const ImagePtr& reference, const ImagePtr& target, const ImagePtr& referenceMask,
                                  const ImagePtr&, const ImagePtr& vectors) override
    {
        Call c{blank(reference->box(), 1), blank(target->box(), 1), blank(referenceMask->box(), 1)};
        c.reference.copyFrom(*reference);
        c.target.copyFrom(*target);
        c.mask.copyFrom(*referenceMask);
        const std::array<float, 4> v = script(static_cast<int>(calls.size()));
        calls.push_back(c);
        for (int ch = 0; ch < 4; ++ch)
            for (int y = vectors->box().y0; y < vectors->box().y1; ++y)
                for (int x = vectors->box().x0; x < vectors->box().x1; ++x)
                    at(*vectors, x, y, ch) = v[static_cast<std::size_t>(ch)];
    }
};

} // namespace stitchtest
