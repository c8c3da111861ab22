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
