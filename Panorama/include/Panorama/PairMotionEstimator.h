#pragma once

// What the stitcher needs of a dense motion estimator: vectors between the
// two grey images of a camera pair's overlap. The stitcher plug-in lends an
// adapter over its estimator; the engine never owns it, only the copies it
// asks for to estimate several pairs at once.

#include <memory>

#include "Qir/Image.h"

namespace Qir {
namespace ImageStitcher {

class PairMotionEstimator {
public:
    using ImagePtr = std::shared_ptr<Image::Image>;

    virtual ~PairMotionEstimator() {}

    // reference and target: 1-channel greys of the overlap, each already
    // multiplied by the overlap mask; the masks: that mask twice; vectors:
    // a 4-channel image of the same box that receives two 2-channel fields
    // in analysis pixels, channels 0-1 for the pair's second camera and 2-3
    // for its first.
    virtual void estimateVectorsWithMasks(const ImagePtr& reference, const ImagePtr& target,
                                          const ImagePtr& referenceMask, const ImagePtr& targetMask,
                                          const ImagePtr& vectors) = 0;

    // An estimator that gives the same vectors as this one and may run at
    // the same time on another thread; null when there is none, and the
    // pairs are then estimated one after the other.
    virtual std::unique_ptr<PairMotionEstimator> clone() const { return nullptr; }
};

} // namespace ImageStitcher
} // namespace Qir
