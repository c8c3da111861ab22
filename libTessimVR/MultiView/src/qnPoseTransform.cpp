/*
 * Fits transforms between a reconstruction and known 3-D positions or image features, and moves
 * cameras and points by a given transform. The robust routines draw small samples with a
 * repeatable random stream, solve each sample in closed form and keep the candidate with the
 * smallest median error. Feature fits use the six-point solver, and point-to-position fits use the
 * three-point solver with its one- and two-point fallbacks. The chosen candidate may then be
 * refined by Levenberg-Marquardt, where a similarity travels as the vector (axis-angle,
 * translation over scale, scale). Transforms are 3 x 4 inside the solvers and 4 x 4 in most of the
 * outer functions.
 */
#include "qnPoseTransform.h"

#include "Base/qnAngles.h"
#include "libTessimVR/MultiView/qnCamera.h"
#include "qnMultiViewConstants.h"
#include "qnRobustSampling.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_cross.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_matrix.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quennel {
namespace MultiView {

namespace {
// The smallest positive normal float, not the most negative one. Lengths, scales and determinants
// under it count as degenerate, which keeps them out of later divisions.
const float kSmallestNormalF = std::numeric_limits<float>::min();
// Serves as "no candidate yet" for a best median and as the error of a feature that cannot be
// measured.
const float kLargestF = std::numeric_limits<float>::max();

Vector4 homogeneous(const Point3D& point) { return point.getPositionDouble(); }

Vector3 euclidean(const Point3D& point)
{
    const EuclideanPoint e = point.getEuclideanPosition();
    return Vector3(e.x, e.y, e.z);
}

Float3 euclideanF(const Point3D& point)
{
    const EuclideanPoint e = point.getEuclideanPosition();
    return Float3(e.x, e.y, e.z);
}

void similarityFromVector(const vnl_vector<double>& x, double scale, Matrix33& M, Vector3& t)
{
    M = scale * rotationFromAxisAngle(Vector3(x[0], x[1], x[2]));
    t = scale * Vector3(x[3], x[4], x[5]);
}

// (omega, t / s, s) of [M | t]; s from the Frobenius norm of M.
vnl_vector<double> vectorFromSimilarity(const Matrix34& T, double& s)
{
    double sum = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            sum += T(r, c) * T(r, c);
    // For M = s R the squared entries add up to 3 s^2: s = 2 gives sum 12 and sqrt(12) / sqrt(3) =
    // 2. The root is never negative, and M must not be zero because s divides both R and t below.
    s = std::sqrt(sum) / std::sqrt(3.0);
    Matrix33 R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            R(r, c) = T(r, c) / s;
    // Through the shared helper so that half-turns keep their axis.
    const Vector3 w = axisAngleFromRotation(R);
    vnl_vector<double> x(7);
    for (int k = 0; k < 3; ++k) {
        x[k] = w[k];
        x[3 + k] = T(k, 3) / s;
    }
    // Slot 6 is filled even when the scale is to be held; refinePoseTransform then cuts the vector
    // to six entries.
    x[6] = s;
    return x;
}

Matrix34 similarityMatrix(const vnl_vector<double>& x, double scale)
{
    Matrix33 M;
    Vector3 t;
    similarityFromVector(x, scale, M, t);
    Matrix34 T;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = M(r, c);
        T(r, 3) = t[r];
    }
    return T;
}

// x is both the starting point and the result. The cost functions supply no gradient, so the
// Jacobian comes from finite differences. The solver needs at least as many residuals as unknowns,
// which is behind the minimum counts checked by some callers.
void minimise(vnl_least_squares_function& cost, vnl_vector<double>& x)
{
    vnl_levenberg_marquardt lm(cost);
    lm.set_x_tolerance(kPoseXTolerance);
    lm.set_epsilon_function(kPoseEpsilon);
    lm.minimize_without_gradient(x);
}

// The tests run in this order because each one dereferences what the one before has checked. What
// passes can go to transformedError and PoseCostFunction, which read the camera without testing
// it.
bool usable(const Feature* f)
{
    if (!f || !f->hasPoint3D() || !f->getPoint3D()->isValid())
        return false;
    const Camera* c = f->getCamera();
    return c && c->normalisedMatrix.valid;
}

std::vector<Feature*> usableFeatures(const std::vector<Feature*>& features)
{
    std::vector<Feature*> kept;
    for (Feature* f : features)
        if (usable(f))
            kept.push_back(f);
    return kept;
}

// Squared reprojection error in single precision of the feature's point moved by T.
float transformedError(const Feature& feature, const Matrix34& T)
{
    const Vector4 X = homogeneous(*feature.getPoint3D());
    const Vector3 moved = T * X;
    // T yields three coordinates with the translation already weighted by X[3], so the old fourth
    // coordinate still fits the moved point and no division by it is needed, even when it is close
    // to zero.
    const Vector4 Xm(moved[0], moved[1], moved[2], X[3]);
    const Vector3 p = feature.getCamera()->normalisedMatrix.P * Xm;
    const FeaturePosition n = feature.getNormalisedPosition();
    const float du = static_cast<float>(p[0] / p[2] - n.x);
    const float dv = static_cast<float>(p[1] / p[2] - n.y);
    return du * du + dv * dv;
}

// Element of rank floor(k / 2), ascending.
float median(std::vector<float> values)
{
    // For four values k is 2, so the third smallest is returned, not a mean of the middle two. The
    // list must not be empty. It is taken by value because nth_element reorders it.
    const std::size_t k = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                     [](float a, float b) { return a < b; });
    return values[k];
}

