#pragma once

// First-order primal-dual motion solvers: TV (total variation with the
// linearised data term of "A" and "b"), TVwO (its data term weighted by an
// occlusion amount), JTV (both fields together with visibility weights and
// forward-backward consistency), LLJTV (JTV on full lat-long spheres) and NL
// (a non-local regulariser with external edge weights).

#include "Motion/qirMotionSolver.h"

namespace Qir {
namespace NumericalOptimisation {
namespace Motion {
namespace PrimalDual {

class TV : public MotionSolver {
public:
    TV();
    explicit TV(float lambda);
    ~TV() override;

    // Configures the work images, then allocates both duals over box.
    void setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device) override;
    bool isReady() override;
    // Zeroes the duals and the flow; false (nothing changed) when not ready.
    bool initialise() override;
    // count dual and primal steps over the working box; nothing when not ready.
    void iterate(int count) override;
    void beginLevel() override;

    float lambda() const { return lambda_; }
    float sigma() const { return sigma_; }
    float tau() const { return tau_; }
    const ImagePtr& dualX() const { return px_; }
    const ImagePtr& dualY() const { return py_; }

protected:
    // The dual step over the working box's views.
    void dualStep(const ImagePtr& u, const ImagePtr& px, const ImagePtr& py) const;

    ImagePtr px_, py_;
    float lambda_;
    float sigma_ = 0.25f;
    float tau_ = 0.25f;
};

// "occlusions": channel 0 for the field in channels 0-1, channel 1 for 2-3;
// 0 visible, 1 occluded, values between scale the data term.
class TVwO : public TV {
public:
    TVwO();
    explicit TVwO(float lambda);

    // Also zeroes "occlusions" (nothing occluded).
    bool initialise() override;
    void iterate(int count) override;
    bool occlusionsAreVisibility() const override { return false; }
};

} // namespace PrimalDual
} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
