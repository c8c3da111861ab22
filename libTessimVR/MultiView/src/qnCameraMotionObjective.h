#pragma once
// One camera's reprojection residuals plus the heavily weighted distance of its centre (and
// of its secondary cameras' centres) from a path: a line, a plane or a point.
#include "qnCameraParameterization.h"
#include "qnSecondaryViewRig.h"

#include <vnl/vnl_least_squares_function.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;

// A point of the path and the line's direction or the plane's normal (unit length). The same
// shape carries a camera's rotation vector and centre.
struct CameraPath {
    Vector3 origin{0.0, 0.0, 0.0};
    Vector3 direction{0.0, 0.0, 0.0};

    CameraPath() = default;
    CameraPath(const Vector3& o, const Vector3& d) : origin(o), direction(d) {}
};

enum CameraPathMode { PathLine = 0, PathPlane = 1, PathPoint = 2 };

class CameraMotionObjective : public vnl_least_squares_function {
public:
    // observations counts the valid observations of the primary and all secondary cameras.
    CameraMotionObjective(const CameraParameterization& parameterization, int observations, int secondaryCount);
    ~CameraMotionObjective() override = default;

    void setPrimaryCamera(Camera* camera, int mode, const Vector3& origin, const Vector3& direction);
    void setSecondaryCameras(const SecondaryViewRig* rig, const SecondaryViewGroup* group,
                             const std::vector<int>& modes, const std::vector<CameraPath>& paths);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    // Other modes give zeros.
    static Vector3 pathResidual(const Vector3& centre, int mode, const Vector3& origin, const Vector3& direction);

    Camera* camera = nullptr;
    const SecondaryViewRig* rigRelation = nullptr;
    const SecondaryViewGroup* secondaryCameras = nullptr;
    CameraParameterization parameterization;
    int mode = PathLine;
    Vector3 origin{0.0, 0.0, 0.0};
    Vector3 direction{0.0, 0.0, 0.0};
    std::vector<int> modes;
    std::vector<CameraPath> paths;
};

// Axis-angle vector of a rotation (half-turns included).
Vector3 rotationVector(const Matrix33& R);
double dotProduct3(const Vector3& a, const Vector3& b);

} // namespace MultiView
} // namespace Quennel
