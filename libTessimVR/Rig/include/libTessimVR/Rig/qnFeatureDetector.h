#pragma once
// Corner keypoints with descriptors in every camera input of a host operator at one frame,
// kept as the cameras of a multi-view sequence (view = input index).
#include "libTessimVR/Rig/qnFeatureTrack.h"
#include "libTessimVR/Rig/qnProgressReporter.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <Norv/Image/Op.h>

#include "libTessimVR/MultiView/qnSequence.h"

#include <libTessimVR/Base/qnTexture.h>

#include <vector>

namespace Quennel {
namespace Research {

// Work that can start on a camera once it is detected, run on the detection's workers beside the
// cameras still being detected. Every call but runTask is made under the detection's lock.
class QN_TESSIMVR_EXPORT DetectionFollowUp {
public:
    static constexpr int kNoneReady = -1; // none now, one may follow
    static constexpr int kNoneLeft = -2;  // none will follow

    virtual ~DetectionFollowUp() = default;
    // Once per camera of the loop: detected with its features, or not (not read, failed, stopped).
    virtual void cameraDetected(int camera, bool detected) = 0;
    // A task to run now, or kNoneReady / kNoneLeft.
    virtual int nextTask() = 0;
    // Outside the lock, on a worker; must not throw.
    virtual void runTask(int task) = 0;
    virtual void taskDone(int task) = 0;
};

class QN_TESSIMVR_EXPORT RigFeatureDetector {
public:
    static constexpr unsigned kMaxPixels = 268435456u; // 2^28 per input
    static constexpr int kStripeRows = 250;
    static constexpr int kMaxCorners = 5000;

    explicit RigFeatureDetector(Norv::Image::Op* op) : op_(op) {}
    void setProgressReporter(const ProgressReporter& reporter) { progress_ = reporter; }

    // One camera per usable input; a negative count is taken as none. False when the loop
    // raised (reported on the operator unless it was aborted).
    bool detectFeatures(MultiView::Sequence& sequence, int numberOfCameras, int frame);
    // The same, with the follow-up's tasks run on the workers as the cameras come. Once the
    // workers start, it hears of every camera of the loop; a camera it never hears of was not
    // detected.
    bool detectFeatures(MultiView::Sequence& sequence, int numberOfCameras, int frame, DetectionFollowUp* followUp);
    void detectCameraFeatures(MultiView::Camera& camera, int frame, int input, float scale);
    // The corners and descriptors of a camera from its linear luminance (turned into sRGB in
    // place); false when interrupted. Several cameras may be detected at once on other threads.
    bool detectFromLuminance(MultiView::Camera& camera, QnTexture<float>& texture, float scale);
    bool fetchLuminance(QnTexture<float>& texture, int input);
    // At most 2^28 pixels.
    static bool isInputSizeAllowed(int width, int height);
    MultiView::Camera* addInputCamera(MultiView::Sequence& sequence, int frame, float& scale, int input);

private:
    Norv::Image::Op* op_;
    ProgressReporter progress_;
};

QN_TESSIMVR_EXPORT void DetectFeatures(std::vector<std::vector<Feature>>& cameraFeatures, Norv::Image::Op* op,
                                       int numberOfCameras, int frame);

} // namespace Research
} // namespace Quennel
