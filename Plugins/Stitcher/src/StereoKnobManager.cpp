// The stereo tab: eye views, eye separation and its falloff.

#include <Stitcher/KnobManagers.h>
#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/OutputContext.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;
using Norv::Image::OutputContext;

namespace {

// The position of each name is the value that falloffType_ stores and that updateFalloffKnobs
// tests: None is 0, Linear is 1 and Cosine is 2. Reordering the list would change what saved
// values mean and which falloff knob gets enabled. The null entry ends the list.
const char* const kFalloffTypes[] = {"None", "Linear", "Cosine", nullptr};

// Falls back to view 1 when the lookup gives 1 or less, so a name that is not found still yields a
// usable view number.
int viewOrFirst(const char* name)
{
    const int v = OutputContext::lookup_view(name);
    return v > 1 ? v : 1;
}

// Does nothing when the plugin has no knob of that name, so callers need not check first.
void enableKnob(StitcherPlugin* owner, const char* name, bool on)
{
    if (Knob* k = owner->knob(name))
        k->enable(on);
}

} // namespace

StereoKnobManager::StereoKnobManager(StitcherPlugin* owner) : owner_(owner)
{
    // Without an owner the names are not looked up. In a project with neither a "left" nor a
    // "right" view, both members become 1, and knobChanged later looks for exactly that equality.
    if (owner) {
        leftView_ = viewOrFirst("left");
        rightView_ = viewOrFirst("right");
    }
}

// Flags, ranges and tooltips take only the callback and apply to the knob declared just before
// them, so each knob must stay together with the lines that follow it.
void StereoKnobManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Tab_knob(f, "Stereo");
    Tooltip(f, "Settings for stereo stitching.");
    Bool_knob(f, &enableStereo_, "enableStereo", "Enable Stereo Stitch");
    SetFlags(f, Knob::HOST_BIT_30 | Knob::EARLY_STORE);
    Tooltip(f, "Enable stereo stitching using an omni-directional stereo camera model. This needs large overlap "
               "between adjacent camera views.");
    Text_knob(f, "");
    OneView_knob(f, &leftView_, "leftView", "Left View");
    SetFlags(f, Knob::HOST_BIT_30 | Knob::EARLY_STORE);
    // Clearing ENDLINE here and STARTLINE on the right view puts the two view knobs on one row.
    ClearFlags(f, Knob::ENDLINE);
    Tooltip(f, "Set the output left view for the stereo stitch.");
    OneView_knob(f, &rightView_, "rightView", "Right View");
    SetFlags(f, Knob::HOST_BIT_30 | Knob::EARLY_STORE);
    ClearFlags(f, Knob::STARTLINE);
    Tooltip(f, "Set the output right view for the stereo stitch.");
    Text_knob(f, " ");
    Float_knob(f, &eyeSeparation_, "eyeSeparation", "Eye Separation");
    // Negative values are allowed: relativeEyeSeparation carries the sign through, so the two eyes
    // trade offsets.
    SetRange(f, -1, 1);
    SetFlags(f, Knob::FORCE_RANGE | Knob::HOST_BIT_30);
    Tooltip(f, "Set the eye distance for the left and right views. This defines the Interpupillary Distance (IPD) "
               "for the stitch. Use the same units as the rig size defined in the upstream CameraSolver node.");
    Text_knob(f, " ");
    Enumeration_knob(f, &falloffType_, kFalloffTypes, "eyeSeparationFalloffType", "Falloff Type");
    SetFlags(f, Knob::FORCE_RANGE | Knob::HOST_BIT_30);
    Tooltip(f, "Set the type of eye separation falloff model. Use 'None' to keep  the same eye separation along all "
               "latitude values. Use 'Linear' to set a linear decay starting at the given start falloff angle value. "
               "Use 'Cosine' to set a cosine decay according to the given exponent. ");
    Text_knob(f, " ");
    Float_knob(f, &startAngle_, "separationFalloffStartAngle", "Start Angle");
    SetRange(f, 0, 90);
    SetFlags(f, Knob::LOG_SLIDER | Knob::FORCE_RANGE | Knob::HOST_BIT_30);
    Tooltip(f, "Set the starting angle for linear fall-off in the eye separation towards the poles. Increase the "
               "angle to shift the start point for fall-off towards the poles. Set this to 90 to prevent pole "
               "merging.");
    Text_knob(f, " ");
    Float_knob(f, &separationFalloff_, "separationFalloff", "Separation Falloff");
    SetRange(f, 0, 2);
    SetFlags(f, Knob::LOG_SLIDER | Knob::FORCE_RANGE | Knob::HOST_BIT_30);
    Tooltip(f, "Set the rate of fall-off for the eye separation towards the poles. This defines the exponent of a "
               "cosine function. Set the exponent to one to get a smooth merging of depth at the poles between left "
               "and right view. Reduce the exponent to shift the transition in depth toward the poles. Set the "
               "falloff to zero to prevent pole merging.");
    Text_knob(f, " ");
    Obsolete_knob(f, "slitSize", "");
    // The two older slit names point at the knobs that now hold those values, so the target names
    // must match the declarations above.
    Obsolete_knob(f, "slitSeparation", "eyeSeparation");
    Obsolete_knob(f, "slitFalloff", "separationFalloff");
}

