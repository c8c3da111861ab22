#pragma once
// Keypoint matching by nearest descriptors: a distance-ratio test over five neighbours with
// an optional cross check, queries spread over the workers in contiguous blocks so that the
// output keeps query order for any worker count.
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include "libTessimVR/MultiView/qnKDTree.h"

#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnMultiThreader.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;

// Keypoints (not owned) whose descriptors are the points.
class KeypointPointSet : public KDPointSet<float> {
public:
    std::vector<Keypoint*> keypoints;

    std::uint64_t size() const override { return keypoints.size(); }
    unsigned getDimension() const override
    {
        return keypoints.empty() ? 0u : static_cast<unsigned>(keypoints[0]->descriptor.size());
    }
    const vnl_vector<float>& getPoint(unsigned index) const override { return keypoints[index]->descriptor; }
    Keypoint* getKeypoint(unsigned index) const { return keypoints[index]; }

    // Keypoints with a descriptor, camera by camera in feature order.
    void setCameras(const std::vector<Camera*>& cameras);
    void setCamera(Camera* camera);
};

bool sameKeypointLocation(const Keypoint& a, const Keypoint& b);

class KeypointMatcher : public Quennel::Thread::Forker<KeypointMatcher> {
public:
    float ratio = 0.8f;
    bool crossCheck = true;
    const KeypointPointSet* querySet = nullptr;
    const KDTree<float>* queryTree = nullptr;
    const KeypointPointSet* referenceSet = nullptr;
    const KDTree<float>* referenceTree = nullptr;
    std::vector<FeatureMatch*>* output = nullptr; // records belong to the caller
    // Borrowed; each worker polls it every kQueriesPerPoll queries and stops when interrupted.
    QnInterruptHook* interruptHook = nullptr;
    static constexpr unsigned kQueriesPerPoll = 32;

    KeypointMatcher() : Forker<KeypointMatcher>(this) {}

    void match();
    static bool findBestMatch(const Keypoint& query, const KeypointPointSet& set, const KDTree<float>& tree,
                              float ratio, Keypoint*& best, float& score);
    void matchRange(std::vector<std::vector<FeatureMatch*>>& lists);
};

} // namespace MultiView
} // namespace Quennel
