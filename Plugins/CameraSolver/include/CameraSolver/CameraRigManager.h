#pragma once
// Shows the camera solver's rig to the user and keeps its three views in
// step: the rig knob (saved), the cameras table (one row per camera) and the
// per-camera knobs that edit the selected rows.
#include <Norv/Image/Hash.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>

#include <libTessimVR/Rig/qnCameraRigDefinition.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class KnobTable;
}
} // namespace Norv

namespace Quennel {
namespace Research {

class CameraSolverPlugin;
class CameraRigKnob;
class ControlPointsKnob;

struct CameraTableRow {
    bool enabled = true;
    std::string name;
    int lens = 0;
    double sizeX = 0, sizeY = 0;
    double focal = 0;
    double x = 0, y = 0, z = 0;
    double rx = 0, ry = 0, rz = 0;
    double shiftX = 0, shiftY = 0;
    double distort1 = 0, distort2 = 0, distort3 = 0;
    int crop = 0;
    double cropX = 0, cropY = 0;
    double feather = 0;
    CameraRigDefinition::LinkSet links;
    int view = 0;
};

class CameraRigManager {
public:
    // Table columns, in order.
    enum Column {
        kEnabled,
        kName,
        kLens,
        kSizeX,
        kSizeY,
        kFocal,
        kX,
        kY,
        kZ,
        kRX,
        kRY,
        kRZ,
        kShiftX,
        kShiftY,
        kDistort1,
        kDistort2,
        kDistort3,
        kCrop,
        kCropX,
        kCropY,
        kFeather,
        kLinks,
        kView,
        // Set by a solve that could not place the camera; read only.
        kUnsolved,
        kColumnCount
    };

    explicit CameraRigManager(CameraSolverPlugin* owner);

    void knobs(Norv::Image::Knob_Callback f);
    int knobChanged(Norv::Image::Knob* k);
    int updateUI(const Norv::Image::OutputContext& ctx);
    void appendHash(Norv::Image::Hash& hash);

    int getNumberCameras() const;
    // The rig of the current context, one camera per operator input with its
    // input's format; links to itself or to cameras it lacks are dropped.
    // Safe on render threads.
    CameraRigDefinition getCameraRig(bool validateInputs);
    // The default rig (what a reset makes current), fitted to the inputs as getCameraRig.
    CameraRigDefinition getDefaultCameraRig(bool validateInputs);
    void resetCameras();
    void setSolvedRig(const CameraRigDefinition& rig);
    void setKeyedSolvedRigs(const std::vector<int>& frames, const std::vector<CameraRigDefinition>& rigs);
    void setRig(const CameraRigDefinition& rig);
    void setNumberCameras(int count);
    bool setAllCameraParameters(int lensType, float focalLength, float sensorWidth, float sensorHeight);
    bool getFirstCameraParameters(int& lensType, float& focalLength, float& sensorWidth, float& sensorHeight);
    void rotateCameras(const std::set<unsigned long>& cameras, const Norv::Image::Matrix4& m);
    void setStereoOutputViews(unsigned numLeft, unsigned numRight);
    void clearOutputViews();
    static bool isNodalRig(const CameraRigDefinition& rig);
    bool setRigSize(double size);
    void setRigDefaultFromTable();
    void validateInputs();

    // The cameras table.
    void addCamerasTable(Norv::Image::Knob_Callback f);
    Norv::Image::KnobTable* camerasTable() const;
    bool readTableRow(int row, CameraTableRow& out) const;
    bool readTableRowAt(int row, double frame, CameraTableRow& out) const;
    void tableToRig(CameraRigDefinition& rig) const;
    void tableToRigAt(CameraRigDefinition& rig, double frame) const;
    void rigToTable(const CameraRigDefinition& rig);
    void rigToTableAt(const CameraRigDefinition& rig, double frame);
    bool rigFromStoredValues(CameraRigDefinition& rig);
    void setTableRowCount(unsigned count);
    void normaliseEditedCells();
    static CameraRigDefinition::LinkSet parseLinks(const std::string& text);
    static std::string formatLinks(const CameraRigDefinition::LinkSet& links);

    void refreshFromRig();
    void updateCameraKnobsFromSelection();
    void applyCameraKnobToSelection(Norv::Image::Knob* k);
    void commitTableToRig();
    bool camerasEditableAt(int frame) const;

    CameraRigKnob* rigKnob() const;
    ControlPointsKnob* controlPointsKnob() const;

private:
    bool readRow(int row, const double* frame, CameraTableRow& out) const;
    void fitToInputs(CameraRigDefinition& rig, bool validateInputs);
    void rowsToRig(CameraRigDefinition& rig, const double* frame) const;
    void rigToRows(const CameraRigDefinition& rig, const double* frame);
    // False when a row holds a camera that cannot be used (non-finite, focal or sensor not above 0).
    bool tableRowsUsable() const;
    Norv::Image::Knob* knob(const char* name) const;

    CameraSolverPlugin* owner_;
    Norv::Image::OutputContext lastUIContext_;
    bool haveUIContext_ = false;
    std::array<std::vector<double>, kColumnCount> columnValues_;
    // The table arrays are written by the knob passes on the interface
    // thread and copied by render threads: both hold this lock.
    mutable std::mutex valuesLock_;
    // Owner flags in place of a lock: the host reports knob changes
    // synchronously, so the manager's own writes come back on this thread.
    bool applyingKnob_ = false;
    int writingKnobs_ = 0;

    int numCameras_ = 0;
    float rigSize_ = 0.1f;
    int lensType_ = 0;
    float focalLength_ = 0;
    float sensorSize_[2] = {0, 0};
    float centreShift_[2] = {0, 0};
    float distortion_[3] = {0, 0, 0};
    float position_[3] = {0, 0, 0};
    float rotation_[3] = {0, 0, 0};
    int alphaShape_ = 0;
    float alphaSize_[2] = {0, 0};
    float alphaFeather_ = 0;
    std::string links_;
    int outputView_ = 0;
};

} // namespace Research
} // namespace Quennel
