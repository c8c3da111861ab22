// The rig setup: preset, camera count, global camera parameters and template import.

#include <CameraSolver/RigSetupManager.h>

#include <CameraSolver/CameraRigKnob.h>
#include <CameraSolver/CameraRigManager.h>
#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/GoogleJumpImporter.h>
#include <CameraSolver/NokiaOZOImporter.h>
#include <CameraSolver/PTGuiImporter.h>

#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include <cmath>
#include <iterator>

namespace Quennel {
namespace Research {

namespace {

// An item's position is the lens number handed to the rig, 0 for Rectilinear and 1 for Fisheye.
// The closing nullptr ends the menu and is left out when showRigCameraParameters checks a lens
// against the list.
const char* const kLensItems[] = {"Rectilinear", "Fisheye", nullptr};
// These knobs are enabled and disabled together, following setCameras. The preset and camera count
// stay out because they do not depend on it.
const char* const kGlobalKnobs[] = {"rigLensType", "rigFocalLength", "rigSensorSize", "rigFilmBackPreset"};

} // namespace

RigSetupManager::RigSetupManager(CameraSolverPlugin* owner) : owner_(owner) {}

// Null comes back when there is no owner, and callers check for null before they touch the knob.
Norv::Image::Knob* RigSetupManager::knob(const char* name) const { return owner_ ? owner_->knob(name) : nullptr; }

void RigSetupManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    // The list holds nothing but its terminator, so the preset menu is declared without items
    // here.
    static const char* const noItems[] = {nullptr};
    Enumeration_knob(f, &rigPreset_, noItems, "rigPreset", "Preset");
    Tooltip(f, "Set the rig type.");
    SetFlags(f, Knob::HOST_BIT_25);
    PyScript_knob(f, setupRigScript(), "setupRig", "Setup Rig");
    Tooltip(f, "Set the camera configuration to the selected preset.");
    ClearFlags(f, Knob::STARTLINE);
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS | Knob::HOST_BIT_25);
    Link_knob(f, "numCameras", "numCamerasLink", "Cameras");
    Tooltip(f, "The number of cameras in the rig.");
    ClearFlags(f, Knob::STARTLINE);
    Text_knob(f, " ", "");
    Enumeration_knob(f, &rigLensType_, kLensItems, "rigLensType", "Lens Type");
    Tooltip(f, "Set the type of lens for every camera in the rig.");
    SetFlags(f, Knob::NO_ANIMATION);
    Bool_knob(f, &setCameras_, "setCameras", "Set global camera parameters");
    Tooltip(f, "Select this to set the lens, focal length and film-back for every camera in the rig.");
    SetFlags(f, Knob::NO_ANIMATION);
    Text_knob(f, " ", "");
    XY_knob(f, rigSensorSize_, "rigSensorSize", "Sensor Size");
    Tooltip(f, "Set the size of the sensor.");
    SetFlags(f, Knob::NO_PROXYSCALE | Knob::NO_ANIMATION | Knob::HOST_BIT_27 | Knob::NEVER_DRAW_HANDLES);
    Preset_knob(f, &rigFilmBackPreset_, "rigFilmBackPreset", "Film Back Preset");
    Tooltip(f, "Common presets for the sensor size.");
    ClearFlags(f, Knob::STARTLINE);
    SetFlags(f, Knob::NO_ANIMATION | Knob::DO_NOT_WRITE | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Float_knob(f, &rigFocalLength_, "rigFocalLength", "Focal Length");
    // The range starts above 0 because a focal length of 0 or less gives no usable camera.
    // applyGlobalCameraParameters still checks the value itself.
    SetRange(f, 0.001, 24);
    Tooltip(f, "Set the focal length (mm) for every camera in the rig.");
    ClearFlags(f, Knob::SLIDER | Knob::STARTLINE);
    Text_knob(f, " ", "");
    String_knob(f, &importFilename_, "importFilename", INVISIBLE);
    Tooltip(f, "Template file.");
    SetFlags(f, Knob::DO_NOT_WRITE | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    // The import buttons are invisible; knobChanged recognises them by name and runs the matching
    // importer.
    Button(f, "importPTGuiTemplate", INVISIBLE);
    Tooltip(f, "Import a PTGui template.");
    Button(f, "importNokiaOZOTemplate", INVISIBLE);
    Tooltip(f, "Import a Nokia OZO template.");
    for (const char* name : {"rigAlphaShapeKnob", "setAlphas", "rigAlphaSizeKnob", "rigAlphaFeatherKnob"})
        f(OBSOLETE_KNOB, NO_STORE, nullptr, name, nullptr, nullptr);
}

// A missing knob counts as off, so the cameras are never overwritten on its account.
bool RigSetupManager::setCamerasOn() const
{
    Norv::Image::Knob* k = knob("setCameras");
    return k && k->get_value(0) != 0.0;
}

// Returns true for a change that was dealt with here, even if nothing had to be altered, and false
// for one that belongs to somebody else. The panel and input events are compared by address before
// names are looked at.
bool RigSetupManager::knobChanged(Norv::Image::Knob* k)
{
    if (k == Norv::Image::Knob::showPanel) {
        // The global knobs are settled against the present cameras first. If the count then
        // changes, cameraCountStep applies the global values again so that added cameras get them
        // too.
        setCamerasStep();
        cameraCountStep();
        return true;
    }
    if (k == Norv::Image::Knob::inputChange) {
        // A script being loaded connects inputs to the rig it has just read:
        // a saved rig stands, whatever the input count.
        const bool loading = owner_->node() && owner_->node()->isLoading();
        // The step is skipped only while a script is loading and the rig knob was read from it. A
        // loading node without a saved rig still takes its count from the inputs.
        const CameraRigKnob* rig = owner_->getCameraRigManager().rigKnob();
        if (!loading || !rig || !rig->readFromScript())
            cameraCountStep();
        return true;
    }
    if (!k)
        return false;
    const std::string& name = k->name();
    if (name == "setupRig") {
        // Switching the global parameters off keeps their old values from being pushed onto the
        // rig that was set up; the knobs then show what its first camera has.
        disableGlobalCameraParameters();
        return true;
    }
    if (name == "importPTGuiTemplate") {
        PTGuiImporter importer(importFilename_);
        import(importer);
        return true;
    }
    if (name == "importNokiaOZOTemplate") {
        NokiaOZOImporter importer(importFilename_);
        import(importer);
        return true;
    }
    if (name == "importGoogleJumpTemplate") {
        GoogleJumpImporter importer(importFilename_);
        import(importer);
        return true;
    }
    if (name == "setCameras") {
        setCamerasStep();
        return true;
    }
    if (name == "rigLensType" || name == "rigFocalLength" || name == "rigSensorSize") {
        // showRigCameraParameters sets these knobs one at a time, and such a change can come back
        // here. Without the flag, showing a new focal length would write it to every camera
        // together with a sensor size not yet updated.
        if (!showing_)
            applyGlobalCameraParameters();
        return true;
    }
    return false;
}

void RigSetupManager::import(RigTemplateImporter& importer)
{
    // The knob's current text: the store pass may not have run since it was set.
    if (Norv::Image::Knob* k = knob("importFilename"))
        importer.setFileName(k->get_text());
    if (!applyTemplate(importer))
        owner_->failButtonPress(importer.hasErrorMessage() ? importer.getErrorMessage() : kImportFailedMessage);
}

// The rig is replaced only once the import has succeeded, so a failed one leaves the current rig
// and the knobs as they were.
bool RigSetupManager::applyTemplate(RigTemplateImporter& importer)
{
    if (!importer.importTemplate()) {
        if (importer.hasErrorMessage())
            owner_->message_f('!', "%s", importer.getErrorMessage().c_str());
        return false;
    }
    // A successful import can still carry text: importTemplate moves a warning into the error
    // message, and it is shown as information.
    if (importer.hasErrorMessage())
        owner_->message_f('i', "%s", importer.getErrorMessage().c_str());
    owner_->getCameraRigManager().setRig(importer.getRigDefinition());
    // With setCameras left on, the old global values could later replace the lens and sensor read
    // from the template. The knobs are disabled directly instead of relying on set_value to lead
    // back to knobChanged.
    if (Norv::Image::Knob* k = knob("setCameras"))
        k->set_value(0);
    enableGlobalCameraKnobs(false);
    showRigCameraParameters();
    return true;
}

// The first camera stands for the whole rig, so differing values on later cameras do not show.
// Returns false and leaves the knobs alone when the rig has no first camera parameters to give.
bool RigSetupManager::showRigCameraParameters()
{
    int lens = 0;
    float focal = 0, width = 0, height = 0;
    if (!owner_->getCameraRigManager().getFirstCameraParameters(lens, focal, width, height))
        return false;
    showing_ = true;
    // Only a value that differs is set, which spares the knobs needless changes.
    auto show = [&](const char* name, int comp, double v) {
        Norv::Image::Knob* k = knob(name);
        if (k && k->get_value(comp) != v)
            k->set_value(v, comp);
    };
    // A lens the menu does not list (a spherical camera) would be saved as an item it cannot load.
    if (lens >= 0 && lens < static_cast<int>(std::size(kLensItems)) - 1)
        show("rigLensType", 0, lens);
    show("rigFocalLength", 0, focal);
    show("rigSensorSize", 0, width);
    show("rigSensorSize", 1, height);
    showing_ = false;
    return true;
}

void RigSetupManager::disableGlobalCameraParameters()
{
    if (Norv::Image::Knob* k = knob("setCameras"))
        k->set_value(0);
    enableGlobalCameraKnobs(false);
    showRigCameraParameters();
}

void RigSetupManager::enableGlobalCameraKnobs(bool on)
{
    for (const char* name : kGlobalKnobs)
        if (Norv::Image::Knob* k = knob(name))
            k->enable(on);
}

// Reads the knobs rather than the stored members, which may lag behind. A missing knob reads as 0:
// for the focal length or sensor that means rejection, for the lens type it means Rectilinear. A
// focal length of 0, for example, resets the knobs and returns false without touching the cameras.
bool RigSetupManager::applyGlobalCameraParameters()
{
    auto value = [&](const char* name, int comp) {
        Norv::Image::Knob* k = knob(name);
        return k ? k->get_value(comp) : 0.0;
    };
    const float focal = static_cast<float>(value("rigFocalLength", 0));
    const float width = static_cast<float>(value("rigSensorSize", 0));
    const float height = static_cast<float>(value("rigSensorSize", 1));
    // A focal length or sensor of 0 or less gives cameras without a finite
    // field of view, which the rig's text cannot load again: the knobs go
    // back to what the cameras have.
    auto usable = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!usable(focal) || !usable(width) || !usable(height)) {
        showRigCameraParameters();
        return false;
    }
    return owner_->getCameraRigManager().setAllCameraParameters(static_cast<int>(value("rigLensType", 0)), focal, width,
                                                                height);
}

// Item 0 of the menu means no preset. A missing knob answers false, which makes cameraCountStep
// leave the count alone.
bool RigSetupManager::hasNoPreset() const
{
    Norv::Image::Knob* k = knob("rigPreset");
    return k && static_cast<int>(k->get_value(0)) == 0;
}

// On pushes the knobs' values to the cameras; off goes the other way and shows the first camera's
// values in the disabled knobs.
void RigSetupManager::setCamerasStep()
{
    if (setCamerasOn()) {
        enableGlobalCameraKnobs(true);
        applyGlobalCameraParameters();
    } else {
        enableGlobalCameraKnobs(false);
        showRigCameraParameters();
    }
}

// The inputs decide the camera count only while no preset is chosen; a preset keeps its own. With
// 4 cameras in the rig and 6 inputs, the rig is resized to 6, and equal counts leave it untouched.
void RigSetupManager::cameraCountStep()
{
    if (!hasNoPreset())
        return;
    CameraRigManager& rig = owner_->getCameraRigManager();
    const int inputs = owner_->inputCameraCount();
    if (rig.getNumberCameras() == inputs)
        return;
    // Read before the resize, so the choice rests on the state the user left.
    const bool global = setCamerasOn();
    rig.setNumberCameras(inputs);
    if (global)
        applyGlobalCameraParameters();
}

void RigSetupManager::syncCameraCount() { cameraCountStep(); }

} // namespace Research
} // namespace Quennel
