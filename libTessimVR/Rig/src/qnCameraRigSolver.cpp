/*
 * Solves a multi-camera rig from feature tracks, either once for a set of frames (solve) or with
 * one refined rig per frame (solveAnimated). Both first compute camera pairs, a camera tree,
 * rotations and positions, then refine by least squares, turn the result into the start rig's
 * frame, and last level, scale and triangulate. The tree built first is handed to the later
 * stages, so their order is fixed. Each stage turns an exception into a false return, which ends
 * the solve. Geometry is solved at kWorkingRadius, and the finalising step applies the final
 * scale.
 */
#include "libTessimVR/Rig/qnCameraRigSolver.h"

#include "libTessimVR/Rig/qnCameraRigPositionSolver.h"
#include "libTessimVR/Rig/qnPlaneCalculator.h"
#include "libTessimVR/Rig/qnRigRotationSolver.h"

#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnDiagnostics.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_cross.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace Quennel {
namespace Research {

namespace {
constexpr const char* kThisFile = "qnCameraRigSolver";
// The line the animated size check has always been reported at.
constexpr int kAnimatedSizeLine = 967;
// Reprojection errors above this limit mark a point invalid in triangulateCameraTrack; an error of
// exactly 50 still counts as valid.
constexpr double kMaxValidPointError = 50.0;
// With fewer solved cameras than this, calculateLevellingRotation returns the identity.
constexpr std::size_t kMinLevellingCameras = 6;

// The pointers refer to elements inside the camera track, so they hold only while its track
// container is neither resized nor destroyed. They are non-const because triangulateCameraTrack
// writes the solved points back through them.
std::vector<FeatureTrack*> tracksOf(CameraTrack& cameraTrack)
{
    std::vector<FeatureTrack*> tracks;
    tracks.reserve(cameraTrack.getTracks().size());
    for (FeatureTrack& t : cameraTrack.getTracks())
        tracks.push_back(&t);
    return tracks;
}

using Rotation33 = vnl_matrix_fixed<double, 3, 3>;

// The rotation by `angle` radians about the unit axis k (right-handed).
Rotation33 rotationAbout(const vnl_double_3& k, double angle)
{
    // Rodrigues' formula written out: c times the identity, plus s times the cross-product matrix
    // of k, plus v times k k^T. It holds only for a unit k. For example, k = +Y and 90 degrees
    // gives R(0, 2) = 1 and R(2, 0) = -1, which takes +Z onto +X.
    const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
    Rotation33 R;
    R(0, 0) = k[0] * k[0] * v + c;
    R(0, 1) = k[0] * k[1] * v - k[2] * s;
    R(0, 2) = k[0] * k[2] * v + k[1] * s;
    R(1, 0) = k[0] * k[1] * v + k[2] * s;
    R(1, 1) = k[1] * k[1] * v + c;
    R(1, 2) = k[1] * k[2] * v - k[0] * s;
    R(2, 0) = k[0] * k[2] * v - k[1] * s;
    R(2, 1) = k[1] * k[2] * v + k[0] * s;
    R(2, 2) = k[2] * k[2] * v + c;
    return R;
}

// The one world rotation that gives the solved rig the start rig's frame: the solve fixes
// no absolute orientation, so without it the panorama may come out sideways or upside down.
// Up: every solved camera holds the start rig's up where the start camera held it, and the
// mean of those directions turns onto +Y. Yaw: then the first solved camera's heading turns
// onto the start camera's heading about +Y.
Rotation33 startFrameRotation(const CameraRigDefinition& rig, const CameraRigDefinition& start,
                              const std::vector<unsigned long>& order)
{
    Rotation33 A;
    A.set_identity();
    const vnl_double_3 up(0.0, 1.0, 0.0);
    vnl_double_3 mean(0.0, 0.0, 0.0);
    for (unsigned long i : order) {
        // The order may name a camera that one of the two rigs lacks; such a camera has no start
        // orientation to compare with, so it casts no vote.
        if (i >= rig.getNumberCameras() || i >= start.getNumberCameras())
            continue;
        const Rotation33 solved = rig.getCamera(i).getWorldToCameraRotation();
        const Rotation33 begun = start.getCamera(i).getWorldToCameraRotation();
        // begun * up is the world up as the start camera sees it, in camera axes. The transpose of
        // the solved rotation carries that direction back into the solved world. If the solve
        // matched the start up to one world rotation, the cameras would agree on this vector; the
        // mean evens out their differences.
        mean += solved.transpose() * (begun * up);
    }
    // An empty order, or directions that cancel out, leaves no usable up. Normalising would then
    // divide by almost zero, so the rig keeps its orientation, yaw included.
    if (mean.magnitude() < 1e-9)
        return A;
    mean.normalize();
    const vnl_double_3 axis = vnl_cross_3d(mean, up);
    const double sine = axis.magnitude(), cosine = dot_product(mean, up);
    // Dividing by the sine makes the axis unit length, as rotationAbout needs. With a sine near
    // zero the mean is either already on +Y, where the identity is right, or on -Y, where the
    // cross product gives no axis and a half turn about X does the job.
    if (sine > 1e-15)
        A = rotationAbout(axis / sine, std::atan2(sine, cosine));
    else if (cosine < 0.0)
        A = rotationAbout(vnl_double_3(1.0, 0.0, 0.0), std::acos(-1.0));

    // The camera order follows the tree, so the lowest camera index is searched for rather than
    // taken from the front.
    unsigned long first = order.empty() ? 0 : order.front();
    for (unsigned long i : order)
        first = std::min(first, i);
    if (first >= rig.getNumberCameras() || first >= start.getNumberCameras())
        return A;
    // The solved heading is taken after A, so the yaw is measured in the frame whose up is already
    // corrected. Clearing y in both vectors then leaves just their horizontal parts.
    vnl_double_3 a = A * rig.getCamera(first).getWorldDirection();
    vnl_double_3 b = start.getCamera(first).getWorldDirection();
    a[1] = 0.0;
    b[1] = 0.0;
    // A camera looking straight up or down has no heading to follow.
    if (a.magnitude() < 1e-6 || b.magnitude() < 1e-6)
        return A;
    // Signed angle from a to b about +Y; atan2 needs no unit vectors because both arguments scale
    // alike. With a = (0, 0, 1) and b = (1, 0, 0) the cross product is (0, 1, 0) and the dot
    // product 0, giving +90 degrees.
    const double yaw = std::atan2(dot_product(vnl_cross_3d(a, b), up), dot_product(a, b));
    // The yaw is applied after A, and since it turns about +Y it leaves the corrected up direction
    // where it is.
    return rotationAbout(up, yaw) * A;
}
} // namespace

// The base class fixes the numbers of unknowns and residuals here, so both objects must be set up
// beforehand and keep those sizes. They are borrowed pointers and must outlive this function
// object.
ProjectionLeastSquaresFunction::ProjectionLeastSquaresFunction(CameraRigParameterizer* parameterizer,
                                                               RigTrackTriangulator* triangulator)
    : vnl_least_squares_function(parameterizer->getNumberParameters(), triangulator->getNumberResiduals(), no_gradient),
      parameterizer_(parameterizer), triangulator_(triangulator)
{}

// With no gradient supplied, the minimiser estimates derivatives by calling this repeatedly with
// slightly changed x. The parameters must be set before the residuals are computed, as getCameras
// has to reflect x. Each call therefore leaves the parameterizer at the last x tried, which need
// not be the best one.
void ProjectionLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    parameterizer_->setParameters(x);
    triangulator_->computeResiduals(fx, parameterizer_->getCameras());
}

