#pragma once

// The rotation knobs of one side of the spherical transform (suffix "Input"
// or "Output") and the rotation they describe, in one of four modes: 0
// "Look", 1 "From-To", 2 "Pan-Tilt-Roll", 3 "Rotation Angles".

#include <MouseRotate/LatLongRotation.h>

#include <Norv/Image/Knobs.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/Quaternion.h>

#include <string>

namespace Quennel {
namespace Research {

class RotationManager {
public:
    enum Mode { eLook = 0, eFromTo = 1, ePanTiltRoll = 2, eRotationAngles = 3 };

    explicit RotationManager(Norv::Image::Op* op);
    virtual ~RotationManager();

    void knobs(Norv::Image::Knob_Callback f, const char* suffix);
    // True when the knob is this side's mode knob or the panel sentinel.
    bool knobChanged(Norv::Image::Knob* k);
    // The side's projection type: 0 rectilinear, 1 fisheye, 2 lat-long, 3 cube map.
    void updateForProjection(int type);

    // The side's rotation combined with `base`: q * base^-1 on the output
    // side, base * q on the input side. With `store` the combined rotation is
    // written back into the knobs of the current mode (at the UI context).
    Norv::Image::Quaternion rotation(const Norv::Image::Quaternion& base, bool store);
    int mode() const;

    bool isOutput() const { return isOutput_; }
    void setIsOutput(bool output) { isOutput_ = output; }

    // Knob names (stem + suffix), empty before knobs() ran.
    const std::string& knobName(const char* stem) const;

private:
    enum WriteBack { eNone, eWriteFrom, eWriteTo };

    Norv::Image::Knob* knobByName(const std::string& name) const;
    Norv::Image::Knob* knobOf(const char* stem) const { return knobByName(knobName(stem)); }
    bool warningShown() const;
    void sideSize(float& w, float& h) const;
    Norv::Image::Quaternion combineWithBase(const Norv::Image::Quaternion& q, const Norv::Image::Quaternion& b) const;
    Norv::Image::Quaternion fromToRotation(PixelPosition& from, PixelPosition& to, float& theta,
                                           const Norv::Image::Quaternion& b, WriteBack writeBack) const;
    // fromToRotation, then the moved position and the angle into the knobs.
    Norv::Image::Quaternion storedFromTo(PixelPosition& from, PixelPosition& to, float& theta,
                                         const Norv::Image::Quaternion& b, WriteBack writeBack) const;
    Norv::Image::Quaternion eulerRotation(const Norv::Image::Quaternion& b, bool store);
    void readPair(const char* stem, PixelPosition& p) const;
    void writeValues(const char* stem, const float* values, int count) const;

    int mode_ = ePanTiltRoll;
    bool isOutput_ = false;
    float from_[2] = {0.f, 0.f};
    float to_[2] = {0.f, 0.f};
    float angle_ = 0.f;
    float panTiltRoll_[3] = {0.f, 0.f, 0.f};
    int rotationOrder_ = 4;
    float rotationAngles_[3] = {0.f, 0.f, 0.f};
    float direction_[2] = {0.f, 0.f};
    // mode, warning, from, to, angle, rotationAngles, rx, ry, rz,
    // panTiltRoll, rotationOrder, direction, each + suffix.
    std::string names_[12];
    std::string obsoleteScripts_[3];
    Norv::Image::Op* op_;
};

} // namespace Research
} // namespace Quennel
