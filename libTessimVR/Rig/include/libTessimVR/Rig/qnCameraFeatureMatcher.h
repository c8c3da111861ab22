#pragma once
// Feature tracks of one frame across the linked cameras of a rig: keypoints of each linked
// pair matched in the chosen space, kept when they agree with the pair's homographies and
// one relative rotation, and joined into tracks.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "libTessimVR/Rig/qnFeatureTrack.h"
#include "libTessimVR/Rig/qnProgressReporter.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <Norv/Image/Op.h>

#include "libTessimVR/MultiView/qnKeypointMatcher.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <map>
#include <set>
#include <vector>

namespace Quennel {
namespace Research {

class SphericalTransform;

enum MatchTypeEnum : int {
    eMatchPixels = 0,      // input pixel positions
    eMatchRectilinear = 1, // ideal pinhole pixels; rays beyond 87.5 degrees off axis dropped
    eMatchSpherical = 2    // lat-long pixels of the camera turned to zero
};

class QN_TESSIMVR_EXPORT CameraFeatureMatcher {
public:
    static constexpr int kMinMatches = 8;

    void setProgressReporter(const ProgressReporter& reporter) { progress_ = reporter; }
    void setMatchType(MatchTypeEnum type) { matchType_ = type; }
    void setOverlapOnly(bool overlapOnly) { overlapOnly_ = overlapOnly; }

    // Every linked pair once; false when it raised or was interrupted (the tracks are then partial).
    bool matchFeatures(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame);
    bool matchCameraPair(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame, int first,
                         int second);
    // The matches of one pair between the cameras' own features (new records in `owned`, the
    // caller's to delete; `inliers` among them), without touching the sequence's tracks, so
    // that pairs can be found side by side. False when the pair has too few.
    bool findPairMatches(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame, int first,
                         int second, std::vector<MultiView::FeatureMatch*>& owned,
                         std::vector<MultiView::FeatureMatch*>& inliers);
    void createProxyKeypoints(std::map<MultiView::Feature*, MultiView::Feature*>& proxyToSource,
                              MultiView::Camera& scratchCamera, const MultiView::Camera& camera,
                              const CameraDefinition& definition, const CameraDefinition& otherDefinition) const;
    // A keypoint's proxy in the match space, added to the scratch camera; null where the space
    // leaves it out. T is the camera's transform, T0 the same turned to zero.
    MultiView::Keypoint* makeProxy(const MultiView::Keypoint& source, MultiView::Camera& scratchCamera,
                                   const SphericalTransform& T, const SphericalTransform& T0) const;

    // One camera's proxies in the match space, made once for all its pairs, with their tree: a
    // pair whose overlap keeps all of them searches that tree; one that keeps fewer, a tree of
    // its own over those (the same proxies in the same order as made for the pair alone).
    struct MatchSpaceCamera {
        MultiView::Sequence scratch;
        MultiView::Camera* camera = nullptr; // in scratch, holding the proxies
        std::map<MultiView::Feature*, MultiView::Feature*> proxyToSource;
        std::vector<MultiView::Keypoint*> sources; // of the proxies, in order
        MultiView::KeypointPointSet proxies;
        KDTree<float> tree;
    };
    void prepareMatchSpace(MatchSpaceCamera& prepared, const MultiView::Camera& camera, int frame, int index,
                           const CameraDefinition& definition);
    // findPairMatches over prepared cameras (first and second are their rig indices).
    bool findPreparedPairMatches(const CameraRigDefinition& rig, const MatchSpaceCamera& first,
                                 const MatchSpaceCamera& second, int firstIndex, int secondIndex,
                                 std::vector<MultiView::FeatureMatch*>& owned,
                                 std::vector<MultiView::FeatureMatch*>& inliers);
    bool addMatchesToTracks(const std::vector<MultiView::FeatureMatch*>& matches, MultiView::Sequence& sequence,
                            MultiView::Camera& firstCamera, MultiView::Camera& secondCamera);
    void removeInconsistentTracks(MultiView::Sequence& sequence);
    MultiView::Camera* addDefinitionCamera(MultiView::Sequence& sequence, int frame, int index,
                                           const CameraDefinition& definition);
    void printLinkedTrackCounts(const MultiView::Sequence& sequence, int view, int frame,
                                const std::set<unsigned long>& linkSet) const;

private:
    ProgressReporter progress_;
    MatchTypeEnum matchType_ = eMatchRectilinear;
    bool overlapOnly_ = true;
};

QN_TESSIMVR_EXPORT void TrackFeatures(Norv::Image::Op* op, CameraTrack& cameraTrack, const CameraRigDefinition& rig,
                                      MatchTypeEnum matchType, bool overlapOnly, int frame);
QN_TESSIMVR_EXPORT void SetTrackColours(Norv::Image::Op* op, CameraTrack& cameraTrack, const CameraRigDefinition& rig);

} // namespace Research
} // namespace Quennel
