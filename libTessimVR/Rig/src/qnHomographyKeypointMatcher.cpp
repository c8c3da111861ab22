/*
 * Matches keypoints between two cameras and keeps those that agree with one of up to three
 * homographies. match() fills all_ with nearest-neighbour matches, then findConsensus drops the
 * weaker duplicates and repeatedly fits a homography, moving its inliers to consensus_ and going
 * on with the rest. The calculator supplies the hypothesis, cost and split steps, mapping
 * normalised positions from the first camera to the second. consensus_ holds the same pointers as
 * all_, so the matches must outlive both lists.
 */
#include "libTessimVR/Rig/qnHomographyKeypointMatcher.h"

#include "libTessimVR/MultiView/qnKeypointMatcher.h"

#include <vnl/algo/vnl_qr.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <cfloat>
#include <cmath>

namespace Quennel {
namespace Research {

using MultiView::FeatureMatch;
using MultiView::FeaturePosition;

void DuplicateMatchFilter::filter(MatchPointers& kept)
{
    keep_.assign(matches_.size(), true);
    dropped_.assign(static_cast<std::size_t>(std::max(1, getNumThreads())), {});
    run(&DuplicateMatchFilter::processThread);
    for (const auto& list : dropped_)
        for (std::size_t i : list)
            keep_[i] = false;
    dropped_.clear();
    kept.clear();
    for (std::size_t i = 0; i < matches_.size(); ++i)
        if (keep_[i])
            kept.push_back(matches_[i]);
}

// Drops a match when a better-scored one shares either of its end points. Equal scores drop
// neither. The comparison runs over the full list, dropped matches included, so the result does
// not depend on the number of workers.
void DuplicateMatchFilter::processThread()
{
    const std::size_t t = static_cast<std::size_t>(getThreadIndex()), n = matches_.size();
    const std::size_t W = dropped_.size();
    // Neighbouring shares may meet inside one word of the bit vector: the flags are cleared
    // after the run from each worker's own list.
    std::vector<std::size_t>& dropped = dropped_[t];
    auto near = [](const FeaturePosition& a, const FeaturePosition& b) {
        const float dx = a.x - b.x, dy = a.y - b.y;
        return std::sqrt(dx * dx + dy * dy) < 1e-6f;
    };
    // Shares cover the list without gap or overlap: 10 matches and 3 workers give 0-2, 3-5 and
    // 6-9.
    for (std::size_t i = t * n / W; i < (t + 1) * n / W; ++i) {
        const FeatureMatch* m = matches_[i];
        const FeaturePosition a = m->first->getNormalisedPosition(), b = m->second->getNormalisedPosition();
        for (std::size_t j = 0; j < n; ++j) {
            const FeatureMatch* o = matches_[j];
            if (j == i || !(o->score > m->score))
                continue;
            if (near(o->first->getNormalisedPosition(), a) || near(o->second->getNormalisedPosition(), b)) {
                dropped.push_back(i);
                break;
            }
        }
    }
}

// Four matches give two equations each, enough for eight unknowns once H(2,2) is fixed at 1. H is
// left untouched on false.
bool MultiThreadedHomographyCalculator::computeHypothesis(Homography33& H, const std::vector<int>& sample) const
{
    if (sample.size() != 4)
        return false;
    vnl_matrix<double> A(8, 8, 0.0);
    vnl_vector<double> b(8);
    for (int s = 0; s < 4; ++s) {
        const FeatureMatch* m = (*matches)[sample[s]];
        const FeaturePosition p = m->first->getNormalisedPosition(), q = m->second->getNormalisedPosition();
        const double x = p.x, y = p.y, u = q.x, v = q.y;
        // Comes from u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) with the divisor multiplied out.
        // For (2,3) going to (4,5) the row is 2, 3, 1, 0, 0, 0, -8, -12 and the right side 4.
        const double r0[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
        const double r1[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
        A.set_row(2 * s, r0);
        A.set_row(2 * s + 1, r1);
        b[2 * s] = u;
        b[2 * s + 1] = v;
    }
    vnl_qr<double> qr(A);
    // Degenerate samples, such as three points on one line, have no unique solution.
    if (std::fabs(qr.determinant()) < FLT_MIN)
        return false;
    const vnl_vector<double> h = qr.solve(b);
    H(0, 0) = h[0], H(0, 1) = h[1], H(0, 2) = h[2];
    H(1, 0) = h[3], H(1, 1) = h[4], H(1, 2) = h[5];
    H(2, 0) = h[6], H(2, 1) = h[7], H(2, 2) = 1.0;
    return true;
}

double MultiThreadedHomographyCalculator::transferError(const FeatureMatch& match, const Homography33& H)
{
    const FeaturePosition p = match.first->getNormalisedPosition(), q = match.second->getNormalisedPosition();
    const double x = p.x, y = p.y;
    const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    const double du = q.x - (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w;
    const double dv = q.y - (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w;
    return du * du + dv * dv;
}

double MultiThreadedHomographyCalculator::computeCost(const Homography33& H, double bestCost) const
{
    double sum = 0.0;
    for (const FeatureMatch* m : *matches) {
        // The cap stops a gross mismatch from costing more than one just past the threshold.
        sum += std::min(transferError(*m, H), kInlierThreshold);
        // No term is negative, so the sum cannot fall back below bestCost and the rest need not be
        // read.
        if (sum > bestCost)
            return FLT_MAX;
    }
    return sum;
}

// Uses the same threshold as computeCost. Both outputs are cleared first, so neither may be the
// list that matches points to.
void MultiThreadedHomographyCalculator::splitMatches(MatchPointers& inliers, MatchPointers& outliers,
                                                     const Homography33& H) const
{
    inliers.clear();
    outliers.clear();
    for (FeatureMatch* m : *matches)
        (transferError(*m, H) < kInlierThreshold ? inliers : outliers).push_back(m);
}

bool MultiThreadedHomographyCalculator::calculateHomography(Homography33& H)
{
    H.set_identity();
    return calculate(H, matches->size());
}

void HomographyKeypointMatcher::matchNearest(MultiView::Camera& first, MultiView::Camera& second)
{
    MultiView::KeypointPointSet a, b;
    a.setCamera(&first);
    b.setCamera(&second);
    KDTree<float> ta, tb;
    // Trees are built only for cameras with keypoints; an empty set goes on with its unbuilt tree.
    if (a.size())
        ta.build(a, 1);
    if (b.size())
        tb.build(b, 1);
    matchNearest(a, ta, b, tb);
}

void HomographyKeypointMatcher::matchNearest(const MultiView::KeypointPointSet& a, const KDTree<float>& ta,
                                             const MultiView::KeypointPointSet& b, const KDTree<float>& tb)
{
    MultiView::KeypointMatcher matcher;
    matcher.ratio = 0.8f;
    matcher.crossCheck = true;
    matcher.querySet = &a;
    matcher.queryTree = &ta;
    matcher.referenceSet = &b;
    matcher.referenceTree = &tb;
    matcher.interruptHook = interruptHook_;
    MatchPointers found;
    matcher.output = &found;
    matcher.match();
    // Appends, which is why both match() overloads clear all_ beforehand.
    all_->insert(all_->end(), found.begin(), found.end());
}

void HomographyKeypointMatcher::match(MultiView::Camera& first, MultiView::Camera& second)
{
    all_->clear();
    consensus_->clear();
    matchNearest(first, second);
    // After an interrupt consensus_ stays empty, while all_ keeps what was found so far.
    if (!qnPollInterrupt(interruptHook_))
        findConsensus(first, second);
}

void HomographyKeypointMatcher::match(MultiView::Camera& first, MultiView::Camera& second,
                                      const MultiView::KeypointPointSet& a, const KDTree<float>& ta,
                                      const MultiView::KeypointPointSet& b, const KDTree<float>& tb)
{
    all_->clear();
    consensus_->clear();
    matchNearest(a, ta, b, tb);
    if (!qnPollInterrupt(interruptHook_))
        findConsensus(first, second);
}

void HomographyKeypointMatcher::findConsensus(MultiView::Camera& first, MultiView::Camera& second)
{
    consensus_->clear();
    MatchPointers working;
    DuplicateMatchFilter(*all_).filter(working);
    if (working.size() < 4)
        return;
    // With 100 matches, passes finding 60 and then 25 inliers leave 15; if the third finds 7,
    // consensus_ ends with 85.
    for (int pass = 0; pass < 3; ++pass) {
        MultiThreadedHomographyCalculator calculator(&first, &second, &working);
        Homography33 H;
        H.set_identity();
        calculator.calculate(H, working.size());
        MatchPointers inliers, outliers;
        calculator.splitMatches(inliers, outliers, H);
        // A weak pass adds nothing and ends the search, as does one that starts with fewer than
        // eight matches.
        if (inliers.size() < 8)
            return;
        consensus_->insert(consensus_->end(), inliers.begin(), inliers.end());
        // Must stay last in the pass, since the calculator reads working through a pointer.
        working.swap(outliers);
    }
}

} // namespace Research
} // namespace Quennel
