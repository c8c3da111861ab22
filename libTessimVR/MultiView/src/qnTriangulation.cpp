/*
 * Finds the homogeneous 3D point that best explains one track's image positions in several
 * cameras. The track functions gather matrices and positions into two parallel vectors, take a
 * start from the linear solution, the feature's existing point or the caller, refine it by
 * Levenberg-Marquardt or Gauss-Newton if asked, and let fillTriangulationResult measure and judge
 * it. Positions travel as four floats while the sums run in double. A true return says that a
 * point was computed; whether its error is acceptable is told by result.valid.
 */
#include "libTessimVR/MultiView/qnTriangulation.h"

#include "libTessimVR/MultiView/qnCamera.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quennel {
namespace MultiView {

namespace {
// Returns the sum over the views, not the mean; callers divide by the number of cameras. points[i]
// must belong to cameras[i].
double summedSquaredError(const Vector4& X, const std::vector<Matrix34>& cameras,
                          const std::vector<FeaturePosition>& points)
{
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
} // namespace

float triangulateLinear(float position[4], const std::vector<Matrix34>& cameras,
                        const std::vector<FeaturePosition>& points, bool withError)
{
    const unsigned n = static_cast<unsigned>(cameras.size());
    vnl_matrix<double> A(2 * n, 4);
    for (unsigned i = 0; i < n; ++i) {
        const Matrix34& P = cameras[i];
        for (unsigned c = 0; c < 4; ++c) {
            // From x = (P0 X) / (P2 X) follows (x P2 - P0) X = 0, one linear equation per image
            // coordinate. For P = [I | 0] and x = 0.5 the row is (-1, 0, 0.5, 0), which says X =
            // 0.5 Z.
            A(2 * i, c) = points[i].x * P(2, c) - P(0, c);
            A(2 * i + 1, c) = points[i].y * P(2, c) - P(1, c);
        }
    }
    vnl_svd<double> svd(A);
    // The singular vector of the smallest singular value minimises |A X| among unit vectors. This
    // is an algebraic error, not the reprojection error, hence the separate refinement functions.
    const vnl_vector<double> v = svd.nullvector();
    for (int k = 0; k < 4; ++k)
        position[k] = static_cast<float>(v[k]);
    if (!withError || n == 0)
        return 0.0f;
    // Measured on the values already rounded to float, so the error belongs to the point the
    // caller receives.
    const Vector4 X(position[0], position[1], position[2], position[3]);
    return static_cast<float>(summedSquaredError(X, cameras, points) / n);
}

// Refines position in place by up to three Gauss-Newton steps and returns the mean squared error
// of the result. A step is kept only after its error has been compared with the current one, so
// error and X belong together throughout.
float computeReprojectionErrors(float position[4], const std::vector<Matrix34>& cameras,
                                const std::vector<FeaturePosition>& points)
{
    Vector4 X(position[0], position[1], position[2], position[3]);
    // A homogeneous point has four numbers but three degrees of freedom. Holding the largest one
    // fixed removes the free scale, which would otherwise make the 3 x 3 system a singular 4 x 4
    // one, and avoids dividing by a small entry.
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
                    // Quotient rule for x[row] / w, where x[row] and w both depend on the free
                    // coordinate k.
                    J[j] = (P(row, k) * w - x[row] * P(2, k)) / (w * w);
                }
                for (int a = 0; a < 3; ++a) {
                    Jtr[a] += J[a] * r[row];
                    for (int b = 0; b < 3; ++b)
                        JtJ(a, b) += J[a] * J[b];
                }
            }
        }
        // A nearly singular system gives no usable step; the point reached so far is kept.
        if (std::fabs(vnl_det(JtJ)) < 1e-6)
            break;
        const Vector3 delta = vnl_inverse(JtJ) * Jtr;
        Vector4 candidate = X;
        for (int j = 0; j < 3; ++j)
            candidate[freeIndex[j]] -= delta[j];
        const double candidateError = summedSquaredError(candidate, cameras, points);
        if (candidateError > error)
            break;
        X = candidate;
        error = candidateError;
    }
    const double len = X.magnitude();
    if (len > 0.0)
        X /= len;
    for (int k = 0; k < 4; ++k)
        position[k] = static_cast<float>(X[k]);
    return cameras.empty() ? 0.0f : static_cast<float>(error / cameras.size());
}

