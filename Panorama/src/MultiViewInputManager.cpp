/*
 * Translates between input numbers, camera numbers and view indices. Input 0 is followed by
 * firstCameraOffset_ inputs for the output views and then by cameraStride_ inputs per camera. The
 * constructor derives both values from the layout and the index methods rely on them, so
 * updateFirstCameraOffset has to run again when the output views change.
 */
#include <Panorama/MultiViewInputManager.h>

#include <Norv/Image/OutputContext.h>

#include <algorithm>

namespace Quennel {
namespace Research {

MultiViewInputManager::MultiViewInputManager() { updateFirstCameraOffset(); }

MultiViewInputManager::~MultiViewInputManager() = default;

void MultiViewInputManager::updateFirstCameraOffset()
{
    // One leading input per output eye view the script has.
    if (layout_.eyeView(2) >= 0)
        firstCameraOffset_ = 2;
    else if (layout_.eyeView(1) >= 0 || layout_.mainView() >= 0)
        firstCameraOffset_ = 1;
    else
        firstCameraOffset_ = 0;
    cameraStride_ = 1;
}

int MultiViewInputManager::numberOfCameras() { return cameras(); }

// The final 1 is input 0: four cameras with an offset of 2 and a stride of 1 give 7 inputs, the
// cameras being 3 to 6.
int MultiViewInputManager::numberOfInputs() const { return cameras() * cameraStride_ + firstCameraOffset_ + 1; }

int MultiViewInputManager::inputForCamera(int camera, int subInput)
{
    // Out-of-range cameras and sub-inputs clamp to the nearest real input.
    const int lastCamera = std::max(cameras() - 1, 0);
    const int k = std::clamp(camera, 0, lastCamera);
    // Needs a stride of at least 1, since std::clamp is undefined when the upper bound lies below
    // the lower.
    const int s = std::clamp(subInput, 0, cameraStride_ - 1);
    return s + firstCameraOffset_ + cameraStride_ * k + 1;
}

int MultiViewInputManager::eyeOfInput(int input) const
{
    if (input > firstCameraOffset_ + 1)
        return (input - firstCameraOffset_ - 1) % cameraStride_;
    return 0;
}

int MultiViewInputManager::viewForInput(int input, int defaultView) const
{
    using Norv::Image::OutputContext;
    if (input == 0)
        return defaultView;
    if (input >= 1 && input <= firstCameraOffset_) {
        if (firstCameraOffset_ == 1)
            return layout_.mainView();
        const int eye = OutputContext::lookup_view(input == 1 ? "left" : "right");
        return eye != -1 ? eye : layout_.mainView();
    }
    if (input > firstCameraOffset_ && input <= cameras() * cameraStride_ + firstCameraOffset_) {
        const int camera = (input - firstCameraOffset_ - 1) / cameraStride_ + 1;
        const std::string base = "cam" + std::to_string(camera);
        const int view = OutputContext::lookup_view(base);
        // Index 0 is no usable camera view, so it also leads to the left-eye name.
        return view >= 1 ? view : OutputContext::lookup_view(base + "_left");
    }
    return defaultView;
}

std::string MultiViewInputManager::cameraViewName(int camera) const
{
    // Cameras count from 0 here but from 1 in the layout.
    return Norv::Image::OutputContext::viewname(layout_.cameraView(camera + 1));
}

} // namespace Research
} // namespace Quennel
