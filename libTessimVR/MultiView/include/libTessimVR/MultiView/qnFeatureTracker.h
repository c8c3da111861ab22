#pragma once
// A tracker extends the tracks of one camera image into another; the sequence is where new
// tracks go.
#include "libTessimVR/MultiView/qnSequence.h"

namespace Quennel {
namespace MultiView {

class FeatureTracker {
public:
    explicit FeatureTracker(Sequence* sequence = nullptr) : sequence(sequence) {}
    virtual ~FeatureTracker() = default;

    virtual void track(Camera* first, Camera* second) = 0;

    Sequence* sequence;
    void* reserved = nullptr;
    int referencePatchRadius = 0; // callers create the first camera's tracks with it
    float unusedFraction = 0.7f;
    int unusedCount = 2;
};

} // namespace MultiView
} // namespace Quennel