namespace {
// Divisors no larger than this count as zero in the objective and in triangulationConditioning.
const double kSmallestNormal = 1.1754943508222875e-38;

// Residuals for the minimiser: two per view over all four homogeneous coordinates, so the smallest
// track of two views gives four residuals for four unknowns. It holds references, so both vectors
// must outlive it. no_gradient leaves the derivatives to finite differences.
class TriangulationObjective : public vnl_least_squares_function {
public:
    TriangulationObjective(const std::vector<FeaturePosition>& points, const std::vector<Matrix34>& cameras,
                           double scale)
        : vnl_least_squares_function(4, static_cast<unsigned>(2 * points.size()), no_gradient), points_(points),
          cameras_(cameras), scale_(scale)
    {}

    void f(const vnl_vector<double>& X, vnl_vector<double>& residuals) override
    {
        const Vector4 x4(X[0], X[1], X[2], X[3]);
        for (std::size_t i = 0; i < cameras_.size(); ++i) {
            const Vector3 p = cameras_[i] * x4;
            float du = 0.0f, dv = 0.0f;
            // A view whose third coordinate vanishes adds zero residuals instead of a division by
            // zero.
            if (std::fabs(p[2]) > kSmallestNormal) {
                du = static_cast<float>(p[0] / p[2] - points_[i].x);
                dv = static_cast<float>(p[1] / p[2] - points_[i].y);
            }
            residuals[2 * i] = du * scale_;
            residuals[2 * i + 1] = dv * scale_;
        }
    }

private:
    const std::vector<FeaturePosition>& points_;
    const std::vector<Matrix34>& cameras_;
    double scale_;
};

// The result keeps whatever length the minimiser left, as the scale of the four parameters is not
// constrained. refinePoint normalises it afterwards, refinePointScaled does not.
vnl_vector<double> minimisePoint(const std::vector<FeaturePosition>& points, const std::vector<Matrix34>& cameras,
                                 double scale, const float position[4])
{
    TriangulationObjective objective(points, cameras, scale);
    vnl_levenberg_marquardt lm(objective);
    vnl_vector<double> x(4);
    for (int k = 0; k < 4; ++k)
        x[k] = position[k];
    lm.minimize_without_gradient(x);
    return x;
}

float meanSquaredReprojection(const float position[4], const std::vector<Matrix34>& cameras,
                              const std::vector<FeaturePosition>& points)
{
    if (cameras.empty())
        return 0.0f;
    const Vector4 X(position[0], position[1], position[2], position[3]);
    return static_cast<float>(summedSquaredError(X, cameras, points) / cameras.size());
}

// errorThreshold is left alone because it is an input: fillTriangulationResult reads it later to
// decide validity.
void clearResult(TriangulationResult& result)
{
    result.point.fill(0.0f);
    result.meanSquaredError = 0.0f;
    result.maxSquaredError = 0.0f;
    result.valid = false;
}

// Leaves position untouched when the feature has no valid 3D point.
bool pointOfFeature(float position[4], const Feature& feature)
{
    const Point3D* point = feature.getPoint3D();
    if (!point || !point->isValid())
        return false;
    const HomogeneousPoint h = point->getPosition();
    position[0] = h.X;
    position[1] = h.Y;
    position[2] = h.Z;
    position[3] = h.W;
    return true;
}

enum class Start { Linear, FeaturePoint };
enum class Refinement { None, LevenbergMarquardt, GaussNewton };

// Shared path of the five track functions that differ only in start, refinement and factor. The
// result is cleared first, so a false return leaves a zero point marked invalid.
bool runDriver(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly, Start start,
               Refinement refinement, float factor)
{
    clearResult(result);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    if (!gatherTrackObservations(cameras, points, feature, P, keyFramesOnly))
        return false;
    float position[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (start == Start::Linear)
        triangulateLinear(position, cameras, points, false);
    else if (!pointOfFeature(position, feature))
        return false;
    if (refinement == Refinement::LevenbergMarquardt)
        refinePoint(position, cameras, points, false);
    else if (refinement == Refinement::GaussNewton)
        refinePointGaussNewton(position, cameras, points);
    fillTriangulationResult(result, position, cameras, points, feature.isUserTrack(), factor);
    return true;
}
} // namespace

// Entry 0 is the feature itself with the matrix P given by the caller, not the one stored in its
// camera, so a pose can be tried before it is stored. The key frame filter applies to the other
// views only. On false the vectors still hold that first entry, which evaluatePointForTrack relies
// on.
bool gatherTrackObservations(std::vector<Matrix34>& cameras, std::vector<FeaturePosition>& points,
                             const Feature& feature, const Matrix34& P, bool keyFramesOnly)
{
    cameras.clear();
    points.clear();
    cameras.push_back(P);
    points.push_back(feature.getNormalisedPosition());
    const Track* track = feature.getTrack();
    if (!track)
        return false;
    for (const Feature* other : track->getFeatures()) {
        if (other == &feature)
            continue;
        const Camera* camera = other->getCamera();
        if (!camera || !camera->normalisedMatrix.valid || (keyFramesOnly && !camera->keyFrame))
            continue;
        cameras.push_back(camera->normalisedMatrix.P);
        points.push_back(other->getNormalisedPosition());
    }
    // One view fixes only a ray; two are the least that can fix a point.
    return cameras.size() >= 2;
}

float refinePoint(float position[4], const std::vector<Matrix34>& cameras, const std::vector<FeaturePosition>& points,
                  bool withError)
{
    // The scale multiplies every residual alike and so does not move the minimum: an offset of
    // 0.0003 is seen as 3.
    const vnl_vector<double> x = minimisePoint(points, cameras, 10000.0, position);
    float p[4];
    double length2 = 0.0;
    for (int k = 0; k < 4; ++k) {
        p[k] = static_cast<float>(x[k]);
        length2 += static_cast<double>(p[k]) * p[k];
    }
    const float length = static_cast<float>(std::sqrt(length2));
    // Brings the point back to unit length; a vector too short to divide by is passed on as it is.
    for (int k = 0; k < 4; ++k)
        position[k] = length > 1.1754944e-38f ? p[k] / length : p[k];
    return withError ? meanSquaredReprojection(position, cameras, points) : 0.0f;
}

// Takes points before cameras, the reverse of the other functions here, and does not normalise the
// point.
void refinePointScaled(const std::vector<FeaturePosition>& points, const std::vector<Matrix34>& cameras, double scale,
                       float position[4])
{
    const vnl_vector<double> x = minimisePoint(points, cameras, scale, position);
    for (int k = 0; k < 4; ++k)
        position[k] = static_cast<float>(x[k]);
}

// Works on the three ratios to the largest coordinate, which is held at 1. Unlike
// computeReprojectionErrors it measures a step at the start of the next pass and takes it back if
// the error rose. The returned mean is the one measured at the start of the last accepted pass.
float refinePointGaussNewton(float position[4], const std::vector<Matrix34>& cameras,
                             const std::vector<FeaturePosition>& points)
{
    int pivot = 0;
    for (int k = 1; k < 4; ++k)
        if (std::fabs(position[k]) > std::fabs(position[pivot]))
            pivot = k;
    int index[3];
    for (int k = 0, j = 0; k < 4; ++k)
        if (k != pivot)
            index[j++] = k;
    const double pivotValue = position[pivot];
    double params[3];
    for (int j = 0; j < 3; ++j)
        params[j] = position[index[j]] / pivotValue;

    const double kLargest = 3.4028234663852886e38;
    // Starts so high that the first pass accepts any ordinary error.
    double accepted = kLargest;
    double saved[3] = {params[0], params[1], params[2]};
    const std::size_t m = cameras.size();
    bool stopped = false;
    for (int step = 0; step < 3; ++step) {
        Vector4 X;
        X[pivot] = 1.0;
        for (int j = 0; j < 3; ++j)
            X[index[j]] = params[j];
        double S = 0.0;
        Matrix33 N(0.0);
        Vector3 Jtr(0.0);
        for (std::size_t i = 0; i < m; ++i) {
            const Matrix34& P = cameras[i];
            const Vector3 x = P * X;
            const double w = x[2];
            const double r[2] = {x[0] / w - points[i].x, x[1] / w - points[i].y};
            S += r[0] * r[0] + r[1] * r[1];
            for (int row = 0; row < 2; ++row) {
                double J[3];
                for (int j = 0; j < 3; ++j) {
                    const int k = index[j];
                    J[j] = (w * P(row, k) - x[row] * P(2, k)) / (w * w);
                }
                for (int a = 0; a < 3; ++a) {
                    Jtr[a] += J[a] * r[row];
                    for (int b = 0; b < 3; ++b)
                        N(a, b) += J[a] * J[b];
                }
            }
        }
        if (S > accepted) {
            stopped = true;
            break;
        }
        const double det = vnl_det(N);
        if (std::fabs(det) < 1e-6) {
            stopped = true;
            break;
        }
        // Saved before the step is applied, so accepted and saved describe the same point when a
        // later pass stops and restores it.
        accepted = S;
        std::copy(params, params + 3, saved);
        const Vector3 delta = vnl_inverse(N) * Jtr;
        for (int j = 0; j < 3; ++j)
            params[j] -= delta[j];
    }
    if (stopped)
        std::copy(saved, saved + 3, params);
    Vector4 X;
    X[pivot] = 1.0;
    for (int j = 0; j < 3; ++j)
        X[index[j]] = params[j];
    const double length = X.magnitude();
    if (length > 0.0)
        X /= length;
    for (int k = 0; k < 4; ++k)
        position[k] = static_cast<float>(X[k]);
    return m == 0 ? 0.0f : static_cast<float>(accepted / static_cast<double>(m));
}

// Fills everything but the threshold. Errors are squared distances, so errorThreshold has to be a
// squared one too.
void fillTriangulationResult(TriangulationResult& result, const float position[4], const std::vector<Matrix34>& cameras,
                             const std::vector<FeaturePosition>& points, bool userTrack, float factor)
{
    for (int k = 0; k < 4; ++k)
        result.point[k] = position[k];
    const Vector4 X(position[0], position[1], position[2], position[3]);
    float sum = 0.0f, largest = 0.0f;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Vector3 p = cameras[i] * X;
        const float du = static_cast<float>(p[0] / p[2] - points[i].x);
        const float dv = static_cast<float>(p[1] / p[2] - points[i].y);
        const float e = du * du + dv * dv;
        sum += e;
        largest = std::max(largest, e);
    }
    result.meanSquaredError = cameras.empty() ? 0.0f : sum / static_cast<float>(cameras.size());
    result.maxSquaredError = largest;
    // User tracks are valid whatever their error. For others the mean must stay below the limit:
    // with a threshold of 3 and a mean of 3.5, the factor 1.333 allows 3.999 and passes, while the
    // factor 1 refuses.
    result.valid = userTrack || factor * result.errorThreshold > result.meanSquaredError;
}

