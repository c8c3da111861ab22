#pragma once
// The match tool of the viewer toolbox: its event knob, through which the
// handle selection of the matches is cleared on request.
#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>

#include <TessimVR/qnCameraRigDefinition.h>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;
class MatchInteractionManager;

class MatchInteractionEventHandlerKnob : public Norv::Image::Knob {
public:
    MatchInteractionEventHandlerKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr)
        : Knob(f, name, label)
    {
    }
    const char* Class() const override { return "MatchInteractionEventHandlerKnob"; }
    void draw_handle(Norv::Image::ViewerContext* ctx) override;

    void setOwner(MatchInteractionManager* m) { owner_ = m; }
    MatchInteractionManager* owner() const { return owner_; }
    // The handle selection is cleared at the knob's next draw.
    void requestClearSelection() { clearSelectionRequested_ = true; }
    bool clearSelectionRequested() const { return clearSelectionRequested_; }

private:
    MatchInteractionManager* owner_ = nullptr;
    bool clearSelectionRequested_ = false;
};

class MatchInteractionManager {
public:
    explicit MatchInteractionManager(CameraSolverPlugin* owner) : owner_(owner) {}

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob*) { return false; }
    bool updateUI(const Norv::Image::OutputContext&) { return true; }
    void update(Norv::Image::ViewerContext* ctx, const CameraRigDefinition& rig,
                const Norv::Image::Matrix4& rigTransform);
    void draw(Norv::Image::ViewerContext*) {}

    MatchInteractionEventHandlerKnob* knob() const { return knob_; }

private:
    CameraSolverPlugin* owner_;
    MatchInteractionEventHandlerKnob* knob_ = nullptr;
    CameraRigDefinition rig_;
    Norv::Image::Matrix4 rigTransform_;
};

} // namespace Research
} // namespace Quennel
