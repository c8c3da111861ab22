#pragma once
// The shape on which the position solve keeps a spherical rig's cameras: measured from the
// cameras, moved onto a normalised shape, and a free 3-vector mapped to a point of the shape.
// A position is parameterised by any vector from the centre in the camera's direction, so a
// least-squares solver moves cameras over the sphere without leaving it.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <vnl/vnl_double_3.h>

#include <cstddef>
#include <vector>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT CameraRigShapeParameterizer {
public:
    virtual ~CameraRigShapeParameterizer();
    virtual void initialise(const CameraRigDefinition& rig, const std::vector<std::size_t>& cameras) = 0;
    virtual void normalise(CameraRigDefinition& rig, const std::vector<std::size_t>& cameras, double radius) = 0;
    virtual double getRadius() const = 0;
    virtual vnl_double_3 getSpherePosition(const vnl_double_3& p) const = 0;
    virtual vnl_double_3 getSphereDirection(const vnl_double_3& p) const = 0;
};

class QN_TESSIMVR_EXPORT SphericalRigParameterizer : public CameraRigShapeParameterizer {
public:
    void initialise(const CameraRigDefinition& rig, const std::vector<std::size_t>& cameras) override;
    // Coincident cameras are left where they are (radius 0 then).
    void normalise(CameraRigDefinition& rig, const std::vector<std::size_t>& cameras, double radius) override;
    double getRadius() const override { return radius_; }
    vnl_double_3 getCentre() const { return centre_; }
    vnl_double_3 getSpherePosition(const vnl_double_3& p) const override;
    vnl_double_3 getSphereDirection(const vnl_double_3& p) const override;

private:
    vnl_double_3 centre_{0.0, 0.0, 0.0};
    double radius_ = 1.0;
};

} // namespace Research
} // namespace Quennel
