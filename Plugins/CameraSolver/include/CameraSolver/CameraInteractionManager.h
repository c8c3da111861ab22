#pragma once
// The camera tool of the viewer toolbox: the rig it shows and the camera
// selection, which lives in the rows of the cameras table.
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>

#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <vnl/vnl_double_2.h>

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
    vnl_double_2 labelPosition{0.0, 0.0};
    std::vector<vnl_double_2> polyline;
};

// No widget and no value: the viewer handles are registered on it.
class CameraInteractionEventHandlerKnob : public Norv::Image::Knob {
public:
    CameraInteractionEventHandlerKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr)
        : Knob(f, name, label)
    {}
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

// Makes the rows the selection of the cameras table; rows it lacks are skipped.
void selectTableRows(Norv::Image::KnobTable* table, const std::vector<int>& rows);

// The viewer's own colours for handles (0xRRGGBBAA): unselected and selected.
constexpr std::uint32_t kViewerForegroundColour = 0xffffffffu;
constexpr std::uint32_t kViewerSelectionColour = 0xffff00ffu;

class CameraInteractionManager {
public:
    explicit CameraInteractionManager(CameraSolverPlugin* owner) : owner_(owner) {}

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob*) { return false; }
    bool updateUI(const Norv::Image::OutputContext&) { return true; }
    void setDisplayRig(Norv::Image::ViewerContext* ctx, const CameraRigDefinition& rig,
                       const Norv::Image::Matrix4& rigTransform);
    void drawHandles(Norv::Image::ViewerContext* ctx);
    // Selected rows of the cameras table whose enable cell is on.
    std::set<unsigned long> selectedCameras() const;
    // Enabled cameras whose image holds the lat-long point, in camera order.
    std::vector<int> camerasAt(const vnl_double_2& p) const;

    static bool cameraHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool cameraViewerCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);

    CameraInteractionEventHandlerKnob* knob() const { return knob_; }
    const CameraRigDefinition& rig() const { return rig_; }
    const Norv::Image::Matrix4& rigTransform() const { return rigTransform_; }
    const std::vector<std::vector<std::vector<vnl_double_2>>>& outlines() const { return outlines_; }
    const std::vector<vnl_double_2>& centres() const { return centres_; }
    const std::vector<CameraLink>& links() const { return links_; }

private:
    void rebuild();
    void buildCameraLinks(double width);
    void drawOutlines(Norv::Image::ViewerContext* ctx, const std::set<unsigned long>& sel) const;
    void drawCameras3D(Norv::Image::ViewerContext* ctx) const;
    void drawLinks(Norv::Image::ViewerContext* ctx) const;
    void drawCentres(Norv::Image::ViewerContext* ctx, const std::set<unsigned long>& sel) const;

    CameraSolverPlugin* owner_;
    CameraInteractionEventHandlerKnob* knob_ = nullptr;
    double drawScale_ = 1.0;
    CameraRigDefinition rig_;
    Norv::Image::Matrix4 rigTransform_;
    std::vector<bool> cameraEnabled_;
    std::vector<std::vector<std::vector<vnl_double_2>>> outlines_;
    std::vector<vnl_double_2> centres_;
    std::vector<std::string> labels_;
    std::vector<CameraLink> links_;
    std::vector<SphericalTransform> transforms_;
};

} // namespace Research
} // namespace Quennel
