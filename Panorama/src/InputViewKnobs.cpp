// The input-view knobs: each eye's host views, the layout's script text and
// a key-frame display borrowed from another knob.

#include "Panorama/InputViewKnobs.h"

#include <cstdint>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <Norv/Image/Op.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;
using Norv::Image::OutputContext;

namespace {

// These names both create the knobs and find them again through the owner, so the two uses must
// stay in step.
const char* const kLeftViewsKnob = "inputLeftViews";
const char* const kRightViewsKnob = "inputRightViews";
const char* const kStereoKnob = "stereoViewsInputSplitting";
const char* const kLeftViewsLabel = "Left Views";

constexpr std::uint64_t kLeftViewsFlags =
    Knob::NO_ANIMATION | Knob::KNOB_CHANGED_ALWAYS | Knob::EARLY_STORE | Knob::DO_NOT_SAVE_TO_NODE_PRESET;
// Hidden at first, since the right eye matters only in stereo; updateViewKnobs shows it when
// stereo is on.
constexpr std::uint64_t kRightViewsFlags = Knob::NO_ANIMATION | Knob::KNOB_CHANGED_ALWAYS | Knob::HIDDEN |
                                           Knob::EARLY_STORE | Knob::DO_NOT_SAVE_TO_NODE_PRESET;
constexpr std::uint64_t kStereoFlags =
    Knob::NO_ANIMATION | Knob::KNOB_CHANGED_ALWAYS | Knob::EARLY_STORE | Knob::DO_NOT_SAVE_TO_NODE_PRESET;

bool exists(const char* view) { return OutputContext::lookup_view(view) != -1; }

} // namespace

// ViewsKnobAccessor -----------------------------------------------------------

std::set<int> ViewsKnobAccessor::views() const
{
    // Reads the selection from the knob's own script text instead of the stored member, so the
    // answer is what the knob holds now. The text is split at white space, and a word that names
    // no known view looks up as -1 and is dropped. Without a knob the set is empty.
    std::set<int> views;
    if (!knob_)
        return views;
    const OutputContext ctx = knob_->uiContext();
    std::ostringstream os;
    knob_->to_script(os, &ctx, false);
    std::istringstream is(os.str());
    std::string token;
    while (is >> token) {
        const int v = OutputContext::lookup_view(token);
        if (v >= 0)
            views.insert(v);
    }
    return views;
}

void ViewsKnobAccessor::setViews(const std::set<int>& views) const
{
    if (!knob_)
        return;
    // An empty selection needs its own word, because the loop below would produce an empty text.
    if (views.empty()) {
        knob_->from_script("__none__");
        return;
    }
    std::string text;
    for (int v : views) {
        const std::string name = OutputContext::viewname(v);
        // A view without a name is skipped, as it would add nothing but a stray space.
        if (!name.empty())
            text += name + " ";
    }
    knob_->from_script(text.c_str());
}

// InputViewsManager -------------------------------------------------------------

void InputViewsManager::knobs(Norv::Image::Knob_Callback f)
{
    Norv::Image::Text_knob(f, "Input Views");
    // The three knobs store into leftViews_, rightViews_ and stereo_, which splitInputCount and
    // inputContext read later. The camera count is taken from the knobs themselves instead.
    Norv::Image::ViewSet_knob(f, &leftViews_, kLeftViewsKnob, kLeftViewsLabel);
    Norv::Image::SetFlags(f, kLeftViewsFlags);
    Norv::Image::ClearFlags(f, Knob::STARTLINE);
    Norv::Image::ViewSet_knob(f, &rightViews_, kRightViewsKnob, "Right Views");
    Norv::Image::SetFlags(f, kRightViewsFlags);
    Norv::Image::ClearFlags(f, Knob::STARTLINE);
    Norv::Image::Bool_knob(f, &stereo_, kStereoKnob, "Stereo");
    Norv::Image::SetFlags(f, kStereoFlags);
}

Knob* InputViewsManager::knob(const char* name) const { return owner_ ? owner_->knob(name) : nullptr; }

void InputViewsManager::syncCameraCount()
{
    if (rig_)
        rig_->syncCameraCount();
}