Matrix44 identity44()
{
    Matrix44 I;
    I.set_identity();
    return I;
}

// Row 3 of out is left as it was, so callers that want an affine matrix start from identity44().
void setRows(Matrix44& out, const Matrix34& T)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            out(r, c) = T(r, c);
}

Matrix34 rows(const Matrix44& M)
{
    Matrix34 T;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            T(r, c) = M(r, c);
    return T;
}

Matrix34 fromLinear(const Matrix33& M, const Vector3& t)
{
    Matrix34 T;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = M(r, c);
        T(r, 3) = t[r];
    }
    return T;
}

float squaredLength(const Float3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

Vector3 widen(const Float3& v) { return Vector3(v[0], v[1], v[2]); }

// A unit vector perpendicular to u.
Vector3 perpendicular(const Vector3& u)
{
    // The x axis would give a vanishing cross product for u near it, hence the switch to y. For u
    // = (1, 0, 0) the y axis is taken and the result is (0, 0, 1).
    const Vector3 axis = std::fabs(u[0]) < 0.9 ? Vector3(1.0, 0.0, 0.0) : Vector3(0.0, 1.0, 0.0);
    return vnl_cross_3d(u, axis).normalize();
}
} // namespace

// ---- cost functions ----

PoseCostFunction::PoseCostFunction(const std::vector<Feature*>* features_, bool fixedScale_)
    : vnl_least_squares_function(fixedScale_ ? 6 : 7, static_cast<unsigned>(2 * features_->size()), no_gradient),
      features(features_), fixedScale(fixedScale_), weight(kResidualScale)
{}

// The residual count was fixed from the list size in the constructor, so the caller's list must
// outlive this object and keep its length while the solver runs.
void PoseCostFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    Matrix33 M;
    Vector3 t;
    // With the scale held, x has only six entries and x[6] must not be read.
    similarityFromVector(x, fixedScale ? scale : x[6], M, t);
    for (std::size_t j = 0; j < features->size(); ++j) {
        const Feature* feature = (*features)[j];
        const Point3D* point = feature->getPoint3D();
        if (!point || !point->isValid()) {
            // A feature without a valid point still owns two slots; zeros make it neutral without
            // shifting the residuals of the others.
            residuals[2 * j] = residuals[2 * j + 1] = 0.0;
            continue;
        }
        const Vector4 X = homogeneous(*point);
        const Vector3 moved = M * Vector3(X[0], X[1], X[2]) + t * X[3];
        const Vector3 p = feature->getCamera()->normalisedMatrix.P * Vector4(moved[0], moved[1], moved[2], X[3]);
        const FeaturePosition n = feature->getNormalisedPosition();
        residuals[2 * j] = weight * (p[0] / p[2] - n.x);
        residuals[2 * j + 1] = weight * (p[1] / p[2] - n.y);
    }
}

