// The vectors tab: the warp switch and the vector-estimation settings.

#include <Stitcher/KnobManagers.h>
#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Knob.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

// Declares the vector-estimation knobs, greys them out with the warp switch and feeds their values
// into the cache key. knobs() ties each control to a member, knobChanged reacts to the panel and
// the switch through enableKnobs, and append hashes the members. The temporal window also sets how
// many split inputs each camera needs.
VectorKnobManager::VectorKnobManager(StitcherPlugin* owner) : owner_(owner) {}

void VectorKnobManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Tab_knob(f, "Vectors");
    Tooltip(f, "Settings for vector generation.");
    Bool_knob(f, &enableWarps_, "enableWarps", "Enable Warps");
    Tooltip(f, "Enable warping of the images using keyed vector computation. Define at least one key frame to start "
               "stitching. Use the Cameras tab to select which links are warped. Change the parameters for vector "
               "computation in the Vector tab.");
    Text_knob(f, "");
    Float_knob(f, &vectorDetail_, "vectorDetail", "Vector Detail");
    SetRange(f, 0.1, 1);
    // The forced range does not stop a script from setting a value outside it, so
    // StitcherPlugin::_validate checks the ranges of several of these knobs again.
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, "Controls the density of the vector field. Increase for higher resolution vectors, but also longer "
               "computation time.");
    Text_knob(f, " ");
    Float_knob(f, &strength_, "strength", "Strength");
    SetRange(f, 0, 10);
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, "Set the strength in matching images. Increase to force image alignment, decrease to make the vectors "
               "smoother.");
    Text_knob(f, " ");
    Float_knob(f, &consistency_, "consistency", "Consistency");
    SetRange(f, 0, 10);
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, "Set the consistency between the vectors that align images. Increase consistency to encourage the "
               "backward and forward vectors to match.");
    Text_knob(f, " ");
    Int_knob(f, &maxIterations_, "maxIterations", "Iterations");
    SetRange(f, 1, 200);
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, "Set the number of iterations in the vector calculation. Increase for more accurate vectors, but with "
               "a longer computation time.");
    Text_knob(f, " ");
    Int_knob(f, &warps_, "warps", "Warps");
    SetRange(f, 1, 20);
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, "Set the number of warps in the vector calculation. Increase to handle large image displacements, but "
               "with a longer computation time.");
    Text_knob(f, " ");
    Text_knob(f, "");
    Int_knob(f, &temporalWindow_, "temporalWindow", "Temporal Window");
    // Each camera needs 4 * window + 3 split inputs, so a window of 2 already means 11 per camera.
    SetRange(f, 0, kMaxTemporalWindow);
    SetFlags(f, Knob::FORCE_RANGE | Knob::EARLY_STORE);
    Tooltip(f, "Sets the number of frames on either side of each key to use in temporal averaging. Increase for "
               "temporally smoother vectors, but also significantly longer computation time.");
    Text_knob(f, " ");
    // Scripts with the old names still load: a value of 3 for "lambda" arrives in "strength".
    Obsolete_knob(f, "lambda", "strength");
    Obsolete_knob(f, "resolution", "vectorDetail");
    Obsolete_knob(f, "minSize", "");
    Obsolete_knob(f, "updates", "");
}

void VectorKnobManager::enableKnobs(bool on)
{
    for (const char* name : {"strength", "consistency", "vectorDetail", "maxIterations", "warps", "temporalWindow"})
        if (Knob* k = owner_->knob(name))
            k->enable(on);
}

bool VectorKnobManager::knobChanged(Knob* k)
{
    // showPanel is compared as a pointer before any name is read, and the null test guards
    // k->name(). Opening the panel therefore sets the enabled state without the switch being
    // touched.
    if (k == Knob::showPanel || (k && std::string(k->name()) == "enableWarps")) {
        const Knob* warps = owner_->knob("enableWarps");
        enableKnobs(warps && warps->get_value() != 0.0);
    }
    // Reports every knob as handled, including those of other tabs, which makes
    // StitcherPlugin::knob_changed return 1 for any change.
    return true;
}

// All settings are hashed even with warps off, so moving an idle knob changes the cache key as
// well.
void VectorKnobManager::append(Norv::Image::Hash& h) const
{
    h.append(enableWarps_);
    h.append(vectorDetail_);
    h.append(strength_);
    h.append(consistency_);
    h.append(maxIterations_);
    h.append(warps_);
    h.append(temporalWindow_);
}

} // namespace Research
} // namespace Quennel