// Hands the rig the number of views chosen for each eye. Nothing happens until both view knobs and
// a rig exist. The stereo switch is not looked at here, so the right count is passed even when
// stereo is off.
void InputViewsManager::setStereoOutputViewsFromKnobs()
{
    Knob* left = knob(kLeftViewsKnob);
    Knob* right = knob(kRightViewsKnob);
    if (!left || !right || !rig_)
        return;
    rig_->setStereoOutputViews(static_cast<int>(ViewsKnobAccessor(left).views().size()),
                               static_cast<int>(ViewsKnobAccessor(right).views().size()));
}

// Returns 1 for a change handled here and 0 for anything else, including a null knob.
int InputViewsManager::knobChanged(Knob* k)
{
    if (!k)
        return 0;
    // Opening the panel only brings label, visibility and default views in line with the stereo
    // switch; the rig is not told.
    if (k == Knob::showPanel) {
        Knob* stereo = knob(kStereoKnob);
        updateViewKnobs(stereo && stereo->get_value() != 0.0);
        return 1;
    }
    if (k == Knob::inputChange)
        return 0;
    if (k == knob(kStereoKnob)) {
        const bool s = k->get_value() != 0.0;
        // Must come before the camera count is synchronised, because it may rewrite the view
        // selections that the count is based on.
        updateViewKnobs(s);
        syncCameraCount();
        // Leaving stereo clears the rig's output views; entering it sets them from the two
        // selections.
        if (!s) {
            if (rig_)
                rig_->clearOutputViews();
        } else {
            setStereoOutputViewsFromKnobs();
        }
        return 1;
    }
    if (k == knob(kLeftViewsKnob) || k == knob(kRightViewsKnob)) {
        syncCameraCount();
        setStereoOutputViewsFromKnobs();
        return 1;
    }
    return 0;
}

// Adapts the view knobs to mono or stereo. Only the default selections are rewritten: with stereo
// on, a left knob holding just "main" or "left" becomes "left" and the right knob becomes "right";
// with stereo off, a lone "left" turns back into "main". Any other selection is kept, so a user's
// own choice survives the switch.
void InputViewsManager::updateViewKnobs(bool stereo)
{
    Knob* left = knob(kLeftViewsKnob);
    Knob* right = knob(kRightViewsKnob);
    if (!left || !right)
        return;
    right->visible(stereo);
    const ViewsKnobAccessor leftAccess(left), rightAccess(right);
    const std::set<int> views = leftAccess.views();
    const int leftView = OutputContext::lookup_view("left");
    const int rightView = OutputContext::lookup_view("right");
    const int mainView = OutputContext::lookup_view("main");
    // A view that doesn't exist looks up as -1, which views() never returns, so the comparison is
    // then false.
    const bool onlyLeft = views == std::set<int>{leftView};
    const bool onlyMain = views == std::set<int>{mainView};
    if (stereo) {
        left->label(kLeftViewsLabel);
        // Both eye views must exist before either knob is written, so the pair is set together or
        // not at all.
        if ((onlyMain || onlyLeft) && leftView != -1 && rightView != -1) {
            leftAccess.setViews({leftView});
            rightAccess.setViews({rightView});
        }
    } else {
        left->label("");
        if (onlyLeft && mainView != -1)
            leftAccess.setViews({mainView});
    }
}

// Counts from the stored members, with the right eye only in stereo. The result is at least 1, so
// a node with nothing selected still has one input.
int InputViewsManager::splitInputCount() const
{
    const int n = static_cast<int>(leftViews_.size()) + (stereo_ ? static_cast<int>(rightViews_.size()) : 0);
    return n <= 0 ? 1 : n;
}

// Inputs are numbered through the left views first and then, in stereo, the right ones. With left
// views {1, 3} and right views {4}, input 1 reads view 3 and input 2 reads view 4. A number
// outside these ranges keeps the owner's view.
OutputContext InputViewsManager::inputContext(int n) const
{
    OutputContext ctx = owner_ ? owner_->outputContext() : OutputContext();
    const int left = static_cast<int>(leftViews_.size());
    const int right = static_cast<int>(rightViews_.size());
    // A set has no index, so the iterator is stepped forward; views come in ascending order. The
    // index must be below the set's size, which the range checks below ensure.
    auto nth = [](const std::set<int>& views, int i) {
        auto it = views.begin();
        std::advance(it, i);
        return *it;
    };
    if (n >= 0 && n < left)
        ctx.setView(nth(leftViews_, n));
    else if (stereo_ && n >= left && n < left + right)
        ctx.setView(nth(rightViews_, n - left));
    return ctx;
}