CameraRigSolver::CameraRigSolver() = default;
CameraRigSolver::~CameraRigSolver() = default;

// Resets ----------------------------------------------------------------------------------------

double CameraRigSolver::getEffectiveFocalLength(const CameraDefinition& camera)
{
    const vnl_double_3 K = camera.getDistortion();
    // Equals the focal length times the radial polynomial 1 + K0 s + K1 s^2 + K2 s^3 at s = 1/2.
    // For example, a focal length of 1000 with K = (0.1, 0, 0) gives 1050.
    return camera.getFocalLength() * (1.0 + K[0] / 2.0 + K[1] / 4.0 + K[2] / 8.0);
}

void CameraRigSolver::removeLensDistortion(CameraRigDefinition& rig)
{
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        // The focal length must be folded in while the coefficients are still there; after
        // setDistortionToZero the correction factor would be 1. The centre shift is left as it is.
        c.setFocalLength(getEffectiveFocalLength(c));
        c.setDistortionToZero();
        rig.setCamera(i, c);
    }
}

void CameraRigSolver::averageLensDistortion(CameraRigDefinition& rig)
{
    const unsigned long n = rig.getNumberCameras();
    // An empty rig has no mean, and the divisions below would be by zero.
    if (n == 0)
        return;
    // The centre shift is averaged along with the coefficients, so the cameras end up sharing one
    // complete lens model.
    vnl_double_3 K(0.0, 0.0, 0.0);
    vnl_double_2 shift(0.0, 0.0);
    for (const CameraDefinition& c : rig.getCameras()) {
        K += c.getDistortion();
        shift += c.getCentreShift();
    }
    K /= static_cast<double>(n);
    shift /= static_cast<double>(n);
    for (unsigned long i = 0; i < n; ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setDistortion(K[0], K[1], K[2]);
        c.setCentreShift(shift[0], shift[1]);
        rig.setCamera(i, c);
    }
}

