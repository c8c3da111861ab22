#pragma once
// Small helpers of 2-D projective geometry: lines are (a, b, c) with a x + b y + c = 0,
// rectangles (xmin, xmax, ymin, ymax), segments (x0, y0, x1, y1).
#include "libTessimVR/MultiView/qnCameraMatrix.h"

namespace Quennel {
namespace MultiView {
namespace MultiViewUtilities {

// +infinity, with a note on standard error, for the line at infinity.
double computePerpendicularDistance(const float point[2], const float line[3]);
bool getLineWithinBoundary(const float line[3], const float rectangle[4], float segment[4]);
// False for (nearly) parallel lines; the point is then left alone.
bool intersectLines(const float line1[3], const float line2[3], float point[2]);
bool isCanonicalCamera(const Matrix34& P, double tolerance);

} // namespace MultiViewUtilities

// The transform H with P H = [diag(1, 1, -1) | 0].
void canonicalFrameTransform(Matrix44& H, const Matrix34& P);

} // namespace MultiView
} // namespace Quennel