// The number of residuals comes from the positions, and points is indexed in step with them, so it
// must be at least as long.
RigidPoseCostFunction::RigidPoseCostFunction(const std::vector<Point3D*>* points_,
                                             const std::vector<Float3>* positions_)
    : vnl_least_squares_function(7, static_cast<unsigned>(3 * positions_->size()), no_gradient), points(points_),
      positions(positions_), weight(kResidualScale)
{}

void RigidPoseCostFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    Matrix33 M;
    Vector3 t;
    similarityFromVector(x, x[6], M, t);
    for (std::size_t j = 0; j < positions->size(); ++j) {
        const Point3D* point = (*points)[j];
        if (!point || !point->isValid()) {
            residuals[3 * j] = residuals[3 * j + 1] = residuals[3 * j + 2] = 0.0;
            continue;
        }
        // The difference is taken in Euclidean coordinates, in the frame of the points: positions
        // are the side that gets transformed.
        const Vector3 d = euclidean(*point) - (M * widen((*positions)[j]) + t);
        for (int k = 0; k < 3; ++k)
            residuals[3 * j + k] = weight * d[k];
    }
}

AffinePoseCostFunction::AffinePoseCostFunction(const std::vector<Point3D*>* points_,
                                               const std::vector<Float3>* positions_)
    : vnl_least_squares_function(12, static_cast<unsigned>(3 * positions_->size()), no_gradient), points(points_),
      positions(positions_), weight(kResidualScale)
{}

void AffinePoseCostFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    Matrix34 A;
    // Row-major order, matching how refineAffinePoseTransform packs and unpacks the twelve
    // unknowns.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            A(r, c) = x[4 * r + c];
    for (std::size_t j = 0; j < positions->size(); ++j) {
        const Point3D* point = (*points)[j];
        if (!point || !point->isValid()) {
            residuals[3 * j] = residuals[3 * j + 1] = residuals[3 * j + 2] = 0.0;
            continue;
        }
        const Float3& Y = (*positions)[j];
        const Vector3 d = euclidean(*point) - A * Vector4(Y[0], Y[1], Y[2], 1.0);
        for (int k = 0; k < 3; ++k)
            residuals[3 * j + k] = weight * d[k];
    }
}

// ---- refinements ----

void refinePoseTransform(Matrix34& transform, const std::vector<Feature*>& features, bool fixedScale)
{
    PoseCostFunction cost(&features, fixedScale);
    double s = 1.0;
    const vnl_vector<double> start = vectorFromSimilarity(transform, s);
    // Must be set before minimising, since the cost function uses this value in place of x[6] when
    // the scale is held. When the scale is free it is ignored.
    cost.scale = s;
    vnl_vector<double> x = start.extract(fixedScale ? 6 : 7);
    minimise(cost, x);
    transform = similarityMatrix(x, fixedScale ? s : x[6]);
}

bool refineFeaturePoseTransform(Matrix44& transform, const std::vector<Feature*>& features, bool fixedScale)
{
    const std::vector<Feature*> kept = usableFeatures(features);
    // Six features give 12 residuals, enough for the 6 or 7 unknowns.
    if (kept.size() < 6)
        return false;
    Matrix34 T = rows(transform);
    refinePoseTransform(T, kept, fixedScale);
    setRows(transform, T);
    return true;
}