void CameraRigSolver::averageFocalLength(CameraRigDefinition& rig)
{
    const unsigned long n = rig.getNumberCameras();
    if (n == 0)
        return;
    double sum = 0.0;
    for (const CameraDefinition& c : rig.getCameras())
        sum += c.getFocalLength();
    for (unsigned long i = 0; i < n; ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setFocalLength(sum / static_cast<double>(n));
        rig.setCamera(i, c);
    }
}

void CameraRigSolver::resetPositions(CameraRigDefinition& rig)
{
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setPosition(0.0, 0.0, 0.0);
        rig.setCamera(i, c);
    }
}

void CameraRigSolver::prepareRig(CameraRigDefinition& rig) const
{
    // Distortion is removed before focal lengths are averaged, so the mean is taken over the
    // effective focal lengths and not the raw ones.
    if (lensDistortionType_ == eLensDistortionNone)
        removeLensDistortion(rig);
    if (lensDistortionType_ == eLensDistortionSingle)
        averageLensDistortion(rig);
    if (focalLengthType_ == eFocalLengthSingle)
        averageFocalLength(rig);
    // Start positions are dropped when the cameras share one centre or when the rig shape is to be
    // worked out afresh.
    if (solveType_ == eSolveNodal || calculateRigShape_)
        resetPositions(rig);
}

// Stage 1 ---------------------------------------------------------------------------------------

void CameraRigSolver::calculateCameraTree(CameraRigTree& tree, std::vector<RigCameraPair>& pairs,
                                          std::vector<FeatureTrack*>& inlierTracks, const CameraRigDefinition& rig,
                                          const std::vector<CameraTrack*>& cameraTracks) const
{
    pairs.clear();
    std::vector<FeatureTrack*> tracks;
    // Tracks from the given frames are pooled into one list, so a single rig is fitted to them
    // together. Null camera tracks are skipped, and the pointers stay tied to the callers'
    // CameraTrack objects.
    for (CameraTrack* ct : cameraTracks)
        if (ct)
            for (FeatureTrack& t : ct->getTracks())
                tracks.push_back(&t);
    RotationSolveOptions options;
    options.setFocalLengthType(focalLengthType_);
    computeCameraPairs(options, pairs, inlierTracks, tracks, rig); // no pair: the rotation solve fails
    buildCameraRigTree(tree, pairs, rig);
}

