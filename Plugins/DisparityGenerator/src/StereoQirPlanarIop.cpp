/*
 * Gives a planar operator a choice of left and right views, shown either as one pair knob or as
 * two drop-downs. The operator's constructor picks the form, and the shared base class holds the
 * two view numbers, checks them and hashes them. During pre-validation the stored knob values are
 * copied into those numbers before they are checked, and the disk-cache key is built from the same
 * numbers.
 */
#include "DisparityGenerator/StereoQirPlanarIop.h"

#include <Norv/Image/Knob.h>
#include <Norv/Image/OutputContext.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

namespace {

const char kInsufficientViews[] =
    "There are insufficient views to define a stereo pair. Please set up views for stereo.";
const char kUndefinedViews[] = "The views are undefined for the stereo pair. Please set 'Views to Use'.";

// One less than the host's count, so a viewcount() of 3 gives 2; without an owner the result is
// -1.
int scriptViews(const Norv::Image::Op* owner) { return owner ? Norv::Image::OutputContext::viewcount() - 1 : -1; }

} // namespace

StereoKnobI::StereoKnobI() = default;

// With fewer than two views the right view falls back to 1, the same as the left.
StereoKnobI::StereoKnobI(Norv::Image::Op* owner) : owner_(owner), left_(1) { right_ = scriptViews(owner) > 1 ? 2 : 1; }

StereoKnobI::~StereoKnobI() = default;

void StereoKnobI::appendHash(Norv::Image::Hash& h) const
{
    h.append(left_);
    h.append(right_);
    // The count is hashed too, so adding a view changes the key even when the chosen pair stays
    // the same.
    h.append(viewCount());
}

int StereoKnobI::viewCount() const { return scriptViews(owner_); }

int StereoKnobI::validateViews()
{
    // Returns 0 for a usable pair and 2 for failure. Without an owner there is nowhere to report
    // an error, so this failure carries no message.
    if (!owner_)
        return 2;
    const int n = viewCount();
    if (n < 2) {
        owner_->error("%s", kInsufficientViews);
        return 2;
    }
    // The range includes both 0 and n, and equal left and right views pass.
    if (left_ >= 0 && left_ <= n && right_ >= 0 && right_ <= n)
        return 0;
    owner_->error("%s", kUndefinedViews);
    return 2;
}

void StereoKnobI::refreshFromKnobs()
{
    // A negative value means that the knob was not found, and the current view is then kept.
    const int l = leftView(), r = rightView();
    if (l >= 0)
        left_ = l;
    if (r >= 0)
        right_ = r;
}

bool StereoKnobI::isValid() { return validateViews() == 0; }

int StereoKnobI::knobValue(const char* name, int component) const
{
    const Knob* k = owner_ ? owner_->knob(name) : nullptr;
    return k ? static_cast<int>(k->get_value(component)) : -1;
}

void StereoKnobSideBySide::knobs(Norv::Image::Knob_Callback f)
{
    // The pair knob works on one array, so the two views are copied in before the call and back
    // out after it.
    pair_[0] = left_;
    pair_[1] = right_;
    Norv::Image::ViewPair_knob(f, pair_, "viewPair", "Views to Use");
    Norv::Image::SetFlags(f, Knob::EARLY_STORE);
    Norv::Image::Tooltip(f, "Set the left and right views to use.");
    left_ = pair_[0];
    right_ = pair_[1];
}

int StereoKnobSideBySide::leftView() const { return knobValue("viewPair", 0); }

int StereoKnobSideBySide::rightView() const { return knobValue("viewPair", 1); }

void StereoKnobDropDown::knobs(Norv::Image::Knob_Callback f)
{
    Norv::Image::OneView_knob(f, &left_, "leftView", "Left View");
    Norv::Image::SetFlags(f, Knob::EARLY_STORE);
    Norv::Image::ClearFlags(f, Knob::ENDLINE);
    Norv::Image::Tooltip(f, "Set the left view to use.");
    Norv::Image::OneView_knob(f, &right_, "rightView", "Right View");
    Norv::Image::SetFlags(f, Knob::EARLY_STORE);
    Norv::Image::ClearFlags(f, Knob::STARTLINE);
    Norv::Image::Tooltip(f, "Set the right view to use.");
}

int StereoKnobDropDown::leftView() const { return knobValue("leftView", 0); }

int StereoKnobDropDown::rightView() const { return knobValue("rightView", 0); }

StereoQirPlanarIop::StereoQirPlanarIop(Norv::Image::Node* node, bool dropDown) : ResearchQirPlanarIop(node)
{
    if (dropDown)
        stereoKnob_ = std::make_unique<StereoKnobDropDown>(this);
    else
        stereoKnob_ = std::make_unique<StereoKnobSideBySide>(this);
}

StereoQirPlanarIop::~StereoQirPlanarIop() = default;

void StereoQirPlanarIop::knobs(Norv::Image::Knob_Callback f) { stereoKnob_->knobs(f); }

int StereoQirPlanarIop::doPreValidate(Norv::Image::ViewerContext* ctx, Norv::Image::PreValidateContext* pre)
{
    const int answer = Norv::Image::Op::doPreValidate(ctx, pre);
    // A nonzero answer from the host's own check is passed on before the views are looked at.
    if (answer != 0)
        return answer;
    stereoKnob_->refreshFromKnobs();
    return stereoKnob_->validateViews();
}

Norv::Image::Hash StereoQirPlanarIop::diskCacheHash()
{
    Norv::Image::Hash h = ResearchQirPlanarIop::diskCacheHash();
    stereoKnob_->appendHash(h);
    return h;
}

} // namespace Research
} // namespace Quennel
