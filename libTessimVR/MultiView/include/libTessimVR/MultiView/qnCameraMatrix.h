#pragma once
// A camera's 3 x 4 projection matrix with its decomposition P = s K [R | t], t = -R C,
// K upper triangular with K[2][2] = -1, and the free functions that compose projection
// matrices, find centres and convert rotations to and from axis-angle vectors.
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector.h>
#include <vnl/vnl_vector_fixed.h>

namespace Quennel {
namespace MultiView {

using Matrix34 = vnl_matrix_fixed<double, 3, 4>;
using Matrix33 = vnl_matrix_fixed<double, 3, 3>;
using Matrix44 = vnl_matrix_fixed<double, 4, 4>;
using Vector3 = vnl_vector_fixed<double, 3>;
using Vector4 = vnl_vector_fixed<double, 4>;

class CameraMatrix {
public:
    bool valid = false;
    Matrix34 P;
    Matrix33 K;
    Matrix33 R;
    vnl_vector<double> t; // three entries once cleared or set
    vnl_vector<double> C;

    // The cleared state: not valid, everything zero.
    CameraMatrix();
    explicit CameraMatrix(const Matrix34& projection);

    void clear();
    // Stores and decomposes P; afterwards valid.
    void setProjection(const Matrix34& projection);
    // (r0 x r1) . r2 > 0 in single precision.
    bool isRotationRightHanded() const;
};

// M = K R with K upper triangular with a non-negative diagonal and R orthogonal (det R has
// the sign of det M). Householder QR of M^T E, E the exchange matrix.
void decomposeRQ(const Matrix33& M, Matrix33& K, Matrix33& R);
inline void rqDecomposition3x3(const Matrix33& M, Matrix33& K, Matrix33& R) { decomposeRQ(M, K, R); }

// P = K [R | -R C].
void composeProjectionMatrix(Matrix34& P, const Matrix33& K, const Matrix33& R, const Vector3& C);
void composeMetricProjection(Matrix34& P, const Matrix33& K, const Matrix33& R, const Vector3& C);
// K = diag(focal, focal imageAspect pixelAspect, -1).
void composeFocalProjection(Matrix34& P, const Matrix33& R, const Vector3& C, double focal, double imageAspect,
                            double pixelAspect);
void composeFocalProjectionFromPose(Matrix34& P, const Matrix44& pose, double focal, double imageAspect,
                                    double pixelAspect);
// Homogeneous centre from the signed 3 x 3 minors of P's columns; not normalised.
Vector4 projectionCentre(const Matrix34& P);
Matrix33 rotationFromAxisAngle(const Vector3& w);
// dR/dw[k] of rotationFromAxisAngle, k = 0, 1, 2.
void rotationDerivatives(const Vector3& w, Matrix33 dR[3]);
// Axis-angle vector of a rotation. Near a half-turn the antisymmetric part vanishes, so the
// axis comes from the symmetric part there and only its sign from the antisymmetric part.
Vector3 axisAngleFromRotation(const Matrix33& R);
// [R t; 0 0 0 1].
Matrix44 poseFromCameraMatrix(const CameraMatrix& camera);

struct RayPixel {
    float x = 0.0f, y = 0.0f;
};

// A camera matrix prepared for casting world rays through pixels.
class CameraRays {
public:
    CameraMatrix matrix;
    Matrix33 inverse; // R^T K^+
    Vector3 axis;     // third row of P's left block, unit length
    Vector3 centre;

    explicit CameraRays(const CameraMatrix& camera);

    Vector3 direction(RayPixel pixel) const;
    vnl_vector_fixed<float, 3> pointAtInverseDepth(RayPixel pixel, double inverseDepth) const;
    vnl_vector_fixed<float, 3> pointAtDistance(RayPixel pixel, double distance) const;
    // Midpoint of the closest points of two rays; parallel rays give non-finite values.
    vnl_vector_fixed<float, 3> triangulateMidpoint(const CameraRays& other, RayPixel here, RayPixel there) const;
    double distanceToClosestPoint(const CameraRays& other, RayPixel here, RayPixel there) const;
    // Plane (a, b, c, e) with a x + b y + c z + e = 0.
    vnl_vector_fixed<float, 3> intersectPlane(const float plane[4], RayPixel pixel) const;
};

} // namespace MultiView
} // namespace Quennel
