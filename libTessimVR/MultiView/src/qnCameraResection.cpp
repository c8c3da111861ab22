/*
 * Estimates a camera matrix from features paired with 3-D points, or improves an existing one. The
 * parameterisation type picks a linear six-point solver and a nonlinear optimiser, which
 * CameraResectioner combines. Random samples of six yield hypotheses; the accepted one is stored
 * in the resectioner's P, selects the inliers, and is then the optimiser's start. The two
 * functions at the end connect this to a Camera: one starts from nothing, the other from the
 * camera's current matrix.
 */
#include "qnCameraResection.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnMetricRefinement.h"
#include "qnMultiViewConstants.h"
#include "qnRobustSampling.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>

#include <cmath>
#include <limits>

namespace Quennel {
namespace MultiView {

namespace {
// Serves both as the starting cost that a real cost should undercut and as the error of a point
// behind the camera.
const float kLargestF = std::numeric_limits<float>::max();

Point3D* pointOf(const Feature* f) { return f->getPoint3D(); }
} // namespace

// For these types the camera centre is at the origin, so the nine-unknown solver is used and the
// first metric pass takes type 3.
bool isNodalParameterization(int type) { return type == 1 || type == 3 || type == 5 || type == 10; }

// The remaining types are treated as projective: no calibration penalty, no test for points behind
// the camera, and the projective optimiser.
bool isMetricResectionType(int type)
{
    return type == 2 || type == 3 || type == 4 || type == 5 || type == 9 || type == 10;
}

SixPointRobustProjectionCalculator::SixPointRobustProjectionCalculator(const CameraParameterization& p)
    : parameterization(p), sampleCount(kRobustSampleCount)
{}

// Solves linearly for all 12 entries. Each pair gives two equations, n.x (P3 . X) - P1 . X = 0 and
// the same with n.y and P2, where P1 to P3 are the rows of P. Six pairs fill the 12 x 12 system.
// The result has arbitrary scale and sign.
Matrix34 SixPointProjectionCalculator::calculate(Point3D* const points[6], Feature* const features[6]) const
{
    const bool metric = isMetricResectionType(parameterization.type);
    vnl_matrix<double> A(12, 12, 0.0);
    for (unsigned i = 0; i < 6; ++i) {
        const HomogeneousPoint X = points[i]->getPosition();
        const FeaturePosition n = features[i]->getNormalisedPosition();
        double h = 1.0;
        if (metric) {
            const double x = X.X / X.W, y = X.Y / X.W, z = X.Z / X.W;
            // Divides both rows of a pair by the point's distance from the origin, so that far
            // points do not dominate the system: (0, 3, 4, 1) is divided by 5. This alters the
            // weighting, not an exact solution.
            h = std::sqrt(x * x + y * y + z * z);
            if (h == 0.0)
                h = 1.0;
        }
        const double c[4] = {X.X, X.Y, X.Z, X.W};
        for (unsigned k = 0; k < 4; ++k) {
            A(2 * i, k) = -c[k] / h;
            A(2 * i, 8 + k) = n.x * c[k] / h;
            A(2 * i + 1, 4 + k) = -c[k] / h;
            A(2 * i + 1, 8 + k) = n.y * c[k] / h;
        }
    }
    Matrix34 P(0.0);
    if (!A.is_finite())
        return P;
    // The right singular vector of the smallest singular value: the exact solution if there is
    // one, otherwise the least-squares solution of unit length.
    const vnl_vector<double> v = vnl_svd<double>(A).nullvector();
    // Unpacks row by row: entry 7 goes to row 1, column 3.
    for (unsigned k = 0; k < 12; ++k)
        P(k / 4, k % 4) = v[k];
    return P;
}

// Squared distance in normalised image coordinates, so thresholds compared with it must be squared
// too.
float SixPointProjectionCalculator::error(const Feature& feature, const Point3D& point, const Matrix34& P) const
{
    const Vector4 X = point.getPositionDouble();
    const Vector3 p = P * X;
    const double w = p[2];
    // The sign of the homogeneous coordinate is factored in because X and -X are the same point:
    // with X[3] = -1 and w = -2 the product is positive, and the point is in front.
    if (isMetricResectionType(parameterization.type) && (X[3] >= 0.0 ? 1.0 : -1.0) * w < 0.0)
        return kLargestF; // behind the camera
    const float px = static_cast<float>(p[0] / w), py = static_cast<float>(p[1] / w);
    const FeaturePosition n = feature.getNormalisedPosition();
    return (n.x - px) * (n.x - px) + (n.y - py) * (n.y - py);
}

// With the centre at the origin the fourth column of P vanishes, so X.W drops out and nine
// unknowns remain against twelve equations.
Matrix34 SixPointNodalProjectionCalculator::calculate(Point3D* const points[6], Feature* const features[6]) const
{
    const bool metric = isMetricResectionType(parameterization.type);
    vnl_matrix<double> A(12, 9, 0.0);
    for (unsigned i = 0; i < 6; ++i) {
        const HomogeneousPoint X = points[i]->getPosition();
        const FeaturePosition n = features[i]->getNormalisedPosition();
        const double c[3] = {X.X, X.Y, X.Z};
        double g = metric ? std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) : 1.0;
        if (g == 0.0)
            g = 1.0; // a point at the origin would divide by zero
        for (unsigned k = 0; k < 3; ++k) {
            A(2 * i, k) = -c[k] / g;
            A(2 * i, 6 + k) = n.x * c[k] / g;
            A(2 * i + 1, 3 + k) = -c[k] / g;
            A(2 * i + 1, 6 + k) = n.y * c[k] / g;
        }
    }
    // Starts as zero and only the left 3 x 3 part is filled below, which leaves the fourth column
    // zero.
    Matrix34 P(0.0);
    if (!A.is_finite())
        return P;
    const vnl_vector<double> h = vnl_svd<double>(A).nullvector();
    for (unsigned k = 0; k < 9; ++k)
        P(k / 3, k % 3) = h[k];
    return P;
}

float SixPointNodalProjectionCalculator::error(const Feature& feature, const Point3D& point, const Matrix34& P) const
{
    const FeaturePosition p = point.project(P), n = feature.getNormalisedPosition();
    return (n.x - p.x) * (n.x - p.x) + (n.y - p.y) * (n.y - p.y);
}

// Adds squared deviations of aspect ratio, skew and principal point, plus focal length for types 9
// and 10. Ratios are compared together with their reciprocals, so too large and too small both
// cost: for type 2 with K(0, 0) = 2, K(1, 1) = 1 and aspects of 1, the terms are 1 and 0.25.
float calibrationPenalty(const CameraParameterization& p, const Matrix33& K)
{
    if (p.type == 0 || p.type == 1)
        return 0.0f;
    const double tiny = 4.701977403e-38;
    double a = K(0, 0), b = K(1, 1);
    // Both entries are used as divisors below, so values near zero are replaced.
    if (std::fabs(a) < tiny)
        a = tiny;
    if (std::fabs(b) < tiny)
        b = tiny;
    float d = 0.0f;
    // Only these types have a target focal length: a = 2 against a focal of 1 adds 1 + 0.25.
    if (p.type == 9 || p.type == 10) {
        const float first = static_cast<float>((a / p.focal - 1.0) * (a / p.focal - 1.0));
        d = static_cast<float>(first + (p.focal / a - 1.0) * (p.focal / a - 1.0));
    }
    const double e1 = a / b - 1.0 / (p.pixelAspect * p.imageAspect);
    const double e2 = b / a - p.pixelAspect * p.imageAspect;
    const float inner = static_cast<float>(e2 * e2 + d);
    const float middle = static_cast<float>(e1 * e1 + inner);
    const float skew = static_cast<float>(K(0, 1) * K(0, 1) + middle);
    return static_cast<float>(K(0, 2) * K(0, 2) + K(1, 2) * K(1, 2) + skew);
}

// Runs up to three passes of random samples, each with a threshold three times the last, and
// returns after the first pass that accepts a hypothesis with at least six inliers. The result
// goes into resectioner.P, which stays untouched on failure. Every correspondence must have a
// point, since sampled points are dereferenced.
bool SixPointRobustProjectionCalculator::calculateRobust(CameraResectioner& resectioner,
                                                         const std::vector<Feature*>& correspondences) const
{
    const int n = static_cast<int>(correspondences.size());
    if (n < 6)
        return false;
    const bool metric = isMetricResectionType(parameterization.type);
    int bestOutliers = n;
    float t = threshold;
    // Starts at 0 in every call but carries on between passes, so a later pass does not restart
    // the sequence.
    std::uint32_t seed = 0;
    std::vector<int> sample;
    for (int pass = 0; pass < 3; ++pass) {
        float bestCost = kLargestF;
        for (int iteration = 0; iteration < sampleCount; ++iteration) {
            RobustSampling::drawSample(seed, n, 6, sample);
            Point3D* points[6];
            Feature* features[6];
            for (int k = 0; k < 6; ++k) {
                features[k] = correspondences[static_cast<std::size_t>(sample[static_cast<std::size_t>(k)])];
                points[k] = pointOf(features[k]);
            }
            Matrix34 H = calculate(points, features);
            float cost = 0.0f;
            if (metric) {
                CameraMatrix m;
                m.setProjection(H);
                // The null vector's sign is arbitrary. It is settled before scoring, because the
                // sign of P decides which points count as behind the camera, and the penalty needs
                // the K of the final matrix.
                if (!m.isRotationRightHanded()) {
                    H *= -1.0;
                    m.setProjection(H);
                }
                cost = calibrationPenalty(parameterization, m.K);
            }
            // An error that is not a number is an outlier: a degenerate hypothesis never wins.
            int outliers = 0;
            for (const Feature* f : correspondences) {
                const Point3D* X = pointOf(f);
                if (!X || !X->isValid())
                    continue;
                const float e = error(*f, *X, H);
                if (!(e <= t))
                    ++outliers;
            }
            const int inliers = n - outliers;
            bool accept = false;
            if (inliers >= 6) {
                // Metric hypotheses compete on calibration cost and may lose a few inliers for it:
                // with n = 100 and 40 outliers so far, a cheaper one is accepted with up to 40 + 6
                // = 46. Projective ones must reduce the outlier count.
                if (metric)
                    accept = cost < bestCost &&
                             outliers <= bestOutliers + static_cast<int>(0.1f * static_cast<float>(n - bestOutliers));
                else
                    accept = outliers < bestOutliers;
            }
            if (accept) {
                // The count of the accepted hypothesis, which in the metric case can be higher
                // than the previous one.
                bestOutliers = outliers;
                bestCost = cost;
                resectioner.P = H;
            }
        }
        // Errors are squared, so a factor of 3 widens the allowed distance by about 1.73.
        t *= 3.0f;
        // A pass that accepted nothing leaves bestOutliers at n, so this fails and the next pass
        // starts fresh.
        if (n - bestOutliers >= 6)
            return true;
    }
    return false;
}

void SixPointRobustProjectionCalculator::collectInliers(std::vector<Feature*>& out,
                                                        const std::vector<Feature*>& correspondences,
                                                        const CameraResectioner& resectioner) const
{
    out.clear();
    // In squared units this is four times the base distance. It also exceeds the widest robust
    // threshold, 9 times the base, so pairs that supported the accepted hypothesis are kept.
    const float limit = 16.0f * threshold;
    for (Feature* f : correspondences) {
        const Point3D* X = pointOf(f);
        if (X && X->isValid() && error(*f, *X, resectioner.P) < limit)
            out.push_back(f);
    }
}

// Keeps both pointers, so the list and the parameterisation must outlive the object, and the list
// must not change size.
ProjectionFeatureCostFunction::ProjectionFeatureCostFunction(const std::vector<Feature*>* correspondences_,
                                                             const CameraParameterization* parameterization_)
    : vnl_least_squares_function(static_cast<unsigned>(parameterization_->getNumberOfParameters()),
                                 static_cast<unsigned>(2 * correspondences_->size()), no_gradient),
      correspondences(correspondences_), parameterization(parameterization_), scale(kResidualScale)
{}

void ProjectionFeatureCostFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    const Matrix34 P = parameterization->getProjection(std::vector<double>(x.begin(), x.end()));
    for (std::size_t i = 0; i < correspondences->size(); ++i) {
        const Feature* f = (*correspondences)[i];
        const Point3D* X = pointOf(f);
        if (!X || !X->isValid()) {
            // Each correspondence owns two fixed slots; zeros keep the vector's layout without
            // influencing the fit.
            residuals[2 * i] = residuals[2 * i + 1] = 0.0;
            continue;
        }
        const FeaturePosition p = X->project(P), n = f->getNormalisedPosition();
        // Rounded to float before storing, so changes below that precision are invisible to the
        // finite differences.
        residuals[2 * i] = static_cast<float>((p.x - n.x) * scale);
        residuals[2 * i + 1] = static_cast<float>((p.y - n.y) * scale);
    }
}