// The scale is always free here, so the 7 unknowns call for at least three positions (9
// residuals). All pairs with a valid point take part; there is no rejection of outliers.
void refineRigidPoseTransform(Matrix34& transform, const std::vector<Point3D*>& points,
                              const std::vector<Float3>& positions)
{
    RigidPoseCostFunction cost(&points, &positions);
    double s = 1.0;
    vnl_vector<double> x = vectorFromSimilarity(transform, s);
    minimise(cost, x);
    transform = similarityMatrix(x, x[6]);
}

// Twelve unknowns call for at least four positions. The entries are free, so the result need not
// be a rotation with a scale.
void refineAffinePoseTransform(Matrix34& transform, const std::vector<Point3D*>& points,
                               const std::vector<Float3>& positions)
{
    AffinePoseCostFunction cost(&points, &positions);
    vnl_vector<double> x(12);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            x[4 * r + c] = transform(r, c);
    minimise(cost, x);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            transform(r, c) = x[4 * r + c];
}

// ---- six-point calculator ----

void SixPointLinearPoseCalculator::calculate(Matrix34& out, const Float3 points[6], const Float3 directions[6]) const
{
    // Three rows per point. Column 3 b + c of C belongs to R(b, c) and the columns of B to t, so
    // that C r + B t = 0 states that each moved point R X + t lies along its direction.
    vnl_matrix<double> C(18, 9, 0.0), B(18, 3, 0.0);
    for (int i = 0; i < 6; ++i) {
        const Vector3 d = widen(directions[i]);
        const double dd = squaredLength(directions[i]);
        Matrix33 Mi;
        // Mi = I - d d^T / |d|^2 removes the part along d, so Mi (R X + t) is zero exactly when
        // the moved point is parallel to d. Its rank is 2, so each point adds two independent
        // equations. A zero direction would divide by zero.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                Mi(r, c) = (r == c ? 1.0 : 0.0) - d[r] * d[c] / dd;
        const Vector3 X = widen(points[i]);
        for (int k = 0; k < 3; ++k) {
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c)
                    C(3 * i + k, 3 * b + c) = Mi(k, b) * X[c];
            for (int c = 0; c < 3; ++c)
                B(3 * i + k, c) = Mi(k, c);
        }
    }
    // The columns of U span those of B. Subtracting the part of C inside that span eliminates t
    // and leaves a homogeneous system in the nine entries of R alone.
    vnl_svd<double> svdB(B, 0.0);
    const vnl_matrix<double> U = svdB.U().extract(18, 3);
    const vnl_matrix<double> A = C - U * (U.transpose() * C);
    vnl_svd<double> svdA(A, 0.0);
    const vnl_vector<double> r = svdA.nullvector();
    Matrix33 Rm;
    for (int k = 0; k < 9; ++k)
        Rm(k / 3, k % 3) = r[k];
    // The null vector has an arbitrary length and only approximates a rotation on noisy data.
    // Replacing the singular values by ones gives the nearest orthogonal matrix.
    vnl_svd<double> svdR(Rm.as_ref(), 0.0);
    Matrix33 R = svdR.U() * svdR.V().transpose();
    // The null vector's sign is arbitrary too. Negating a 3 x 3 matrix flips its determinant, so
    // this turns R into a proper rotation.
    if (vnl_det(R) < 0.0)
        R *= -1.0;
    vnl_vector<double> rr(9);
    for (int k = 0; k < 9; ++k)
        rr[k] = R(k / 3, k % 3);
    // The translation is solved again from B t = -C r in the least-squares sense, with the
    // corrected rotation and not the raw null vector, so that R and t belong together.
    const vnl_vector<double> t = -svdB.solve(C * rr);
    out = fromLinear(R, Vector3(t[0], t[1], t[2]));
}

