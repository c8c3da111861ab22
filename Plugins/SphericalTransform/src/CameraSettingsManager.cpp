/*
 * Declares the lens knobs of one side under names built from a stem and the side's suffix, and
 * finds them again by those names. knobs() fills names_, on which lookups, comparisons and writes
 * rely, so it has to run before them. The knob calls are bound to lens_, while the two setters
 * write to the knobs alone and leave lens_ as it is.
 */
#include <SphericalTransform/CameraSettingsManager.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Op.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

namespace {
// Same order as the private enum, whose values index names_; reordering only one of them would
// give knobs the wrong names.
const char* const kStems[7] = {"K", "shift", "undistort", "focal", "sensor", "position", "filmBackPreset"};
}

CameraSettingsManager::CameraSettingsManager(Norv::Image::Op* owner) : owner_(owner) {}

CameraSettingsManager::~CameraSettingsManager() = default;

void CameraSettingsManager::knobs(Norv::Image::Knob_Callback f, const char* suffix)
{
    using namespace Norv::Image;
    // With suffix "Input" the first name becomes "KInput". The names come first because the knob
    // calls below take their text from them.
    for (int i = 0; i < 7; ++i)
        names_[i] = std::string(kStems[i]) + suffix;
    XYZ_knob(f, lens_.k, names_[eK].c_str(), "K");
    SetFlags(f, Knob::NO_ANIMATION | Knob::NEVER_DRAW_HANDLES);
    Tooltip(f, "Set the camera distortion coefficients.");
    XY_knob(f, lens_.shift, names_[eShift].c_str(), "Shift");
    SetFlags(f, Knob::NEVER_DRAW_HANDLES);
    Tooltip(f, "Set the lens centre shift.");
    Bool_knob(f, &lens_.undistort, names_[eUndistort].c_str(), "Undistort");
    SetFlags(f, Knob::NO_ANIMATION | Knob::STARTLINE);
    Tooltip(f, "Set how the lens distortion is applied. Use undistort to remove lens distortion from an input "
               "camera. Uncheck this to apply the lens distortion for an output camera.");
    Float_knob(f, &lens_.focal, names_[eFocal].c_str(), "Focal");
    Tooltip(f, "Set the focal length.");
    XY_knob(f, lens_.sensor, names_[eSensor].c_str(), "Sensor");
    SetFlags(f, Knob::NO_ANIMATION | Knob::HOST_BIT_27 | Knob::NEVER_DRAW_HANDLES);
    Tooltip(f, "Set the size of the sensor.");
    Preset_knob(f, &filmBackPreset_, names_[eFilmBack].c_str(), "Film Back Preset");
    ClearFlags(f, Knob::STARTLINE);
    SetFlags(f, Knob::NO_ANIMATION | Knob::DO_NOT_WRITE | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tooltip(f, "Common presets for the sensor size");
    XYZ_knob(f, lens_.position, names_[ePosition].c_str(), "Position");
    SetFlags(f, Knob::NEVER_DRAW_HANDLES);
    Tooltip(f, "Set the position of the camera with respect to the centre of the sphere.");
}

Knob* CameraSettingsManager::knobByName(const std::string& name) const
{
    // An empty name skips the direct lookup and goes straight to "dummy". The result is null
    // without an owner, or when "dummy" is not found either.
    Knob* k = name.empty() || !owner_ ? nullptr : owner_->knob(name.c_str());
    return k ? k : (owner_ ? owner_->knob("dummy") : nullptr);
}

bool CameraSettingsManager::isDistortionOrSensorKnob(const Knob* k) const
{
    // Before knobs() the stored names are empty, and an unnamed knob would match them without the
    // empty test.
    return k && !k->name().empty() && (k->name() == names_[eK] || k->name() == names_[eSensor]);
}

void CameraSettingsManager::setEnabled(bool enabled)
{
    for (int i : {eK, eShift, eUndistort, eFocal, eSensor, ePosition, eFilmBack})
        if (Knob* k = knobByName(names_[i]))
            k->enable(enabled);
}

void CameraSettingsManager::write(int knob, const float* values, int count)
{
    // The lookup can return "dummy", so the name is compared again to keep lens values out of that
    // knob.
    Knob* k = knobByName(names_[knob]);
    if (!k || k->name() != names_[knob])
        return;
    // A single value goes out with index -1, a group by component: sensor uses 0 and 1.
    for (int c = 0; c < count; ++c)
        k->set_value(values[c], count == 1 ? -1 : c);
}

void CameraSettingsManager::setCameraParameters(float focal, const float sensor[2], const float position[3])
{
    write(eFocal, &focal, 1);
    write(eSensor, sensor, 2);
    write(ePosition, position, 3);
}

void CameraSettingsManager::setDistortionParameters(const float k[3], const float shift[2], bool undistort)
{
    write(eK, k, 3);
    write(eShift, shift, 2);
    const float u = undistort ? 1.f : 0.f;
    write(eUndistort, &u, 1);
}

} // namespace Research
} // namespace Quennel
