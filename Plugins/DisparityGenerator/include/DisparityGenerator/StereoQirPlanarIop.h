#pragma once

// The planar base of operators that work on a stereo pair taken from two
// views of one input: the view-pair knobs, their check before validation,
// their part of the disk-cache key and which view is left and which right.

#include <memory>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Op.h>

#include <PluginBase/qirPlanarIop.h>

namespace Quennel {
namespace Research {

// The knobs that choose the two views of a stereo pair.
class StereoKnobI {
public:
    // Without an owner: both views -1.
    StereoKnobI();
    // Left 1; right 2 when the script has two views or more, else 1.
    explicit StereoKnobI(Norv::Image::Op* owner);
    virtual ~StereoKnobI();
    StereoKnobI(const StereoKnobI&) = delete;
    StereoKnobI& operator=(const StereoKnobI&) = delete;

    virtual void knobs(Norv::Image::Knob_Callback f) = 0;
    // The stored views and the view count, each as an int.
    virtual void appendHash(Norv::Image::Hash& h) const;
    // The knobs' current values; -1 when the knob does not exist yet.
    virtual int leftView() const = 0;
    virtual int rightView() const = 0;

    // 0 when both stored views are script views, else 2 (with the owner's
    // error); 2 without a message when there is no owner.
    int validateViews();
    // Takes the knobs' current values into the stored views (where the knobs
    // exist): the host may ask for the check before it has stored them.
    void refreshFromKnobs();
    bool isValid();
    int leftViewIndex() const { return left_; }
    int rightViewIndex() const { return right_; }
    // The script's views, index 0 not counted; -1 without an owner.
    int viewCount() const;

protected:
    // A knob value of the owner truncated to int, or -1.
    int knobValue(const char* name, int component) const;

    Norv::Image::Op* owner_ = nullptr;
    int left_ = -1;
    int right_ = -1;
};

// One knob, "Views to Use", holding both views.
class StereoKnobSideBySide : public StereoKnobI {
public:
    using StereoKnobI::StereoKnobI;
    void knobs(Norv::Image::Knob_Callback f) override;
    int leftView() const override;
    int rightView() const override;

private:
    int pair_[2] = {-1, -1};
};

// One view menu per side, "Left View" and "Right View".
class StereoKnobDropDown : public StereoKnobI {
public:
    using StereoKnobI::StereoKnobI;
    void knobs(Norv::Image::Knob_Callback f) override;
    int leftView() const override;
    int rightView() const override;
};

class StereoQirPlanarIop : public ResearchQirPlanarIop {
public:
    // dropDown: one menu per view, else one view-pair knob.
    StereoQirPlanarIop(Norv::Image::Node* node, bool dropDown);
    ~StereoQirPlanarIop() override;

    // The view knobs only; the derived operator places this among its own.
    void knobs(Norv::Image::Knob_Callback f) override;
    // The host's answer, or the view check when that is 0.
    int doPreValidate(Norv::Image::ViewerContext* ctx = nullptr,
                      Norv::Image::PreValidateContext* pre = nullptr) override;
    // A stereo operator offers no planar part of its own.
    Norv::Image::PlanarI* planarInterface() override { return nullptr; }
    Norv::Image::Hash diskCacheHash() override;

    int leftView() const { return stereoKnob_->leftView(); }
    int rightView() const { return stereoKnob_->rightView(); }
    StereoKnobI& stereoKnob() const { return *stereoKnob_; }

private:
    std::unique_ptr<StereoKnobI> stereoKnob_;
};

} // namespace Research
} // namespace Quennel