bool CameraRigSolver::calculateRig(CameraRigDefinition& rig, CameraRigTree& tree,
                                   std::vector<FeatureTrack*>& inlierTracks, const CameraRigDefinition& initialRig,
                                   const std::vector<CameraTrack*>& cameraTracks)
{
    try {
        // The output rig doubles as the working copy. On a failure it is left as far as the stage
        // had got, so a false return says nothing about its contents.
        rig = initialRig;
        // The lens and position resets come before pairing, because the pair computation and the
        // later steps read the cameras from this rig.
        prepareRig(rig);
        std::vector<RigCameraPair> pairs;
        progress_.setProgressFraction(0.0);
        calculateCameraTree(tree, pairs, inlierTracks, rig, cameraTracks);
        tree.print();
        progress_.setProgressFraction(0.1);
        RotationSolveOptions options;
        options.setFocalLengthType(focalLengthType_);
        // When this is off, solveRotations starts from the rotations of the start rig, which
        // prepareRig leaves alone.
        if (calculateInitialRotations_)
            initialiseRotations(options, rig, tree, pairs);
        progress_.setProgressFraction(0.3);
        solveRotations(options, rig, tree, pairs, inlierTracks);
        progress_.setProgressFraction(0.5);
        // A nodal solve ends here with the cameras at the origin, where prepareRig put them.
        if (solveType_ != eSolveNodal) {
            CameraRigPositionSolver positions;
            positions.setRigRadius(kWorkingRadius);
            // The essential matrices are stored in the pairs and need the solved rotations, so
            // this follows solveRotations. The optional shape step and calculatePositions then
            // both work from the same pairs.
            positions.calculateEssentialMatrices(pairs, rig);
            progress_.setProgressFraction(0.8);
            if (calculateRigShape_) {
                positions.calculateRigShape(rig, tree, pairs);
                progress_.setProgressFraction(0.9);
            }
            positions.calculatePositions(rig, tree, pairs);
            progress_.setProgressFraction(1.0);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Stage 2 ---------------------------------------------------------------------------------------

void CameraRigSolver::refineProjection(CameraRigDefinition& rig, CameraRigParameterizer& parameterizer,
                                       const std::vector<FeatureTrack*>& inlierTracks) const
{
    // The triangulator and the minimiser's function hold pointers to locals and to inlierTracks,
    // so they are usable only within this call.
    RigTrackTriangulator triangulator(&inlierTracks, solveType_ == eSolveNodal, rig.getNumberCameras());
    triangulator.setRigRadius(kWorkingRadius);
    triangulator.triangulate(parameterizer.getCameras());
    ProjectionLeastSquaresFunction fn(&parameterizer, &triangulator);
    vnl_levenberg_marquardt lm(fn);
    configureRigMinimiser(lm);
    vnl_vector<double> x = parameterizer.getParameters();
    // Points stay fixed inside a run; they follow the cameras between runs.
    if (fn.get_number_of_residuals() > 0) {
        lm.minimize_without_gradient(x);
        // The last evaluation inside the minimiser may have been a rejected step or a derivative
        // probe, so the accepted x is put back before the points are triangulated from the
        // cameras.
        parameterizer.setParameters(x);
        triangulator.triangulate(parameterizer.getCameras());
        lm.minimize_without_gradient(x);
        parameterizer.setParameters(x);
        triangulator.triangulate(parameterizer.getCameras());
        lm.minimize_without_gradient(x);
    }
    // No setParameters is needed after the third run, since x itself is passed on. Without
    // residuals x still holds the starting parameters.
    parameterizer.updateRig(rig, x);
}

void CameraRigSolver::refineRotationsAndFocalLengths(CameraRigDefinition& rig, const CameraRigTree& tree,
                                                     const std::vector<FeatureTrack*>& inlierTracks) const
{
    CameraRigParameterizer p;
    p.setOptimizeFocalLength(focalLengthType_ != eFocalLengthKnown);
    p.setIndependentFocalLengths(focalLengthType_ == eFocalLengthPerCamera);
    p.setOptimizeRotation(true);
    // None of the three refinement passes moves the cameras; positions stay as calculateRig left
    // them.
    p.setOptimizePosition(false);
    p.setOptimizeLensDistortion(false);
    p.setIndependentLenses(false);
    p.setRig(rig, tree.getCameraOrder());
    refineProjection(rig, p, inlierTracks);
}

void CameraRigSolver::refineLensCentres(CameraRigDefinition& rig, const CameraRigTree& tree,
                                        const std::vector<FeatureTrack*>& inlierTracks) const
{
    CameraRigParameterizer p;
    p.setOptimizeFocalLength(false);
    p.setIndependentFocalLengths(false);
    p.setOptimizeRotation(false);
    p.setOptimizePosition(false);
    p.setOptimizeLensDistortion(true);
    // This pass frees one distortion coefficient and the centre shift while rotations and focal
    // lengths are held. The next pass holds the centre shift and frees distortion, together with
    // focal lengths unless they are known.
    p.setNumberDistortionCoefficients(1);
    p.setOptimizeCentreShift(true);
    p.setIndependentLenses(lensDistortionType_ == eLensDistortionPerCamera);
    p.setRig(rig, tree.getCameraOrder());
    refineProjection(rig, p, inlierTracks);
}

void CameraRigSolver::refineLensAndFocalLengths(CameraRigDefinition& rig, const CameraRigTree& tree,
                                                const std::vector<FeatureTrack*>& inlierTracks) const
{
    CameraRigParameterizer p;
    p.setOptimizeFocalLength(focalLengthType_ != eFocalLengthKnown);
    p.setIndependentFocalLengths(focalLengthType_ == eFocalLengthPerCamera);
    p.setOptimizeRotation(false);
    p.setOptimizePosition(false);
    p.setOptimizeLensDistortion(true);
    p.setOptimizeCentreShift(false);
    p.setIndependentLenses(lensDistortionType_ == eLensDistortionPerCamera);
    p.setRig(rig, tree.getCameraOrder());
    refineProjection(rig, p, inlierTracks);
}

void CameraRigSolver::refineRigCameras(CameraRigDefinition& rig, const CameraRigTree& tree,
                                       const std::vector<FeatureTrack*>& inlierTracks) const
{
    refineRotationsAndFocalLengths(rig, tree, inlierTracks);
    // The comparison relies on the order of the enumerators: the lens types that are to be solved
    // for must come after eLensDistortionKnown.
    if (lensDistortionType_ > eLensDistortionKnown) {
        refineLensCentres(rig, tree, inlierTracks);
        refineLensAndFocalLengths(rig, tree, inlierTracks);
    }
}

bool CameraRigSolver::refineRig(CameraRigDefinition& rig, const CameraRigTree& tree,
                                const std::vector<FeatureTrack*>& inlierTracks)
{
    try {
        refineRigCameras(rig, tree, inlierTracks);
        progress_.setProgressFraction(1.0);
        return true;
    } catch (...) {
        return false;
    }
}

// Stage 3 ---------------------------------------------------------------------------------------

CameraRigSolver::Matrix33 CameraRigSolver::calculateLevellingRotation(const CameraRigDefinition& rig,
                                                                      const CameraRigTree& tree) const
{
    Matrix33 M;
    M.set_identity();
    const std::vector<unsigned long> order = tree.getCameraOrder();
    // Each early return in this method gives the identity, so a rig without a clear horizontal
    // ring keeps the orientation it has.
    if (order.size() < kMinLevellingCameras)
        return M;
    std::vector<vnl_double_3> directions, inliers;
    // Only cameras within 45 degrees of the horizon can belong to the horizontal ring: the
    // rig already has the start rig's up, and a ring through the poles (several may fit as
    // well as the horizontal one) would turn the panorama sideways.
    for (unsigned long i : order) {
        const vnl_double_3 d = rig.getCamera(i).getWorldDirection();
        if (std::fabs(d[1]) < std::sqrt(0.5) * d.magnitude())
            directions.push_back(d);
    }
    if (directions.size() < 3)
        return M;
    PlaneCalculator plane;
    plane.setPoints(&directions);
    plane.setInliers(&inliers);
    plane.calculate();
    // The inliers are weighed against the solved cameras, not just those near the horizon, and the
    // division is integral. With 6 or 7 cameras at least 4 must lie on the plane.
    if (!(inliers.size() > order.size() / 2))
        return M;
    // S sums the outer products of the inlier directions, so n^T S n is the sum of squared dot
    // products with n. The singular vector of the smallest singular value minimises it, which
    // makes it the normal of the best plane through the origin.
    vnl_matrix<double> S(3, 3, 0.0);
    for (const vnl_double_3& v : inliers)
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned j = 0; j < 3; ++j)
                S(i, j) += v[i] * v[j];
    vnl_svd<double> svd(S);
    vnl_vector<double> n = svd.nullvector();
    // A normal's sign is arbitrary. Choosing the upper one keeps the turn to +Y within 90 degrees,
    // the range in which asin gives the right angle.
    if (n[1] < 0.0)
        n = -n;
    // This is n cross +Y, whose length is the sine of the angle between them. For n = (0.6, 0.8,
    // 0) it is (0, 0, 0.6), so the rig turns about +Z by asin(0.6), about 36.9 degrees, which
    // brings n onto +Y.
    const vnl_double_3 a(-n[2], 0.0, n[0]);
    const double length = a.magnitude();
    if (length == 0.0)
        return M;
    // Rounding can put |a| a hair above 1; asin must not turn that into NaN.
    const vnl_double_3 r = a * (std::asin(std::min(length, 1.0)) / length);
    const double t = r.magnitude();
    vnl_double_3 u = r;
    double c, s, v;
    if (t > 1e-12) {
        u = r / t;
        c = std::cos(t);
        s = std::sin(t);
        v = 1.0 - c;
    } else {
        // For a tiny angle u stays the unnormalised r, so s and v hold the series for sin(t)/t and
        // (1 - cos(t))/t^2. The missing factors of t are in u, and the matrix below serves both
        // branches without dividing by a near-zero t.
        c = 1.0 - t * t / 2.0;
        v = 0.5 - 0.04166667 * t * t;
        s = 1.0 - 0.16666667 * t * t;
    }
    M(0, 0) = u[0] * u[0] * v + c;
    M(0, 1) = u[0] * u[1] * v - u[2] * s;
    M(0, 2) = u[0] * u[2] * v + u[1] * s;
    M(1, 0) = u[0] * u[1] * v + u[2] * s;
    M(1, 1) = u[1] * u[1] * v + c;
    M(1, 2) = u[1] * u[2] * v - u[0] * s;
    M(2, 0) = u[0] * u[2] * v - u[1] * s;
    M(2, 1) = u[1] * u[2] * v + u[0] * s;
    M(2, 2) = u[2] * u[2] * v + c;
    return M;
}

void CameraRigSolver::transformRig(CameraRigDefinition& rig, const Matrix33& M, double scale)
{
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        const Matrix33 R = c.getWorldToCameraRotation();
        // Positions turn with the world and are then scaled. Multiplying the world-to-camera
        // rotation by the transpose of M undoes the turn first, so a point moved by M keeps its
        // direction in each camera. This assumes M is a pure rotation; scale belongs in its own
        // argument.
        const vnl_double_3 p = scale * (M * c.getPosition());
        c.setPosition(p[0], p[1], p[2]);
        c.setRotationFromExtrinsics(R * M.transpose());
        rig.setCamera(i, c);
    }
}

void CameraRigSolver::triangulateCameraTrack(CameraTrack& cameraTrack, const CameraRigDefinition& rig) const
{
    const std::vector<FeatureTrack*> tracks = tracksOf(cameraTrack);
    RigTrackTriangulator triangulator(&tracks, solveType_ == eSolveNodal, rig.getNumberCameras());
    // This radius is in final units, unlike kWorkingRadius in the refinement, so the rig must
    // already have been through transformRig with the final scale.
    triangulator.setRigRadius(0.5 * rigDiameter_);
    triangulator.triangulate(rig.getCameras());
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < tracks.size(); ++j) {
        const double e = triangulator.getErrors()[j];
        const vnl_double_3& p = triangulator.getPoints()[j];
        if (e > kMaxValidPointError) {
            // An error of -1 marks the point as invalid while its coordinates are still stored.
            // Such points stay out of the mean: errors of 3, 4 and 80 give sqrt((9 + 16) / 2),
            // about 3.54.
            tracks[j]->setPoint(Point(p[0], p[1], p[2], -1.0));
        } else {
            tracks[j]->setPoint(Point(p[0], p[1], p[2], e));
            sum += e * e;
            ++count;
        }
    }
    // With no valid point the reported error is -1, which also avoids dividing by zero.
    const double error = count ? std::sqrt(sum / static_cast<double>(count)) : -1.0;
    qnDiagnosticStream() << "Frame: " << cameraTrack.getFrame() << " Error = " << error << std::endl;
}

