/*
 * Estimates the motion between two images from coarse to fine. Pyramids are built from the pair or
 * handed in, and run allocates work images for the level 0 box, binds them to the solver and walks
 * the levels from the last to 0. On a level, the vectors found so far are enlarged to its box,
 * then each warp fills termA and termB from the current vectors and lets the solver iterate on
 * them. The levels share one vectors image and one set of work images through views of their own
 * box, so prepare must succeed before runLevels starts.
 */
#include "Motion/qirMotionEstimator.h"

#include <iostream>
#include <typeinfo>

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsResample.h"
#include "Qir/JIT.h"
#include "qirMotionViews.h"

namespace Qir {
namespace MotionEstimator {

using JIT::ImageHandler;
using JIT::LaunchSequence;
using JIT::ParamHandler;
using MotionViews::usable;
using MotionViews::viewOf;
namespace P = MotionKernels::Params;

namespace {

// The usable test comes first, so a null or empty image gives false before its type or channel
// count is read.
bool isFloat(const ImagePtr& image, int components)
{
    return usable(image) && image->dataType() == Pixel::eFloat32 && image->components() == components;
}

bool isMatchable(const ImagePtr& image) { return isFloat(image, 1) || isFloat(image, 4); }

// Hands a warp's data-term launches from the estimator's steps to the
// solver's iterate: set while it lives, cleared on every way out.
class LeadingSteps {
public:
    // The solver gets the address of the sequence, not a copy, so the sequence has to outlive this
    // object; runLevels declares it in the enclosing scope.
    LeadingSteps(NumericalOptimisation::Motion::MotionSolver& solver, LaunchSequence& steps) : solver_(solver)
    {
        solver_.setLeadingSteps(&steps);
    }
    ~LeadingSteps() { solver_.setLeadingSteps(nullptr); }
    LeadingSteps(const LeadingSteps&) = delete;
    LeadingSteps& operator=(const LeadingSteps&) = delete;

private:
    NumericalOptimisation::Motion::MotionSolver& solver_;
};

} // namespace

MotionEstimator::MotionEstimator() = default;

// Keeps only the addresses of the three objects and takes no ownership, so the caller must keep
// them alive as long as the estimator uses them.
MotionEstimator::MotionEstimator(NumericalOptimisation::Motion::MotionSolver& s,
                                 ImagePyramid::ImagePyramidFactory& factory, MotionEstimatorParameters& p)
    : parameters(&p), solver(&s), pyramidFactory(&factory)
{}

MotionEstimator::~MotionEstimator() = default;

// The shared pointer holds the ownership and the raw pointer is what the other methods read, so
// both change together. A null argument leaves solver null, and isSetUp then returns false.
void MotionEstimator::setSolver(std::shared_ptr<NumericalOptimisation::Motion::MotionSolver> s)
{
    sharedSolver_ = std::move(s);
    solver = sharedSolver_.get();
}

void MotionEstimator::setPyramidFactory(std::shared_ptr<ImagePyramid::ImagePyramidFactory> factory)
{
    sharedFactory_ = std::move(factory);
    pyramidFactory = sharedFactory_.get();
}

void MotionEstimator::setParameters(std::shared_ptr<MotionEstimatorParameters> p)
{
    sharedParameters_ = std::move(p);
    parameters = sharedParameters_.get();
}

void MotionEstimator::tune(float t)
{
    if (solver)
        solver->tune(t);
    if (parameters)
        parameters->tune(t);
}

// estimate, run and prepare test this first, which is why the code after their checks dereferences
// the three pointers freely.
bool MotionEstimator::isSetUp() const
{
    if (!solver || !pyramidFactory || !parameters)
        return false;
    // No source of edge weights or tensors exists, so solvers that need one
    // cannot run.
    return !solver->hasResource("weights") && !solver->hasResource("tensors");
}

void MotionEstimator::warn(const char* text) { std::cout << "Warning : " << text << std::endl; }

void MotionEstimator::estimateVectors(const ImagePtr& first, const ImagePtr& second, const ImagePtr& vectors)
{
    estimate(first, second, nullptr, nullptr, vectors);
}

void MotionEstimator::estimateVectorsWithMasks(const ImagePtr& first, const ImagePtr& second, const ImagePtr& firstMask,
                                               const ImagePtr& secondMask, const ImagePtr& vectors)
{
    estimate(first, second, &firstMask, &secondMask, vectors);
}

// The masks come as pointers to image pointers so that "no masks" (null) differs from "a mask that
// is empty": the first gives an unmasked estimation, the second is refused with a warning.
void MotionEstimator::estimate(const ImagePtr& first, const ImagePtr& second, const ImagePtr* firstMask,
                               const ImagePtr* secondMask, const ImagePtr& vectors)
{
    if (!isSetUp()) {
        std::cout << "Not setup" << std::endl;
        return;
    }
    const bool masked = firstMask && secondMask;
    if (masked && !solver->hasResource("occlusions")) {
        warn("the motion solver has no occlusions image; estimation with masks refused");
        return;
    }
    // The pair warp takes both images with the same channel count.
    if (!isMatchable(first) || !isMatchable(second) || first->box() != second->box() ||
        first->components() != second->components()) {
        warn("the images to match must be float images with the same box and the same channel count, 1 or 4");
        return;
    }
    // isFloat has to stay ahead of the box comparisons, because they dereference the masks.
    if (masked && (!isFloat(*firstMask, 1) || !isFloat(*secondMask, 1) || (*firstMask)->box() != first->box() ||
                   (*secondMask)->box() != second->box())) {
        warn("the masks must be single-channel float images over the boxes of their images");
        return;
    }
    const MotionEstimatorParameters& p = *parameters;
    const ImagePyramid::ImagePyramidPtr firstPyramid =
        masked ? pyramidFactory->buildWithMasks(*first, **firstMask, p.minimumLevelSize, p.initialScale, p.levelRatio)
               : pyramidFactory->build(*first, p.minimumLevelSize, p.initialScale, p.levelRatio);
    const ImagePyramid::ImagePyramidPtr secondPyramid =
        masked ? pyramidFactory->buildWithMasks(*second, **secondMask, p.minimumLevelSize, p.initialScale, p.levelRatio)
               : pyramidFactory->build(*second, p.minimumLevelSize, p.initialScale, p.levelRatio);
    // A missing first pyramid counts as -1 levels, so the single test for levels <= 0 covers both
    // a null and an empty one.
    const int levels = firstPyramid ? firstPyramid->numLevels() : -1;
    if (levels <= 0 || !secondPyramid || secondPyramid->numLevels() != levels) {
        // Nothing to estimate on: the vectors are zero.
        if (isFloat(vectors, 4))
            ImageOps::clear(*vectors);
        return;
    }
    run(firstPyramid, secondPyramid, first, second, vectors, true);
}

// Unlike estimate, this passes false for clearVectors, so run does not zero the vectors
// beforehand. Both pyramids need the same number of levels, since runLevels indexes the second by
// the level count of the first.
void MotionEstimator::estimateFromPyramids(const ImagePyramid::ImagePyramidPtr& firstPyramid,
                                           const ImagePyramid::ImagePyramidPtr& secondPyramid, const ImagePtr& first,
                                           const ImagePtr& second, const ImagePtr& vectors)
{
    run(firstPyramid, secondPyramid, first, second, vectors, false);
}

void MotionEstimator::run(const ImagePyramid::ImagePyramidPtr& firstPyramid,
                          const ImagePyramid::ImagePyramidPtr& secondPyramid, const ImagePtr& first,
                          const ImagePtr& second, const ImagePtr& vectors, bool clearVectors)
{
    if (!isSetUp() || !firstPyramid || !secondPyramid || firstPyramid->numLevels() <= 0 || !usable(first))
        return;
    // Level 0 can be smaller than the input when initialScale is below 1. The estimation then
    // fills only this box of the vectors, and resampleToOutput spreads the result over the box of
    // first at the end.
    const Box level0Box = firstPyramid->levelBox(0);
    const ImagePtr vectorsView = viewOf(vectors, level0Box);
    prepare(level0Box, first->components(), ImageMemory::deviceOf(first));
    if (!prepared()) {
        warn("the motion work images could not be allocated (no memory context open on the device)");
        return;
    }
    // A vectors image that the solver cannot take is reported by the work
    // image and never touched.
    solver->getResource("motion")->setImage(vectorsView, 0);
    if (!solver->getResource("motion")->isValid())
        return;
    // Clears the whole image, not just the level 0 view, and only after the solver has accepted
    // it, so a refused image keeps its contents.
    if (clearVectors)
        ImageOps::clear(*vectors);
    runLevels(vectorsView, *firstPyramid, *secondPyramid);
    if (parameters->initialScale < 1.f)
        resampleToOutput(vectors, first, second, level0Box);
}

void MotionEstimator::prepare(const Box& box, int components, Compute::Device* device)
{
    if (!isSetUp() || !device)
        return;
    // setup has to come before the getRequirement calls, because it configures the resources with
    // the box and channel count that the requirements are asked for.
    solver->setup(box, components, *device);
    using ImageMemory::MemoryManager;
    termA = MotionViews::allocateWorkImage(device, solver->getRequirement("A", 0));
    termB = MotionViews::allocateWorkImage(device, solver->getRequirement("b", 0));
    solver->getResource("A")->setImage(termA, 0);
    solver->getResource("b")->setImage(termB, 0);
    // The scratch image has two uses that never overlap in time: it receives the warped pair for
    // the data term, and it holds the scaled vectors while they are enlarged to the next level.
    scratch = MotionViews::allocateWorkImage(device, Image::Info(box, 4, Pixel::eFloat32));
    // Dropped first so that a solver without an occlusions resource is not left with an image from
    // an earlier solver.
    occlusions.reset();
    if (solver->hasResource("occlusions")) {
        occlusions = MotionViews::allocateWorkImage(device, solver->getRequirement("occlusions", 0));
        solver->getResource("occlusions")->setImage(occlusions, 0);
    }
}

// allocateWorkImage reports failure as an empty image, so this is where a failed prepare shows.
// The occlusions image counts only when the solver has a resource for it.
bool MotionEstimator::prepared() const
{
    return usable(termA) && usable(termB) && usable(scratch) &&
           (!solver->hasResource("occlusions") || usable(occlusions));
}

void MotionEstimator::runLevels(const ImagePtr& vectorsView, const ImagePyramid::ImagePyramid& firstPyramid,
                                const ImagePyramid::ImagePyramid& secondPyramid)
{
    solver->getResource("motion")->setImage(vectorsView, 0);
    const int last = firstPyramid.numLevels() - 1;
    Box box = firstPyramid.levelBox(last);
    // Masks are used only when both pyramids carry them; with just one masked pyramid the plain
    // data term is computed.
    const bool masks = firstPyramid.hasMasks() && secondPyramid.hasMasks();
    const bool hasOcclusions = solver->hasResource("occlusions") && usable(occlusions);
    // estimate has already refused this case before building pyramids, but pyramids passed to
    // estimateFromPyramids first meet the test here.
    if (masks && !hasOcclusions) {
        warn("the motion solver has no occlusions image; estimation with masks refused");
        return;
    }
    // Stored as a member because computeMaskedDataTerm needs it to decide whether the warped masks
    // must be inverted.
    visibility_ = solver->occlusionsAreVisibility();
    // Either value means that nothing is hidden: visibility 1 or occlusion 0. Without masks this
    // class writes nothing else to the image during the run; with masks each warp overwrites the
    // part inside the level's box.
    if (hasOcclusions)
        ImageOps::fill(*occlusions, visibility_ ? 1.f : 0.f);
    for (int i = last; i >= 0; --i) {
        ParameterHandling::tuneBetween(*this, i, last, 0);
        const ImagePtr firstLevel = firstPyramid.level(i), secondLevel = secondPyramid.level(i);
        const ImagePtr firstMask = masks ? firstPyramid.maskLevel(i) : ImagePtr();
        const ImagePtr secondMask = masks ? secondPyramid.maskLevel(i) : ImagePtr();
        // Lives until the end of the loop body, so the choice covers the enlargement of the
        // vectors as well as all warps of the level.
        const Cpu::ScopedRunPlace place(levelRunPlace(firstPyramid.levelBox(i)));
        // box still holds the previous, coarser level here, which is the region of the vectors
        // that has valid values. It may be moved to the new level only after this call. The
        // coarsest level has no predecessor and skips the step.
        if (i != last)
            upscaleVectors(vectorsView, firstLevel, secondLevel, box);
        box = firstPyramid.levelBox(i);
        // The solver cuts its views of "A", "b" and "motion" to workingBox, so it must be set
        // before beginLevel and the iterations.
        solver->workingBox = box;
        solver->beginLevel();
        // A subclass's data-term steps may read or change "A" and "b" after
        // the base ones, so only this class's own are left to the solver.
        const bool leading = solver->takesLeadingSteps() && typeid(*this) == typeid(MotionEstimator);
        // Every warp recomputes the data term around the vectors that the previous iterations
        // improved. With zero warps a level only passes on the enlarged vectors.
        for (int w = 0; w < parameters->warps.value; ++w) {
            // The data term and the iterations of a warp in one pass of the pool.
            LaunchSequence steps;
            // Non-null makes the data-term methods queue their launches in steps instead of
            // running them at once. It points to a local of this loop body, so it is reset both on
            // the normal path and in the catch block, or it would dangle.
            pendingSteps_ = leading ? &steps : nullptr;
            try {
                if (masks)
                    computeMaskedDataTerm(vectorsView, firstLevel, secondLevel, firstMask, secondMask);
                else
                    computeDataTerm(vectorsView, firstLevel, secondLevel);
            } catch (...) {
                pendingSteps_ = nullptr;
                throw;
            }
            pendingSteps_ = nullptr;
            {
                // The inner scope withdraws the sequence from the solver before the leftover steps
                // are run below.
                const LeadingSteps handOver(*solver, steps);
                solver->iterate(parameters->iterations.value);
            }
            // What the solver did not take (it took none when it threw).
            steps.run();
            afterSolverIterations(firstLevel, secondLevel, box);
        }
    }
}

// Queues the pair warp into scratch, then one data-term launch for each of the two flow fields
// held in the four-channel vectors. Field 0 is matched against the second image and field 1
// against the first, and both launches receive the same "A" and "b" images.
void MotionEstimator::computeDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel)
{
    if (!usable(firstLevel) || !usable(secondLevel))
        return;
    const Box box = firstLevel->box();
    const ImagePtr s = viewOf(scratch, box), v = viewOf(vectors, box), a = viewOf(termA, box), b = viewOf(termB, box);
    if (!usable(s) || !usable(v) || !usable(a) || !usable(b))
        return;
    const int radius = parameters->windowRadius.value;
    // The warp and both fields in one pass of the pool, with the solver's
    // steps when the level loop gathers them.
    LaunchSequence now;
    // When the level loop gathers the steps, now stays empty and its run at the end has nothing to
    // launch; otherwise everything queued here runs before the method returns.
    LaunchSequence& steps = pendingSteps_ ? *pendingSteps_ : now;
    // Must be queued ahead of the data terms, which take the warped pair in s as input.
    steps.add(MotionKernels::kPairWarp, ImageHandler{firstLevel.get(), secondLevel.get(), v.get(), s.get()});
    for (int field = 0; field < 2; ++field)
        steps.add(MotionKernels::kDataTerm,
                  ImageHandler{s.get(), (field == 0 ? secondLevel : firstLevel).get(), v.get(), a.get(), b.get()},
                  ParamHandler{ParamHandler::makeParam(P::kRadius, radius), ParamHandler::makeParam(P::kField, field)});
    now.run();
}

// Works like computeDataTerm, but also warps the two masks into the occlusions image and gives
// each field the mask of its target image along with the warped ones.
void MotionEstimator::computeMaskedDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel,
                                            const ImagePtr& secondLevel, const ImagePtr& firstMask,
                                            const ImagePtr& secondMask)
{
    if (!usable(firstLevel) || !usable(secondLevel) || !usable(firstMask) || !usable(secondMask))
        return;
    const Box box = firstLevel->box();
    const ImagePtr s = viewOf(scratch, box), o = viewOf(occlusions, box), v = viewOf(vectors, box),
                   a = viewOf(termA, box), b = viewOf(termB, box);
    if (!usable(s) || !usable(o) || !usable(v) || !usable(a) || !usable(b))
        return;
    const int radius = parameters->windowRadius.value;
    LaunchSequence now;
    LaunchSequence& steps = pendingSteps_ ? *pendingSteps_ : now;
    steps.add(MotionKernels::kPairWarp, ImageHandler{firstLevel.get(), secondLevel.get(), v.get(), s.get()});
    steps.add(MotionKernels::kPairWarp, ImageHandler{firstMask.get(), secondMask.get(), v.get(), o.get()});
    for (int field = 0; field < 2; ++field) {
        const ImagePtr& target = field == 0 ? secondLevel : firstLevel;
        const ImagePtr& targetMask = field == 0 ? secondMask : firstMask;
        steps.add(MotionKernels::kMaskedDataTerm,
                  ImageHandler{s.get(), o.get(), target.get(), targetMask.get(), v.get(), a.get(), b.get()},
                  ParamHandler{ParamHandler::makeParam(P::kRadius, radius), ParamHandler::makeParam(P::kField, field)});
    }
    // A solver that reads occlusion amounts gets 1 - the warped masks.
    if (!visibility_) {
        // Runs the queue now even if it belongs to the level loop. The inversion rewrites o in
        // place, so the warp must have filled it and both data terms must have read the masks
        // before that. A warped mask value of 0.25 then reaches the solver as 0.75.
        steps.run();
        ImageOps::invert(*o, *o);
    }
    now.run();
}

