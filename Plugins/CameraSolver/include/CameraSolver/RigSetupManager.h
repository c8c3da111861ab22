#pragma once
// How the camera solver's default rig comes about: from the input count,
// global camera parameters for every camera, or an imported rig template.
#include <Norv/Image/Knob.h>

#include <string>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;
class RigTemplateImporter;

class RigSetupManager {
public:
    explicit RigSetupManager(CameraSolverPlugin* owner);

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob* k);
    // Replaces the rig with the importer's; false (rig and knobs kept) on failure.
    bool applyTemplate(RigTemplateImporter& importer);
    bool showRigCameraParameters();
    void disableGlobalCameraParameters();
    void enableGlobalCameraKnobs(bool on);
    bool applyGlobalCameraParameters();
    bool hasNoPreset() const;
    void syncCameraCount();

private:
    Norv::Image::Knob* knob(const char* name) const;
    bool setCamerasOn() const;
    void setCamerasStep();
    void cameraCountStep();
    void import(RigTemplateImporter& importer);

    CameraSolverPlugin* owner_;
    int rigPreset_ = 0;
    std::string importFilename_;
    bool setCameras_ = false;
    int rigLensType_ = 1;
    float rigFocalLength_ = 17.0f;
    float rigSensorSize_[2] = {36.0f, 24.0f};
    int rigFilmBackPreset_ = 0;
    // The knobs' own echo of showRigCameraParameters must not apply them again.
    bool showing_ = false;
};

} // namespace Research
} // namespace Quennel