void ProjectiveProjectionOptimizer::optimize(Matrix34& P, const std::vector<Feature*>& correspondences) const
{
    ProjectionFeatureCostFunction cost(&correspondences, &parameterization);
    const std::vector<double> start = parameterization.getParameters(P);
    vnl_vector<double> x(start.data(), static_cast<unsigned>(start.size()));
    vnl_levenberg_marquardt lm(cost);
    lm.set_x_tolerance(kPoseXTolerance);
    lm.set_epsilon_function(kPoseEpsilon);
    lm.minimize_without_gradient(x);
    P = parameterization.getProjection(std::vector<double>(x.begin(), x.end()));
    // A projection is defined only up to scale, so it is brought to unit norm; the sign is then
    // chosen to make the rotation right-handed.
    P /= P.frobenius_norm();
    CameraMatrix m;
    m.setProjection(P);
    if (!m.isRotationRightHanded())
        P *= -1.0;
}

// P is input and output of both passes, so the second starts from the first one's result.
void MetricProjectionOptimizer::optimize(Matrix34& P, const std::vector<Feature*>& correspondences) const
{
    CameraParameterization first = parameterization;
    // The first pass drops the caller's type, pose and constraints for a plain type 2 or 3 and a
    // soft pull on the calibration.
    first.type = isNodalParameterization(parameterization.type) ? 3 : 2;
    first.centre = Vector3(0.0, 0.0, 0.0);
    first.rotation = Vector3(0.0, 0.0, 0.0);
    first.constraints.clear();
    // The pull includes the focal length only for the types that carry a target for it. Its weight
    // grows with the number of correspondences: 512 give 0.5.
    const bool focal = parameterization.type == 9 || parameterization.type == 10;
    first.constraints.push_back(QnRefPtr<MetricOptimizerConstraint>(
        new SoftMetricCameraConstraint(static_cast<double>(correspondences.size()) / 1024.0, focal)));
    optimizeMetricCamera(P, correspondences, first);
    CameraParameterization second = parameterization;
    second.constraints.clear();
    optimizeMetricCamera(P, correspondences, second);
}

