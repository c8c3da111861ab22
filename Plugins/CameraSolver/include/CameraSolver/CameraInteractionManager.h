#pragma once
// The camera tool of the viewer toolbox: the rig it shows and the camera
// selection, which lives in the rows of the cameras table.
#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>

#include <TessimVR/qnCameraRigDefinition.h>

#include <vnl/vnl_vector_fixed.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;
class CameraInteractionManager;

// A pair of cameras sharing matches at the current frame.
struct CameraLink {
    std::uint64_t cameraA = 0;
    std::uint64_t cameraB = 0;
    std::uint64_t matchCount = 0;
    double rmsError = 0;
    std::string countText;
    std::string errorText;
    vnl_vector_fixed<double, 2> labelPosition{0.0, 0.0};
    std::vector<vnl_vector_fixed<double, 2>> polyline;
};

// No widget and no value: the viewer handles are registered on it.
class CameraInteractionEventHandlerKnob : public Norv::Image::Knob {
public:
    CameraInteractionEventHandlerKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr)
        : Knob(f, name, label)
    {
    }
    ~CameraInteractionEventHandlerKnob() override = default;
    const char* Class() const override { return "CameraInteractionEventHandlerKnob"; }

    void setHandler(CameraInteractionManager* m) { handler_ = m; }
    CameraInteractionManager* handler() const { return handler_; }
    void setPressed(bool p) { pressed_ = p; }
    bool pressed() const { return pressed_; }

private:
    CameraInteractionManager* handler_ = nullptr;
    bool pressed_ = false;
};

class CameraInteractionManager {
public:
    explicit CameraInteractionManager(CameraSolverPlugin* owner) : owner_(owner) {}

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob*) { return false; }
    bool updateUI(const Norv::Image::OutputContext&) { return true; }
    void setDisplayRig(Norv::Image::ViewerContext* ctx, const CameraRigDefinition& rig,
                       const Norv::Image::Matrix4& rigTransform);
    void drawHandles(Norv::Image::ViewerContext*) {}
    // Selected rows of the cameras table whose enable cell is on.
    std::set<unsigned long> selectedCameras() const;

    CameraInteractionEventHandlerKnob* knob() const { return knob_; }
    const CameraRigDefinition& rig() const { return rig_; }
    const Norv::Image::Matrix4& rigTransform() const { return rigTransform_; }

private:
    CameraSolverPlugin* owner_;
    CameraInteractionEventHandlerKnob* knob_ = nullptr;
    double drawScale_ = 1.0;
    CameraRigDefinition rig_;
    Norv::Image::Matrix4 rigTransform_;
    std::vector<bool> cameraEnabled_;
    std::vector<CameraLink> links_;
};

} // namespace Research
} // namespace Quennel
