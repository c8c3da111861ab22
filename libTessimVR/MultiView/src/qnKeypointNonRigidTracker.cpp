/*
 * Links keypoints across three cameras into tracks. trackTriple drives the work: findTriplets
 * proposes one feature per camera by descriptor, selectSmoothTriplets drops those whose motion
 * bends too much compared with the rest, and the survivors start, extend or join tracks. Tracks
 * change while the survivors are processed, so the order of the triplets can affect the outcome.
 */
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include "libTessimVR/MultiView/qnKeypointMatcher.h"
#include "libTessimVR/MultiView/qnKeypointTracker.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace Quennel {
namespace MultiView {

namespace {

float normalisedStep(const Feature* p, const Feature* q)
{
    const FeaturePosition a = p->getNormalisedPosition(), b = q->getNormalisedPosition();
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The element at `index` of the values in descending order, the index kept inside the list.
float descendingAt(std::vector<float> values, std::size_t index)
{
    // values must not be empty, or size() - 1 wraps round; both callers make sure of that. The
    // list is taken by value because nth_element reorders it, while the caller still needs s[i] to
    // belong to triplets[i]. For 5, 1, 9, 3 and index 1 the result is 5.
    index = std::min(index, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end(),
                     std::greater<float>());
    return values[index];
}

} // namespace

// Searches b and c in a single tree and asks for the two nearest descriptors. The triplet stands
// if one lies in b and the other in c; two hits in the same camera reject the feature.
void KeypointNonRigidTracker::findTriplets(Camera* a, Camera* b, Camera* c, bool crossCheck,
                                           std::vector<FeatureTriplet>& out) const
{
    out.clear();
    KeypointPointSet later, first;
    later.setCameras({b, c});
    KDTree<float> laterTree, firstTree;
    laterTree.build(later, 1);
    if (crossCheck) {
        first.setCamera(a);
        firstTree.build(first, 1);
    }
    std::vector<KDNeighbour> found;
    for (Feature* f : a->features) {
        const auto* k = dynamic_cast<const Keypoint*>(f);
        if (!k || k->descriptor.size() == 0 || !k->descriptor.data_block())
            continue;
        laterTree.findNearest(found, k->descriptor, later, 2, 200, 0.0);
        if (found.size() != 2)
            continue;
        Keypoint* p = later.getKeypoint(found[0].index);
        Keypoint* q = later.getKeypoint(found[1].index);
        // Either camera may hold the nearer neighbour, so the pair is put into b, c order before
        // the test.
        if (p->getCamera() == c && q->getCamera() == b)
            std::swap(p, q);
        if (p->getCamera() != b || q->getCamera() != c)
            continue;
        // The way back is checked from the feature in c: its nearest descriptor in a must be the
        // keypoint the search started from.
        if (crossCheck) {
            std::vector<KDNeighbour> back;
            firstTree.findNearest(back, q->descriptor, first, 1, 200, 0.0);
            if (back.size() != 1 || first.getKeypoint(back[0].index) != k)
                continue;
        }
        // Both steps must stay strictly below maxStep, measured in normalised coordinates.
        if (normalisedStep(f, p) < maxStep && normalisedStep(p, q) < maxStep)
            out.push_back({f, p, q});
    }
}

void KeypointNonRigidTracker::selectSmoothTriplets(const std::vector<FeatureTriplet>& triplets, float quantileFraction,
                                                   std::vector<FeatureTriplet>& out)
{
    out.clear();
    const std::size_t n = triplets.size();
    if (n == 0)
        return;
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const FeaturePosition a = triplets[i].a->getPosition(), b = triplets[i].b->getPosition(),
                              c = triplets[i].c->getPosition();
        // The second difference is zero for steady motion, however fast. Positions 10, 14, 20 in x
        // give 20 - 28 + 10 = 2, which adds 4 to the squared score.
        const float dx = c.x - 2.0f * b.x + a.x, dy = c.y - 2.0f * b.y + a.y;
        s[i] = dx * dx + dy * dy;
    }
    // For an even count this is the lower of the two middle values: with n = 4, index 2 is the
    // third largest.
    const float median = descendingAt(s, n / 2);
    std::vector<float> devs;
    // Deviations are gathered above the median alone, because smoother triplets are kept anyway.
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] > median)
            devs.push_back(std::fabs(s[i] - median));
    // Kept in double: a bound rounded down to float would turn away a deviation equal to it.
    double bound = 0.0;
    if (!devs.empty()) {
        const float b = descendingAt(devs, devs.size() / 2);
        // The quantile counts all triplets but indexes only those above the median; the index
        // is bounded before it becomes an integer, so no fraction (huge, infinite, NaN) overflows.
        const double last = static_cast<double>(devs.size() - 1);
        const double q = std::floor(static_cast<double>(quantileFraction) * static_cast<double>(n));
        const std::size_t index = q > 0.0 ? static_cast<std::size_t>(std::min(q, last)) : 0;
        const float c = descendingAt(devs, index);
        // 1.4826 scales a median deviation to a standard deviation for normal data, so the second
        // term is about 2.5 of those. For scores 0, 1, 2, 3, 100 and fraction 0.1 the median is 2,
        // the deviations are 1 and 98, c is 98 and b is 1. The bound is 98, and the strict test
        // below drops the 100.
        bound = std::max(static_cast<double>(c), 1.4826 * 2.5 * b);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] <= median || std::fabs(s[i] - median) < bound)
            out.push_back(triplets[i]);
}

void KeypointNonRigidTracker::trackTriple(Camera* A, Camera* B, Camera* C)
{
    std::vector<FeatureTriplet> triplets, selected;
    findTriplets(A, B, C, true, triplets);
    selectSmoothTriplets(triplets, quantileFraction, selected);
    // The tracks are read afresh for each triplet, since an earlier one may have just attached a
    // feature. Triplets with all three features tracked match no branch and are left alone.
    for (const FeatureTriplet& t : selected) {
        Track* ta = t.a->getTrack();
        Track* tb = t.b->getTrack();
        Track* tc = t.c->getTrack();
        if (!ta && !tb && !tc) {
            auto* track = new Track();
            track->addFeature(t.a, 1.0f);
            track->addFeature(t.b, 1.0f);
            track->addFeature(t.c, 1.0f);
            sequence->addTrack(track);
        } else if (ta && !tb && !tc) {
            // Both cameras must be free in the track; otherwise it would hold two features from
            // one camera.
            if (!ta->findFeature(B) && !ta->findFeature(C)) {
                ta->addFeature(t.b, 1.0f);
                ta->addFeature(t.c, 1.0f);
            }
        } else if (tb && !tc) {
            // Also reached when a has no track: ta is then null, differs from tb, and nothing is
            // added.
            if (ta == tb && !tb->findFeature(C))
                tb->addFeature(t.c, 1.0f);
        } else if (!ta && !tb && tc) {
            if (!tc->findFeature(B) && !tc->findFeature(A)) {
                tc->addFeature(t.b, 1.0f);
                tc->addFeature(t.a, 1.0f);
            }
        } else if (ta && !tb && tc) {
            // b bridges two tracks here, so neither may already have a feature in B. The inner
            // test keeps a track from being merged into itself.
            if (!tc->findFeature(B) && !ta->findFeature(B)) {
                tc->addFeature(t.b, 1.0f);
                if (ta != tc)
                    tc->merge(*ta);
            }
        } else if (!ta && tb && tc) {
            if (tb == tc && !tc->findFeature(A))
                tc->addFeature(t.a, 1.0f);
        }
    }
}

} // namespace MultiView
} // namespace Quennel