// The two choices are independent: type 1 combines the nodal solver with the projective optimiser,
// type 3 the nodal solver with the metric one.
CameraResectioner::CameraResectioner(const CameraParameterization& p, float thresholdScale)
{
    if (isNodalParameterization(p.type))
        calculator = std::make_unique<SixPointNodalProjectionCalculator>(p);
    else
        calculator = std::make_unique<SixPointProjectionCalculator>(p);
    if (isMetricResectionType(p.type))
        optimizer = std::make_unique<MetricProjectionOptimizer>(p);
    else
        optimizer = std::make_unique<ProjectiveProjectionOptimizer>(p);
    // Multiplies a squared threshold, so a thresholdScale of 4 doubles the accepted distance.
    calculator->threshold = kRobustThresholdSquared * thresholdScale;
}

// calculateRobust has to come first because it writes the P that collectInliers measures against.
// If too few inliers remain, the result is false and P keeps the unoptimised estimate.
bool CameraResectioner::calculate(const std::vector<Feature*>& correspondences)
{
    if (correspondences.size() < 6 || !calculator->calculateRobust(*this, correspondences))
        return false;
    std::vector<Feature*> inliers;
    calculator->collectInliers(inliers, correspondences, *this);
    if (inliers.size() < 6)
        return false;
    optimizer->optimize(P, inliers);
    return true;
}

