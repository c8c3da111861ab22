/*
 * Finds the quadric that turns a projective reconstruction into a metric one, using linear
 * constraints on each camera's image w = P Q P^T. autoCalibrate picks the camera model, and
 * estimateAbsoluteQuadric builds one constraint matrix and solves it under a range of focal
 * weights. Each solve takes a null vector twice, the second time with rows rescaled from the first
 * result, and forces the quadric to rank three. Each candidate gives an upgrade H, which the model
 * may reject; the rest compete on how close the upgraded calibrations come to K = I. No state is
 * kept between calls.
 */
#include "qnAutoCalibration.h"

#include "libTessimVR/MultiView/qnCameraMatrix.h"

#include <vnl/algo/vnl_svd.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Rows k of the constraint matrix in the order focal, focal, aspect, skew, principal point.
template <class Calibrater>
vnl_matrix<double> constraintMatrix(const Calibrater& calibrater, const CameraList& cameras, unsigned columns)
{
    vnl_matrix<double> A(6 * static_cast<unsigned>(cameras.size()), columns, 0.0);
    for (unsigned k = 0; k < cameras.size(); ++k) {
        const vnl_matrix<double>& P = cameras[k];
        const vnl_vector<double> c00 = calibrater.quadricCoefficients(P, 0, 0);
        const vnl_vector<double> c11 = calibrater.quadricCoefficients(P, 1, 1);
        const vnl_vector<double> c22 = calibrater.quadricCoefficients(P, 2, 2);
        A.set_row(6 * k, c00 - c22);
        A.set_row(6 * k + 1, c11 - c22);
        // This is the second row minus the first, so it adds no new equation. It has its own
        // weight, though, and still holds the aspect ratio when a large focal weight fades the two
        // focal rows.
        A.set_row(6 * k + 2, c00 - c11);
        A.set_row(6 * k + 3, calibrater.quadricCoefficients(P, 0, 1));
        A.set_row(6 * k + 4, calibrater.quadricCoefficients(P, 0, 2));
        A.set_row(6 * k + 5, calibrater.quadricCoefficients(P, 1, 2));
    }
    return A;
}

vnl_vector<double> weightedNullVector(const vnl_matrix<double>& constraints, const vnl_vector<double>& weights,
                                      double focalWeight)
{
    vnl_matrix<double> A = constraints;
    // Rows are divided by these values, so a smaller value means a stronger constraint: skew at
    // 0.01 counts ten times as much as aspect or principal point at 0.1. A negative camera weight
    // only flips the sign of its six rows, which leaves the null vector unchanged.
    const double rowScale[6] = {focalWeight, focalWeight, 0.1, 0.01, 0.1, 0.1};
    for (unsigned k = 0; k < weights.size() && 6 * k + 5 < A.rows(); ++k)
        for (unsigned r = 0; r < 6; ++r)
            A.scale_row(6 * k + r, 1.0 / (weights[k] * rowScale[r]));
    vnl_svd<double> svd(A, 0.0);
    return svd.nullvector();
}

// Spreads the conic's upper triangle over the ten-value order. Places 3, 6, 8 and 9 stay zero, so
// the fourth row and column of Q vanish and its rank is at most three.
vnl_vector<double> nodalToTen(const vnl_vector<double>& w)
{
    vnl_vector<double> q(10, 0.0);
    q[0] = w[0];
    q[1] = w[1];
    q[2] = w[2];
    q[4] = w[3];
    q[5] = w[4];
    q[7] = w[5];
    return q;
}

// p2 Q p2^T of every camera: the scale of w22 under Q.
void thirdRowWeights(vnl_vector<double>& weights, const vnl_matrix<double>& Q, const CameraList& cameras)
{
    weights.set_size(static_cast<unsigned>(cameras.size()));
    for (unsigned k = 0; k < cameras.size(); ++k) {
        const vnl_vector<double> p2 = cameras[k].get_row(2);
        weights[k] = dot_product(p2, Q * p2);
    }
}

