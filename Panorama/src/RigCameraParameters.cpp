/*
 * Copies a rig camera's double values into the float parameter objects of the projection code, the
 * geometry in one and the lens distortion in the other. The camera itself is not changed.
 */
#include "Panorama/RigCameraParameters.h"

#include "libTessimVR/Rig/qnCameraDefinition.h"

namespace Quennel {
namespace Research {

// Values are narrowed to float without any change of units or axes. A rig transform has to be
// applied to the camera before this call, as PanoramaRenderer does.
Qir::ImageProjection::CameraParameters cameraParametersOf(const CameraDefinition& camera)
{
    Qir::ImageProjection::CameraParameters p;
    p.setFieldOfView(static_cast<float>(camera.getFieldOfView()));
    p.setFocalLength(static_cast<float>(camera.getFocalLength()));
    p.setSensorSize(static_cast<float>(camera.getSensorSize()[0]), static_cast<float>(camera.getSensorSize()[1]));
    const vnl_double_3 position = camera.getPosition(), rotation = camera.getRotation();
    p.setPosition(static_cast<float>(position[0]), static_cast<float>(position[1]), static_cast<float>(position[2]));
    p.setRotation(static_cast<float>(rotation[0]), static_cast<float>(rotation[1]), static_cast<float>(rotation[2]));
    p.setProjectionType(static_cast<int>(camera.getProjection()));
    return p;
}

// The centre shift travels with the distortion, so a caller needs both objects for the whole lens.
Qir::ImageProjection::DistortionParameters distortionParametersOf(const CameraDefinition& camera)
{
    Qir::ImageProjection::DistortionParameters p;
    const vnl_double_2 shift = camera.getCentreShift();
    const vnl_double_3 k = camera.getDistortion();
    p.setCentreShift(static_cast<float>(shift[0]), static_cast<float>(shift[1]));
    p.setDistortion(static_cast<float>(k[0]), static_cast<float>(k[1]), static_cast<float>(k[2]));
    p.setUndistort(camera.getUndistort());
    return p;
}

} // namespace Research
} // namespace Quennel