bool SixPointLinearPoseCalculator::calculateRobust(Matrix44& out, const std::vector<Feature*>& features) const
{
    out = identity44();
    float best = kLargestF;
    const int n = static_cast<int>(features.size());
    // This check has to come before drawSample, which cannot find six distinct indices among fewer
    // features.
    if (n < 6)
        return false;
    std::uint32_t seed = 0;
    std::vector<int> sample;
    std::vector<float> errors;
    for (int iteration = 0; iteration < numberOfSamples; ++iteration) {
        RobustSampling::drawSample(seed, n, 6, sample);
        Float3 points[6], directions[6];
        for (int k = 0; k < 6; ++k) {
            const Feature& f = *features[static_cast<std::size_t>(sample[static_cast<std::size_t>(k)])];
            const Matrix34& P = f.getCamera()->normalisedMatrix.P;
            vnl_svd<double> svd(P.as_ref(), 0.0);
            const FeaturePosition x = f.getNormalisedPosition();
            const vnl_vector<double> h = svd.pinverse() * vnl_vector<double>(Vector3(x.x, x.y, 1.0).as_ref());
            // A fourth coordinate of practically zero means a point at infinity, whose first three
            // coordinates already are a direction; they are then kept undivided.
            const double h3 = std::fabs(h[3]) > kSmallestNormalF ? h[3] : 1.0;
            directions[k] =
                Float3(static_cast<float>(h[0] / h3), static_cast<float>(h[1] / h3), static_cast<float>(h[2] / h3));
            points[k] = euclideanF(*f.getPoint3D());
        }
        Matrix34 candidate;
        calculate(candidate, points, directions);
        errors.clear();
        for (const Feature* f : features)
            if (f->getPoint3D() && f->getPoint3D()->isValid())
                errors.push_back(transformedError(*f, candidate));
        // median needs at least one value.
        if (errors.empty())
            continue;
        const float m = median(errors);
        // The strict comparison keeps the earlier of two equal candidates and turns down a median
        // that is NaN or infinite.
        if (best > m) {
            best = m;
            setRows(out, candidate);
        }
    }
    // False when no candidate ever had a usable median; out is then still the identity.
    return best < kLargestF;
}

// ---- three-point calculator ----

bool ThreePointLinearPoseCalculator::calculate(Matrix34& out, const Float3 positions[3], const Float3 points[3]) const
{
    // Any two coinciding points in either triple are refused, since their difference serves as a
    // divisor or as a frame axis.
    for (const Float3* P : {positions, points})
        if (squaredLength(P[1] - P[0]) < kSmallestNormalF || squaredLength(P[2] - P[0]) < kSmallestNormalF ||
            squaredLength(P[1] - P[2]) < kSmallestNormalF)
            return false;
    // Root of the mean of two squared length ratios, for the sides that meet at point 0. If both
    // sides are 2 long in points and 1 long in positions, this is sqrt((4 + 4) * 0.5) = 2.
    const float s = std::sqrt((squaredLength(points[1] - points[0]) / squaredLength(positions[1] - positions[0]) +
                               squaredLength(points[2] - points[0]) / squaredLength(positions[2] - positions[0])) *
                              0.5f);
    // Written as negated comparisons so that a NaN scale is refused as well.
    if (!(s >= kSmallestNormalF) || !(s <= kLargestF))
        return false;
    // Both triples get an orthonormal frame by the same recipe: along the first side, normal to
    // the plane, and the cross product of these two. The frames therefore share their handedness
    // and the matrix between them is a rotation, never a reflection.
    Vector3 frame[2][3];
    const Float3* triples[2] = {points, positions};
    for (int k = 0; k < 2; ++k) {
        const Float3* P = triples[k];
        const Vector3 e1 = widen(P[1] - P[0]);
        const Vector3 e2 = vnl_cross_3d(widen(P[2] - P[0]), widen(P[1] - P[0]));
        const Vector3 e3 = vnl_cross_3d(e1, e2);
        frame[k][0] = e1 / e1.magnitude();
        frame[k][1] = e2 / e2.magnitude();
        frame[k][2] = e3 / e3.magnitude();
    }
    // The sum of outer products carries each axis of the positions' frame onto the matching axis
    // of the points' frame.
    Matrix33 R(0.0);
    for (int k = 0; k < 3; ++k)
        R += outer_product(frame[0][k], frame[1][k]);
    const Matrix33 M = static_cast<double>(s) * R;
    if (!std::isfinite(M.frobenius_norm()))
        return false; // collinear points: no frame
    // Chosen so that positions[0] lands exactly on points[0]; the other two fit only as well as
    // the triangles are similar.
    const Vector3 t = widen(points[0]) - M * widen(positions[0]);
    out = fromLinear(M, t);
    return true;
}