bool triangulateTrack(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly)
{
    return runDriver(result, feature, P, keyFramesOnly, Start::Linear, Refinement::LevenbergMarquardt, 1.0f);
}

bool triangulateTrackGaussNewton(TriangulationResult& result, const Feature& feature, const Matrix34& P,
                                 bool keyFramesOnly)
{
    return runDriver(result, feature, P, keyFramesOnly, Start::Linear, Refinement::GaussNewton, 1.0f);
}

bool triangulateTrackLinear(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly)
{
    // With no refinement the error is usually higher, and the limit is a third wider to match.
    return runDriver(result, feature, P, keyFramesOnly, Start::Linear, Refinement::None, 1.333f);
}

// Starts from the feature's own 3D point and returns false when that is absent or invalid, even if
// the track has enough views.
bool refineTrackPoint(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly)
{
    return runDriver(result, feature, P, keyFramesOnly, Start::FeaturePoint, Refinement::LevenbergMarquardt, 1.0f);
}

bool refineTrackPointGaussNewton(TriangulationResult& result, const Feature& feature, const Matrix34& P,
                                 bool keyFramesOnly)
{
    return runDriver(result, feature, P, keyFramesOnly, Start::FeaturePoint, Refinement::GaussNewton, 1.0f);
}

// Like refineTrackPoint, but from a point given by the caller, which is copied and stays
// unchanged.
bool refinePointForTrack(TriangulationResult& result, const float position[4], const Feature& feature,
                         const Matrix34& P, bool keyFramesOnly)
{
    clearResult(result);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    if (!gatherTrackObservations(cameras, points, feature, P, keyFramesOnly))
        return false;
    float p[4] = {position[0], position[1], position[2], position[3]};
    refinePoint(p, cameras, points, false);
    fillTriangulationResult(result, p, cameras, points, feature.isUserTrack(), 1.0f);
    return true;
}

