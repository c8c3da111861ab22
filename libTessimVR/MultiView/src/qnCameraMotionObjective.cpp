/*
 * Computes the residual vector that a least-squares solver minimises over one camera's parameters.
 * The trial parameters become a projection matrix, whose reprojection residuals are written first,
 * followed by three values for the distance of the centre from its path. Secondary cameras then
 * follow in the same pattern, with projections derived from the primary through the rig, so moving
 * the primary moves them too. setPrimaryCamera must run before the first evaluation because f
 * dereferences the camera; setSecondaryCameras is needed only when a rig takes part.
 */
#include "qnCameraMotionObjective.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnCameraRefinement.h"

namespace Quennel {
namespace MultiView {

namespace {
constexpr double kPixelScale = 643.987548828125;
}

// The residual count must match what f writes: two per observation and three per path. With 50
// observations and 2 secondary cameras that is 100 + 3 + 6 = 109.
CameraMotionObjective::CameraMotionObjective(const CameraParameterization& p, int observations, int secondaryCount)
    : vnl_least_squares_function(p.getNumberOfParameters(), 2 * observations + 3 + 3 * secondaryCount,
                                 vnl_least_squares_function::no_gradient),
      parameterization(p)
{}

void CameraMotionObjective::setPrimaryCamera(Camera* c, int m, const Vector3& o, const Vector3& d)
{
    camera = c;
    mode = m;
    origin = o;
    direction = d;
}

void CameraMotionObjective::setSecondaryCameras(const SecondaryViewRig* rig, const SecondaryViewGroup* group,
                                                const std::vector<int>& offsetModes,
                                                const std::vector<CameraPath>& offsetPaths)
{
    rigRelation = rig;
    secondaryCameras = group;
    modes = offsetModes;
    paths = offsetPaths;
}

// The direction must have unit length for the projections to be right. For C = (3, 4, 0), origin
// zero and direction (1, 0, 0), the line gives (0, 4, 0), the plane (3, 0, 0) and the point (3, 4,
// 0).
Vector3 CameraMotionObjective::pathResidual(const Vector3& C, int m, const Vector3& o, const Vector3& d)
{
    switch (m) {
    case PathLine:
        return C - (o + dotProduct3(C - o, d) * d);
    case PathPlane:
        return dotProduct3(C - o, d) * d;
    case PathPoint:
        return C - o;
    default:
        return Vector3(0.0, 0.0, 0.0);
    }
}

void CameraMotionObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    const Matrix34 P = parameterization.getProjection(std::vector<double>(x.begin(), x.end()));
    const CameraMatrix primary(P);
    // Scaling by the residual count keeps the path terms dominant however many observations the
    // camera has, so the path acts almost as a hard constraint.
    const double weight = 1000.0 * residuals.size() * kPixelScale;
    unsigned index = 0;
    appendObservationResiduals(*camera, P, residuals, index);
    const auto appendPath = [&](const Vector3& C, int m, const Vector3& o, const Vector3& d) {
        const Vector3 r = pathResidual(C, m, o, d);
        for (int k = 0; k < 3; ++k)
            residuals[index++] = r[k] * weight;
    };
    appendPath(Vector3(primary.C[0], primary.C[1], primary.C[2]), mode, origin, direction);
    if (!rigRelation || !secondaryCameras)
        return;
    for (std::size_t k = 0; k < secondaryCameras->offsets.size(); ++k) {
        const SecondaryViewOffset& offset = secondaryCameras->offsets[k];
        const Matrix34 Pk = rigRelation->getOffsetProjection(primary, offset);
        appendObservationResiduals(*offset.camera, Pk, residuals, index);
        const Vector4 h = projectionCentre(Pk);
        const Vector3 Ck(h[0] / h[3], h[1] / h[3], h[2] / h[3]);
        // A camera with no path or mode gets mode -1, which still writes three zeros and keeps
        // index in step with the size fixed at construction.
        const CameraPath path = k < paths.size() ? paths[k] : CameraPath();
        appendPath(Ck, k < modes.size() ? modes[k] : -1, path.origin, path.direction);
    }
}

Vector3 rotationVector(const Matrix33& R) { return axisAngleFromRotation(R); }

double dotProduct3(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

} // namespace MultiView
} // namespace Quennel