// Counts from the knobs' present text, unlike splitInputCount, and may return 0: when a knob is
// missing or when nothing is selected.
int InputViewsManager::numberOfCameras() const
{
    Knob* left = knob(kLeftViewsKnob);
    Knob* right = knob(kRightViewsKnob);
    Knob* stereo = knob(kStereoKnob);
    if (!left || !right || !stereo)
        return 0;
    int n = static_cast<int>(ViewsKnobAccessor(left).views().size());
    if (stereo->get_value() != 0.0)
        n += static_cast<int>(ViewsKnobAccessor(right).views().size());
    return n;
}

void InputViewsManager::pushViewsToRig() { setStereoOutputViewsFromKnobs(); }

// MultiViewKnob -----------------------------------------------------------------

bool MultiViewKnob::from_script(const char*)
{
    std::cout << "from_script" << std::endl;
    return false;
}

// Writes the layout as lines of a keyword followed by its values: views, numCameras, cameras and
// stereo. The opening quote is followed by a line break, while the closing one comes straight
// after the last value.
bool MultiViewKnob::to_script(std::ostream& os, const OutputContext*, bool quote) const
{
    if (quote)
        os << "\"\n";
    // Without a layout a default one is written, so the text has the same four lines either way.
    const MultiViewLayout layout = layout_ ? *layout_ : MultiViewLayout();
    os << "views ";
    if (exists("left") && exists("right"))
        os << OutputContext::viewname(layout.eyeView(1)) << " " << OutputContext::viewname(layout.eyeView(2));
    else if (exists("main"))
        os << "main";
    os << "\n";
    const int count = layout.numberOfCameras();
    os << "numCameras " << count << "\n";
    os << "cameras ";
    // Cameras are numbered from 1 in the layout, so the loop includes the count itself.
    for (int n = 1; n <= count; ++n)
        os << OutputContext::viewname(layout.cameraView(n)) << " ";
    os << "\n";
    os << "stereo ";
    // Only stereo cameras add names here, two each. If camera 2 of three is the only stereo one,
    // the line holds its two eye views and nothing for 1 and 3.
    for (int n = 1; n <= count; ++n)
        if (layout.isStereoCamera(n))
            os << OutputContext::viewname(layout.cameraEyeView(n, 1)) << " "
               << OutputContext::viewname(layout.cameraEyeView(n, 2)) << " ";
    if (quote)
        os << "\"";
    return true;
}

Knob* MultiView_knob(Norv::Image::Knob_Callback f, MultiViewLayout* layout, const char* name)
{
    return Norv::Image::MakeCustomKnob<MultiViewKnob>(f, layout, name, nullptr, layout);
}

// DelegateKeyFrameDisplayKnob -----------------------------------------------------

void DelegateKeyFrameDisplayKnob::get_key_list(std::set<int>& keys) const
{
    // The delegate's keys replace this knob's own; they are not merged. The overload for a single
    // view follows the same rule.
    if (delegate_)
        delegate_->get_key_list(keys);
    else
        Knob::get_key_list(keys);
}

void DelegateKeyFrameDisplayKnob::get_key_list(std::set<int>& keys, int view) const
{
    if (delegate_)
        delegate_->get_key_list(keys, view);
    else
        Knob::get_key_list(keys, view);
}

DelegateKeyFrameDisplayKnob* CreateDelegateKeyFrameDisplayKnob(Norv::Image::Knob_Callback f, const char* name)
{
    // The cast gives null if no knob of this type was made, so callers have to check the result.
    return dynamic_cast<DelegateKeyFrameDisplayKnob*>(
        Norv::Image::MakeCustomKnob<DelegateKeyFrameDisplayKnob>(f, nullptr, name, nullptr));
}

DelegateKeyFrameDisplayKnob* DelegateKeyFrameDisplay_knob(Norv::Image::Knob_Callback f, const char* name)
{
    return CreateDelegateKeyFrameDisplayKnob(f, name);
}

} // namespace Research
} // namespace Quennel
