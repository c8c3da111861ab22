// Viewer passes and scales the tracker's overlays share.
#pragma once

#include <Norv/Image/ViewerContext.h>

namespace Quennel {
namespace Research {

// The line pass and the events and selection passes that pick handles.
inline bool overlayPass(int what)
{
    using VC = Norv::Image::ViewerContext;
    switch (what) {
    case VC::DRAW_LINES:
    case VC::PUSH:
    case VC::DRAG:
    case VC::RELEASE:
    case VC::SELECTION_PASS:
    case VC::SELECTION_PASS2:
        return true;
    default:
        return false;
    }
}

// Vertical over horizontal scale of the viewer's model-view matrix (1 when
// either is 0): marks drawn through it keep their shape.
inline float viewerDisplayRatio(const Norv::Image::ViewerContext* ctx)
{
    const Norv::Image::Matrix4& m = ctx->modelViewMatrix();
    return m(0, 0) != 0 && m(1, 1) != 0 ? m(1, 1) / m(0, 0) : 1.f;
}

} // namespace Research
} // namespace Quennel
