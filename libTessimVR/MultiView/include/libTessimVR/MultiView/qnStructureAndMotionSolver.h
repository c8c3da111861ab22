#pragma once
// The stages shared by the structure-and-motion solvers: camera selection, track enabling,
// growing a solve camera by camera, the Euclidean upgrade, metric optimisation, the camera
// path fit, survey alignment, coordinate frames, the lens stages and refinement of a solve.
// Stages report failure by their result and never throw of their own.
#include "libTessimVR/MultiView/qnCameraMotionSolver.h"
#include "libTessimVR/MultiView/qnSequence.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnProgressible.h>

#include <memory>
#include <vector>

namespace Quennel {
namespace MultiView {

class StructureAndMotionSolver : public QnInterruptible, public QnProgressible {
public:
    // One hundred times the base squared error, rooted in single precision.
    static constexpr double kMaxUpgradeRmsError = 0.046584751;
    // Smallest |det K| of a usable root camera: 2^-21.
    static constexpr float kMinCalibrationDeterminant = 4.7683716e-7f;

    explicit StructureAndMotionSolver(StructureAndMotionOptions& options);
    ~StructureAndMotionSolver() override;
    StructureAndMotionSolver(const StructureAndMotionSolver&) = delete;
    StructureAndMotionSolver& operator=(const StructureAndMotionSolver&) = delete;

    std::vector<Camera*> selectCamerasInRange(const std::vector<Camera*>& cameras) const;
    bool collectKeyCameras(std::vector<Camera*>& out) const;
    void getSolvedCameras(std::vector<Camera*>& out) const;
    void enableTracks();
    double scoreCameraPair(CameraPair& pair);
    bool addCamera(Camera* camera);
    bool upgradeToEuclidean(const std::vector<Camera*>& cameras);
    bool optimizeCameras(const std::vector<Camera*>& cameras);
    bool fitCameraMotion();
    void triangulateTracks();
    bool alignToSurveyPoints(bool place);
    void applySurveyPoints();
    void undistortFeatures();
    void restoreFeaturePositions();

    bool computeMetricFrame(Matrix44& H) const;
    bool computeNormalizingTransform(Matrix44& H) const;
    void normalizeCoordinateFrame();
    void applyTransform(const Matrix44& H);

    bool initialiseLensModel(const std::vector<Camera*>& keyCameras);
    bool initialiseLensDistortion(LensModel& model, const std::vector<Camera*>& keyCameras);
    bool refineLensDistortion(const std::vector<Camera*>& cameras);

    virtual bool refine(const std::vector<Point3D*>& points);

    // Deletes the valid points behind the cameras (W < 0); false when fewer than half of the
    // valid points are kept.
    bool pruneBehindPoints();
    // The normalised RMS error after the upgrade's bundle adjustment is low enough (-1: none).
    static bool upgradeErrorAcceptable(double rms) { return !(rms > kMaxUpgradeRmsError); }

    // Without a caller here; kept with the class's interface.
    bool addTrackPoint(Track* track);
    bool collectCamerasWithFeatures(std::vector<Camera*>& out) const;
    bool selectRootCamera();
    Camera* selectParentCamera(Camera* parent, const std::vector<Camera*>& candidates) const;
    void collectSolvedCameras(std::vector<Camera*>& solved, std::vector<Camera*>& solvedKeys) const;
    bool optimizeCamerasWithFixed(const std::vector<Camera*>& cameras, const std::vector<Camera*>& fixed);
    bool autoCalibrate();

    StructureAndMotionOptions* getOptions() const { return options; }
    CameraMotionSolver& getCameraMotionSolver() const { return *cameraMotionSolver; }

protected:
    Sequence& sequence() const { return *options->sequence; }
    bool diagnostics() const { return options->printDiagnostics || options->printDetails; }
    bool details() const { return options->printDetails; }
    // Auto-calibration and chirality pruning, shared by the upgrade and autoCalibrate.
    bool calibrateAndPrune();

    StructureAndMotionOptions* options;
    std::unique_ptr<CameraMotionSolver> cameraMotionSolver;
};

} // namespace MultiView
} // namespace Quennel
