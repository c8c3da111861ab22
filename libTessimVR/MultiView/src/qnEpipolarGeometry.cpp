/*
 * Builds and uses the fundamental matrix F that ties two views together. F comes from a camera
 * pair, can be carried from normalised to pixel coordinates, and then yields epipoles, epipolar
 * lines, point-to-line distances and a compatible homography. Plain functions map first-image
 * points to second-image lines, and the Transposed ones go the other way through F^T. Nothing is
 * stored between calls, so the caller must keep F and the points in the same coordinates.
 */
#include "qnEpipolarGeometry.h"

#include "qnMultiViewUtilities.h"

#include <vnl/algo/vnl_svd.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

Matrix33 crossProductMatrix(const Vector3& e)
{
    Matrix33 m(0.0);
    m(0, 1) = -e[2];
    m(0, 2) = e[1];
    m(1, 0) = e[2];
    m(1, 2) = -e[0];
    m(2, 0) = -e[1];
    m(2, 1) = e[0];
    return m;
}

namespace {

template <class M> void unitNorm(M& m) { m /= m.frobenius_norm(); }

// Maps x to -1 and r + 1 to 1, because the box is inclusive and the last pixel has width too. For
// x = 0 and r = 639, w is 640 and pixel coordinate 320 becomes 2 * 320 / 640 - 1 = 0.
Matrix33 normalisingMatrix(int x, int y, int r, int t)
{
    const float w = static_cast<float>(r - x + 1), h = static_cast<float>(t - y + 1);
    Matrix33 N(0.0);
    N(0, 0) = 2.0 / w;
    N(0, 2) = -(r + x + 1) / static_cast<double>(w);
    N(1, 1) = 2.0 / h;
    N(1, 2) = -(t + y + 1) / static_cast<double>(h);
    N(2, 2) = 1.0;
    return N;
}

// vnl_svd orders singular values from large to small, so the last column of V belongs to the
// smallest one. For a rank 2 matrix that column is the null vector.
Vector3 smallestRightVector(const Matrix33& M)
{
    vnl_svd<double> svd(M.as_ref(), 0.0);
    return Vector3(svd.V()(0, 2), svd.V()(1, 2), svd.V()(2, 2));
}

double distanceToLine(FeaturePosition p, const EpipolarLine& l)
{
    const float point[2] = {p.x, p.y};
    const float line[3] = {l.a, l.b, l.c};
    return MultiViewUtilities::computePerpendicularDistance(point, line);
}

// Rewrites the line as v = g u + f and drops the point onto it from (0, f), so l1 must not be 0.
// Line (0, 1, -3) gives g = 0, f = 3 and direction (1, 0); for point (5, 7) tau is 5 and the foot
// is (5, 3).
void projectOnto(double l0, double l1, double l2, FeaturePosition& foot, FeaturePosition& direction,
                 FeaturePosition point)
{
    const float g = static_cast<float>(-l0) / static_cast<float>(l1);
    const float f = static_cast<float>(-l2) / static_cast<float>(l1);
    const float n = std::sqrt(g * g + 1.0f);
    direction = n == 0.0f ? FeaturePosition{0.0f, 0.0f} : FeaturePosition{1.0f / n, g / n};
    const float d0 = direction.x, d1 = direction.y;
    const float tau = (point.x * d0 + (point.y - f) * d1) / (d0 * d0 + d1 * d1);
    foot = {tau * d0, f + tau * d1};
}
} // namespace

// The pseudo-inverse lifts a first-image point to a space point on its ray, the second camera
// projects that, and the cross product with e2 joins both into the epipolar line. The first centre
// is used with fourth coordinate 1, so it must be finite.
void fundamentalFromCameras(Matrix33& F, const CameraMatrix& first, const CameraMatrix& second)
{
    const Vector4 c1(first.C[0], first.C[1], first.C[2], 1.0);
    const Vector3 e2 = second.P * c1;
    vnl_svd<double> svd(first.P.as_ref(), 0.0);
    const vnl_matrix<double> pinv = svd.pinverse();
    const vnl_matrix<double> m = crossProductMatrix(e2).as_ref() * second.P.as_ref() * pinv;
    F = Matrix33(m);
    unitNorm(F);
}

void fundamentalToPixel(Matrix33& out, const Matrix33& F, int x, int y, int r, int t)
{
    const Matrix33 N = normalisingMatrix(x, y, r, t);
    // N takes pixels to normalised coordinates, so F must be the normalised matrix. One box serves
    // both images.
    out = N.transpose() * F * N;
    unitNorm(out);
}

void fundamentalToPixel(Matrix33& out, const Matrix33& F, const Box2i& box)
{
    fundamentalToPixel(out, F, box.x0, box.y0, box.x1, box.y1);
}