bool ThreePointLinearPoseCalculator::calculateFromTwoPoints(Matrix34& out, const Float3& position0,
                                                            const Float3& point0, const Float3& position1,
                                                            const Float3& point1) const
{
    const float dy = squaredLength(position0 - position1), dx = squaredLength(point0 - point1);
    if (dy < kSmallestNormalF || dx < kSmallestNormalF)
        return false;
    const float s = std::sqrt(dx / dy);
    if (!(s >= kSmallestNormalF) || !(s <= kLargestF))
        return false;
    const Vector3 u = widen(point1 - point0).normalize();
    const Vector3 v = widen(position1 - position0).normalize();
    const Vector3 w = vnl_cross_3d(v, u);
    Matrix33 R;
    R.set_identity();
    // atan2 stays accurate near 0 and 180 degrees, where an arc cosine would not. For v = (1, 0,
    // 0) and u = (0, 1, 0), w is (0, 0, 1) and the angle is 90 degrees about z.
    const double angle = std::atan2(w.magnitude(), dot_product(v, u));
    // Parallel directions give no rotation axis. If they also point the same way, R stays the
    // identity. Two points leave the turn about their own line open, and this choice adds none.
    if (w.magnitude() > kSmallestNormalF)
        R = rotationFromAxisAngle(w / w.magnitude() * angle);
    else if (dot_product(v, u) < 0.0)
        R = rotationFromAxisAngle(perpendicular(u) * Quennel::Base::kPi); // opposite: a half-turn, not I
    const Matrix33 M = static_cast<double>(s) * R;
    out = fromLinear(M, widen(point0) - M * widen(position0));
    return true;
}

// One pair fixes a translation only, so scale 1 and no rotation are assumed.
bool ThreePointLinearPoseCalculator::calculateFromOnePoint(Matrix34& out, const Float3& position,
                                                           const Float3& point) const
{
    Matrix33 I;
    I.set_identity();
    out = fromLinear(I, widen(point - position));
    return true;
}

bool ThreePointLinearPoseCalculator::calculateRobust(Matrix34& out, const std::vector<Point3D*>& points,
                                                     const std::vector<Float3>& positions) const
{
    out = rows(identity44());
    // Surplus entries of the longer list are ignored. The points are dereferenced without a test,
    // so none of the first n may be null.
    const int n = static_cast<int>(std::min(points.size(), positions.size()));
    if (n == 0)
        return false;
    if (n == 1)
        return calculateFromOnePoint(out, positions[0], euclideanF(*points[0]));
    if (n == 2)
        return calculateFromTwoPoints(out, positions[0], euclideanF(*points[0]), positions[1], euclideanF(*points[1]));
    float best = kLargestF;
    std::uint32_t seed = 0;
    std::vector<int> sample;
    std::vector<float> errors(static_cast<std::size_t>(n));
    for (int iteration = 0; iteration < numberOfSamples; ++iteration) {
        RobustSampling::drawSample(seed, n, 3, sample);
        Float3 Y[3], X[3];
        for (int k = 0; k < 3; ++k) {
            const std::size_t i = static_cast<std::size_t>(sample[static_cast<std::size_t>(k)]);
            Y[k] = positions[i];
            X[k] = euclideanF(*points[i]);
        }
        Matrix34 candidate;
        // A degenerate sample uses up its iteration and is not drawn again, so data with many
        // collinear or coinciding triples gets fewer candidates than numberOfSamples.
        if (!calculate(candidate, Y, X))
            continue;
        for (int k = 0; k < n; ++k) {
            const Float3& Yk = positions[static_cast<std::size_t>(k)];
            const Vector3 d =
                euclidean(*points[static_cast<std::size_t>(k)]) - candidate * Vector4(Yk[0], Yk[1], Yk[2], 1.0);
            // Measured over all n pairs, not just the sample, so the median rewards a candidate
            // that fits at least about half of the data.
            errors[static_cast<std::size_t>(k)] = static_cast<float>(d.squared_magnitude());
        }
        const float m = median(errors);
        if (best > m) {
            best = m;
            out = candidate;
        }
    }
    return best < kLargestF;
}

