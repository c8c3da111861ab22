#pragma once
// A rig about which nothing is known, arranged from the images of one frame: keypoints of
// every camera tracked between all pairs and solved as the views of one nodal camera; each
// solved camera's direction, field of view and focal length go back into the rig.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <Norv/Image/Op.h>

#include "libTessimVR/MultiView/qnKeypointTracker.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <set>
#include <vector>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT CameraArranger {
public:
    static constexpr float kConvergenceDepth = 10.0f;
    static constexpr float kOutputWidth = 4096.0f, kOutputHeight = 2048.0f;

    explicit CameraArranger(Norv::Image::Op* op) : op_(op) {}

    bool arrange(CameraRigDefinition& rig, int frame);
    // The solve's own result is not looked at: true.
    bool solveStructureAndMotion(MultiView::Sequence& sequence, int numberOfCameras, int frame);
    static void createTracks(std::vector<MultiView::Track*>& created, const MultiView::KeypointTracker& tracker,
                             MultiView::Camera& camera, bool enabled);
    static void configureTracker(MultiView::KeypointTracker& tracker);

    static void resetRig(CameraRigDefinition& rig);
    static bool setIdealFocal(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame, int index);
    static bool trackCameraPair(MultiView::Sequence& sequence, int frame, int first, int second);
    static void trackLinkedCameras(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame);
    static void updateRig(const MultiView::Sequence& sequence, CameraRigDefinition& rig, int frame);
    static void printTrackCounts(const MultiView::Sequence& sequence, int view, int frame,
                                 const std::set<unsigned long>& linkSet);
    static void printLensModel(const MultiView::LensModel& lens);

private:
    Norv::Image::Op* op_;
};

QN_TESSIMVR_EXPORT bool AutoArrangeCameras(Norv::Image::Op* op, CameraRigDefinition& rig, int frame);

} // namespace Research
} // namespace Quennel