bool CameraRigSolver::finaliseRig(CameraRigDefinition& rig, const CameraRigTree& tree,
                                  const std::vector<CameraTrack*>& cameraTracks)
{
    try {
        Matrix33 M;
        M.set_identity();
        if (correctHorizontalRing_)
            M = calculateLevellingRotation(rig, tree);
        // Runs even when levelling is off, because it also brings the rig to its final scale
        // before the points are triangulated.
        transformRig(rig, M, getFinalScale());
        progress_.setProgressFraction(0.5);
        for (CameraTrack* ct : cameraTracks)
            if (ct)
                triangulateCameraTrack(*ct, rig);
        progress_.setProgressFraction(1.0);
        return true;
    } catch (...) {
        return false;
    }
}

// Entry points ------------------------------------------------------------------------------------

bool CameraRigSolver::solve(CameraRigDefinition& rig, const CameraRigDefinition& initialRig,
                            const std::vector<CameraTrack*>& cameraTracks)
{
    progress_.setProgressMessage("Solve cameras");
    // Tree and inlier tracks live for this one solve. The rig and initialRig arguments must be
    // different objects: calculateRig overwrites rig, and the start rig's orientation is read
    // again after the refinement.
    CameraRigTree tree;
    std::vector<FeatureTrack*> inlierTracks;
    progress_.setProgressInterval(0.0, 0.6);
    if (!calculateRig(rig, tree, inlierTracks, initialRig, cameraTracks))
        return false;
    progress_.setProgressInterval(0.6, 0.8);
    if (!refineRig(rig, tree, inlierTracks))
        return false;
    // Done after refinement, which can still turn the cameras, and before finaliseRig, whose
    // levelling judges cameras by their angle to the horizon. The scale of 1 keeps the working
    // size.
    transformRig(rig, startFrameRotation(rig, initialRig, tree.getCameraOrder()), 1.0);
    progress_.setProgressInterval(0.9, 1.0);
    return finaliseRig(rig, tree, cameraTracks);
}

