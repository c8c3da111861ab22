/*
 * Decides which views of the Source are rig views and maps them to the splits of the node's input.
 * The set is ordered by view index, and that order alone defines the split numbers that the
 * operator and renderer use. With the override off, preValidate derives the set from the rig
 * metadata, or from the "cams" preset when there is none, and writes it to the rigViews knob. With
 * it on, the user's choice stands, and knobChanged keeps the knobs consistent with each other.
 */
#include "Blender/Blender.h"

#include <sstream>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Op.h>

#include "Panorama/InputViewKnobs.h"
#include "libTessimVR/Rig/qnMetaDataHandler.h"

namespace Quennel {
namespace Research {

using Norv::Image::Knob;
using Norv::Image::OutputContext;

namespace {

constexpr std::uint64_t kShownMask = Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::EARLY_STORE | Knob::HOST_BIT_30 |
                                     Knob::KNOB_CHANGED_ALWAYS | Knob::NO_ANIMATION;
constexpr std::uint64_t kHiddenMask = kShownMask | Knob::HIDDEN;

// The order must follow the Preset enum, because the knob stores the position.
const char* const kPresets[] = {"main", "stereo", "cams", "left cams", "right cams", "stereo cams", "custom", nullptr};

} // namespace

bool parseCameraViewName(const std::string& name, int& camera, std::string& suffix)
{
    const std::string& prefix = BlenderViews::cameraPrefix();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    // "cam12_left" gives 12 and "_left", and "cam3" gives 3 with an empty suffix. A number too
    // large for int fails the read like a missing one. The outputs are written only on success.
    std::istringstream rest(name.substr(prefix.size()));
    int n = 0;
    if (!(rest >> n) || n < 1)
        return false;
    std::string word;
    rest >> word;
    camera = n;
    suffix = word;
    return true;
}

// Views the script does not have are left out, so the result may be empty. eCustom and unknown
// values give an empty set.
std::set<int> BlenderMultiViewManager::viewsForPreset(int preset)
{
    std::set<int> views;
    const auto add = [&views](const std::string& name) {
        const int v = OutputContext::lookup_view(name);
        if (v >= 0)
            views.insert(v);
    };
    switch (preset) {
    case eMain:
        add(BlenderViews::mainView());
        return views;
    case eStereo:
        add(BlenderViews::leftView());
        add(BlenderViews::rightView());
        return views;
    case eCams:
    case eLeftCams:
    case eRightCams:
    case eStereoCams:
        break;
    default:
        return views;
    }
    for (int v = 0; v < OutputContext::viewcount(); ++v) {
        int camera = 0;
        std::string suffix;
        if (!parseCameraViewName(OutputContext::viewname(v), camera, suffix))
            continue;
        // "cam2" belongs to eCams alone, while "cam2_left" belongs to eLeftCams and eStereoCams. A
        // camera view with some other suffix is in none of the presets.
        const bool left = suffix == BlenderViews::leftSuffix(), right = suffix == BlenderViews::rightSuffix();
        if ((preset == eCams && suffix.empty()) || (preset == eLeftCams && left) || (preset == eRightCams && right) ||
            (preset == eStereoCams && (left || right)))
            views.insert(v);
    }
    return views;
}

void BlenderMultiViewManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    ViewSet_knob(f, &rigViews_, "rigViews", "Rig Views");
    SetFlags(f, kShownMask);
    ClearFlags(f, Knob::STARTLINE);
    Bool_knob(f, &knobEnabler_, "knobEnabler");
    SetFlags(f, kHiddenMask);
    Enumeration_knob(f, &viewsPresets_, kPresets, "viewsPresets", "Preset");
    SetFlags(f, kHiddenMask);
    ClearFlags(f, Knob::STARTLINE);
    Bool_knob(f, &manualOverride_, "manualOverride", "Override");
    SetFlags(f, kShownMask);
}

Knob* BlenderMultiViewManager::knob(const char* name) const { return op_ ? op_->knob(name) : nullptr; }

void BlenderMultiViewManager::showOverride(Knob* rig, Knob* presets, Knob* override) const
{
    // The rig views can be edited, and the presets seen, only while the override is on.
    const bool on = override->get_value() != 0;
    rig->enable(on);
    presets->visible(on);
}

bool BlenderMultiViewManager::knobChanged(Knob* k)
{
    Knob* override = knob("manualOverride");
    Knob* rig = knob("rigViews");
    Knob* presets = knob("viewsPresets");
    if (!override || !rig || !presets)
        return false;
    if (k == override || k == Knob::showPanel) {
        showOverride(rig, presets, override);
        return true;
    }
    if (k == presets) {
        const int p = static_cast<int>(presets->get_value());
        // Custom has no views of its own, so choosing it leaves the current set alone.
        if (p != eCustom)
            ViewsKnobAccessor(rig).setViews(viewsForPreset(p));
        return true;
    }
    // preValidate enables the rigViews knob in order to write it, then flips knobEnabler. That
    // change arrives here and brings the enabled state back in line with the override.
    if (k && k == knob("knobEnabler") && k->panel_visible()) {
        showOverride(rig, presets, override);
        return true;
    }
    if (k == rig) {
        // A set edited by hand no longer stands for a named preset.
        presets->set_value(eCustom);
        return true;
    }
    return false;
}

int BlenderMultiViewManager::splitCount() const
{
    Knob* rig = knob("rigViews");
    if (!rig)
        return -1;
    const int n = static_cast<int>(ViewsKnobAccessor(rig).views().size());
    return n < 1 ? 1 : n;
}

void BlenderMultiViewManager::inputContext(int n, OutputContext& out) const
{
    out = op_->outputContext();
    // An empty set still counts as one split; viewForInput(0) is then -1 and the split keeps the
    // output's own view.
    const int view = viewForInput(n);
    if (view >= 0)
        out.setView(view);
}

// Counts in ascending view order: with the set {1, 2, 4}, split 2 is view 4 and split 3 gives -1.
int BlenderMultiViewManager::viewForInput(int n) const
{
    if (n < 0 || n >= static_cast<int>(rigViews_.size()))
        return -1;
    auto it = rigViews_.begin();
    std::advance(it, n);
    return *it;
}

// The inverse of viewForInput: with {1, 2, 4}, view 4 is split 2 and view 3 gives -1.
int BlenderMultiViewManager::inputForView(int view) const
{
    int n = 0;
    for (int v : rigViews_) {
        if (v == view)
            return n;
        ++n;
    }
    return -1;
}

int BlenderMultiViewManager::preValidate()
{
    Knob* override = knob("manualOverride");
    Knob* rig = knob("rigViews");
    Knob* enabler = knob("knobEnabler");
    if (!override || !rig || !enabler || override->get_value() != 0)
        return 0;
    // No error from the handler: a missing rig falls back to the preset.
    MetaDataHandler handler(nullptr);
    const bool rigFound = handler.updateMetaDataBundle(op_->fetchMetaData(nullptr));
    const std::set<int> current = ViewsKnobAccessor(rig).views();
    std::set<int> wanted;
    if (rigFound) {
        // The views "cam" 1 to N that exist, found by walking the views: a
        // camera count from the metadata can be far larger than the views.
        const unsigned long count = handler.getNumberCameras();
        for (int v = 0; v < OutputContext::viewcount(); ++v) {
            const std::string name = OutputContext::viewname(v);
            int camera = 0;
            std::string suffix;
            // Comparing with the rebuilt name turns away "cam1_left" and "cam01", which the parser
            // accepts. The lookup keeps one index per name. With a count of 2, cam1 and cam2 are
            // taken and cam3 is not.
            if (parseCameraViewName(name, camera, suffix) && static_cast<unsigned long>(camera) <= count &&
                name == BlenderViews::cameraPrefix() + std::to_string(camera) && OutputContext::lookup_view(name) == v)
                wanted.insert(v);
        }
    } else {
        wanted = viewsForPreset(eCams);
    }
    // Leaving here when nothing changed keeps repeated pre-validation from writing the knobs each
    // time.
    if (wanted == current)
        return 0;
    rig->enable(true);
    ViewsKnobAccessor(rig).setViews(wanted);
    // Only the change matters, not the value: it is what makes knobChanged restore the enabled
    // state.
    enabler->set_value(enabler->get_value() != 0 ? 0 : 1);
    return 0;
}

} // namespace Research
} // namespace Quennel