void evaluatePointForTrack(TriangulationResult& result, const float position[4], const Feature& feature,
                           const Matrix34& P, bool keyFramesOnly)
{
    clearResult(result);
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    // The return value is not used: without other usable views the point is measured against the
    // feature's own view alone.
    gatherTrackObservations(cameras, points, feature, P, keyFramesOnly);
    fillTriangulationResult(result, position, cameras, points, feature.isUserTrack(), 1.0f);
}

// Tells how well the views fix the point, from 0 (one direction undetermined) to 1 (all equally
// well). Rays that are almost parallel leave the depth loose and push the value towards 0.
float triangulationConditioning(const TriangulationResult& result, const Feature& feature, const Matrix34& P,
                                bool keyFramesOnly)
{
    // A point at infinity has no finite position to judge.
    if (result.point[3] == 0.0f)
        return 0.0f;
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> points;
    gatherTrackObservations(cameras, points, feature, P, keyFramesOnly);
    if (cameras.size() < 2)
        return 0.0f;
    const Vector4 X(result.point[0], result.point[1], result.point[2], result.point[3]);
    vnl_matrix<double> J(2 * cameras.size(), 3);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Matrix34& Pi = cameras[i];
        const double w = (Pi * X)[2];
        if (std::fabs(w) < kSmallestNormal)
            return 0.0f;
        for (int k = 0; k < 3; ++k) {
            // Change of the reprojection error with X, Y and Z, using the observed position in
            // place of the projected one. The sign is reversed, which J^T J cancels.
            J(2 * i, k) = (points[i].x * Pi(2, k) - Pi(0, k)) / w;
            J(2 * i + 1, k) = (points[i].y * Pi(2, k) - Pi(1, k)) / w;
        }
    }
    vnl_svd<double> svd(J.transpose() * J);
    const double largest = svd.W(0);
    if (!(largest > 0.0))
        return 0.0f;
    // The singular values of J^T J are the squares of those of J and come in falling order, so the
    // root gives the smallest over the largest of J: 4 and 0.04 give 0.1.
    return static_cast<float>(std::sqrt(svd.W(2) / largest));
}