void CameraRigSolver::calculateFrameTracks(std::vector<FeatureTrack*>& frameInlierTracks,
                                           const CameraRigDefinition& rig, CameraTrack& cameraTrack) const
{
    const std::vector<FeatureTrack*> tracks = tracksOf(cameraTrack);
    RotationSolveOptions options;
    options.setFocalLengthType(focalLengthType_);
    std::vector<RigCameraPair> pairs;
    // Inliers are picked afresh from this frame's tracks against the shared rig. The pairs are a
    // by-product and are dropped, since the tree from the common solve is reused.
    computeCameraPairs(options, pairs, frameInlierTracks, tracks, rig);
}

bool CameraRigSolver::refineAnimatedRigs(std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs,
                                         const CameraRigDefinition& rig, const CameraRigTree& tree,
                                         const std::vector<CameraTrack*>& cameraTracks)
{
    try {
        const std::size_t n = cameraTracks.size();
        frames.assign(n, 0);
        // Each frame starts from the same common rig rather than from its neighbour's result, so
        // an error in one frame does not carry over to the next.
        rigs.assign(n, rig);
        for (std::size_t i = 0; i < n; ++i) {
            progress_.setProgressFraction(static_cast<double>(i) / static_cast<double>(n));
            std::vector<FeatureTrack*> frameTracks;
            if (cameraTracks[i])
                calculateFrameTracks(frameTracks, rig, *cameraTracks[i]);
            refineRigCameras(rigs[i], tree, frameTracks);
            // A null camera track keeps its slot with frame number 0, so frames, rigs and
            // cameraTracks stay matched by index.
            frames[i] = cameraTracks[i] ? cameraTracks[i]->getFrame() : 0;
        }
        progress_.setProgressFraction(1.0);
        return true;
    } catch (...) {
        return false;
    }
}

