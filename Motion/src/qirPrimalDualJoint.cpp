/*
 * Queues the iterations of two primal-dual motion solvers that couple the flow fields through an
 * additional opposite-flow image. Each iteration is a dual launch on px and py followed by a
 * primal launch that updates the flow from them, the data term and the occlusions. The work images
 * are allocated for the full box by setup, and addIterations launches on views cut to workingBox.
 */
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
using JIT::LaunchSequence;
using JIT::ParamHandler;
using MotionViews::usable;
namespace P = MotionKernels::Params;

JTV::JTV() : JTV(1.f, 0.f) {}

JTV::JTV(float lambda, float alpha) : TVwO(lambda), alpha_(alpha) {}

JTV::~JTV() { oppositeFlow_.reset(); }

// A failed allocation leaves oppositeFlow_ empty, which isReady then reports.
void JTV::setup(const Quennel::Math::Rect<int>& box, int inputChannels, Compute::Device& device)
{
    TV::setup(box, inputChannels, device);
    oppositeFlow_ = MotionViews::allocateWorkImage(&device, Image::Info(box, 4, Pixel::eFloat32));
}

bool JTV::isReady() { return TV::isReady() && usable(oppositeFlow_); }

bool JTV::initialise()
{
    if (!isReady())
        return false;
    // Clears the full images rather than the working views, so no level starts from old values
    // anywhere in them.
    for (const ImagePtr& im : {px_, py_, getImage("motion", 0), getImage("occlusions", 0), oppositeFlow_})
        ImageOps::clear(*im);
    return true;
}

// Returns false if even one view is unusable, so callers must not launch on a partly filled Views.
// The struct also owns the views whose raw pointers are queued.
bool JTV::makeViews(Views& v) const
{
    v.px = MotionViews::viewOf(px_, workingBox);
    v.py = MotionViews::viewOf(py_, workingBox);
    v.opposite = MotionViews::viewOf(oppositeFlow_, workingBox);
    v.a = workView("A");
    v.b = workView("b");
    v.u = workView("motion");
    v.o = workView("occlusions");
    for (const ImagePtr* im : {&v.px, &v.py, &v.opposite, &v.a, &v.b, &v.u, &v.o})
        if (!usable(*im))
            return false;
    return true;
}

void JTV::addIterations(LaunchSequence& steps, int count)
{
    // The estimator leaves the work images unbound after a bad vectors
    // image; iterating would launch on empty images.
    Views v;
    if (!isReady() || !makeViews(v))
        return;
    const ParamHandler sigma{ParamHandler::makeParam(P::kSigma, sigma_)};
    const ParamHandler primal{ParamHandler::makeParam(P::kTau, tau_), ParamHandler::makeParam(P::kLambda, lambda_),
                              ParamHandler::makeParam(P::kAlpha, alpha_)};
    // With refreshInterval_ 3 and count 7, iterations 0, 3 and 6 use the joint dual kernel, which
    // is given the opposite flow, and the others the plain dual step. Counting restarts at each
    // call, so a positive interval makes the first iteration a joint one; zero or less selects the
    // plain step throughout and avoids a modulo by zero.
    for (int i = 0; i < count; ++i) {
        if (refreshInterval_ > 0 && i % refreshInterval_ == 0)
            steps.add(MotionKernels::kJointDual, ImageHandler{v.u.get(), v.opposite.get(), v.px.get(), v.py.get()},
                      sigma);
        else
            dualStep(steps, v.u, v.px, v.py);
        steps.add(MotionKernels::kJointPrimal,
                  ImageHandler{v.px.get(), v.py.get(), v.a.get(), v.b.get(), v.o.get(), v.opposite.get(), v.u.get()},
                  primal);
    }
}

// Follows the scheme of JTV::addIterations, but its kernels also need the width and height of the
// working box, which change with the level.
void LLJTV::addIterations(LaunchSequence& steps, int count)
{
    Views v;
    const int w = workingBox.width(), h = workingBox.height();
    // The geometry divides by W - 1 and H - 1.
    if (w < 2 || h < 2 || !isReady() || !makeViews(v))
        return;
    const ParamHandler primal{ParamHandler::makeParam(P::kTau, tau_), ParamHandler::makeParam(P::kLambda, lambda_),
                              ParamHandler::makeParam(P::kAlpha, alpha_), ParamHandler::makeParam(P::kWidth, w),
                              ParamHandler::makeParam(P::kHeight, h)};
    for (int i = 0; i < count; ++i) {
        // The same dual kernel runs in every iteration here, so the interval test becomes a
        // parameter instead of choosing between two kernels.
        const bool refresh = refreshInterval_ > 0 && i % refreshInterval_ == 0;
        steps.add(MotionKernels::kLatLongDual, ImageHandler{v.u.get(), v.opposite.get(), v.px.get(), v.py.get()},
                  ParamHandler{ParamHandler::makeParam(P::kSigma, sigma_), ParamHandler::makeParam(P::kWidth, w),
                               ParamHandler::makeParam(P::kHeight, h), ParamHandler::makeParam(P::kRefresh, refresh)});
        steps.add(MotionKernels::kLatLongPrimal,
                  ImageHandler{v.px.get(), v.py.get(), v.a.get(), v.b.get(), v.o.get(), v.opposite.get(), v.u.get()},
                  primal);
    }
}

} // namespace PrimalDual
} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
