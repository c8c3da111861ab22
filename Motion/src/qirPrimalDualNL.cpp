/*
 * Solves for motion by alternating dual and primal kernel launches, coupling pixels to their
 * neighbours through the weights image. The dual state q_ lives across calls and shares the packed
 * layout of the weights. setup() has to allocate it before initialise() or the iterations can do
 * any work. beginLevel() resets q_ and the data term but not the motion, while iterate() queues
 * its launches through addIterations() and runs them as one sequence.
 */
#include <typeinfo>

#include "Motion/qirMotionKernels.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageOpsFill.h"
#include "Qir/JIT.h"
#include "qirMotionViews.h"

namespace Qir {
namespace NumericalOptimisation {
namespace Motion {
namespace PrimalDual {

using JIT::ImageHandler;
using JIT::ParamHandler;
using MotionViews::usable;
using ResourceSharing::SharedResources::ScaledResource;
using ResourceSharing::SharedResources::StandardResource;
namespace P = MotionKernels::Params;

NL::NL() : NL(4, 1.f, 0.1f) {}

NL::NL(int neighbours, float lambda, float epsilon) : lambda_(lambda), epsilon_(epsilon), neighbours_(neighbours)
{
    provider.addResource(std::make_shared<ScaledResource<2, 1>>("weights", neighbours, 1));
    provider.addResource(std::make_shared<StandardResource<2, 1>>("occlusions"));
}

NL::~NL() { q_.reset(); }

// As wide as all neighbours together, starting at the origin wherever workingBox lies: a 100 x 50
// working box with 4 neighbours gives 400 x 50.
Image::Box NL::packedBox() const { return Image::Box(0, 0, workingBox.width() * neighbours_, workingBox.height()); }

void NL::setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device)
{
    MotionSolver::setup(box, inputChannels, device);
    q_ = ImageMemory::MemoryManager::allocateImage(&device, packedBox(), 4, Pixel::eFloat32);
}

bool NL::isReady() { return provider.allValid() && usable(q_); }

bool NL::initialise()
{
    if (!isReady())
        return false;
    ImageOps::clear(*getImage("motion", 0));
    ImageOps::clear(*q_);
    return true;
}

void NL::beginLevel()
{
    clearDataTerm();
    ImagePtr view = MotionViews::viewOf(q_, packedBox());
    if (usable(view))
        ImageOps::clear(*view);
}

void NL::iterate(int count)
{
    JIT::LaunchSequence own;
    JIT::LaunchSequence& steps = takeLeadingSteps(own);
    addIterations(steps, count);
    steps.run();
}

// An exact type match, so a class derived from NL gets false here unless it overrides this.
bool NL::takesLeadingSteps() const { return typeid(*this) == typeid(NL); }

void NL::addIterations(JIT::LaunchSequence& steps, int count)
{
    // Leaving early queues nothing, but iterate() still runs whatever steps the sequence already
    // held.
    if (!isReady())
        return;
    const ImagePtr a = workView("A"), b = workView("b"), u = workView("motion"), o = workView("occlusions");
    const ImagePtr w = MotionViews::viewOf(getImage("weights", 0), packedBox()),
                   q = MotionViews::viewOf(q_, packedBox());
    for (const ImagePtr* im : {&a, &b, &u, &o, &w, &q})
        if (!usable(*im))
            return;
    const ParamHandler dual{ParamHandler::makeParam(P::kNeighbours, neighbours_),
                            ParamHandler::makeParam(P::kEpsilon, epsilon_)};
    const ParamHandler primal{ParamHandler::makeParam(P::kNeighbours, neighbours_),
                              ParamHandler::makeParam(P::kLambda, lambda_)};
    for (int i = 0; i < count; ++i) {
        // Dual before primal, as the primal step works from the q just updated; count = 3 queues
        // six launches. workingBox is passed explicitly because q and w are neighbours_ times
        // wider than the pixel area.
        steps.add(MotionKernels::kNonLocalDual, ImageHandler{u.get(), w.get(), q.get()}, dual, workingBox);
        steps.add(MotionKernels::kNonLocalPrimal, ImageHandler{q.get(), w.get(), a.get(), b.get(), o.get(), u.get()},
                  primal, workingBox);
    }
}

} // namespace PrimalDual
} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
