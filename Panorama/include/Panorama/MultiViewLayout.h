#pragma once
// The view layout a multi-view operator expects, and the name lookups on the
// host's view list. Camera views are named "cam" + number (from 1), with
// "_left" / "_right" for stereo cameras; output views are "main", "left"
// and "right".
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

class MultiViewLayout {
public:
    static constexpr int kAutomatic = -1;

    // kAutomatic derives the count from the host's camera views.
    void setNumberOfCameras(int count) { count_ = count; }
    void setStereo(bool stereo) { stereo_ = stereo; }
    bool stereo() const { return stereo_; }
    bool isAutomatic() const { return count_ == kAutomatic; }

    int numberOfCameras() const;
    int mainView() const;
    // Eye 1 "left", eye 2 "right"; "main" when that view is absent.
    int eyeView(int eye) const;
    // 1 left, 2 right, 0 neither (by the view's name).
    int eyeOfView(int view) const;
    // Camera numbers count from 1.
    int cameraView(int camera) const;
    int cameraEyeView(int camera, int eye) const;
    bool isCameraView(int view) const;
    int cameraOfView(int view) const;
    bool isStereoCamera(int camera) const;

    // Views the layout needs that the host lacks, in creation order.
    std::vector<std::string> missingViews() const;
    bool allViewsExist() const;
    void createMissingViews() const;

private:
    int count_ = kAutomatic;
    bool stereo_ = false;
};

} // namespace Research
} // namespace Quennel