// Each inverse turns its image point into a second point on the viewing ray, whose direction is
// taken from the centre. The rays must not be parallel, as 1 - c * c divides, and h1[3] and h2[3]
// must not be zero.
Vector3 midpointOfBackProjections(const vnl_matrix_fixed<double, 4, 3>& inverse1,
                                  const vnl_matrix_fixed<double, 4, 3>& inverse2, const Vector3& C1, const Vector3& C2,
                                  const Vector3& x1, const Vector3& x2)
{
    const Vector4 h1 = inverse1 * x1, h2 = inverse2 * x2;
    const Vector3 X1(h1[0] / h1[3], h1[1] / h1[3], h1[2] / h1[3]);
    const Vector3 X2(h2[0] / h2[3], h2[1] / h2[3], h2[2] / h2[3]);
    const Vector3 d1 = (X1 - C1).normalize(), d2 = (X2 - C2).normalize();
    const double c = dot_product(d1, d2);
    const Vector3 w = C2 - C1;
    // s and t make the connecting segment perpendicular to both rays. With C1 = 0, d1 = (0, 0, 1),
    // C2 = (2, 1, 3) and d2 = (-1, 0, 0), c is 0, s = 3 and t = 2; the nearest points (0, 0, 3)
    // and (0, 1, 3) give (0, 0.5, 3).
    const double s = dot_product(w, d1 - c * d2) / (1.0 - c * c);
    const double t = dot_product(w, c * d1 - d2) / (1.0 - c * c);
    return ((C1 + s * d1) + (C2 + t * d2)) * 0.5;
}

} // namespace MultiView
} // namespace Quennel
