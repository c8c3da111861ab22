/*
 * Recovers a homogeneous point from its image positions in several cameras, first by a linear
 * solve and then by Gauss-Newton steps. The linear solve minimises an algebraic residual and needs
 * no starting point; the refinement starts from the position passed in and lowers the true image
 * distance. Both measure error with the same helper, and cameras and points are matched by index,
 * so points needs at least as many entries as cameras.
 */
#include "MultiView/qnTriangulation.h"

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {
double summedSquaredError(const Vector4& X, const std::vector<Matrix34>& cameras,
                          const std::vector<FeaturePosition>& points) {
    double sum = 0.0;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Vector4 p4 = X;
        const vnl_vector_fixed<double, 3> x = cameras[i] * p4;
        const double du = x[0] / x[2] - points[i].x;
        const double dv = x[1] / x[2] - points[i].y;
        sum += du * du + dv * dv;
    }
    return sum;
}
}  // namespace

float triangulateLinear(float position[4], const std::vector<Matrix34>& cameras,
                        const std::vector<FeaturePosition>& points, bool withError) {
    const unsigned n = static_cast<unsigned>(cameras.size());
    vnl_matrix<double> A(2 * n, 4);
    for (unsigned i = 0; i < n; ++i) {
        const Matrix34& P = cameras[i];
        for (unsigned c = 0; c < 4; ++c) {
            // From x = (P0 X) / (P2 X) follows (x P2 - P0) X = 0, which is linear in X; each view
            // adds two such rows.
            A(2 * i, c) = points[i].x * P(2, c) - P(0, c);
            A(2 * i + 1, c) = points[i].y * P(2, c) - P(1, c);
        }
    }
    vnl_svd<double> svd(A);
    const vnl_vector<double> v = svd.nullvector();
    for (int k = 0; k < 4; ++k)
        position[k] = static_cast<float>(v[k]);
    if (!withError || n == 0)
        return 0.0f;
    // The error is measured on the position after rounding to float, the one the caller receives.
    const Vector4 X(position[0], position[1], position[2], position[3]);
    return static_cast<float>(summedSquaredError(X, cameras, points) / n);
}

float computeReprojectionErrors(float position[4], const std::vector<Matrix34>& cameras,
                                const std::vector<FeaturePosition>& points) {
    Vector4 X(position[0], position[1], position[2], position[3]);
    // Four homogeneous numbers carry only three degrees of freedom, so the largest in magnitude is
    // held to fix the scale. For (1, 2, -8, 1) index 2 is held and freeIndex becomes 0, 1, 3.
    int fixed = 0;
    for (int k = 1; k < 4; ++k)
        if (std::fabs(X[k]) > std::fabs(X[fixed]))
            fixed = k;
    int freeIndex[3];
    for (int k = 0, j = 0; k < 4; ++k)
        if (k != fixed)
            freeIndex[j++] = k;

    double error = summedSquaredError(X, cameras, points);
    for (int step = 0; step < 3; ++step) {
        Matrix33 JtJ(0.0);
        Vector3 Jtr(0.0);
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const Matrix34& P = cameras[i];
            const vnl_vector_fixed<double, 3> x = P * X;
            const double w = x[2];
            const double r[2] = {x[0] / w - points[i].x, x[1] / w - points[i].y};
            for (int row = 0; row < 2; ++row) {
                double J[3];
                for (int j = 0; j < 3; ++j) {
                    const int k = freeIndex[j];
                    // Quotient rule for x[row] / w, where P(row, k) and P(2, k) are the
                    // derivatives of numerator and denominator.
                    J[j] = (P(row, k) * w - x[row] * P(2, k)) / (w * w);
                }
                for (int a = 0; a < 3; ++a) {
                    Jtr[a] += J[a] * r[row];
                    for (int b = 0; b < 3; ++b)
                        JtJ(a, b) += J[a] * J[b];
                }
            }
        }
        // A single view supplies two residual rows for three unknowns, so JtJ is singular and the
        // starting position is kept.
        if (std::fabs(vnl_det(JtJ)) < 1e-6)
            break;
        const Vector3 delta = vnl_inverse(JtJ) * Jtr;
        Vector4 candidate = X;
        for (int j = 0; j < 3; ++j)
            candidate[freeIndex[j]] -= delta[j];
        const double candidateError = summedSquaredError(candidate, cameras, points);
        // A worse candidate is dropped before X and error change, so the two still describe the
        // same point after the loop.
        if (candidateError > error)
            break;
        X = candidate;
        error = candidateError;
    }
    // Scaling X does not move its projections, so error stays valid for the normalised position.
    const double len = X.magnitude();
    if (len > 0.0)
        X /= len;
    for (int k = 0; k < 4; ++k)
        position[k] = static_cast<float>(X[k]);
    return cameras.empty() ? 0.0f : static_cast<float>(error / cameras.size());
}

}  // namespace MultiView
}  // namespace Quennel
