#pragma once
// Keypoint tracking from one camera image to the next: descriptor matches kept when they fit
// a fundamental matrix or a homography and name their second keypoint unambiguously,
// optionally grown by model-guided matching and thinned by orientation and displacement
// coherence; the survivors extend the first image's tracks.
#include "libTessimVR/MultiView/qnFeatureTracker.h"
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"
#include "libTessimVR/MultiView/qnKDTree.h"

#include <libTessimVR/Base/qnMultiThreader.h>

#include <vnl/vnl_matrix.h>

#include <memory>
#include <vector>

namespace Quennel {
namespace MultiView {

// The squared error of a match under a two-view relation, in normalised positions.
class MotionModel {
public:
    static const double kThreshold; // 3 / 414720 in single precision

    virtual ~MotionModel() = default;
    virtual float error(const Feature& first, const Feature& second) const = 0;

    double threshold = kThreshold;
};

class HomographyMotionModel : public MotionModel {
public:
    explicit HomographyMotionModel(const vnl_matrix<double>& H) : H(H) {}
    // Squared transfer error of the second feature from H times the first.
    float error(const Feature& first, const Feature& second) const override;

    vnl_matrix<double> H;
};

class FundamentalMatrixMotionModel : public MotionModel {
public:
    explicit FundamentalMatrixMotionModel(const Matrix33& F);
    // Squared distance of the second feature from the first one's epipolar line.
    float error(const Feature& first, const Feature& second) const override;

    double F[9];
};

class KeypointTracker : public FeatureTracker {
public:
    explicit KeypointTracker(Sequence* sequence = nullptr) : FeatureTracker(sequence) {}

    // Extends first's tracks onto second's keypoints and links the two cameras.
    void track(Camera* first, Camera* second) override;

    bool tryHomography = true;
    bool useKnownCameras = false;
    float ratio = 0.8f;
    bool fitModel = true;
    bool guidedMatching = false;
};

class KeypointTrackingJob : public Quennel::Thread::Forker<KeypointTrackingJob> {
public:
    // Squared normalised distance of the model fit and of guided matching.
    static const float kFitThreshold;

    KeypointTrackingJob(Camera* first, Camera* second, const KeypointTracker& settings);
    KeypointTrackingJob(const KeypointTrackingJob&) = delete;
    KeypointTrackingJob& operator=(const KeypointTrackingJob&) = delete;
    ~KeypointTrackingJob();

    void run();
    const MatchList& getResult() const { return result; }

    // The steps, public for their tests. Lists of FeatureMatch pointers; an output list is a
    // view unless the step creates records (matchKeypoints, guidedMatch: the caller owns them).
    void matchKeypoints(MatchList& raw);
    void fitMotionModel(const MatchList& raw, MatchList& inliers, std::unique_ptr<MotionModel>& model);
    void removeAmbiguousMatches(const MatchList& in, MatchList& out);
    void removeAmbiguousRange(const MatchList& in, std::vector<MatchList>& lists);
    void guidedMatch(const MatchList& filtered, MotionModel& model, MatchList& guided);
    void guidedMatchRange(const MatchList& filtered, const MotionModel& model, const KDVectorPointSet<float>& positions,
                          const KDTree<float>& tree, std::vector<MatchList>& lists);
    // Both reorder and rescore their input.
    void filterByOrientation(MatchList& in, MatchList& out);
    void filterByDisplacement(MatchList& in, MatchList& out);

    Camera* firstCamera;
    Camera* secondCamera;
    float ratio;
    float neighbourRadius = 0.05f; // normalised by the first image's width
    bool useKnownCameras;
    bool tryHomography;
    bool guidedMatching;
    bool coherenceFilter = false;
    bool fitModel;

private:
    void clearResult();

    MatchList result; // owned
};

struct FeatureTriplet {
    Feature* a;
    Feature* b;
    Feature* c;
};

// Tracks through three images by nearest descriptors and a smoothness test, without a motion
// model. Its settings have no defaults: whoever builds it chooses them.
class KeypointNonRigidTracker : public FeatureTracker {
public:
    KeypointNonRigidTracker(Sequence* sequence, float quantileFraction, float maxStep)
        : FeatureTracker(sequence), quantileFraction(quantileFraction), maxStep(maxStep)
    {}

    void track(Camera*, Camera*) override {}
    virtual void trackTriple(Camera* a, Camera* b, Camera* c);

    // Triplets (a in A, b in B, c in C) whose descriptors agree and whose steps stay below maxStep.
    void findTriplets(Camera* a, Camera* b, Camera* c, bool crossCheck, std::vector<FeatureTriplet>& out) const;
    // The triplets with a small second difference of position.
    static void selectSmoothTriplets(const std::vector<FeatureTriplet>& triplets, float quantileFraction,
                                     std::vector<FeatureTriplet>& out);

    float quantileFraction;
    float maxStep;
};

} // namespace MultiView
} // namespace Quennel
