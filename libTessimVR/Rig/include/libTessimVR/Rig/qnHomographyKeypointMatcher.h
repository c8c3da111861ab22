#pragma once
// Descriptor matches between two cameras, duplicates at one keypoint position removed, then
// the inliers of up to three homographies found one after another on what the previous left.
#include "libTessimVR/Rig/qnMultiThreadedCalculator.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnKeypointMatcher.h"

#include <libTessimVR/Base/qnInterruptible.h>

#include <vnl/vnl_matrix_fixed.h>

#include <vector>

namespace Quennel {
namespace Research {

using MatchPointers = std::vector<MultiView::FeatureMatch*>;
using Homography33 = vnl_matrix_fixed<double, 3, 3>;

class QN_TESSIMVR_EXPORT DuplicateMatchFilter : public Quennel::Thread::Forker<DuplicateMatchFilter> {
public:
    explicit DuplicateMatchFilter(const MatchPointers& matches) : Forker<DuplicateMatchFilter>(this), matches_(matches)
    {}
    // Drops a match when another one at its first or second position scores strictly more.
    void filter(MatchPointers& kept);
    void processThread();

private:
    const MatchPointers& matches_;
    std::vector<bool> keep_;
    std::vector<std::vector<std::size_t>> dropped_; // per worker
};

class QN_TESSIMVR_EXPORT MultiThreadedHomographyCalculator : public MultiThreadedCalculator<Homography33> {
public:
    static constexpr double kInlierThreshold = 5e-4; // squared transfer error, normalised coordinates

    MultiView::Camera* first;
    MultiView::Camera* second;
    const MatchPointers* matches;

    MultiThreadedHomographyCalculator(MultiView::Camera* a, MultiView::Camera* b, const MatchPointers* list)
        : MultiThreadedCalculator<Homography33>(400, 4), first(a), second(b), matches(list)
    {}

    bool computeHypothesis(Homography33& H, const std::vector<int>& sample) const override;
    double computeCost(const Homography33& H, double bestCost) const override;
    void splitMatches(MatchPointers& inliers, MatchPointers& outliers, const Homography33& H) const;
    bool calculateHomography(Homography33& H);
    static double transferError(const MultiView::FeatureMatch& match, const Homography33& H);
};

class QN_TESSIMVR_EXPORT HomographyKeypointMatcher {
public:
    void setAllMatches(MatchPointers* list) { all_ = list; }
    void setConsensusMatches(MatchPointers* list) { consensus_ = list; }
    // Borrowed; polled during the descriptor matching. Interrupted, no consensus is sought.
    void setInterruptHook(QnInterruptHook* hook) { interruptHook_ = hook; }
    // Both lists are cleared first; the caller owns every record of the all-matches list.
    void match(MultiView::Camera& first, MultiView::Camera& second);
    // The same over the keypoint sets of the two cameras and their trees (leaf size 1), built
    // by the caller, who may hold them for several pairs.
    void match(MultiView::Camera& first, MultiView::Camera& second, const MultiView::KeypointPointSet& a,
               const KDTree<float>& ta, const MultiView::KeypointPointSet& b, const KDTree<float>& tb);
    void matchNearest(MultiView::Camera& first, MultiView::Camera& second);
    void matchNearest(const MultiView::KeypointPointSet& a, const KDTree<float>& ta,
                      const MultiView::KeypointPointSet& b, const KDTree<float>& tb);
    // The steps after the descriptor matching: duplicates out, then up to three homographies.
    void findConsensus(MultiView::Camera& first, MultiView::Camera& second);

private:
    MatchPointers* all_ = nullptr;
    MatchPointers* consensus_ = nullptr;
    QnInterruptHook* interruptHook_ = nullptr;
};

} // namespace Research
} // namespace Quennel
