#pragma once
// Knobs through which a multi-view operator shows and edits its view layout:
// the "Input Views" group that picks each eye's host views, a read-only knob
// that writes a MultiViewLayout into the saved script, a knob that shows
// another knob's key frames, and an accessor of a view-set knob's views
// through its script text.

#include <iosfwd>
#include <set>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/OutputContext.h>

#include "Panorama/MultiViewLayout.h"

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace Research {

// What the view knobs change in the owning operator's rig: its camera count
// and each camera's output view. The operator that owns the knobs provides it.
class InputViewsRig {
public:
    // Camera count of the rig set-up from the operator's inputs.
    virtual void syncCameraCount() = 0;
    // Rows r of the cameras table: Left when r modulo (left + right) < left, else Right.
    virtual void setStereoOutputViews(int left, int right) = 0;
    // Every camera back to All.
    virtual void clearOutputViews() = 0;

protected:
    ~InputViewsRig() = default;
};

// Reads and writes the views of a host view-set knob through its script text.
class ViewsKnobAccessor {
public:
    explicit ViewsKnobAccessor(Norv::Image::Knob* knob) : knob_(knob) {}

    std::set<int> views() const;
    void setViews(const std::set<int>& views) const;

private:
    Norv::Image::Knob* knob_; // may be null
};

class InputViewsManager {
public:
    // The owner has the knobs; the rig receives the view changes (may be null).
    InputViewsManager(Norv::Image::Op* owner, InputViewsRig* rig = nullptr) : owner_(owner), rig_(rig) {}

    void knobs(Norv::Image::Knob_Callback f);
    // 1 when handled.
    int knobChanged(Norv::Image::Knob* k);
    void updateViewKnobs(bool stereo);

    int splitInputCount() const;
    Norv::Image::OutputContext inputContext(int n) const;
    int numberOfCameras() const;
    void pushViewsToRig();

    bool stereoSplitting() const { return stereo_; }
    const std::set<int>& leftViews() const { return leftViews_; }
    const std::set<int>& rightViews() const { return rightViews_; }

private:
    Norv::Image::Knob* knob(const char* name) const;
    void syncCameraCount();
    void setStereoOutputViewsFromKnobs();

    Norv::Image::Op* owner_;
    InputViewsRig* rig_;
    bool stereo_ = false;
    std::set<int> leftViews_{1};
    std::set<int> rightViews_{1};
};

// Writes its layout into the script; reading it back is refused.
class MultiViewKnob : public Norv::Image::Knob {
public:
    MultiViewKnob(Norv::Image::Knob_Closure* cb, const char* name, const char* label, MultiViewLayout* layout)
        : Knob(cb, name, label), layout_(layout)
    {}
    const char* Class() const override { return "MultiViewKnob"; }
    bool from_script(const char* text) override;
    bool to_script(std::ostream& os, const Norv::Image::OutputContext* ctx, bool quote) const override;

private:
    MultiViewLayout* layout_; // not owned
};

Norv::Image::Knob* MultiView_knob(Norv::Image::Knob_Callback f, MultiViewLayout* layout, const char* name);

// Shows the key frames of another knob.
class DelegateKeyFrameDisplayKnob : public Norv::Image::Knob {
public:
    DelegateKeyFrameDisplayKnob(Norv::Image::Knob_Closure* cb, const char* name, const char* label)
        : Knob(cb, name, label)
    {}
    const char* Class() const override { return "DelegateKeyFrameDisplayKnob"; }
    void get_key_list(std::set<int>& keys) const override;
    void get_key_list(std::set<int>& keys, int view) const override;
    bool keyFrameDisplay() const override { return keyFrameDisplay_; }

    void setDelegate(Norv::Image::Knob* knob) { delegate_ = knob; }
    Norv::Image::Knob* delegate() const { return delegate_; }
    void setKeyFrameDisplay(bool on) { keyFrameDisplay_ = on; }

private:
    bool keyFrameDisplay_ = true;
    Norv::Image::Knob* delegate_ = nullptr; // not owned
};

DelegateKeyFrameDisplayKnob* CreateDelegateKeyFrameDisplayKnob(Norv::Image::Knob_Callback f, const char* name);
// The same maker under the name the operators declare it with.
DelegateKeyFrameDisplayKnob* DelegateKeyFrameDisplay_knob(Norv::Image::Knob_Callback f, const char* name);

} // namespace Research
} // namespace Quennel
