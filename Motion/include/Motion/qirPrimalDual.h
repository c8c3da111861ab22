#pragma once

// First-order primal-dual motion solvers: TV (total variation with the
// linearised data term of "A" and "b"), TVwO (its data term weighted by an
// occlusion amount), JTV (both fields together with visibility weights and
// forward-backward consistency), LLJTV (JTV on full lat-long spheres) and NL
// (a non-local regulariser with external edge weights).

#include "Motion/qirMotionSolver.h"
#include "Qir/JIT.h"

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
    // The leading steps, then count dual and primal steps over the working
    // box (addIterations), in one launch sequence; no steps of its own when
    // not ready.
    void iterate(int count) override;
    // Only this library's own solvers: a subclass that replaces iterate may
    // not run them first, so it gets "A" and "b" written before its iterate
    // (one whose iterate calls this one before anything else may answer true).
    bool takesLeadingSteps() const override;
    void beginLevel() override;

    float lambda() const { return lambda_; }
    float sigma() const { return sigma_; }
    float tau() const { return tau_; }
    // The primal step; sigma tau 8 <= 1 keeps the iteration stable.
    void setTau(float tau) { tau_ = tau; }
    const ImagePtr& dualX() const { return px_; }
    const ImagePtr& dualY() const { return py_; }

protected:
    // Adds count iterations to steps; none when not ready.
    virtual void addIterations(JIT::LaunchSequence& steps, int count);
    // The dual step over the working box's views, added to a sequence.
    void dualStep(JIT::LaunchSequence& steps, const ImagePtr& u, const ImagePtr& px, const ImagePtr& py) const;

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
    bool occlusionsAreVisibility() const override { return false; }

protected:
    void addIterations(JIT::LaunchSequence& steps, int count) override;
};

// Both fields together: "occlusions" holds visibility (1 visible), and each
// field is pulled towards minus the other field where it points
// (oppositeFlow, refreshed every refreshInterval-th iteration, 10 unless
// set). Refreshed less often than every iteration, the pull is towards the
// other field as it was at the refresh: an anchor that holds both fields
// where the picture is flat and the data term has no pull of its own.
class JTV : public TVwO {
public:
    JTV();
    JTV(float lambda, float alpha);
    ~JTV() override;

    // Configures the work images, then allocates px, py and oppositeFlow.
    void setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device) override;
    bool isReady() override;
    // Zeroes px, py, "motion", "occlusions" and oppositeFlow.
    bool initialise() override;
    bool occlusionsAreVisibility() const override { return true; }

    float alpha() const { return alpha_; }
    int refreshInterval() const { return refreshInterval_; }
    void setRefreshInterval(int interval) { refreshInterval_ = interval < 1 ? 1 : interval; }
    const ImagePtr& oppositeFlow() const { return oppositeFlow_; }

protected:
    // Nothing when not ready, as for TV.
    void addIterations(JIT::LaunchSequence& steps, int count) override;
    // The views of one iterate; false when one of them is missing.
    struct Views {
        ImagePtr px, py, opposite, a, b, u, o;
    };
    bool makeViews(Views& v) const;

    ImagePtr oppositeFlow_;
    float alpha_;
    int refreshInterval_ = 10;
};

// JTV on a full lat-long sphere of the working box's size: neighbours and
// partners by rotating viewing directions, columns wrapping around; the
// fields are rotation angles in steps of 2 pi / (W - 1).
class LLJTV : public JTV {
public:
    LLJTV() = default;
    LLJTV(float lambda, float alpha) : JTV(lambda, alpha) {}

protected:
    void addIterations(JIT::LaunchSequence& steps, int count) override;
};

// A non-local regulariser: each pixel coupled to n neighbours at fixed
// offsets with edge weights from "weights" (packed, n W columns), a Huber
// edge penalty epsilon, and the data term weighted by the visibility of the
// pixel and of its partner ("occlusions", 1 = usable).
class NL : public MotionSolver {
public:
    NL();
    NL(int neighbours, float lambda, float epsilon);
    ~NL() override;

    void setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device) override;
    bool isReady() override;
    // Zeroes "motion" and the dual; "weights" and "occlusions" stay.
    bool initialise() override;
    // The leading steps, then count dual and primal steps, in one launch
    // sequence; no steps of its own when not ready.
    void iterate(int count) override;
    // As for TV: NL itself, not a subclass.
    bool takesLeadingSteps() const override;
    void beginLevel() override;
    bool occlusionsAreVisibility() const override { return true; }

    int neighbours() const { return neighbours_; }
    float lambda() const { return lambda_; }
    float epsilon() const { return epsilon_; }
    const ImagePtr& dual() const { return q_; }

private:
    void addIterations(JIT::LaunchSequence& steps, int count);
    // (0, 0) to (n W, H) of the working box.
    Image::Box packedBox() const;

    ImagePtr q_;
    float lambda_;
    float epsilon_;
    int neighbours_;
};

} // namespace PrimalDual
} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