template <class Calibrater>
vnl_matrix<double> twoPassSolve(const Calibrater& calibrater, const CameraList& cameras,
                                const vnl_matrix<double>& constraints, double focalWeight)
{
    // The scale of each w is unknown at first, so the first pass weights all cameras equally.
    vnl_vector<double> weights(static_cast<unsigned>(cameras.size()), 1.0);
    vnl_matrix<double> Q;
    calibrater.solveWeighted(constraints, weights, focalWeight, Q);
    enforceRankThree(Q);
    // Dividing by w22 makes the second pass measure relative errors such as w00 / w22 - 1, so a
    // camera matrix with large entries no longer dominates the solution.
    thirdRowWeights(weights, Q, cameras);
    calibrater.solveWeighted(constraints, weights, focalWeight, Q);
    enforceRankThree(Q);
    return Q;
}

Matrix34 fixed34(const vnl_matrix<double>& P)
{
    Matrix34 M;
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            M(r, c) = P(r, c);
    return M;
}

} // namespace

// Returns c such that c . q = p_i Q p_j^T. An off-diagonal unknown occurs twice in Q, hence the
// sums. For rows (1, 2, 0, 0) and (3, 4, 0, 0), c0 = 3, c1 = 4 + 6 = 10 and c4 = 8; with those
// three unknowns at 1 the result is 21 = 3 * 7.
vnl_vector<double> FreeLinearAutoCalibrater::quadricCoefficients(const vnl_matrix<double>& P, int i, int j) const
{
    const double a[4] = {P(i, 0), P(i, 1), P(i, 2), P(i, 3)};
    const double b[4] = {P(j, 0), P(j, 1), P(j, 2), P(j, 3)};
    vnl_vector<double> c(10);
    c[0] = a[0] * b[0];
    c[1] = a[0] * b[1] + a[1] * b[0];
    c[2] = a[0] * b[2] + a[2] * b[0];
    c[3] = a[0] * b[3] + a[3] * b[0];
    c[4] = a[1] * b[1];
    c[5] = a[1] * b[2] + a[2] * b[1];
    c[6] = a[1] * b[3] + a[3] * b[1];
    c[7] = a[2] * b[2];
    c[8] = a[2] * b[3] + a[3] * b[2];
    c[9] = a[3] * b[3];
    return c;
}

vnl_matrix<double> FreeLinearAutoCalibrater::buildConstraintMatrix(const CameraList& cameras) const
{
    return constraintMatrix(*this, cameras, 10);
}

void FreeLinearAutoCalibrater::solveWeighted(const vnl_matrix<double>& constraints, const vnl_vector<double>& weights,
                                             double focalWeight, vnl_matrix<double>& Q) const
{
    Q = quadricFromVector(weightedNullVector(constraints, weights, focalWeight));
}

void FreeLinearAutoCalibrater::computeWeights(vnl_vector<double>& weights, const vnl_matrix<double>& Q,
                                              const CameraList& cameras) const
{
    thirdRowWeights(weights, Q, cameras);
}

vnl_matrix<double> FreeLinearAutoCalibrater::solve(const CameraList& cameras, const vnl_matrix<double>& constraints,
                                                   double focalWeight) const
{
    return twoPassSolve(*this, cameras, constraints, focalWeight);
}

bool FreeLinearAutoCalibrater::isValidUpgrade(const vnl_matrix<double>& H, const CameraList& cameras) const
{
    std::size_t ahead = 0;
    for (const vnl_matrix<double>& P : cameras) {
        const Vector4 C = projectionCentre(fixed34(P * H));
        if (C[3] > 0.0)
            ++ahead;
    }
    // Accepting none as well as all makes the test independent of the overall sign of the centres.
    // A centre with W = 0 counts as not ahead.
    return ahead == 0 || ahead == cameras.size();
}