// Refines the P already stored, with all correspondences and no outlier rejection, so the caller
// must set P beforehand.
bool CameraResectioner::optimize(const std::vector<Feature*>& correspondences)
{
    if (correspondences.size() < 6)
        return false;
    optimizer->optimize(P, correspondences);
    return true;
}

bool calculateCameraFromPoints(Camera& camera, const std::vector<Feature*>& correspondences,
                               const StructureAndMotionOptions& options)
{
    CameraParameterization p(camera, options);
    // Expresses the focal length in half widths of the box: 1500 with a width of 2000 gives 1.5.
    // It must be set before the resectioner is built from p.
    if (options.focalLengthPrior)
        p.focal = 2.0 * camera.knownFocalLength / camera.box.width();
    CameraResectioner resectioner(p, options.resectionTolerance);
    // On failure the camera keeps its previous projection.
    if (!resectioner.calculate(correspondences))
        return false;
    camera.setNormalisedProjection(resectioner.P);
    return true;
}

bool optimizeCameraFromPoints(Camera& camera, const std::vector<Feature*>& correspondences,
                              const StructureAndMotionOptions& options)
{
    CameraParameterization p(camera, options);
    CameraResectioner resectioner(p, options.resectionTolerance);
    // The current matrix is the starting point, so the camera needs a usable projection
    // beforehand.
    resectioner.P = camera.normalisedMatrix.P;
    const bool ok = resectioner.optimize(correspondences);
    camera.setNormalisedProjection(resectioner.P);
    return ok;
}

} // namespace MultiView
} // namespace Quennel
