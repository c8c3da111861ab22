/*
 * Recovers where the cameras of a rig stand, given their rotations and the feature tracks shared
 * by pairs. For each pair, tracks become matches between two scratch cameras, a fundamental matrix
 * is fitted to them, and from it a refined essential matrix and a unit baseline are stored in the
 * pair. calculateRigShape chains these baselines along the tree into a first layout.
 * calculatePositions starts from the positions the rig holds and adjusts them together against the
 * stored essential matrices and a spherical shape. The pairs therefore have to be solved before
 * either of these two steps.
 */
#include "libTessimVR/Rig/qnCameraRigPositionSolver.h"

#include "libTessimVR/Rig/qnRigRotationSolver.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"

#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFundamentalMatrixCalculator.h"
#include <libTessimVR/Base/qnLibraryException.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix_fixed.h>

#include <cmath>
#include <memory>

namespace Quennel {
namespace Research {

namespace {
constexpr const char* kThisFile = "qnCameraRigPositionSolver";
constexpr int kZeroTranslationLine = 71;
constexpr double kPi = 3.14159265358979323846;

// Owns the matches that createMatches allocates and frees them on every way out, exceptions
// included. Copying is disabled because two copies would delete the same pointers.
struct OwnedMatches {
    std::vector<MultiView::FeatureMatch*> matches;
    OwnedMatches() = default;
    OwnedMatches(const OwnedMatches&) = delete;
    OwnedMatches& operator=(const OwnedMatches&) = delete;
    ~OwnedMatches()
    {
        for (MultiView::FeatureMatch* m : matches)
            delete m;
    }
};

double frobenius(const Matrix33d& M) { return M.frobenius_norm(); }

// A singular calibration gives a zero matrix instead of a division by zero. The fundamental matrix
// built from it is then zero as well, and f reports zero for each match.
Matrix33d inverseOrZero(const Matrix33d& M)
{
    if (vnl_det(M) == 0.0)
        return Matrix33d(0.0);
    return vnl_inverse(M);
}

// A projection matrix is defined only up to scale, so dividing by the norm does not change where
// points land. A zero matrix is passed through.
MultiView::Matrix34 normalisedBy(const MultiView::Matrix34& P)
{
    const double n = P.frobenius_norm();
    return n > 0.0 ? P / n : P;
}
} // namespace

// Builds the matrix for which crossMatrix(v) * w is the cross product of v and w.
Matrix33d crossMatrix(const vnl_double_3& v)
{
    Matrix33d m(0.0);
    m(0, 1) = -v[2];
    m(0, 2) = v[1];
    m(1, 0) = v[2];
    m(1, 2) = -v[0];
    m(2, 0) = -v[1];
    m(2, 1) = v[0];
    return m;
}

// Essential matrix least squares -------------------------------------------------------------

EssentialMatrixLeastSquaresFunction::EssentialMatrixLeastSquaresFunction(
    const std::vector<MultiView::FeatureMatch*>& matches)
    : vnl_least_squares_function(5, static_cast<unsigned>(matches.size()), no_gradient), matches_(matches)
{
    M1_.set_identity();
    M2_.set_identity();
}

void EssentialMatrixLeastSquaresFunction::initialise(vnl_vector<double>& x, const Matrix33d& KA, const Matrix33d& KB,
                                                     const Matrix33d& R, const vnl_double_3& t)
{
    x.set_size(5);
    M1_ = inverseOrZero(KA);
    // The transposed inverse, because a fundamental matrix is KB^-T [t]x R KA^-1.
    M2_ = inverseOrZero(KB).transpose();
    fixed_ = 0;
    // The largest component of t is held fixed and the other two become ratios to it, which start
    // within -1 and 1. For t = (0.6, 0, -0.8), component 2 is fixed, s_ is -0.8 and the ratios are
    // -0.75 and 0.
    for (unsigned i = 1; i < 3; ++i)
        if (std::abs(t[i]) >= std::abs(t[fixed_]))
            fixed_ = i;
    s_ = t[fixed_];
    // Written as a negated comparison so that a NaN in s_ is rejected along with zero.
    if (!(std::abs(s_) > 0.0))
        throw Exceptions::AssertionFailed("unknown()", kThisFile, kZeroTranslationLine, "max > 0.0");
    const vnl_double_3 r = rotationLog(R);
    x[0] = r[0];
    x[1] = r[1];
    x[2] = r[2];
    unsigned k = 3;
    for (unsigned i = 0; i < 3; ++i)
        if (i != fixed_)
            x[k++] = t[i] / s_;
}

void EssentialMatrixLeastSquaresFunction::getRotationAndTranslation(const vnl_vector<double>& x, Matrix33d& R,
                                                                    vnl_double_3& t) const
{
    R = rotationExp(vnl_double_3(x[0], x[1], x[2]));
    unsigned k = 3;
    // k moves on only for the two free components. Since one component is pinned to s_, the length
    // of t varies with x, and a caller that wants a unit vector has to normalise it.
    for (unsigned i = 0; i < 3; ++i)
        t[i] = i == fixed_ ? s_ : s_ * x[k++];
}

Matrix33d EssentialMatrixLeastSquaresFunction::getFundamentalMatrix(const vnl_vector<double>& x) const
{
    Matrix33d R;
    vnl_double_3 t;
    getRotationAndTranslation(x, R, t);
    Matrix33d G = M2_ * crossMatrix(t) * R * M1_;
    const double n = frobenius(G);
    if (n > 0.0)
        G /= n;
    return G;
}

void EssentialMatrixLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    const Matrix33d G = getFundamentalMatrix(x);
    for (unsigned i = 0; i < matches_.size(); ++i) {
        const MultiView::FeaturePosition a = matches_[i]->first->getNormalisedPosition();
        const MultiView::FeaturePosition b = matches_[i]->second->getNormalisedPosition();
        // G maps the first point to its epipolar line in the second image, and the residual is the
        // squared distance of the second point from that line. For the line (3, 4, -10) and the
        // point (2, 2.25), e is 5, d is 25 and the residual is 1.
        const vnl_double_3 l = G * vnl_double_3(a.x, a.y, 1.0);
        const double d = l[0] * l[0] + l[1] * l[1];
        const double e = b.x * l[0] + b.y * l[1] + l[2];
        // A degenerate epipolar line says nothing about this match.
        fx[i] = d > 0.0 ? e * e / d : 0.0;
    }
}

// Relative pose of one pair ------------------------------------------------------------------

MultiView::Camera* CameraRigPositionSolver::createCamera(MultiView::Sequence& scene, double frame, int view,
                                                         const CameraDefinition& camera) const
{
    MultiView::Camera* c = addScratchCamera(scene, frame, view, camera);
    c->keyFrame = false;
    const SphericalTransform T(camera);
    // The focal length is that of the ideal pinhole image, in which createMatches places its
    // features, so calibration and features agree.
    c->knownFocalLength = static_cast<float>(T.getIdealPinholeFocal());
    return c;
}

void CameraRigPositionSolver::createMatches(MultiView::Camera& A, MultiView::Camera& B,
                                            std::vector<MultiView::FeatureMatch*>& matches, const CameraDefinition& a,
                                            const CameraDefinition& b, const std::vector<FeatureTrack*>& tracks) const
{
    SphericalTransform Ta(a), Tb(b);
    for (SphericalTransform* T : {&Ta, &Tb}) {
        T->setConvergenceDepth(100.0f);
        T->setOutputImageSize(4096.0f, 2048.0f);
    }
    // The view number doubles as the camera's index in the rig, as calculateEssentialMatrix passes
    // it in; that is how a track's features are found.
    const unsigned long ia = static_cast<unsigned long>(A.view), ib = static_cast<unsigned long>(B.view);
    for (const FeatureTrack* track : tracks) {
        bool hasA = false, hasB = false;
        vnl_double_2 pa, pb;
        for (const auto& entry : track->getFeatures()) {
            if (entry.first == ia) {
                pa = entry.second.getPosition();
                hasA = true;
            } else if (entry.first == ib) {
                pb = entry.second.getPosition();
                hasB = true;
            }
        }
        // A track helps only if both cameras saw it, so each track yields at most one match.
        if (!hasA || !hasB)
            continue;
        vnl_double_2 qa, qb;
        // Fundamental matrices assume straight-line projection, so both positions are moved to the
        // ideal rectilinear image first.
        Ta.ProjectToIdeal(qa, pa, eProjectionRectilinear);
        Tb.ProjectToIdeal(qb, pb, eProjectionRectilinear);
        auto* fa = new MultiView::Feature(&A);
        fa->setPosition(static_cast<float>(qa[0]), static_cast<float>(qa[1]));
        A.addFeature(fa);
        auto* fb = new MultiView::Feature(&B);
        fb->setPosition(static_cast<float>(qb[0]), static_cast<float>(qb[1]));
        B.addFeature(fb);
        matches.push_back(new MultiView::FeatureMatch(fa, fb, 1.0f));
    }
}

unsigned CameraRigPositionSolver::countPointsInFront(const MultiView::Camera& A, const MultiView::Camera& B,
                                                     const std::vector<MultiView::FeatureMatch*>& matches) const
{
    const MultiView::Matrix34& PA = A.normalisedMatrix.P;
    const MultiView::Matrix34& PB = B.normalisedMatrix.P;
    unsigned count = 0;
    for (const MultiView::FeatureMatch* m : matches) {
        const MultiView::FeaturePosition a = m->first->getNormalisedPosition();
        const MultiView::FeaturePosition b = m->second->getNormalisedPosition();
        vnl_matrix<double> M(4, 4);
        // Linear triangulation: each image coordinate gives one row that vanishes on the true
        // homogeneous point, for example a.x times row 2 of PA minus row 0. The null vector of the
        // four rows is the point.
        for (unsigned j = 0; j < 4; ++j) {
            M(0, j) = a.x * PA(2, j) - PA(0, j);
            M(1, j) = a.y * PA(2, j) - PA(1, j);
            M(2, j) = b.x * PB(2, j) - PB(0, j);
            M(3, j) = b.y * PB(2, j) - PB(1, j);
        }
        vnl_svd<double> svd(M);
        const vnl_vector<double> X = svd.nullvector();
        MultiView::HomogeneousPoint p;
        p.X = static_cast<float>(X[0]);
        p.Y = static_cast<float>(X[1]);
        p.Z = static_cast<float>(X[2]);
        p.W = static_cast<float>(X[3]);
        if (!A.isPointBehind(p) && !B.isPointBehind(p))
            ++count;
    }
    return count;
}

bool CameraRigPositionSolver::estimateRelativePose(Matrix33d& E, vnl_double_3& c, const Matrix33d& pairRotation,
                                                   const Matrix33d& F, MultiView::Camera& A, MultiView::Camera& B,
                                                   const std::vector<MultiView::FeatureMatch*>& inliers) const
{
    const Matrix33d KA = A.getKnownCalibration(), KB = B.getKnownCalibration();
    // Undoes the calibrations, which leaves an essential matrix up to scale and noise.
    const Matrix33d E0 = KB.transpose() * F * KA;
    vnl_svd<double> svd(E0.as_ref());
    const Matrix33d U = svd.U(), V = svd.V();
    Matrix33d W(0.0);
    W(0, 1) = 1.0;
    W(1, 0) = -1.0;
    W(2, 2) = 1.0;
    // An essential matrix allows two rotations, half a turn apart about the baseline. Negating a
    // candidate with a negative determinant turns a reflection into a rotation.
    Matrix33d R1 = U * W * V.transpose(), R2 = U * W.transpose() * V.transpose();
    if (vnl_det(R1) < 0.0)
        R1 *= -1.0;
    if (vnl_det(R2) < 0.0)
        R2 *= -1.0;
    // This sum is the trace of the relative rotation, 1 + 2 cos(angle), so a positive value means
    // that R1 lies within 120 degrees of the rotation already known for the pair.
    double inner = 0.0;
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            inner += pairRotation(i, j) * R1(i, j);
    Matrix33d R = inner > 0.0 ? R1 : R2;
    // The last left singular vector gives the baseline direction, but its sign is undetermined.
    vnl_double_3 t0(U(0, 2), U(1, 2), U(2, 2));

    EssentialMatrixLeastSquaresFunction fn(inliers);
    vnl_vector<double> x;
    fn.initialise(x, KA, KB, R, t0);
    vnl_levenberg_marquardt lm(fn);
    configureRigMinimiser(lm);
    lm.minimize_without_gradient(x);
    vnl_double_3 t;
    fn.getRotationAndTranslation(x, R, t);
    t /= t.magnitude();
    // c is the second camera's centre in the first camera's frame. Negating t and c together
    // leaves the epipolar lines unchanged, so the fit cannot settle the sign; the first choice is
    // the one with c[2] not negative.
    c = -(R.transpose() * t);
    if (c[2] < 0.0) {
        t = -t;
        c = -c;
    }
    if (R(2, 2) > 0.95) {
        // Nearly parallel axes: the side of the baseline is put to a vote of the points.
        MultiView::Matrix34 P(0.0);
        Matrix33d I;
        I.set_identity();
        MultiView::composeProjectionMatrix(P, KA, I, MultiView::Vector3(0.0, 0.0, 0.0));
        A.setNormalisedProjection(normalisedBy(P));
        MultiView::composeProjectionMatrix(P, KB, R, MultiView::Vector3(c[0], c[1], c[2]));
        B.setNormalisedProjection(normalisedBy(P));
        const unsigned first = countPointsInFront(A, B, inliers);
        MultiView::composeProjectionMatrix(P, KB, R, MultiView::Vector3(-c[0], -c[1], -c[2]));
        B.setNormalisedProjection(normalisedBy(P));
        const unsigned second = countPointsInFront(A, B, inliers);
        // A tie keeps the sign chosen above.
        if (second > first) {
            t = -t;
            c = -c;
        }
    }
    // Built after the sign is settled, because E changes sign with t. Unit norm makes it
    // comparable with the equally normalised matrix in the position residuals.
    E = crossMatrix(t) * R;
    E /= frobenius(E);
    return true;
}

bool CameraRigPositionSolver::calculateEssentialMatrix(RigCameraPair& pair, const CameraRigDefinition& rig) const
{
    const unsigned long a = pair.getFirstCamera(), b = pair.getSecondCamera();
    const CameraDefinition& da = rig.getCamera(a);
    const CameraDefinition& db = rig.getCamera(b);
    MultiView::Sequence scene;
    MultiView::Camera* A = createCamera(scene, 0.0, static_cast<int>(a), da);
    MultiView::Camera* B = createCamera(scene, 0.0, static_cast<int>(b), db);
    OwnedMatches list;
    createMatches(*A, *B, list.matches, da, db, pair.getTracks());
    MultiView::FundamentalMatrixCalculator calculator(2000, 7.233796e-06f);
    calculator.setMatches(&list.matches);
    calculator.threshold = static_cast<float>(0.1f * static_cast<float>(calculator.threshold));
    std::vector<MultiView::FeatureMatch*> inliers;
    calculator.inliers = &inliers;
    MultiView::Matrix33 F;
    F.set_identity();
    calculator.calculate(F);
    if (inliers.size() < kMinInliers) {
        // Clears an earlier result, so that later steps see the pair as having no essential matrix
        // rather than an outdated one.
        pair.resetEssentialMatrix();
        return false;
    }
    Matrix33d E;
    vnl_double_3 c;
    estimateRelativePose(E, c, pair.getRotation(), F, *A, *B, inliers);
    pair.setEssentialMatrix(E, c);
    return true;
}

void CameraRigPositionSolver::calculateEssentialMatrices(std::vector<RigCameraPair>& pairs,
                                                         const CameraRigDefinition& rig) const
{
    // A failed pair does not stop the others; the position steps test hasEssentialMatrix for
    // themselves.
    for (RigCameraPair& pair : pairs)
        calculateEssentialMatrix(pair, rig);
}

// Positions ----------------------------------------------------------------------------------

void CameraRigPositionSolver::calculateRigShape(CameraRigDefinition& rig, const CameraRigTree& tree,
                                                const std::vector<RigCameraPair>& pairs) const
{
    // Each child is placed from its parent's current position, so the tree has to deliver a
    // parent's own edge before those of its children.
    for (auto e = tree.begin(); e != tree.end(); ++e) {
        const RigCameraPair& pair = pairs[e.getPair()];
        vnl_double_3 t(0.0, 0.0, 0.0);
        if (pair.hasEssentialMatrix()) {
            t = pair.getTranslation();
            // The stored translation is the second camera's centre seen from the first. Walking
            // the edge the other way needs the first seen from the second, -(R t): for cameras
            // back to back with R = diag(-1, 1, -1) and t = (1, 0, 0), that is again (1, 0, 0).
            // Without an essential matrix, t stays zero and the child lands on its parent.
            if (e.getParent() != pair.getFirstCamera())
                t = -(pair.getRotation() * t);
        }
        const CameraDefinition& parent = rig.getCamera(e.getParent());
        const vnl_double_3 C = parent.getPosition() + parent.getWorldToCameraRotation().transpose() * t;
        CameraDefinition child = rig.getCamera(e.getChild());
        child.setPosition(C[0], C[1], C[2]);
        rig.setCamera(e.getChild(), child);
    }
    const std::vector<unsigned long> order = tree.getCameraOrder();
    const std::vector<std::size_t> cameras(order.begin(), order.end());
    SphericalRigParameterizer shape;
    shape.normalise(rig, cameras, radius_);
}

void CameraRigPositionSolver::calculatePositions(CameraRigDefinition& rig, const CameraRigTree& tree,
                                                 const std::vector<RigCameraPair>& pairs) const
{
    const std::vector<unsigned long> order = tree.getCameraOrder();
    const std::vector<std::size_t> cameras(order.begin(), order.end());
    SphericalRigParameterizer shape;
    // The solve runs at radius 1, and the configured radius is applied once it is done.
    shape.normalise(rig, cameras, 1.0);
    CameraRigParameterizer p;
    p.setOptimizePosition(true);
    p.setOptimizeRotation(false);
    p.setIndependentFocalLengths(false);
    p.setIndependentLenses(false);
    p.setOptimizeFocalLength(false);
    p.setRig(rig, order);
    vnl_vector<double> x = p.getParameters();
    // The function takes its number of unknowns from the parameterizer when constructed, so the
    // switches and the rig have to be set by now.
    CameraPositionLeastSquaresFunction fn(p, shape, cameras, pairs);
    vnl_levenberg_marquardt lm(fn);
    configureRigMinimiser(lm);
    lm.minimize_without_gradient(x);
    // Applies x afresh, because the minimiser's last evaluation may have been a trial step rather
    // than the solution.
    p.updateRig(rig, x);
    shape.normalise(rig, cameras, radius_);
}

CameraPositionLeastSquaresFunction::CameraPositionLeastSquaresFunction(CameraRigParameterizer& parameterizer,
                                                                       CameraRigShapeParameterizer& shape,
                                                                       const std::vector<std::size_t>& cameras,
                                                                       const std::vector<RigCameraPair>& pairs)
    : vnl_least_squares_function(parameterizer.getNumberParameters(),
                                 static_cast<unsigned>(10 * pairs.size() + 2 * cameras.size()), no_gradient),
      parameterizer_(parameterizer), shape_(shape), cameras_(cameras), pairs_(pairs)
{}

void CameraPositionLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    parameterizer_.setParameters(x);
    const double r = shape_.getRadius();
    const double n = static_cast<double>(cameras_.size());
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
        const RigCameraPair& pair = pairs_[k];
        const CameraDefinition& a = parameterizer_.getCamera(pair.getFirstCamera());
        const CameraDefinition& b = parameterizer_.getCamera(pair.getSecondCamera());
        const Matrix33d Ra = a.getWorldToCameraRotation(), Rb = b.getWorldToCameraRotation();
        const vnl_double_3 Ca = a.getPosition(), Cb = b.getPosition();
        const Matrix33d Rrel = Rb * Ra.transpose();
        const unsigned base = static_cast<unsigned>(10 * k);
        if (pair.hasEssentialMatrix()) {
            // Rb (Ca - Cb) is the translation that belongs to Rrel, with the same sign convention
            // as the stored E. The floor of 1e-6 avoids a division by zero when two cameras
            // coincide.
            Matrix33d Ep = crossMatrix(Rb * (Ca - Cb)) * Rrel;
            Ep /= std::max(frobenius(Ep), 1e-6);
            const Matrix33d& E = pair.getEssentialMatrix();
            for (unsigned i = 0; i < 3; ++i)
                for (unsigned j = 0; j < 3; ++j)
                    fx[base + 3 * i + j] = Ep(i, j) - E(i, j);
        } else {
            // The number of residuals is fixed, so the slots of an unsolved pair must still be
            // written; zero leaves them without influence.
            for (unsigned i = 0; i < 9; ++i)
                fx[base + i] = 0.0;
        }
        // E says nothing about the baseline's length, so this term does. Pairs with nearly
        // parallel axes are drawn towards 2 pi / n radii, the arc between n cameras spread evenly
        // round a circle, about 0.262 for 24 cameras. Other pairs are drawn towards one radius
        // with a tenth of the weight.
        const double d = (Cb - Ca).magnitude() / r;
        fx[base + 9] = Rrel(2, 2) > 0.95 ? 10.0 * (d - 2.0 * kPi / n) : d - 1.0;
    }
    const unsigned base = static_cast<unsigned>(10 * pairs_.size());
    for (std::size_t j = 0; j < cameras_.size(); ++j) {
        const CameraDefinition& camera = parameterizer_.getCamera(cameras_[j]);
        const vnl_double_3 C = camera.getPosition();
        // Two pulls per camera, both in units of the radius: towards its position on the sphere,
        // and towards the point at distance r from the origin along its viewing direction.
        fx[static_cast<unsigned>(base + 2 * j)] = 10.0 * (C - shape_.getSpherePosition(C)).magnitude() / r;
        fx[static_cast<unsigned>(base + 2 * j + 1)] = 10.0 * (C - r * camera.getWorldDirection()).magnitude() / r;
    }
}

} // namespace Research
} // namespace Quennel
