/*
 * Fits a sphere to the chosen cameras of a rig: the centre is their mean position and the radius
 * the root mean square distance from it. initialise stores the fit, which the direction and
 * position queries then read, and normalise uses it to recentre and rescale the rig.
 */
#include "libTessimVR/Rig/qnRigShapeParameterizer.h"

#include <cfloat>
#include <cmath>

namespace Quennel {
namespace Research {

CameraRigShapeParameterizer::~CameraRigShapeParameterizer() = default;

void SphericalRigParameterizer::initialise(const CameraRigDefinition& rig, const std::vector<std::size_t>& cameras)
{
    radius_ = 1.0;
    centre_ = vnl_double_3(0.0, 0.0, 0.0);
    if (cameras.empty())
        return;
    vnl_double_3 c(0.0, 0.0, 0.0);
    for (std::size_t i : cameras)
        c += rig.getCamera(i).getPosition();
    c /= static_cast<double>(cameras.size());
    double sum = 0.0;
    for (std::size_t i : cameras)
        sum += (rig.getCamera(i).getPosition() - c).squared_magnitude();
    centre_ = c;
    radius_ = std::sqrt(sum / static_cast<double>(cameras.size()));
}

void SphericalRigParameterizer::normalise(CameraRigDefinition& rig, const std::vector<std::size_t>& cameras,
                                          double radius)
{
    initialise(rig, cameras);
    // Coincident cameras, or just one, give a radius of zero, and the scale below would divide by
    // it; the rig is then left as it was.
    if (cameras.empty() || radius_ < FLT_MIN)
        return;
    // Each index must appear once, as a camera listed twice would be moved and scaled twice.
    for (std::size_t i : cameras) {
        CameraDefinition camera = rig.getCamera(i);
        const vnl_double_3 p = (camera.getPosition() - centre_) * (radius / radius_);
        camera.setPosition(p[0], p[1], p[2]);
        rig.setCamera(i, camera);
    }
    radius_ = radius;
    centre_ = vnl_double_3(0.0, 0.0, 0.0);
}

vnl_double_3 SphericalRigParameterizer::getSphereDirection(const vnl_double_3& p) const
{
    const vnl_double_3 d = p - centre_;
    const double length = d.magnitude();
    if (length > FLT_MIN)
        return d / length;
    return d;
}

vnl_double_3 SphericalRigParameterizer::getSpherePosition(const vnl_double_3& p) const
{
    return radius_ * getSphereDirection(p);
}

} // namespace Research
} // namespace Quennel
