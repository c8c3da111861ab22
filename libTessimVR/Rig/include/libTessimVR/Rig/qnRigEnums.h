#pragma once
// Enumerations of the rig model. Callers cast plain ints in and out (knobs,
// metadata, rig files), so the numeric values are fixed.

namespace Quennel {
namespace Research {

enum ProjectionTypeEnum : int {
    eProjectionRectilinear = 0, // pinhole
    eProjectionFisheye = 1,     // equidistant
    eProjectionSpherical = 2    // latitude-longitude panorama
};

enum OutputViewEnum : int {
    eOutputViewAll = 0, // monoscopic, or both eyes
    eOutputViewLeft = 1,
    eOutputViewRight = 2
};

enum CropShapeEnum : int {
    eCropRectangular = 0,
    eCropElliptical = 1,
    eCropSource = 2 // the input's own alpha
};

} // namespace Research
} // namespace Quennel
