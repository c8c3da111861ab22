#pragma once
// The usable area of one camera image, outlined by CameraBoundary and turned
// into a soft mask by the plug-ins.
#include <libTessimVR/Rig/qnRigEnums.h>
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <vnl/vnl_double_2.h>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT CropDefinition {
public:
    CropDefinition() = default;

    double getFeather() const { return feather_; }
    // Rectangle: fractions of the image width and height (centred).
    // Ellipse: scales of half the image diagonal in x and y.
    vnl_double_2 getSize() const { return size_; }
    CropShapeEnum getShape() const { return shape_; }

    void setFeather(double feather) { feather_ = feather; }
    void setSize(double x, double y) { size_ = vnl_double_2(x, y); }
    void setShape(const CropShapeEnum& shape) { shape_ = shape; }

private:
    CropShapeEnum shape_ = eCropRectangular;
    vnl_double_2 size_{1.0, 1.0};
    double feather_ = 0.4;
};

} // namespace Research
} // namespace Quennel
