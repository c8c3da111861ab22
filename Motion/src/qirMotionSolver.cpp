/*
 * Holds what the motion solvers share: the named resources "A", "b" and "motion", which setup
 * sizes for the full box and workView narrows to the working box of the current level.
 */
#include "Motion/qirMotionSolver.h"

#include "PluginBase/qirImageOpsFill.h"
#include "qirMotionViews.h"

namespace Qir {
namespace NumericalOptimisation {

IterativeSolver::~IterativeSolver() = default;

namespace Motion {

using ResourceSharing::SharedResources::StandardResource;

MotionSolver::MotionSolver()
{
    try {
        for (const char* name : {"A", "b", "motion"})
            provider.addResource(std::make_shared<StandardResource<4, 1>>(name));
    } catch (...) {
        provider.clear();
        throw;
    }
}

MotionSolver::~MotionSolver() = default;

// Starts with the whole box as the working box; the estimator narrows it for each level
// afterwards.
void MotionSolver::setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device&)
{
    provider.configureAll(box, inputChannels, Pixel::eFloat32);
    workingBox = box;
}

// Forgets the handed-over sequence as it returns it, so a second call gets own and the same steps
// are not queued twice. Without a handover, own is returned straight away.
JIT::LaunchSequence& MotionSolver::takeLeadingSteps(JIT::LaunchSequence& own)
{
    JIT::LaunchSequence* steps = leadingSteps_;
    leadingSteps_ = nullptr;
    return steps ? *steps : own;
}

ImagePtr MotionSolver::workView(const char* name) const { return MotionViews::viewOf(getImage(name, 0), workingBox); }

void MotionSolver::clearDataTerm()
{
    for (const char* name : {"A", "b"}) {
        ImagePtr view = workView(name);
        if (MotionViews::usable(view))
            ImageOps::clear(*view);
    }
}

} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
