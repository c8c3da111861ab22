#pragma once

// A viewer knob that turns mouse drags (button 1 with Ctrl and Alt held) and
// arrow-key nudges over a lat-long image into a pending rotation of the
// sphere. Its owner reads rotation(), applies it and calls resetRotation().
// Each finished gesture reports the knob's change to the owner.

#include <MouseRotate/LatLongRotation.h>
#include <MouseRotate/ViewerEvent.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Quaternion.h>

#include <mutex>

namespace Quennel {
namespace Research {

class MouseRotateKnob : public Norv::Image::Knob {
public:
    // Handle contexts the owner registers the two callbacks under.
    static constexpr int kDragHandleContext = 21;
    static constexpr int kNudgeHandleContext = 22;

    MouseRotateKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr);

    const char* Class() const override { return "MouseRotationEventHandlerKnob"; }
    bool build_handle(Norv::Image::ViewerContext*) override { return false; }
    void append(Norv::Image::Hash& hash, const Norv::Image::OutputContext* ctx) override;
    bool not_default() const override { return true; }

    Norv::Image::Quaternion rotation() const;
    void resetRotation();
    bool isDragging() const;
    // Only for tests and for owners that set a rotation themselves.
    void setRotation(const Norv::Image::Quaternion& q);

    // The drag callback (handle context 21) and the nudge callback (22);
    // true when the event was used.
    bool handleMouse(const ViewerEvent& e);
    bool handleNudge(const ViewerEvent& e);
    // The same as handle callbacks; knob is the MouseRotateKnob registered.
    static bool mouseCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool nudgeCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);

private:
    void beginDrag(const ViewerEvent& e);
    void dragRotate(const ViewerEvent& e);
    void rotateByOffset(const ViewerEvent& e);
    void endDrag();

    // Render threads read the rotation while a drag updates it.
    mutable std::mutex mutex_;
    bool dragging_ = false;
    PixelPosition anchor_, previous_, current_;
    int button_ = 1;
    int axisLock_ = 2; // 0 horizontal only, 1 vertical only, 2 free
    Norv::Image::Quaternion rotation_;
};

} // namespace Research
} // namespace Quennel