void epipolesFromFundamental(const Matrix33& F, Vector3& e1, Vector3& e2)
{
    e1 = smallestRightVector(F);
    // Scaling to third coordinate 1 gives image coordinates, which presumes an epipole that is not
    // at infinity.
    e1 /= e1[2];
    e2 = smallestRightVector(F.transpose());
    e2 /= e2[2];
}

void pixelEpipolesFromFundamental(const Matrix33& F, Vector3& e1, Vector3& e2, const Box2i& box)
{
    Matrix33 pixel;
    fundamentalToPixel(pixel, F, box);
    epipolesFromFundamental(pixel, e1, e2);
}

EpipolarLine epipolarLine(const Matrix33& F, FeaturePosition p)
{
    const Vector3 l = F * Vector3(p.x, p.y, 1.0);
    return {static_cast<float>(l[0]), static_cast<float>(l[1]), static_cast<float>(l[2])};
}

EpipolarLine epipolarLineTransposed(const Matrix33& F, FeaturePosition q)
{
    const Vector3 l = F.transpose() * Vector3(q.x, q.y, 1.0);
    return {static_cast<float>(l[0]), static_cast<float>(l[1]), static_cast<float>(l[2])};
}

double epipolarDistance(const Matrix33& F, FeaturePosition p, FeaturePosition q)
{
    return distanceToLine(q, epipolarLine(F, p));
}

double epipolarDistanceTransposed(const Matrix33& F, FeaturePosition p, FeaturePosition q)
{
    return distanceToLine(p, epipolarLineTransposed(F, q));
}

// The same point plays two parts: F times (x, y, 1) defines the line, and the point is then
// projected onto that line.
void projectOntoEpipolarLine(const vnl_matrix<double>& F, FeaturePosition& foot, FeaturePosition& direction,
                             FeaturePosition point)
{
    const double x = point.x, y = point.y;
    projectOnto(F(0, 0) * x + F(0, 1) * y + F(0, 2), F(1, 0) * x + F(1, 1) * y + F(1, 2),
                F(2, 0) * x + F(2, 1) * y + F(2, 2), foot, direction, point);
}

void projectOntoEpipolarLineTransposed(const vnl_matrix<double>& F, FeaturePosition& foot, FeaturePosition& direction,
                                       FeaturePosition point)
{
    // Reads F by columns, which is the product with F^T without forming the transpose.
    const double x = point.x, y = point.y;
    projectOnto(F(0, 0) * x + F(1, 0) * y + F(2, 0), F(0, 1) * x + F(1, 1) * y + F(2, 1),
                F(0, 2) * x + F(1, 2) * y + F(2, 2), foot, direction, point);
}

void homographyFromFundamental(vnl_matrix<double>& H, const Matrix33& F, const MatchList& matches)
{
    Vector3 e1, e2;
    epipolesFromFundamental(F, e1, e2);
    // Every H0 + e2 v^T is compatible with F, so only the three numbers of v remain to be fitted.
    // F must be in normalised coordinates, as the match positions are.
    const Matrix33 H0 = crossProductMatrix(e2) * F;
    // r(v) = r0 + J v per match, so sum |r|^2 has Hessian 2 J^T J and gradient 2 J^T r0.
    Matrix33 A(0.0);
    Vector3 b(0.0);
    for (const FeatureMatch* m : matches) {
        const FeaturePosition p = m->first->getNormalisedPosition();
        const FeaturePosition q = m->second->getNormalisedPosition();
        const Vector3 x1(p.x, p.y, 1.0);
        const double x2 = q.x, y2 = q.y;
        const Vector3 h = H0 * x1;
        // Multiplying the transfer error by the third coordinate h[2] avoids a division and keeps
        // the residual linear in v, so one solve is enough.
        const double r0[2] = {h[0] - x2 * h[2], h[1] - y2 * h[2]};
        const double c[2] = {e2[0] - x2 * e2[2], e2[1] - y2 * e2[2]};
        for (int k = 0; k < 2; ++k) {
            const Vector3 J = c[k] * x1; // d r_k / d v
            for (int i = 0; i < 3; ++i) {
                b[i] += 2.0 * J[i] * r0[k];
                for (int j = 0; j < 3; ++j)
                    A(i, j) += 2.0 * J[i] * J[j];
            }
        }
    }
    // The factor 2 in A and b cancels. The pseudo-inverse also copes with too few matches: an
    // empty list gives v = 0 and H is H0 at unit norm.
    vnl_svd<double> svd(A.as_ref(), 0.0);
    const vnl_vector<double> v = -(svd.pinverse() * b.as_ref());
    H.set_size(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H(i, j) = H0(i, j) + e2[i] * v[j];
    H /= H.frobenius_norm();
}

} // namespace MultiView
} // namespace Quennel
