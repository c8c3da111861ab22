#pragma once
// How a structure-and-motion solve treats the camera's motion: a camera turning about its
// nodal point (points are directions, W = 0) or a freely moving one. The strategy triangulates
// tracks, scores starting pairs, starts a reconstruction and ties it to survey points; the
// per-camera steps that grow a reconstruction camera by camera are shared by both.
#include "libTessimVR/MultiView/qnCameraPair.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"
#include "libTessimVR/MultiView/qnTriangulation.h"

#include <memory>

namespace Quennel {
namespace MultiView {

class CameraMotionSolver {
public:
    explicit CameraMotionSolver(StructureAndMotionOptions* solveOptions) : options(solveOptions) {}
    virtual ~CameraMotionSolver() = default;
    CameraMotionSolver(const CameraMotionSolver&) = delete;
    CameraMotionSolver& operator=(const CameraMotionSolver&) = delete;

    // A nodal solver for motion type 0, a free one for every other type.
    static std::unique_ptr<CameraMotionSolver> create(StructureAndMotionOptions* options);

    virtual bool triangulatePoint(TriangulationResult& result, Feature* feature, bool forceNew) = 0;
    // Higher is better; -1 when no match qualifies.
    virtual double scorePair(CameraPair& pair) = 0;
    virtual void initialiseFromTwoFrames(Camera* first, Camera* second) = 0;
    virtual void initialiseFromThreeFrames(Camera* first, Camera* second, Camera* third) = 0;
    virtual bool fitSurveyTransform() = 0;

    // Resection from the valid points the camera sees: 15 points, or 6 on user tracks.
    bool calculateCamera(Camera* camera, bool verbose);
    bool optimizeCamera(Camera* camera, bool verbose);
    // Surveyed points are left as they are (true).
    bool updatePoint(Point3D* point, bool forceNew);
    bool triangulateTrackPoint(TriangulationResult& result, Track* track, bool forceNew);
    // Invalidates points above max(floor, 1.4826 x 2.5 x median error), never user-track or
    // surveyed ones.
    void rejectOutlierPoints(Camera* camera, bool verbose);
    void triangulateCameraPoints(Camera* camera, bool verbose);

    // The track's first feature in a solved camera, preferring its own first feature.
    static Feature* referenceFeature(const Track* track);
    // sqrt of the base squared error, taken once in single precision.
    static float rejectionFloor();

    StructureAndMotionOptions* options;

protected:
    bool diagnostics() const { return options->printDiagnostics || options->printDetails; }
    // Both solvers: the survey positions set into the points for the estimate, put back, and
    // on success the accepted points placed at their transformed survey positions.
    bool fitSurvey(bool nodal);
};

class NodalMotionSolver : public CameraMotionSolver {
public:
    using CameraMotionSolver::CameraMotionSolver;

    bool triangulatePoint(TriangulationResult& result, Feature* feature, bool forceNew) override;
    double scorePair(CameraPair& pair) override;
    void initialiseFromTwoFrames(Camera* first, Camera* second) override;
    void initialiseFromThreeFrames(Camera* first, Camera* second, Camera* third) override;
    bool fitSurveyTransform() override;
};

class FreeMotionSolver : public CameraMotionSolver {
public:
    using CameraMotionSolver::CameraMotionSolver;

    bool triangulatePoint(TriangulationResult& result, Feature* feature, bool forceNew) override;
    double scorePair(CameraPair& pair) override;
    void initialiseFromTwoFrames(Camera* first, Camera* second) override;
    // Leaves the three cameras cleared when no reconstruction was found.
    void initialiseFromThreeFrames(Camera* first, Camera* second, Camera* third) override;
    bool fitSurveyTransform() override;

    // Moves the median of the valid points to the origin and their median distance to 1.
    bool setProjectiveFrame();
};

} // namespace MultiView
} // namespace Quennel
