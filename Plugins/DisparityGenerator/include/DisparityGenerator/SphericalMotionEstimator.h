#pragma once

// The coarse-to-fine estimator on full lat-long images: a vector is a small
// rotation of the viewing direction (about X, then about Y, in steps of
// 2 pi / (W - 1)), matching windows are taken on the sphere, columns wrap
// around, and the finished rotations are turned into pixel displacements
// whose horizontal part is wrapped into (-(W - 1) / 2, (W - 1) / 2]. Use it
// with the lat-long solver LLJTV, which steps through the same geometry.

#include "Motion/qirMotionEstimator.h"
#include "Qir/Context.h"

namespace Qir {
namespace MotionEstimator {

// The programs of the four spherical kernels and their parameter names.
namespace SphericalKernels {
extern const Compute::ProgramSource kSphericalWarpSource;
extern const Compute::ProgramSource kSphericalNccSource;
extern const Compute::ProgramSource kSphericalMaskedNccSource;
extern const Compute::ProgramSource kSphericalDisplacementSource;

namespace Params {
constexpr const char* kWidth = "width";                     // int, default 2048
constexpr const char* kHeight = "height";                   // int, default 1024
constexpr const char* kChannel = "channelIndex";            // int, default 0
constexpr const char* kHalfWindow = "halfWindow";           // int, default 3
constexpr const char* kDirection = "direction";             // int, default 0
constexpr const char* kMinimumFraction = "minimumFraction"; // float, default 0.7
} // namespace Params
} // namespace SphericalKernels

class SphericalMotionEstimator : public MotionEstimator {
public:
    // Fraction of a window's samples that both masks must mark valid; the
    // planar masked data term uses the same value.
    static constexpr float kMinimumMaskedFraction = 0.7f;

    SphericalMotionEstimator();
    ~SphericalMotionEstimator() override;

    // As the base; when the finest level is the output size (vector detail
    // 1) the rotations are still turned into displacements.
    void estimateVectors(const ImagePtr& first, const ImagePtr& second, const ImagePtr& vectors) override;
    void estimateVectorsWithMasks(const ImagePtr& first, const ImagePtr& second, const ImagePtr& firstMask,
                                  const ImagePtr& secondMask, const ImagePtr& vectors) override;

    // The channel the kernels match: 3 of four-channel images, else 0.
    static int matchedChannel(const ImagePtr& image);
    // Rotation vectors of the box of `vectors` (a full sphere of that size)
    // to pixel displacements, in place.
    static void convertToDisplacements(const ImagePtr& vectors);

protected:
    // Each launch by its own size and cost: the spherical kernels' costs
    // differ too widely for one place per level.
    Cpu::RunPlace levelRunPlace(const Box& box) const override;
    void prepare(const Box& box, int components, Compute::Device* device) override;
    void computeDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel) override;
    void computeMaskedDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel,
                               const ImagePtr& firstMask, const ImagePtr& secondMask) override;
    void upsampleVectors(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel,
                         const Box& previousBox) override;
    void finishVectors(const ImagePtr& vectors, const ImagePtr& first, const ImagePtr& second,
                       const Box& previousBox) override;

private:
    void estimateAndFinish(const ImagePtr& first, const ImagePtr& vectors, bool masked, const ImagePtr& firstMask,
                           const ImagePtr& secondMask, const ImagePtr& second);

    bool ran_ = false;
    bool converted_ = false;
};

} // namespace MotionEstimator
} // namespace Qir
