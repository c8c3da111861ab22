#pragma once

// What a viewer handle callback learns about one viewer event. The handle
// callbacks fill one from the host's viewer context (fromViewerContext) and
// pass it on, so the gesture logic is written and tested against this
// record alone.

#include <cstdint>

namespace Norv {
namespace Image {
class ViewerContext;
}
} // namespace Norv

namespace Quennel {
namespace Research {

struct ViewerEvent {
    // Event codes of the host's viewer.
    enum What { ePush = 7, eDrag = 8, eRelease = 9, eKey = 10, eDragFinished = 15 };
    // Modifier bits of the state word.
    static constexpr std::uint32_t kShift = 0x02000000;
    static constexpr std::uint32_t kCtrl = 0x04000000;
    static constexpr std::uint32_t kAlt = 0x08000000;

    int what = 0;
    std::uint32_t state = 0;
    // The mouse button at a push, else the key code.
    int key = 0;
    // Mouse position in image coordinates.
    float x = 0.f, y = 0.f;
    // Width and height of the viewer's image box.
    float imageWidth = 0.f, imageHeight = 0.f;
    // The host's nudge offset for a key event (arrow keys), when it has one.
    bool hasNudge = false;
    float nudgeX = 0.f, nudgeY = 0.f;
    // 0 the 2-D viewer.
    int viewerMode = 0;

    bool ctrlAndAlt() const { return (state & (kCtrl | kAlt)) == (kCtrl | kAlt); }
    bool shift() const { return (state & kShift) != 0; }
};

// The event of a viewer context: its code, modifiers, key or button, mouse
// position, image box size, arrow-key nudge (amount 1) and viewer mode.
ViewerEvent fromViewerContext(const Norv::Image::ViewerContext& ctx);

} // namespace Research
} // namespace Quennel
