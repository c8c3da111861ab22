#pragma once
// Holds a solved camera set to the motion the options declare: the centres of each view on
// a fitted line or plane, then optional smoothing of the root cameras over time that stops
// (undoing its last pass) once the reprojection error grows by more than the tolerance.
#include "qnCameraMotionObjective.h"
#include "qnSecondaryViewRig.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;
class Sequence;

class CameraMotionFit {
public:
    float tolerance = 0.05f;
    Sequence* sequence;
    int numViews;
    int rootView;
    bool constantPosition;
    int parameterizationType;
    int motionType; // 0 turning, 1 free, 2 on a line, 3 in a plane
    std::vector<Camera*> rootCameras;
    std::vector<Camera*> cameras;
    SecondaryViewRig rig;

    CameraMotionFit(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras);

    void fit();
    void fitPath();
    // Number of smoothing passes kept (the undone one not counted).
    int smoothPath();

private:
    void refineAgainstPath(Camera* camera, const SecondaryViewGroup* group, int mode, const CameraPath& path,
                           const std::vector<int>& modes, const std::vector<CameraPath>& paths);
    const SecondaryViewGroup* groupOf(const Camera* root) const;
};

CameraPath fitLine(const std::vector<Camera*>& cameras);
CameraPath fitPlane(const std::vector<Camera*>& cameras);
void estimateCentreVariances(const std::vector<Camera*>& cameras, std::vector<Vector3>& variances);

} // namespace MultiView
} // namespace Quennel
