#pragma once

// A viewer knob that turns a drag with button 3 (Ctrl and Alt held) into a
// zoom of the output camera: the angle 2 atan(sensor width / focal) is
// divided by 2^zoom. The operator applies the zoom while rendering and folds
// it into the focal length when the knob reports its change.

#include <MouseRotate/ViewerEvent.h>

#include <Norv/Image/Knob.h>

#include <atomic>

namespace Quennel {
namespace Research {

class MouseZoomKnob : public Norv::Image::Knob {
public:
    static constexpr int kHandleContext = 20;

    MouseZoomKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr);

    const char* Class() const override { return "MouseZoom"; }
    // Handles only in the 2-D viewer.
    bool build_handle(Norv::Image::ViewerContext* viewer) override;
    bool buildHandle(const ViewerEvent& viewer) const { return viewer.viewerMode == 0; }
    // Registers the zoom handle (viewer-wide point) for passes 1, 7 and 8.
    void draw_handle(Norv::Image::ViewerContext* viewer) override;
    void append(Norv::Image::Hash& hash, const Norv::Image::OutputContext* ctx) override;
    bool not_default() const override { return true; }

    // The handle callback; true when the event was used.
    bool handleEvent(const ViewerEvent& e);
    static bool handleEvent(Norv::Image::ViewerContext* viewer, Norv::Image::Knob* knob, int index);
    // One step of the gesture without committing it.
    void accumulateDrag();

    float zoom() const { return zoom_.load(); }
    void setZoom(float z) { zoom_ = z; }
    float zoomedAngle(float radians) const;
    float zoomedFocalLength(float sensorWidth, float focal) const;

private:
    bool step(bool commit);

    float last_[2] = {0.f, 0.f};
    float current_[2] = {0.f, 0.f};
    std::atomic<float> zoom_{0.f};
    int button_ = 0;
};

} // namespace Research
} // namespace Quennel
