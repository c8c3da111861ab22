#pragma once

// The lens of one side of the spherical transform: knobs K, shift,
// undistort, focal, sensor, filmBackPreset and position, each followed by
// the side's suffix ("Input" or "Output").

#include <Norv/Image/Knobs.h>
#include <Norv/Image/Op.h>

#include <string>

namespace Quennel {
namespace Research {

struct LensSettings {
    float k[3] = {0.f, 0.f, 0.f};
    float shift[2] = {0.f, 0.f};
    bool undistort = true;
    float focal = 16.f;
    float sensor[2] = {36.f, 24.f};
    float position[3] = {0.f, 0.f, 0.f};
};

class CameraSettingsManager {
public:
    explicit CameraSettingsManager(Norv::Image::Op* owner);
    virtual ~CameraSettingsManager();

    void knobs(Norv::Image::Knob_Callback f, const char* suffix);
    // The owner's knob of that name, or its hidden "dummy" knob.
    Norv::Image::Knob* knobByName(const std::string& name) const;
    bool isDistortionOrSensorKnob(const Norv::Image::Knob* k) const;
    void setEnabled(bool enabled);

    // The stored values (those of the owner's render context).
    const LensSettings& lens() const { return lens_; }
    // Writes focal, sensor and position into the knobs at the UI context.
    void setCameraParameters(float focal, const float sensor[2], const float position[3]);
    // Writes K, shift and undistort into the knobs at the UI context.
    void setDistortionParameters(const float k[3], const float shift[2], bool undistort);

    const std::string& name(int i) const { return names_[i]; }

private:
    enum { eK, eShift, eUndistort, eFocal, eSensor, ePosition, eFilmBack };
    void write(int knob, const float* values, int count);

    Norv::Image::Op* owner_;
    LensSettings lens_;
    int filmBackPreset_ = 0;
    std::string names_[7];
};

} // namespace Research
} // namespace Quennel
