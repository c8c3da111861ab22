#pragma once

// The interface of the dense motion solvers. A solver owns its named work
// images (through its resource provider) and the working box of the current
// pyramid level; the estimator binds the images and drives it level by level.

#include "Motion/qirSharedResource.h"
#include "Motion/qirTunable.h"
#include "Qir/Compute.h"
#include "Qir/JIT.h"
#include "Qir/Rect.h"

namespace Qir {
namespace NumericalOptimisation {

class IterativeSolver {
public:
    virtual ~IterativeSolver();
    virtual void setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device) = 0;
    virtual bool isReady() = 0;
    virtual bool initialise() = 0;
    virtual void iterate(int count) = 0;
};

namespace Motion {

using ImagePtr = ImageMemory::ImagePtr;

class MotionSolver : public IterativeSolver,
                     public ResourceSharing::SharedResourceUser,
                     public ParameterHandling::Tunable {
public:
    // Registers "A", "b" and "motion".
    MotionSolver();
    ~MotionSolver() override;

    // Every work image takes the requirement of box (float pixels);
    // workingBox = box. Derived solvers then allocate their own images.
    void setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device) override;
    // Clears the data term and the duals inside the working box.
    virtual void beginLevel() = 0;
    // Per-level hook: nothing in these solvers.
    void tune(float) override {}
    // How "occlusions" is read: true when 1 means usable (visibility), false
    // when 1 means occluded. Only meaningful for solvers with "occlusions".
    virtual bool occlusionsAreVisibility() const { return true; }
    // Whether iterate runs the leading steps: launches handed in before it
    // (the estimator's data term) that it runs ahead of its own, in the same
    // pass of the pool. An override of iterate that does not call the base
    // one's answers false.
    virtual bool takesLeadingSteps() const { return false; }
    // The leading steps of the next iterate; null for none.
    void setLeadingSteps(JIT::LaunchSequence* steps) { leadingSteps_ = steps; }

    Quennel::Math::Rect<int> workingBox;

protected:
    // The leading steps, or own when none were handed in; the solver forgets them.
    JIT::LaunchSequence& takeLeadingSteps(JIT::LaunchSequence& own);
    // "A" and "b" zeroed inside the working box.
    void clearDataTerm();
    // Image 0 of a work image viewed over the working box.
    ImagePtr workView(const char* name) const;

private:
    JIT::LaunchSequence* leadingSteps_ = nullptr;
};

} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
