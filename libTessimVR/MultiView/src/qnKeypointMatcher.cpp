#include "libTessimVR/MultiView/qnKeypointMatcher.h"

#include "libTessimVR/MultiView/qnCamera.h"

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

void KeypointPointSet::setCameras(const std::vector<Camera*>& cameras)
{
    keypoints.clear();
    for (Camera* camera : cameras)
        for (Feature* f : camera->features)
            if (auto* k = dynamic_cast<Keypoint*>(f))
                if (k->descriptor.size() != 0 && k->descriptor.data_block())
                    keypoints.push_back(k);
}

void KeypointPointSet::setCamera(Camera* camera) { setCameras(std::vector<Camera*>{camera}); }

bool sameKeypointLocation(const Keypoint& a, const Keypoint& b)
{
    const FeaturePosition pa = a.getPosition(), pb = b.getPosition();
    return pa.x == pb.x && pa.y == pb.y && a.level == b.level && a.scale == b.scale;
}

namespace {

// Kept per thread: no allocation per query. Looked up once a query: in a shared library every
// use of a thread_local by name may cost a call.
[[gnu::noinline]] std::vector<KDNeighbour>& threadNeighbours()
{
    thread_local std::vector<KDNeighbour> n;
    return n;
}

} // namespace

bool KeypointMatcher::findBestMatch(const Keypoint& query, const KeypointPointSet& set, const KDTree<float>& tree,
                                    float ratio, Keypoint*& best, float& score)
{
    std::vector<KDNeighbour>& n = threadNeighbours();
    tree.findNearest(n, query.descriptor, set, 5, 200, 0.0);
    if (n.size() != 5)
        return false;
    std::sort(n.begin(), n.end(), [](const KDNeighbour& a, const KDNeighbour& b) { return a.distance < b.distance; });
    Keypoint* first = set.getKeypoint(n[0].index);
    const float d0 = std::sqrt(n[0].distance);
    for (int i = 1; i < 5; ++i) {
        if (sameKeypointLocation(*first, *set.getKeypoint(n[i].index)))
            continue;
        const float d1 = std::sqrt(n[i].distance);
        if (!(ratio * d1 > d0))
            return false;
        best = first;
        score = d0 / (d1 + 1.1920929e-7f);
        return true;
    }
    return false;
}

void KeypointMatcher::matchRange(std::vector<std::vector<FeatureMatch*>>& lists)
{
    const unsigned t = static_cast<unsigned>(getThreadIndex());
    const unsigned workers = static_cast<unsigned>(lists.size());
    const std::uint64_t N = querySet->size();
    const unsigned begin = static_cast<unsigned>(t * N / workers), end = static_cast<unsigned>((t + 1) * N / workers);
    std::vector<FeatureMatch*>& mine = lists[t];
    // Each query's match depends on that query alone: they are searched in the leaf order of
    // the query tree, where neighbours in descriptor space follow each other and find the
    // reference rows they need still in the cache, and kept in query order.
    std::vector<FeatureMatch*> found(end - begin, nullptr);
    auto matchQuery = [&](unsigned i) {
        Keypoint* a = querySet->getKeypoint(i);
        Keypoint* b = nullptr;
        float s = 0.0f;
        if (!findBestMatch(*a, *referenceSet, *referenceTree, ratio, b, s))
            return;
        if (crossCheck) {
            Keypoint* back = nullptr;
            float backScore = 0.0f;
            if (!findBestMatch(*b, *querySet, *queryTree, 1.0f, back, backScore) || back != a)
                return;
        }
        found[i - begin] = new FeatureMatch(a, b, s);
    };
    try {
        static const std::vector<unsigned> none;
        const std::vector<unsigned>& order = queryTree ? queryTree->leafOrder() : none;
        // An interrupt is noticed within a few queries; what was found so far is kept for the caller to free.
        unsigned done = 0;
        auto stopped = [&]() { return done++ % kQueriesPerPoll == 0 && qnPollInterrupt(interruptHook); };
        if (order.size() == N) {
            for (unsigned i : order)
                if (i >= begin && i < end) {
                    if (stopped())
                        break;
                    matchQuery(i);
                }
        } else {
            for (unsigned i = begin; i < end; ++i) {
                if (stopped())
                    break;
                matchQuery(i);
            }
        }
    } catch (...) {
        for (FeatureMatch* m : found)
            delete m;
        throw;
    }
    for (FeatureMatch* m : found)
        if (m)
            mine.push_back(m);
}

void KeypointMatcher::match()
{
    const int n = std::max(1, getNumThreads());
    output->clear();
    std::vector<std::vector<FeatureMatch*>> lists(static_cast<std::size_t>(n));
    try {
        run(&KeypointMatcher::matchRange, lists);
    } catch (...) {
        for (auto& l : lists)
            for (FeatureMatch* m : l)
                delete m;
        throw;
    }
    for (auto& l : lists)
        output->insert(output->end(), l.begin(), l.end());
}

} // namespace MultiView
} // namespace Quennel