bool CameraRigSolver::finaliseAnimatedRigs(std::vector<CameraRigDefinition>& rigs, const CameraRigTree& tree,
                                           const std::vector<CameraTrack*>& cameraTracks)
{
    try {
        // The exception is caught at the end of this method, so a size mismatch reaches the caller
        // as a false return.
        if (rigs.size() != cameraTracks.size())
            throw Exceptions::AssertionFailed("unknown()", kThisFile, kAnimatedSizeLine,
                                              "animatedRig.size() == cameraTracks.size()");
        if (rigs.empty())
            return false;
        progress_.setProgressFraction(0.0);
        Matrix33 M;
        M.set_identity();
        // One levelling rotation, taken from the first frame's rig, serves the whole sequence. A
        // separate one per frame could make the levelled panorama jitter.
        if (correctHorizontalRing_)
            M = calculateLevellingRotation(rigs[0], tree);
        for (CameraRigDefinition& r : rigs)
            transformRig(r, M, getFinalScale());
        progress_.setProgressFraction(0.5);
        for (std::size_t i = 0; i < rigs.size(); ++i)
            if (cameraTracks[i])
                triangulateCameraTrack(*cameraTracks[i], rigs[i]);
        progress_.setProgressFraction(1.0);
        return true;
    } catch (...) {
        return false;
    }
}

void CameraRigSolver::unwrapRotations(std::vector<CameraRigDefinition>& rigs)
{
    // Goes forward in time, so each rig is compared with a predecessor that has already been
    // adjusted. The three angles, in degrees, are treated separately: 179 followed by -179 differs
    // by -358, so the latter becomes 181 and an interpolated curve does not spin back through a
    // full turn.
    for (std::size_t k = 1; k < rigs.size(); ++k)
        for (unsigned long j = 0; j < rigs[k].getNumberCameras() && j < rigs[k - 1].getNumberCameras(); ++j) {
            CameraDefinition c = rigs[k].getCamera(j);
            const vnl_double_3 previous = rigs[k - 1].getCamera(j).getRotation();
            vnl_double_3 r = c.getRotation();
            for (unsigned a = 0; a < 3; ++a) {
                const double d = r[a] - previous[a];
                if (d < -180.0)
                    r[a] += 360.0;
                else if (d > 180.0)
                    r[a] -= 360.0;
            }
            c.setRotation(r[0], r[1], r[2]);
            rigs[k].setCamera(j, c);
        }
}