// ---- operations ----

void findPoseTransformInliers(std::vector<Feature*>& inliers, const std::vector<Feature*>& features,
                              const Matrix34& transform)
{
    // Cleared before features is read, so the two arguments must be different lists. Features are
    // not filtered here: each one with a valid point also needs a camera.
    inliers.clear();
    // Features without a valid point keep this value and so fail any finite threshold, while the
    // indices stay in step with features.
    std::vector<float> errors(features.size(), kLargestF);
    std::vector<float> valid;
    for (std::size_t i = 0; i < features.size(); ++i) {
        const Point3D* p = features[i]->getPoint3D();
        if (!p || !p->isValid())
            continue;
        errors[i] = std::sqrt(transformedError(*features[i], transform));
        valid.push_back(errors[i]);
    }
    // The threshold follows the noise through the median but has a floor. Without it, nearly
    // perfect data would have a median close to zero and good features would be thrown out.
    float tau = std::sqrt(kMinInlierThresholdSquared);
    if (!valid.empty())
        tau = std::max(tau, kMedianToSigma * kInlierThresholdFactor * median(valid));
    for (std::size_t i = 0; i < features.size(); ++i)
        if (tau > errors[i])
            inliers.push_back(features[i]);
}

bool calculateFeaturePoseTransform(Matrix44& out, std::vector<Feature*>& inliers, const std::vector<Feature*>& features,
                                   bool fixedScale)
{
    out = identity44();
    inliers.clear();
    const std::vector<Feature*> kept = usableFeatures(features);
    if (kept.size() < 6)
        return false;
    SixPointLinearPoseCalculator calculator;
    calculator.numberOfSamples = kRobustSampleCount;
    Matrix44 estimate;
    if (!calculator.calculateRobust(estimate, kept))
        return false;
    Matrix34 S = rows(estimate);
    findPoseTransformInliers(inliers, kept, S);
    // With fewer inliers the sampled estimate is returned unrefined and the call still succeeds.
    // The inlier list is the one from before refinement; it is not recomputed.
    if (inliers.size() >= 6)
        refinePoseTransform(S, inliers, fixedScale);
    setRows(out, S);
    return true;
}

bool calculateRobustPoseTransform(Matrix44& out, std::set<Point3D*>& inlierPoints,
                                  const std::vector<Feature*>& features)
{
    std::vector<Feature*> inliers;
    const bool ok = calculateFeaturePoseTransform(out, inliers, features, true);
    inlierPoints.clear();
    // Several features may see the same point; the set keeps it once. After a failure the inlier
    // list is empty, and so is the set.
    for (Feature* f : inliers)
        inlierPoints.insert(f->getPoint3D());
    return ok;
}

