#pragma once
// The camera solver's rig store: the default rig, and the solved rig or one
// solved rig per key frame, saved in the node's script as text.
#include <Norv/Image/Knob.h>
#include <Norv/Image/Matrix4.h>

#include <libTessimVR/Rig/qnCameraRigDefinition.h>

#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

class CameraRigKnob : public Norv::Image::Knob {
public:
    CameraRigKnob(Norv::Image::Knob_Closure* cb, const char* name, const char* label = nullptr);
    ~CameraRigKnob() override;

    const char* Class() const override { return "CameraRigKnob"; }
    // Empty script text never clears the rig.
    void reset() override {}
    bool build_handle(Norv::Image::ViewerContext*) override { return true; }
    void append(Norv::Image::Hash& hash, const Norv::Image::OutputContext* ctx) override;
    bool from_script(const char* text) override;
    bool to_script(std::ostream& os, const Norv::Image::OutputContext* ctx, bool quote) const override;
    bool not_default() const override { return true; }

    CameraRigDefinition getRig() const;
    CameraRigDefinition getDefaultRig() const
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return defaultRig_;
    }
    bool getSolvedRig(CameraRigDefinition& rig) const;
    bool getKeyedSolvedRigs(std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs) const;
    bool getKeyFrames(std::vector<int>& frames) const;
    bool isAnimated() const
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return animated_;
    }
    // Whether the rig came from script text (a saved rig), not from edits.
    bool readFromScript() const { return readFromScript_; }

    void setRig(const CameraRigDefinition& rig);
    // Does not report a change.
    void setDefaultRig(const CameraRigDefinition& rig);
    void setSolvedRig(const CameraRigDefinition& rig);
    void resetSolvedRig();
    // Lists of unequal length keep the shorter length.
    void setKeyedSolvedRigs(const std::vector<int>& frames, const std::vector<CameraRigDefinition>& rigs);
    void setNumberCameras(int count);
    bool setAllCameraParameters(int projection, float focalLength, float sensorWidth, float sensorHeight);
    void setRigDiameter(double diameter, double positionScale);
    void rotateCameras(const std::set<unsigned long>& cameras, const Norv::Image::Matrix4& m, bool includeDefault);

    // Whether the operator's isSolved knob is set (no operator: false).
    bool ownerSolved() const;
    void writeText(std::ostream& os) const;
    // On failure the knob keeps what it held.
    bool readText(std::istream& is);

    static constexpr int kMaximumCameras = 1080;

private:
    void clearKeyedSolvedRigs();

    // Render threads copy the rigs while the interface thread edits them.
    mutable std::recursive_mutex mutex_;

    CameraRigDefinition solvedRig_;
    CameraRigDefinition defaultRig_;
    bool animated_ = false;
    bool readFromScript_ = false;
    std::vector<int> keyFrames_;
    std::vector<CameraRigDefinition> keyedSolvedRigs_;
};

Norv::Image::Knob* CameraRig_knob(Norv::Image::Knob_Callback f, const char* name);

// Where a knob's text that failed to read stopped, for the knob's error: its line, or its end.
std::string knobTextStopPlace(const std::string& text, std::istream& is);

} // namespace Research
} // namespace Quennel
