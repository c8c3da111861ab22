#pragma once
// Camera inputs of a multi-view operator. Input 0 is the operator's own
// input, then come one input per output eye view (the first-camera offset),
// then one block of `stride` inputs per camera.
#include <Panorama/MultiViewInterface.h>
#include <Panorama/MultiViewLayout.h>

#include <string>

namespace Quennel {
namespace Research {

class MultiViewInputManager : public MultiViewInterface {
public:
    // Stride 1, automatic count, mono; offset from the host's views.
    MultiViewInputManager();

    int inputForCamera(int camera, int subInput) override;
    int numberOfCameras() override;
    virtual ~MultiViewInputManager();
    virtual MultiViewLayout& layout() { return layout_; }
    virtual const MultiViewLayout& layout() const { return layout_; }

    // A stride below 1 is taken as 1 (each camera has at least one input).
    void setCameraStride(int stride) { cameraStride_ = stride < 1 ? 1 : stride; }
    int cameraStride() const { return cameraStride_; }
    void setFirstCameraOffset(int offset) { firstCameraOffset_ = offset; }
    int firstCameraOffset() const { return firstCameraOffset_; }
    void setNumberOfCameras(int count) { layout_.setNumberOfCameras(count); }
    // Recomputes the offset from the host's views; the stride goes back to 1.
    void updateFirstCameraOffset();

    int numberOfInputs() const;
    int eyeOfInput(int input) const;
    // Host view index that feeds an input; defaultView for input 0 and beyond the cameras.
    int viewForInput(int input, int defaultView) const;
    std::string cameraViewName(int camera) const;

private:
    int cameras() const { return layout_.numberOfCameras(); }

    int cameraStride_ = 1;
    int firstCameraOffset_ = 0;
    MultiViewLayout layout_;
};

} // namespace Research
} // namespace Quennel