bool calculateRigidPoseTransform(Matrix44& out, std::set<Point3D*>& inlierPoints, const std::vector<Point3D*>& points,
                                 const std::vector<Float3>& positions, const std::vector<Feature*>& features)
{
    out = identity44();
    inlierPoints.clear();
    if (points.size() != positions.size() || points.empty())
        return false;
    ThreePointLinearPoseCalculator calculator;
    calculator.numberOfSamples = kRobustSampleCount;
    Matrix34 T;
    if (!calculator.calculateRobust(T, points, positions))
        return false;
    setRows(out, T);
    // With a last row of (0, 0, 0, 1) the determinant is the cube of the scale, so a vanishing
    // scale is refused before the inversion; the negated test also refuses NaN.
    if (!(vnl_det(out) >= kSmallestNormalF)) {
        out = identity44();
        return false;
    }
    vnl_svd<double> svd(out.as_ref(), 0.0);
    // T took positions onto points; the inverse takes points onto positions, which is the
    // direction transformedError and refinePoseTransform apply to a feature's point. Its last row
    // is (0, 0, 0, 1) again, so rows() loses nothing.
    const Matrix44 inverse = svd.pinverse();
    Matrix34 S = rows(inverse);
    std::vector<Feature*> inliers;
    findPoseTransformInliers(inliers, features, S);
    // The scale is free here, unlike in calculateRobustPoseTransform. With fewer than six inliers
    // the inverse of the point fit is returned as it is.
    if (inliers.size() >= 6)
        refinePoseTransform(S, inliers, false);
    for (Feature* f : inliers)
        inlierPoints.insert(f->getPoint3D());
    out = identity44();
    setRows(out, S);
    return true;
}

// The result maps positions onto points, the opposite direction to calculateRigidPoseTransform.
bool calculatePointPoseTransform(Matrix44& out, const std::vector<Point3D*>& points,
                                 const std::vector<Float3>& positions)
{
    out = identity44();
    if (points.size() != positions.size() || points.empty())
        return false;
    ThreePointLinearPoseCalculator calculator;
    calculator.numberOfSamples = kRobustSampleCount;
    Matrix34 T;
    if (!calculator.calculateRobust(T, points, positions))
        return false;
    // One or two pairs give at most 6 residuals for 7 unknowns, so the closed-form result stands.
    // From three on, the refinement uses all pairs, including those the median had tolerated as
    // outliers.
    if (points.size() >= 3)
        refineRigidPoseTransform(T, points, positions);
    setRows(out, T);
    return true;
}

bool applyPoseTransform(const Matrix44& transform, const std::vector<Camera*>& cameras,
                        const std::vector<Point3D*>& points)
{
    vnl_svd<double> svd(transform.as_ref(), 0.0);
    const Matrix44 inverse = svd.pinverse();
    // Replacing P by P T and X by T^-1 X leaves P X, and with it the image positions, unchanged.
    // Cameras go first because the test further down sets a moved point against its moved camera.
    for (Camera* camera : cameras) {
        if (!camera->pixelMatrix.valid)
            continue;
        Matrix34 P = camera->normalisedMatrix.P * transform;
        // A projection matrix is defined only up to scale; dividing by the positive norm keeps its
        // sign.
        P /= P.frobenius_norm();
        camera->setNormalisedProjection(P);
    }
    for (Point3D* point : points) {
        if (!point->isValid())
            continue;
        const Vector4 X = inverse * point->getPositionDouble();
        HomogeneousPoint h{static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                           static_cast<float>(X[3])};
        // h and -h are the same homogeneous point, but the sign matters to isPointBehind. The
        // first camera in the track with a valid pixel matrix decides it; later ones are not
        // asked, and without such a camera the sign stays as it came.
        if (const Track* track = point->getTrack()) {
            for (const Feature* f : track->getFeatures()) {
                const Camera* c = f->getCamera();
                if (!c || !c->pixelMatrix.valid)
                    continue;
                if (c->isPointBehind(h))
                    h = {-h.X, -h.Y, -h.Z, -h.W};
                break;
            }
        }
        // The point is stored as a unit 4-vector: (0, 0, 3, 4) has length 5 and becomes (0, 0,
        // 0.6, 0.8). The positive divisor keeps the sign chosen above.
        const float length = std::sqrt(h.X * h.X + h.Y * h.Y + h.Z * h.Z + h.W * h.W);
        point->setPosition(h.X / length, h.Y / length, h.Z / length, h.W / length);
    }
    return true;
}

} // namespace MultiView
} // namespace Quennel
