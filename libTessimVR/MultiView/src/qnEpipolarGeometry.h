#pragma once
// Two-view epipolar geometry: F from two camera matrices, F in pixel coordinates, epipoles,
// epipolar lines and distances, the foot of a point on its line, and a homography that is
// compatible with F. F maps first-image points to lines of the second image.
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"

#include <vnl/vnl_matrix.h>

namespace Quennel {
namespace MultiView {

struct EpipolarLine {
    float a = 0.0f, b = 0.0f, c = 0.0f; // a u + b v + c = 0
};

// [e]x: [e]x v = e x v.
Matrix33 crossProductMatrix(const Vector3& e);
// [P2 C1]x P2 P1^+, at unit norm.
void fundamentalFromCameras(Matrix33& F, const CameraMatrix& first, const CameraMatrix& second);
// N^T F N at unit norm, N the normalising matrix of the inclusive box.
void fundamentalToPixel(Matrix33& out, const Matrix33& F, int x, int y, int r, int t);
void fundamentalToPixel(Matrix33& out, const Matrix33& F, const Box2i& box);
// Null vectors of F and F^T, each divided by its third coordinate.
void epipolesFromFundamental(const Matrix33& F, Vector3& e1, Vector3& e2);
void pixelEpipolesFromFundamental(const Matrix33& F, Vector3& e1, Vector3& e2, const Box2i& box);
EpipolarLine epipolarLine(const Matrix33& F, FeaturePosition p);
EpipolarLine epipolarLineTransposed(const Matrix33& F, FeaturePosition q);
// Distance of q from the line of p (second image), and of p from the line of q (first image).
double epipolarDistance(const Matrix33& F, FeaturePosition p, FeaturePosition q);
double epipolarDistanceTransposed(const Matrix33& F, FeaturePosition p, FeaturePosition q);
// The point of the line of `point` nearest to it, and the line's unit direction.
void projectOntoEpipolarLine(const vnl_matrix<double>& F, FeaturePosition& foot, FeaturePosition& direction,
                             FeaturePosition point);
void projectOntoEpipolarLineTransposed(const vnl_matrix<double>& F, FeaturePosition& foot, FeaturePosition& direction,
                                       FeaturePosition point);
// H = [e2]x F + e2 v^T with v fitted to transfer the matches, at unit norm.
void homographyFromFundamental(vnl_matrix<double>& H, const Matrix33& F, const MatchList& matches);

} // namespace MultiView
} // namespace Quennel
