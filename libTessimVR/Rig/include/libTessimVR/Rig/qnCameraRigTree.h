#pragma once
// Which cameras of a rig can be related, and in which order: one pair per linked camera pair
// with enough consistent shared tracks (its relative rotation and inlier tracks), and a greedy
// maximum spanning tree over the pairs from the root camera.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "libTessimVR/Rig/qnFeatureTrack.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include "libTessimVR/MultiView/qnSequence.h"

#include <vnl/vnl_double_3.h>
#include <vnl/vnl_matrix_fixed.h>

#include <set>
#include <utility>
#include <vector>

namespace Quennel {
namespace Research {

// The focal-length setting of the rotation stages: 0 known, 1 per camera, 2 shared.
struct QN_TESSIMVR_EXPORT RotationSolveOptions {
    int focalLengthType = 2;
    void setFocalLengthType(int type) { focalLengthType = type; }
};

class QN_TESSIMVR_EXPORT RigCameraPair {
public:
    using Matrix33 = vnl_matrix_fixed<double, 3, 3>;

    RigCameraPair(unsigned long first, unsigned long second);

    void setRotation(const Matrix33& R);
    void resetRotation();
    void setEssentialMatrix(const Matrix33& E, const vnl_double_3& t);
    void resetEssentialMatrix();
    void setTracks(const std::vector<FeatureTrack*>& tracks) { tracks_ = tracks; }

    unsigned long getFirstCamera() const { return first_; }
    unsigned long getSecondCamera() const { return second_; }
    bool hasRotation() const { return hasRotation_; }
    const Matrix33& getRotation() const { return rotation_; }
    bool hasEssentialMatrix() const { return hasEssentialMatrix_; }
    const Matrix33& getEssentialMatrix() const { return essential_; }
    const vnl_double_3& getTranslation() const { return translation_; }
    const std::vector<FeatureTrack*>& getTracks() const { return tracks_; }
    std::size_t getNumberTracks() const { return tracks_.size(); }

private:
    unsigned long first_, second_;
    Matrix33 rotation_;
    Matrix33 essential_;
    vnl_double_3 translation_{0.0, 0.0, 0.0};
    bool hasRotation_ = false;
    bool hasEssentialMatrix_ = false;
    std::vector<FeatureTrack*> tracks_;
};

class QN_TESSIMVR_EXPORT CameraRigTree {
public:
    using Edge = std::pair<unsigned long, unsigned long>; // parent, child

    class EdgeIterator {
    public:
        EdgeIterator(const CameraRigTree& tree, std::size_t at) : tree_(&tree), at_(at) {}
        EdgeIterator& operator++()
        {
            ++at_;
            return *this;
        }
        bool operator!=(const EdgeIterator& o) const { return at_ != o.at_; }
        bool operator==(const EdgeIterator& o) const { return at_ == o.at_; }
        unsigned long getPair() const { return tree_->pairs[at_]; }
        unsigned long getParent() const { return tree_->edges[at_].first; }
        unsigned long getChild() const { return tree_->edges[at_].second; }

    private:
        const CameraRigTree* tree_;
        std::size_t at_;
    };

    unsigned long rootCamera = 0;
    std::vector<unsigned long> pairs;
    std::vector<Edge> edges;

    unsigned long getRootCamera() const { return rootCamera; }
    // The root, then every edge's child; empty for a tree without edges.
    std::vector<unsigned long> getCameraOrder() const;
    EdgeIterator begin() const { return EdgeIterator(*this, 0); }
    EdgeIterator end() const { return EdgeIterator(*this, pairs.size()); }
    void print() const;
};

// Links naming a camera at or beyond the rig's count make no pair.
QN_TESSIMVR_EXPORT bool computeCameraPairs(const RotationSolveOptions& options, std::vector<RigCameraPair>& pairs,
                                           std::vector<FeatureTrack*>& usedTracks,
                                           const std::vector<FeatureTrack*>& tracks, const CameraRigDefinition& rig);
QN_TESSIMVR_EXPORT bool initialisePair(const RotationSolveOptions& options, RigCameraPair& pair,
                                       const CameraRigDefinition& rig, const std::vector<FeatureTrack*>& tracks);
QN_TESSIMVR_EXPORT bool updatePairRotation(const RotationSolveOptions& options, RigCameraPair& pair,
                                           const CameraRigDefinition& rig);
// The created features belong to the scratch cameras; the matches to the caller.
QN_TESSIMVR_EXPORT void collectPairMatches(MultiView::Camera& cameraA, MultiView::Camera& cameraB,
                                           std::vector<MultiView::FeatureMatch*>& matches,
                                           std::vector<std::size_t>& matchTrack,
                                           const std::vector<FeatureTrack*>& tracks);
QN_TESSIMVR_EXPORT MultiView::Camera* addScratchCamera(MultiView::Sequence& sequence, double frame, int view,
                                                       const CameraDefinition& camera);
QN_TESSIMVR_EXPORT void buildCameraRigTree(CameraRigTree& tree, const std::vector<RigCameraPair>& pairs,
                                           const CameraRigDefinition& rig);
QN_TESSIMVR_EXPORT std::set<unsigned long> getCameraSet(const std::vector<CameraRigTree::Edge>& edges);
QN_TESSIMVR_EXPORT unsigned long findRootCamera(const std::vector<RigCameraPair>& pairs);

} // namespace Research
} // namespace Quennel
