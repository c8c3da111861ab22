#pragma once

// Dense vector fields between two images, coarse to fine over two Gaussian
// pyramids: on each level the estimator linearises an NCC matching cost
// around the current vectors (a warp) and lets the solver iterate on it, a
// set number of times. The solver, the pyramid factory and the settings are
// the user's; the estimator only refers to them (or shares them when they
// are given by shared pointer).
//
// The vector image: channels 0-1 the displacement from each pixel of the
// second image to its match in the first, channels 2-3 from each pixel of
// the first image to its match in the second, in pixels of the output.
// Problems are reported as lines on standard output; nothing is thrown here.

#include <memory>

#include "Motion/qirMotionEstimatorParameters.h"
#include "Motion/qirMotionSolver.h"
#include "PluginBase/qirImagePyramid.h"
#include "Qir/CpuKernel.h"
#include "Qir/JIT.h"

namespace Qir {
namespace MotionEstimator {

using ImagePtr = ImageMemory::ImagePtr;
using Box = Image::Box;

class MotionEstimator : public ParameterHandling::Tunable {
public:
    // Without solver, factory and settings: refuses to run ("Not setup").
    MotionEstimator();
    MotionEstimator(NumericalOptimisation::Motion::MotionSolver& solver, ImagePyramid::ImagePyramidFactory& factory,
                    MotionEstimatorParameters& parameters);
    ~MotionEstimator() override;
    MotionEstimator(const MotionEstimator&) = delete;
    MotionEstimator& operator=(const MotionEstimator&) = delete;

    // Shared forms of the three references; the estimator keeps a share.
    void setSolver(std::shared_ptr<NumericalOptimisation::Motion::MotionSolver> solver);
    void setPyramidFactory(std::shared_ptr<ImagePyramid::ImagePyramidFactory> factory);
    void setParameters(std::shared_ptr<MotionEstimatorParameters> parameters);

    // Tunes the solver, then the settings.
    void tune(float t) override;

    // first, second: float images of 1 or 4 channels, both alike (channel 0
    // is matched), with the same box at (0, 0); vectors: 4 float channels
    // whose box holds pyramid level 0.
    virtual void estimateVectors(const ImagePtr& first, const ImagePtr& second, const ImagePtr& vectors);
    // Masks: 1 float channel over their image's box, valid above 0.9. The
    // solver needs an "occlusions" work image.
    virtual void estimateVectorsWithMasks(const ImagePtr& first, const ImagePtr& second, const ImagePtr& firstMask,
                                          const ImagePtr& secondMask, const ImagePtr& vectors);
    // The level loop on pyramids the caller built, starting from the vectors
    // as they are; a set-up estimator only.
    void estimateFromPyramids(const ImagePyramid::ImagePyramidPtr& firstPyramid,
                              const ImagePyramid::ImagePyramidPtr& secondPyramid, const ImagePtr& first,
                              const ImagePtr& second, const ImagePtr& vectors);

    bool isSetUp() const;

    // Levels of at least this many pixels run every launch on the pool, which
    // cuts a level's launches into two bands per thread and more; below it a
    // level's launches cost less on one thread than the pool's waits. A pair
    // warp of this many pixels still has two bands, so that the launches of
    // a warp share one pass.
    static constexpr long kPooledLevelPixels = 512;

protected:
    virtual void prepare(const Box& box, int components, Compute::Device* device);
    // Within the level loop of this class itself (not of a subclass, whose
    // own steps may read "A" and "b"), for a solver that takes leading
    // steps, these two leave their launches to the solver's iterate, which
    // runs them ahead of its own in one pass of the pool ("A" and "b" are
    // written when it returns); otherwise they run them at once.
    virtual void computeDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel);
    virtual void computeMaskedDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel,
                                       const ImagePtr& firstMask, const ImagePtr& secondMask);
    virtual void afterSolverIterations(const ImagePtr& firstLevel, const ImagePtr& secondLevel, const Box& box);
    // Scales the vectors of previousBox by the size ratio and resizes them
    // onto the box of firstLevel. upsampleVectors is the same step.
    virtual void upscaleVectors(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel,
                                const Box& previousBox);
    virtual void upsampleVectors(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel,
                                 const Box& previousBox);
    // The level-0 result brought onto the box of first. finishVectors is the
    // same step.
    virtual void resampleToOutput(const ImagePtr& vectors, const ImagePtr& first, const ImagePtr& second,
                                  const Box& previousBox);
    virtual void finishVectors(const ImagePtr& vectors, const ImagePtr& first, const ImagePtr& second,
                               const Box& previousBox);

    // Where the launches of the level over box run. Here every launch of a level
    // of at least kPooledLevelPixels pixels runs on the pool and those of a
    // smaller one on the calling thread: the size rule alone, the kernels'
    // costs differing, mixes the two within a level and so moves its images
    // between the calling thread and the pool's threads on every iteration.
    virtual Cpu::RunPlace levelRunPlace(const Box& box) const;

    // The work images are there (a memory context was open).
    bool prepared() const;

    MotionEstimatorParameters* parameters = nullptr;
    NumericalOptimisation::Motion::MotionSolver* solver = nullptr;
    ImagePyramid::ImagePyramidFactory* pyramidFactory = nullptr;
    ImagePtr termA, termB, scratch, occlusions;
    ImagePtr weights;
    ImagePtr tensors[2];
    ImagePtr motionReference;

private:
    void estimate(const ImagePtr& first, const ImagePtr& second, const ImagePtr* firstMask, const ImagePtr* secondMask,
                  const ImagePtr& vectors);
    // Level 0 on, from pyramids; the vectors are cleared first when asked.
    void run(const ImagePyramid::ImagePyramidPtr& firstPyramid, const ImagePyramid::ImagePyramidPtr& secondPyramid,
             const ImagePtr& first, const ImagePtr& second, const ImagePtr& vectors, bool clearVectors);
    void runLevels(const ImagePtr& vectorsView, const ImagePyramid::ImagePyramid& firstPyramid,
                   const ImagePyramid::ImagePyramid& secondPyramid);
    // "Warning : " + text on standard output.
    static void warn(const char* text);

    std::shared_ptr<MotionEstimatorParameters> sharedParameters_;
    std::shared_ptr<NumericalOptimisation::Motion::MotionSolver> sharedSolver_;
    std::shared_ptr<ImagePyramid::ImagePyramidFactory> sharedFactory_;
    // Occlusions are read as visibility (1 usable) by the bound solver.
    bool visibility_ = true;
    // Where the data-term steps add their launches, while the level loop
    // gathers a warp's for the solver.
    JIT::LaunchSequence* pendingSteps_ = nullptr;
};

} // namespace MotionEstimator
} // namespace Qir
