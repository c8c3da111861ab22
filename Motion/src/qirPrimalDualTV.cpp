/*
 * Solves for motion with a dual pair, px_ and py_, updated in turn with the motion itself. The
 * duals are allocated once for the box given to setup(), and each level works on views of them cut
 * to workingBox. iterate() collects the launches of addIterations() into one sequence before
 * running it. TVwO reuses the setup, the dual step and the level reset, and replaces the primal
 * step by one that also takes an occlusion image.
 */
#include "Motion/qirPrimalDual.h"

#include <typeinfo>

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirImageOpsFill.h"
#include "Qir/JIT.h"
#include "qirMotionViews.h"

namespace Qir {
namespace NumericalOptimisation {
namespace Motion {
namespace PrimalDual {

using JIT::ImageHandler;
using JIT::LaunchSequence;
using JIT::ParamHandler;
using MotionViews::usable;
namespace P = MotionKernels::Params;

namespace {

// Takes pointers so that the list does not copy the shared pointers. The entries themselves must
// not be null; the images they point to may be.
bool allUsable(std::initializer_list<const ImagePtr*> images)
{
    for (const ImagePtr* im : images)
        if (!usable(*im))
            return false;
    return true;
}

} // namespace

TV::TV() : TV(1.f) {}

TV::TV(float lambda) : lambda_(lambda) {}

TV::~TV()
{
    py_.reset();
    px_.reset();
}

void TV::setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device)
{
    MotionSolver::setup(box, inputChannels, device);
    px_ = MotionViews::allocateWorkImage(&device, Image::Info(box, 4, Pixel::eFloat32));
    py_ = MotionViews::allocateWorkImage(&device, Image::Info(box, 4, Pixel::eFloat32));
}

bool TV::isReady() { return provider.allValid() && usable(px_) && usable(py_); }

bool TV::initialise()
{
    // Checked first because the clears below dereference the images.
    if (!isReady())
        return false;
    ImageOps::clear(*px_);
    ImageOps::clear(*py_);
    ImageOps::clear(*getImage("motion", 0));
    return true;
}

void TV::beginLevel()
{
    clearDataTerm();
    // Only the part under workingBox is cleared, which is all that addIterations() views at this
    // level. The motion gets no clear here, unlike in initialise().
    for (const ImagePtr* dual : {&px_, &py_}) {
        ImagePtr view = MotionViews::viewOf(*dual, workingBox);
        if (usable(view))
            ImageOps::clear(*view);
    }
}

void TV::dualStep(LaunchSequence& steps, const ImagePtr& u, const ImagePtr& px, const ImagePtr& py) const
{
    steps.add(MotionKernels::kTVDual, ImageHandler{u.get(), px.get(), py.get()},
              ParamHandler{ParamHandler::makeParam(P::kSigma, sigma_)});
}

void TV::iterate(int count)
{
    // The leading steps and every step of the call in one pass of the pool.
    LaunchSequence own;
    LaunchSequence& steps = takeLeadingSteps(own);
    addIterations(steps, count);
    steps.run();
}

bool TV::takesLeadingSteps() const
{
    // Compares the dynamic type exactly, so each class has to be listed: a further subclass gets
    // false until it is added here or overrides this.
    const std::type_info& type = typeid(*this);
    return type == typeid(TV) || type == typeid(TVwO) || type == typeid(JTV) || type == typeid(LLJTV);
}

void TV::addIterations(LaunchSequence& steps, int count)
{
    // When an image is not usable no iterations are queued, though iterate() still runs any
    // leading steps already in the sequence.
    if (!isReady())
        return;
    const ImagePtr px = MotionViews::viewOf(px_, workingBox), py = MotionViews::viewOf(py_, workingBox);
    const ImagePtr a = workView("A"), b = workView("b"), u = workView("motion");
    if (!allUsable({&px, &py, &a, &b, &u}))
        return;
    const ParamHandler primal{ParamHandler::makeParam(P::kTau, tau_), ParamHandler::makeParam(P::kLambda, lambda_)};
    // Each pass queues the dual step and then the primal step that reads its px and py, so count =
    // 3 gives six launches in strict alternation. A count of zero or less queues none.
    for (int i = 0; i < count; ++i) {
        dualStep(steps, u, px, py);
        steps.add(MotionKernels::kTVPrimal, ImageHandler{px.get(), py.get(), a.get(), b.get(), u.get()}, primal);
    }
}

TVwO::TVwO() : TVwO(1.f) {}

TVwO::TVwO(float lambda) : TV(lambda)
{
    provider.addResource(std::make_shared<ResourceSharing::SharedResources::StandardResource<2, 1>>("occlusions"));
}

bool TVwO::initialise()
{
    // The base call also covers the occlusions: the constructor registered them with the provider,
    // whose allValid() is part of isReady(). Past this point the image can be dereferenced.
    if (!TV::initialise())
        return false;
    ImageOps::clear(*getImage("occlusions", 0));
    return true;
}

void TVwO::addIterations(LaunchSequence& steps, int count)
{
    if (!isReady())
        return;
    // Same loop as TV::addIterations(), with the occlusions viewed at the working size too and
    // required to be usable.
    const ImagePtr px = MotionViews::viewOf(px_, workingBox), py = MotionViews::viewOf(py_, workingBox);
    const ImagePtr a = workView("A"), b = workView("b"), u = workView("motion"), o = workView("occlusions");
    if (!allUsable({&px, &py, &a, &b, &u, &o}))
        return;
    const ParamHandler primal{ParamHandler::makeParam(P::kTau, tau_), ParamHandler::makeParam(P::kLambda, lambda_)};
    for (int i = 0; i < count; ++i) {
        dualStep(steps, u, px, py);
        steps.add(MotionKernels::kTVPrimalOccluded,
                  ImageHandler{px.get(), py.get(), a.get(), b.get(), o.get(), u.get()}, primal);
    }
}

} // namespace PrimalDual
} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