// Switches the knobs that depend on stereo as a whole. It enables separationFalloff whatever the
// falloff type is, so updateFalloffKnobs has to run afterwards to correct that.
void StereoKnobManager::enableKnobs(bool on)
{
    for (const char* name : {"leftView", "rightView", "eyeSeparation", "separationFalloff", "eyeSeparationFalloffType"})
        enableKnob(owner_, name, on);
}

// Leaves at most one falloff parameter enabled: the start angle for Linear, the exponent for
// Cosine, neither for None or with stereo off. It reads the knobs rather than the members, and
// uses falloffType_ only if the type knob is absent.
void StereoKnobManager::updateFalloffKnobs()
{
    const Knob* stereo = owner_->knob("enableStereo");
    const Knob* type = owner_->knob("eyeSeparationFalloffType");
    const bool s = stereo && stereo->get_value() != 0.0;
    const int t = type ? static_cast<int>(type->get_value()) : falloffType_;
    if (!s || t == 0) {
        enableKnob(owner_, "separationFalloffStartAngle", false);
        enableKnob(owner_, "separationFalloff", false);
    } else if (t == 1) {
        enableKnob(owner_, "separationFalloffStartAngle", true);
        enableKnob(owner_, "separationFalloff", false);
    } else if (t == 2) {
        enableKnob(owner_, "separationFalloffStartAngle", false);
        enableKnob(owner_, "separationFalloff", true);
    }
}

// Returns true for the changes it handles: the panel opening, the falloff type and the stereo
// switch. A null knob gets an empty name and returns false.
bool StereoKnobManager::knobChanged(Knob* k)
{
    // Opening the panel only refreshes which knobs are enabled. It creates no views and leaves the
    // layout alone.
    if (k == Knob::showPanel) {
        const Knob* stereo = owner_->knob("enableStereo");
        enableKnobs(stereo && stereo->get_value() != 0.0);
        updateFalloffKnobs();
        return true;
    }
    const std::string name = k ? k->name() : std::string();
    if (name == "eyeSeparationFalloffType") {
        updateFalloffKnobs();
        return true;
    }
    if (name != "enableStereo")
        return false;
    const bool s = k->get_value() != 0.0;
    enableKnobs(s);
    updateFalloffKnobs();
    if (s) {
        OutputContext::create_view("left");
        OutputContext::create_view("right");
        Knob* left = owner_->knob("leftView");
        Knob* right = owner_->knob("rightView");
        // View knobs that already differ are a user's choice and stay as they are. If both hold 1
        // and the new views are numbered 2 and 3, the knobs become 2 and 3. A negative lookup
        // leaves its knob unchanged.
        if (left && right && left->get_value() == right->get_value()) {
            const int l = OutputContext::lookup_view("left"), r = OutputContext::lookup_view("right");
            if (l >= 0)
                left->set_value(l);
            if (r >= 0)
                right->set_value(r);
        }
    }
    // This runs for switching off as well as on. The layout gets the new stereo state before it is
    // asked whether its views exist.
    MultiViewLayout& layout = owner_->inputManager().layout();
    layout.setStereo(s);
    if (!layout.allViewsExist())
        layout.createMissingViews();
    return true;
}

// Gives the separation as a fraction of the rig diameter, signed by the eye being rendered. A
// separation of 0.06 on a rig of 0.3 gives 0.2 for the left view and -0.2 for the right. The left
// view is tested first, so it wins if both knobs name the same view, and a view belonging to
// neither eye gets the positive value.
float StereoKnobManager::relativeEyeSeparation() const
{
    if (!enableStereo_)
        return 0.f;
    const double r = eyeSeparation_ / owner_->metaData().getRigDiameter();
    const int v = owner_->outputContext().view();
    const MultiViewLayout& layout = owner_->inputManager().layout();
    if (v == leftView_)
        return static_cast<float>(r);
    if (layout.eyeOfView(v) == 1)
        return static_cast<float>(r);
    if (v == rightView_ || layout.eyeOfView(v) == 2)
        return static_cast<float>(-r);
    return static_cast<float>(r);
}

float StereoKnobManager::convergenceAngle() const
{
    if (!enableStereo_)
        return 0.f;
    const float depth = std::max(0.001f, owner_->mainKnobs().convergenceDepth());
    return std::atan(eyeSeparation_ / (2.f * depth));
}

// Covers every value that knobs() stores in a member. A new stereo knob has to be added here too,
// or changing it would leave this hash the same.
void StereoKnobManager::append(Norv::Image::Hash& h) const
{
    h.append(enableStereo_);
    h.append(leftView_);
    h.append(rightView_);
    h.append(eyeSeparation_);
    h.append(falloffType_);
    h.append(startAngle_);
    h.append(separationFalloff_);
}

// Only the switch itself goes into the hash built by StitcherPanoramaRenderer::hash, so moving the
// separation or falloff does not alter that one.
void StereoKnobManager::appendRendererHash(Norv::Image::Hash& h) const { h.append(enableStereo_); }

} // namespace Research
} // namespace Quennel