// The fourth column of P is ignored. The order 00, 01, 02, 11, 12, 22 must match the one
// nodalToTen unpacks.
vnl_vector<double> NodalLinearAutoCalibrater::quadricCoefficients(const vnl_matrix<double>& P, int i, int j) const
{
    const double a[3] = {P(i, 0), P(i, 1), P(i, 2)};
    const double b[3] = {P(j, 0), P(j, 1), P(j, 2)};
    vnl_vector<double> c(6);
    c[0] = a[0] * b[0];
    c[1] = a[0] * b[1] + a[1] * b[0];
    c[2] = a[0] * b[2] + a[2] * b[0];
    c[3] = a[1] * b[1];
    c[4] = a[1] * b[2] + a[2] * b[1];
    c[5] = a[2] * b[2];
    return c;
}

vnl_matrix<double> NodalLinearAutoCalibrater::buildConstraintMatrix(const CameraList& cameras) const
{
    return constraintMatrix(*this, cameras, 6);
}

void NodalLinearAutoCalibrater::solveWeighted(const vnl_matrix<double>& constraints, const vnl_vector<double>& weights,
                                              double focalWeight, vnl_matrix<double>& Q) const
{
    Q = quadricFromVector(nodalToTen(weightedNullVector(constraints, weights, focalWeight)));
}

void NodalLinearAutoCalibrater::computeWeights(vnl_vector<double>& weights, const vnl_matrix<double>& Q,
                                               const CameraList& cameras) const
{
    thirdRowWeights(weights, Q, cameras);
}

vnl_matrix<double> NodalLinearAutoCalibrater::solve(const CameraList& cameras, const vnl_matrix<double>& constraints,
                                                    double focalWeight) const
{
    return twoPassSolve(*this, cameras, constraints, focalWeight);
}

bool NodalLinearAutoCalibrater::isValidUpgrade(const vnl_matrix<double>&, const CameraList&) const { return true; }

bool estimateAbsoluteQuadric(const LinearAutoCalibrater& calibrater, const CameraList& cameras, bool focalKnown,
                             vnl_matrix<double>& Q, double& cost)
{
    // The constraints do not depend on the focal weight, so one matrix serves the whole sweep.
    const vnl_matrix<double> constraints = calibrater.buildConstraintMatrix(cameras);
    cost = 0.0;
    bool found = false;
    double bestCost = 0.0;
    vnl_vector<double> best;
    for (int i = 0; i < 32; ++i) {
        // Runs from 0.1 at i = 0 to about 1094 at i = 31, from holding the focal length close to
        // the guess to leaving it almost free.
        const double focalWeight = 0.1 * std::exp(0.3 * i);
        const vnl_matrix<double> candidate = calibrater.solve(cameras, constraints, focalWeight);
        Q = candidate;
        const vnl_matrix<double> H = upgradeFromQuadric(candidate);
        if (!calibrater.isValidUpgrade(H, cameras))
            continue;
        double c = 0.0;
        for (const vnl_matrix<double>& P : cameras) {
            CameraMatrix m;
            m.setProjection(fixed34(P * H));
            const Matrix33& K = m.K;
            const double sum = K(0, 0) + K(1, 1), sum2 = sum * sum;
            // Zero for K = I. With both focal lengths 1 and the principal point at (0.1, 0), the
            // camera adds 0.01 / 4 = 0.0025. Dividing by the squared focal sum keeps a long focal
            // length from being penalised for a proportionally larger offset.
            c += (K(0, 2) * K(0, 2) + K(1, 2) * K(1, 2) + 100.0 * K(0, 1) * K(0, 1) +
                  (K(1, 1) / K(0, 0) - 1.0) * (K(1, 1) / K(0, 0) - 1.0)) /
                 sum2;
            // Without this term a focal length of 2 costs nothing. With it, focal lengths of 1.2
            // add 100 * 0.04 / 5.76, about 0.69.
            if (focalKnown)
                c += 100.0 * (K(0, 0) - 1.0) * (K(0, 0) - 1.0) / sum2;
        }
        if (!found || bestCost > c) {
            found = true;
            bestCost = c;
            cost = c;
            best = vectorFromQuadric(candidate);
        }
    }
    // cost is still 0 here, so it means something only when the result is true.
    if (!found)
        return false;
    Q = quadricFromVector(best);
    return true;
}

