// The zoom window of the tracker's viewer: a magnified view of the selected
// track's search area in the top-left corner of the viewer.
#pragma once

#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>

namespace Quennel {
namespace Research {

class Tracker4Iop;

class ZoomWindow_Knob : public Norv::Image::Knob {
public:
    using Norv::Image::Knob::Knob;
    const char* Class() const override { return "ZoomWindow_Knob"; }

    // Whether the window shows for this viewer (null: any viewer).
    bool isShown(Norv::Image::ViewerContext* ctx, Norv::Image::Op* op) const;
    // x0, y0, x1, y1 in viewport pixels.
    void windowRect(Norv::Image::ViewerContext* ctx, int rect[4]) const;
};

} // namespace Research
} // namespace Quennel