// A hook that runLevels calls at the end of each warp, when the leftover steps have run too and
// the vectors of the level are up to date. Here it does nothing.
void MotionEstimator::afterSolverIterations(const ImagePtr&, const ImagePtr&, const Box&) {}

// The threshold is inclusive: a level of exactly kPooledLevelPixels pixels goes to the pool, one
// with a pixel less stays with the caller. The cast precedes the product, so the multiplication is
// done in long.
Cpu::RunPlace MotionEstimator::levelRunPlace(const Box& box) const
{
    return static_cast<long>(box.width()) * box.height() >= kPooledLevelPixels ? Cpu::RunPlace::ePool
                                                                               : Cpu::RunPlace::eCaller;
}

// Both the step between levels and the final enlargement in finishVectors pass through here, so a
// change affects both.
void MotionEstimator::upscaleVectors(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel,
                                     const Box& previousBox)
{
    upsampleVectors(vectors, firstLevel, secondLevel, previousBox);
}

// Enlarges the vectors from previousBox to the box of firstLevel, within one image. Their lengths
// are in pixels of their level, so they grow with the box: from 100 x 50 to 200 x 120, sx is 2 and
// sy is 2.4, and a vector (3, 1) becomes (6, 2.4).
void MotionEstimator::upsampleVectors(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr&,
                                      const Box& previousBox)
{
    // An empty previous box would also make the divisions below divide by zero.
    if (!usable(firstLevel) || previousBox.empty())
        return;
    const Box newBox = firstLevel->box();
    const float sx = static_cast<float>(newBox.width()) / static_cast<float>(previousBox.width());
    const float sy = static_cast<float>(newBox.height()) / static_cast<float>(previousBox.height());
    // source and target are views of the same memory and can overlap, so the scaled copy goes
    // through scratch; resizing directly would read pixels already overwritten. Scratch only has
    // to hold the smaller, previous box, so its level 0 size suffices even for the final
    // enlargement.
    const ImagePtr source = viewOf(vectors, previousBox), scaled = viewOf(scratch, previousBox),
                   target = viewOf(vectors, newBox);
    if (!usable(source) || !usable(scaled) || !usable(target))
        return;
    // Channels 0 and 2 are horizontal and channels 1 and 3 vertical components, hence the factors
    // alternate.
    ImageOps::multiplyChannels(*source, *scaled, {sx, sy, sx, sy});
    ImageOps::resize(*scaled, *target);
}

void MotionEstimator::resampleToOutput(const ImagePtr& vectors, const ImagePtr& first, const ImagePtr& second,
                                       const Box& previousBox)
{
    finishVectors(vectors, first, second, previousBox);
}

// Treats the full-size input as one more, finer level: its box becomes the new size and the level
// 0 box the previous one.
void MotionEstimator::finishVectors(const ImagePtr& vectors, const ImagePtr& first, const ImagePtr& second,
                                    const Box& previousBox)
{
    upscaleVectors(vectors, first, second, previousBox);
}

} // namespace MotionEstimator
} // namespace Qir
