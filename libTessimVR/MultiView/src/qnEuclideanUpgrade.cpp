/*
 * Finds the 4 x 4 matrix H that turns a projective reconstruction into a metric one, and applies
 * it. upgradeToMetric first settles signs, then computeMetricUpgrade normalises the cameras,
 * estimates a quadric Q linearly, refines it by Levenberg-Marquardt and fixes the sign and
 * handedness of H. Only then does transformSequence rewrite points and cameras. The sequence
 * reached through the options is the shared state; computing H only reads it, while orienting and
 * transforming change it.
 */
#include "qnEuclideanUpgrade.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnSequence.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cstdio>

namespace Quennel {
namespace MultiView {

namespace {

Matrix34 fixed34(const vnl_matrix<double>& P)
{
    Matrix34 M;
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            M(r, c) = P(r, c);
    return M;
}

vnl_matrix<double> dynamic(const Matrix34& P) { return P.as_ref(); }

vnl_matrix<double> pseudoInverse(const vnl_matrix<double>& M) { return vnl_svd<double>(M, 0.0).pinverse(); }

// The intrinsics are read from the upgraded camera P H, since P alone is only projective.
Matrix33 calibrationOf(const vnl_matrix<double>& P, const vnl_matrix<double>& H)
{
    CameraMatrix m;
    m.setProjection(fixed34(P * H));
    return m.K;
}

vnl_vector<double> positionOf(const Point3D& p)
{
    const Vector4 X = p.getPositionDouble();
    return X.as_ref();
}

// Valid points, and those whose H^-1 X has a negative fourth coordinate.
void countBehind(const std::vector<Point3D*>& points, const vnl_matrix<double>& Hinv, int& valid, int& behind)
{
    valid = 0;
    behind = 0;
    for (const Point3D* p : points) {
        if (!p->isValid())
            continue;
        ++valid;
        // The fourth coordinate of H^-1 X changes sign across the plane that H sends to infinity.
        // The count means something only if the points' own signs agree, which is why orientation
        // comes first.
        if ((Hinv * positionOf(*p))[3] < 0.0)
            ++behind;
    }
}

// Steps shared by upgradeToMetric and applyUpgrade: points, cameras, signs.
void transformSequence(const StructureAndMotionOptions& options, const vnl_matrix<double>& H)
{
    Sequence& sequence = *options.sequence;
    // Points take H^-1 and cameras take H, so P H H^-1 X = P X and the image projections stay the
    // same.
    const vnl_matrix<double> Hinv = pseudoInverse(H);
    for (Point3D* p : sequence.getPoints()) {
        if (!p->isValid())
            continue;
        vnl_vector<double> X = Hinv * positionOf(*p);
        // Unit length over all four coordinates, keeping the sign H^-1 gives.
        X /= X.magnitude();
        p->setPosition(static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                       static_cast<float>(X[3]));
    }
    for (Camera* c : sequence.getCameras())
        if (c->pixelMatrix.valid)
            c->setPixelProjection(fixed34(dynamic(c->pixelMatrix.P) * H));
    // Comes last because the transform has replaced the matrices and positions on which the
    // earlier orientation rested.
    orientSequence(options);
}

} // namespace

CalibrationLeastSquaresFunction::CalibrationLeastSquaresFunction(const CameraList* cameraList, bool nodalModel)
    : vnl_least_squares_function(nodalModel ? 6 : 10, 5 * static_cast<unsigned>(cameraList->size()) + 1,
                                 vnl_least_squares_function::no_gradient),
      cameras(cameraList), focalPriors(cameraList->size(), 1.0), nodal(nodalModel)
{}

// The nodal model has six unknowns, and entries 3, 6, 8 and 9 of the ten stay zero. Dividing by
// the length of x removes the free scale, so x and 2x give the same quadric; x must not be zero.
vnl_matrix<double> CalibrationLeastSquaresFunction::quadricFromParameters(const vnl_vector<double>& x) const
{
    vnl_vector<double> q(10, 0.0);
    if (nodal) {
        q[0] = x[0];
        q[1] = x[1];
        q[2] = x[2];
        q[4] = x[3];
        q[5] = x[4];
        q[7] = x[5];
    } else {
        q = x;
    }
    q /= x.magnitude();
    return quadricFromVector(q);
}

// The overall sign of H is still open here, so the smaller side counts as split off. With 100
// valid points, 97 behind and 3 behind both give 3.
int CalibrationLeastSquaresFunction::splitPoints(const vnl_matrix<double>& H) const
{
    int valid = 0, behind = 0;
    countBehind(*points, pseudoInverse(H), valid, behind);
    return std::min(behind, valid - behind);
}

void CalibrationLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    const vnl_matrix<double> H = upgradeFromQuadric(quadricFromParameters(x));
    const unsigned n = static_cast<unsigned>(cameras->size());
    for (unsigned k = 0; k < n; ++k) {
        const Matrix33 K = calibrationOf((*cameras)[k], H);
        // Expresses errors relative to the focal length. With K(0, 0) = K(1, 1) = 1, s is 500, so
        // a principal point offset of 0.02 costs 10, while a skew of 0.02 costs 100 through its
        // extra factor 10.
        const double s = 1000.0 / (K(0, 0) + K(1, 1));
        fx[5 * k] = 10.0 * s * K(0, 1);
        fx[5 * k + 1] = s * K(0, 2);
        fx[5 * k + 2] = s * K(1, 2);
        fx[5 * k + 3] = s * (K(1, 1) / K(0, 0) - 1.0);
        fx[5 * k + 4] = 10.0 * s * (K(0, 0) - focalPriors[k]);
    }
    // Each point split off beyond the baseline adds 1000: a baseline of 2 and a count of 5 give
    // 3000. Fewer than the baseline earns nothing, and without setPoints the residual is 0.
    fx[5 * n] = points ? 1000.0 * std::max(0, splitPoints(H) - pointBaseline) : 0.0;
}

// Keeps the pointer, so the list must outlive the minimisation. The baseline is measured at the
// starting H, so splits already present there are not punished.
void CalibrationLeastSquaresFunction::setPoints(const std::vector<Point3D*>* pointList, const vnl_matrix<double>& H)
{
    points = pointList;
    pointBaseline = splitPoints(H);
}

void orientSequence(const StructureAndMotionOptions& options)
{
    Sequence& sequence = *options.sequence;
    for (Camera* c : sequence.getCameras()) {
        // All flags are cleared before the flood starts, because Point3D::orientCameras skips a
        // camera that is already flagged.
        c->pointsOriented = false;
        if (c->normalisedMatrix.valid && !c->normalisedMatrix.isRotationRightHanded())
            c->setNormalisedProjection(-c->normalisedMatrix.P);
    }
    for (Point3D* p : sequence.getPoints())
        p->setMarked(false);
    for (Camera* c : sequence.getCameras()) {
        if (!c->normalisedMatrix.valid)
            continue;
        if (!c->normalisedMatrix.isRotationRightHanded())
            c->setNormalisedProjection(-c->normalisedMatrix.P);
        // The first valid camera is the only seed. Its flag is set before orientPoints so that the
        // flood does not flip it again.
        c->pointsOriented = true;
        c->orientPoints();
        break;
    }
}

// Appends K^-1 P for each camera with a valid pixel matrix, so list indices can differ from
// sequence indices. Removing an approximate K brings the remaining focal length near 1 and the
// principal point near 0, which the residuals expect. Without a prior, the first camera's size
// sets the guess for all: 720 x 576 gives 1296.
void collectNormalisedCameras(const StructureAndMotionOptions& options, CameraList& list)
{
    const std::vector<Camera*>& cameras = options.sequence->getCameras();
    if (cameras.empty())
        return;
    const double guess = cameras.front()->box.width() + cameras.front()->box.height();
    for (const Camera* c : cameras) {
        if (!c->pixelMatrix.valid)
            continue;
        // With the prior flag an unknown focal length (-1) is taken as it stands, as the
        // solvers have always done; they set the flag only with known focal lengths.
        const double f = options.focalLengthPrior ? c->knownFocalLength : guess;
        vnl_matrix<double> K(3, 3, 0.0);
        K(0, 0) = f;
        K(0, 2) = c->box.width() / 2.0;
        K(1, 1) = f * c->pixelAspect;
        K(1, 2) = c->box.height() / 2.0;
        K(2, 2) = 1.0;
        list.push_back(pseudoInverse(K) * dynamic(c->pixelMatrix.P));
    }
}

void refineUpgrade(vnl_matrix<double>& H, const StructureAndMotionOptions& options, const CameraList& cameras,
                   vnl_matrix<double>& Q)
{
    H = upgradeFromQuadric(Q);
    // With fewer than three cameras the linear result stands and Q is left as it came.
    if (cameras.size() < 3)
        return;
    const bool nodal = options.motionType == 0;
    const bool focalKnown = options.fixedFocalLength || options.focalLengthPrior;
    std::vector<Point3D*>* points = &options.sequence->getPoints();

    CalibrationLeastSquaresFunction objective(&cameras, nodal);
    // With unknown focal lengths each camera is held near its own linear estimate; otherwise the
    // priors keep the constructor's 1.0.
    if (!focalKnown) {
        const vnl_matrix<double> H0 = upgradeFromQuadric(Q);
        for (std::size_t k = 0; k < cameras.size(); ++k)
            objective.focalPriors[k] = calibrationOf(cameras[k], H0)(0, 0);
    }
    objective.setPoints(points, H);
    const vnl_vector<double> q = vectorFromQuadric(Q);
    vnl_vector<double> x = q;
    // Packs the entries that quadricFromParameters unpacks; both index lists must stay in step.
    if (nodal) {
        x.set_size(6);
        x[0] = q[0];
        x[1] = q[1];
        x[2] = q[2];
        x[3] = q[4];
        x[4] = q[5];
        x[5] = q[7];
    }
    {
        vnl_levenberg_marquardt lm(objective);
        lm.minimize(x);
    }
    Q = objective.quadricFromParameters(x);
    H = upgradeFromQuadric(Q);

    // A second fit starts from the first result and pulls all cameras towards one focal length.
    // Estimates 0.9, 1.0 and 1.1 give each the prior 1.0; this is a weighted residual, so small
    // differences can remain.
    if (options.commonFocalLength && !focalKnown) {
        double mean = 0.0;
        for (const vnl_matrix<double>& P : cameras)
            mean += calibrationOf(P, H)(0, 0);
        mean /= static_cast<double>(cameras.size());
        CalibrationLeastSquaresFunction shared(&cameras, nodal);
        std::fill(shared.focalPriors.begin(), shared.focalPriors.end(), mean);
        shared.setPoints(points, H);
        vnl_levenberg_marquardt lm(shared);
        lm.minimize(x);
        Q = shared.quadricFromParameters(x);
        H = upgradeFromQuadric(Q);
    }
}

bool computeMetricUpgrade(const StructureAndMotionOptions& options, vnl_matrix<double>& H)
{
    // Set before any early return, so a failing call leaves the identity.
    H.set_size(4, 4);
    H.set_identity();
    const bool diagnostics = options.printDiagnostics || options.printDetails;
    const unsigned minimum = options.motionType == 0 ? 2 : 3;
    CameraList cameras;
    collectNormalisedCameras(options, cameras);
    if (cameras.size() < minimum) {
        if (diagnostics)
            qnDiagnostic("Insufficient cameras for calibration, at least %d frames required",
                         static_cast<int>(minimum));
        return false;
    }
    const bool focalKnown = options.fixedFocalLength || options.focalLengthPrior;
    vnl_matrix<double> Q;
    double cost = 0.0;
    bool calibrated = false;
    if (options.motionType == 0)
        calibrated = estimateAbsoluteQuadric(NodalLinearAutoCalibrater(), cameras, focalKnown, Q, cost);
    else
        calibrated = estimateAbsoluteQuadric(FreeLinearAutoCalibrater(), cameras, focalKnown, Q, cost);
    if (!calibrated) {
        if (diagnostics)
            qnDiagnostic("Calibration failed with %d frames", static_cast<int>(cameras.size()));
        return false;
    }
    vnl_matrix<double> upgrade;
    refineUpgrade(upgrade, options, cameras, Q);

    const vnl_matrix<double> Hinv = pseudoInverse(upgrade);
    int negativeCameras = 0;
    for (const vnl_matrix<double>& P : cameras) {
        const Vector4 C = projectionCentre(fixed34(P));
        const vnl_vector<double> c = C.as_ref();
        if ((Hinv * c)[3] < 0.0)
            ++negativeCameras;
    }
    int validPoints = 0, negativePoints = 0;
    countBehind(options.sequence->getPoints(), Hinv, validPoints, negativePoints);
    // Negating H negates H^-1 and with it each fourth coordinate. This happens when exactly one of
    // the two tests holds: with 80 of 100 valid points negative, 80 > 50 is true, so H flips if no
    // camera centre is negative and stays if one is.
    if ((negativePoints > validPoints / 2) != (negativeCameras > 0))
        upgrade *= -1.0;

    // Must follow the sign choice, since multiplying H by -1 also reverses the sign of its 3 x 3
    // determinant.
    fixUpgradeHandedness(upgrade);
    H = upgrade;
    return true;
}

void fixUpgradeHandedness(vnl_matrix<double>& H)
{
    // Single precision, as the cameras' own handedness test: a determinant that rounds to 0
    // counts as left-handed.
    float r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = static_cast<float>(H(i, j));
    const float det = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) * r[2][0] +
                      (r[0][2] * r[1][0] - r[0][0] * r[1][2]) * r[2][1] +
                      (r[0][0] * r[1][1] - r[0][1] * r[1][0]) * r[2][2];
    // Negating a whole column mirrors one axis of the new frame and reverses the determinant. The
    // negated comparison also sends NaN this way.
    if (!(det > 0.0f))
        for (unsigned i = 0; i < 4; ++i)
            H(i, 2) = -H(i, 2);
}

// Applies an H obtained beforehand, for example from computeMetricUpgrade. The sequence must be
// set, as it is not tested here.
void applyUpgrade(const StructureAndMotionOptions& options, const vnl_matrix<double>& H)
{
    transformSequence(options, H);
}

bool upgradeToMetric(const StructureAndMotionOptions& options)
{
    if (!options.sequence)
        return false;
    // The point counts in the refinement depend on consistent signs, so this precedes the
    // computation. If that fails, the sequence stays oriented but not upgraded.
    orientSequence(options);
    vnl_matrix<double> H;
    if (!computeMetricUpgrade(options, H))
        return false;
    transformSequence(options, H);
    return true;
}

} // namespace MultiView
} // namespace Quennel
