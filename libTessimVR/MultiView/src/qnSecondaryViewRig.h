#pragma once
// A multi-camera rig seen as offsets from its root view: each secondary camera is kept as
// its centre in the root camera's frame and its rotation relative to the root camera,
// expressed in a fixed reference rotation O.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;

struct SecondaryViewOffset {
    Camera* camera = nullptr;
    double focalLength = 0.0;        // K[0][0] of the camera's normalised calibration at build
    Vector3 position{0.0, 0.0, 0.0}; // R(root) (C - C(root))
    Vector3 rotation{0.0, 0.0, 0.0}; // axis-angle of R R(root)^T O^T
};

struct SecondaryViewGroup {
    Camera* rootCamera = nullptr;
    std::vector<SecondaryViewOffset> offsets;

    // Over the root camera and its offsets' cameras.
    int countObservations() const;
};

class SecondaryViewRig {
public:
    int rootView;
    int numSecondaryViews = 0;   // distinct (root view, secondary view) pairs
    int numSecondaryCameras = 0; // offsets over all groups
    Matrix33 referenceRotation;  // one radian about the diagonal
    std::vector<SecondaryViewGroup> groups;

    explicit SecondaryViewRig(int rootView);

    // Groups the cameras by exact frame time; true when an offset was found.
    bool build(const std::vector<Camera*>& cameras);
    int countObservations() const;
    void applyToCameras() const;

    Matrix34 getOffsetProjection(const Camera& root, const SecondaryViewOffset& offset) const;
    Matrix34 getOffsetProjection(const Camera& root, const SecondaryViewOffset& offset, const Vector3& position,
                                 const Vector3& rotation) const;
    // The root matrix must be decomposed.
    Matrix34 getOffsetProjection(const CameraMatrix& root, const SecondaryViewOffset& offset) const;
    Matrix34 getOffsetProjection(const Camera& root, const Matrix33& calibration, const Vector3& position,
                                 const Vector3& rotation) const;

private:
    Matrix34 compose(const CameraMatrix& root, const Matrix33& K, const Vector3& position,
                     const Vector3& rotation) const;
    static Matrix33 offsetCalibration(const SecondaryViewOffset& offset);
};

// Features whose point exists and is valid.
int countValidObservations(const Camera& camera);

// Secondary cameras without a matrix between two keyframe groups get offsets on the cubic
// Hermite curve between the groups' offsets.
void interpolateSecondaryViewCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                                     const std::vector<Camera*>& keyframes);
// The curve through p0 and p1 with end tangents m0 and m1, at s in [0, 1].
Vector3 hermiteInterpolate(const Vector3& p0, const Vector3& p1, const Vector3& m0, const Vector3& m1, double s);

} // namespace MultiView
} // namespace Quennel