bool autoCalibrate(const StructureAndMotionOptions& options, const CameraList& cameras, vnl_matrix<double>& Q)
{
    // A known focal length affects only the choice between candidates, not the linear solve.
    // Motion types other than 0 all use the free model.
    const bool focalKnown = options.fixedFocalLength || options.focalLengthPrior;
    double cost = 0.0;
    if (options.motionType == 0)
        return estimateAbsoluteQuadric(NodalLinearAutoCalibrater(), cameras, focalKnown, Q, cost);
    return estimateAbsoluteQuadric(FreeLinearAutoCalibrater(), cameras, focalKnown, Q, cost);
}

vnl_matrix<double> quadricFromVector(const vnl_vector<double>& q)
{
    vnl_matrix<double> Q(4, 4);
    unsigned n = 0;
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = r; c < 4; ++c) {
            Q(r, c) = q[n];
            Q(c, r) = q[n];
            ++n;
        }
    return Q;
}

vnl_vector<double> vectorFromQuadric(const vnl_matrix<double>& Q)
{
    vnl_vector<double> q(10);
    unsigned n = 0;
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = r; c < 4; ++c)
            q[n++] = Q(r, c);
    return q;
}

// Drops the smallest singular value, the last one since they come in descending order. Rebuilding
// from both U and V keeps the signs of the eigenvalues. Q must not be zero, as it is divided by
// its norm.
void enforceRankThree(vnl_matrix<double>& Q)
{
    normaliseMatrix(Q);
    vnl_svd<double> svd(Q, 0.0);
    vnl_matrix<double> W(4, 4, 0.0);
    for (unsigned i = 0; i < 3; ++i)
        W(i, i) = svd.W(i);
    Q = svd.U() * W * svd.V().transpose();
    normaliseMatrix(Q);
}

vnl_matrix<double> upgradeFromQuadric(const vnl_matrix<double>& Q)
{
    vnl_svd<double> svd(Q, 0.0);
    vnl_matrix<double> D(4, 4, 0.0);
    // A null vector has an arbitrary sign, so Q may arrive negated. Singular values are not
    // negative, so the roots exist, and H diag(1, 1, 1, 0) H^T is the same for Q and -Q.
    for (unsigned i = 0; i < 3; ++i)
        D(i, i) = std::sqrt(svd.W(i));
    vnl_matrix<double> H = svd.U() * D;
    // The fourth column of U * D is zero; without this entry H would be singular.
    H(3, 3) = 1.0;
    return H;
}

void constrainQuadric(vnl_matrix<double>& Q)
{
    Q /= Q(2, 2);
    const double a = 0.5 * (Q(0, 0) + Q(1, 1));
    const double q03 = Q(0, 3), q13 = Q(1, 3), q23 = Q(2, 3);
    vnl_matrix<double> R(4, 4, 0.0);
    R(0, 0) = a;
    R(1, 1) = a;
    R(2, 2) = 1.0;
    R(0, 3) = R(3, 0) = q03;
    R(1, 3) = R(3, 1) = q13;
    R(2, 3) = R(3, 2) = q23;
    // Makes the last column a combination of the first three, which keeps the rank at three. For a
    // = 4, q03 = 2, q13 = 0 and q23 = 1 it gives 4 / 4 + 1 = 2. Both Q(2, 2) and a must be
    // nonzero.
    R(3, 3) = (q03 * q03 + q13 * q13) / a + q23 * q23;
    Q = R;
    normaliseMatrix(Q);
}

void normaliseMatrix(vnl_matrix<double>& M) { M /= M.frobenius_norm(); }

} // namespace MultiView
} // namespace Quennel