bool CameraRigSolver::solveAnimated(std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs,
                                    const CameraRigDefinition& initialRig,
                                    const std::vector<CameraTrack*>& cameraTracks)
{
    progress_.setProgressMessage("Solve cameras");
    // The common solve goes into a local rig, so the caller's frames and rigs stay untouched if
    // this first stage fails.
    CameraRigDefinition working;
    CameraRigTree tree;
    std::vector<FeatureTrack*> inlierTracks;
    progress_.setProgressInterval(0.0, 0.6);
    if (!calculateRig(working, tree, inlierTracks, initialRig, cameraTracks))
        return false;
    progress_.setProgressInterval(0.6, 0.9);
    if (!refineAnimatedRigs(frames, rigs, working, tree, cameraTracks))
        return false;
    if (!rigs.empty()) {
        // The rotation is found from the first frame and shared by the others, which keeps the
        // motion between frames intact.
        const Rotation33 A = startFrameRotation(rigs[0], initialRig, tree.getCameraOrder());
        for (CameraRigDefinition& r : rigs)
            transformRig(r, A, 1.0);
    }
    progress_.setProgressInterval(0.9, 1.0);
    if (!finaliseAnimatedRigs(rigs, tree, cameraTracks))
        return false;
    // Comes last because transformRig sets rotations from matrices, which would lose any whole
    // turns added earlier.
    unwrapRotations(rigs);
    return true;
}

namespace {
void configure(CameraRigSolver& solver, Norv::Image::Op* op, SolveTypeEnum solveType,
               FocalLengthTypeEnum focalLengthType, LensDistortionTypeEnum lensDistortionType,
               bool calculateInitialRotations, bool calculateRigShape, bool correctHorizontalRing, double rigDiameter)
{
    // The settings must be in place before solve or solveAnimated is called, as the stages read
    // them while they run.
    solver.setProgressReporter(CreateProgressReporter(op));
    solver.setSolveType(solveType);
    solver.setFocalLengthType(focalLengthType);
    solver.setLensDistortionType(lensDistortionType);
    solver.setCalculateInitialRotations(calculateInitialRotations);
    solver.setCalculateRigShape(calculateRigShape);
    solver.setCorrectHorizontalRing(correctHorizontalRing);
    solver.setRigDiameter(rigDiameter);
}
} // namespace

void SolveRig(Norv::Image::Op* op, CameraRigDefinition& rig, const CameraRigDefinition& initialRig,
              const std::vector<CameraTrack*>& cameraTracks, SolveTypeEnum solveType,
              FocalLengthTypeEnum focalLengthType, LensDistortionTypeEnum lensDistortionType,
              bool calculateInitialRotations, bool calculateRigShape, bool correctHorizontalRing, double rigDiameter)
{
    CameraRigSolver solver;
    configure(solver, op, solveType, focalLengthType, lensDistortionType, calculateInitialRotations, calculateRigShape,
              correctHorizontalRing, rigDiameter);
    solver.solve(rig, initialRig, cameraTracks); // the caller sees the outputs as the solve left them
}

void SolveAnimatedRig(Norv::Image::Op* op, std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs,
                      const CameraRigDefinition& initialRig, const std::vector<CameraTrack*>& cameraTracks,
                      SolveTypeEnum solveType, FocalLengthTypeEnum focalLengthType,
                      LensDistortionTypeEnum lensDistortionType, bool calculateInitialRotations, bool calculateRigShape,
                      bool correctHorizontalRing, double rigDiameter)
{
    CameraRigSolver solver;
    configure(solver, op, solveType, focalLengthType, lensDistortionType, calculateInitialRotations, calculateRigShape,
              correctHorizontalRing, rigDiameter);
    // The result flag is dropped, so a caller can judge the outcome only from frames and rigs,
    // which a late failure may leave partly processed.
    solver.solveAnimated(frames, rigs, initialRig, cameraTracks);
}

} // namespace Research
} // namespace Quennel
