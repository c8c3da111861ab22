/*
 * Solves the rotations of a camera rig from the relative rotations of camera pairs, and optionally
 * refines focal lengths from feature tracks. initialiseRotations chains pair rotations along the
 * tree to get starting values. solveRotations then alternates a rotation fit with a focal length
 * fit until the focal lengths settle or the iteration cap is reached. Both fits pass the rig
 * through a CameraRigParameterizer, whose parameter vector the minimiser changes, and write the
 * result back into the rig.
 */
#include "libTessimVR/Rig/qnRigRotationSolver.h"

#include <libTessimVR/Base/qnLibraryException.h>

#include <vnl/algo/vnl_levenberg_marquardt.h>

namespace Quennel {
namespace Research {

namespace {
constexpr const char* kThisFile = "qnCameraRigSolver";
constexpr int kMaxIterations = 10;
// Kept per thread, so solves running in parallel do not overwrite each other's count.
thread_local int lastIterations = 0;

std::vector<unsigned long> solvedCameras(const CameraRigTree& tree)
{
    std::vector<unsigned long> order = tree.getCameraOrder();
    if (order.empty())
        throw Exceptions::AssertionFailed("unknown()", kThisFile, __LINE__, "!cameraOrder.empty()");
    // The first camera in the order is the fixed reference. Fitting it too would leave the rig
    // free to turn as a whole, since pair rotations are only relative.
    order.erase(order.begin());
    return order;
}

// Step A: the non-root tree cameras' rotations against all pair rotations.
void fitRotations(CameraRigDefinition& rig, const std::vector<unsigned long>& cameras,
                  const std::vector<RigCameraPair>& pairs)
{
    CameraRigParameterizer p;
    p.setOptimizeRotation(true);
    p.setOptimizePosition(false);
    p.setIndependentFocalLengths(false);
    p.setIndependentLenses(false);
    p.setOptimizeFocalLength(false);
    p.setRig(rig, cameras);
    vnl_vector<double> x = p.getParameters();
    RotationLeastSquaresFunction fn(p, pairs);
    vnl_levenberg_marquardt lm(fn);
    configureRigMinimiser(lm);
    lm.minimize_without_gradient(x);
    p.updateRig(rig, x);
}

// Step B: the focal length(s) against the reprojection of nodally triangulated tracks.
double fitFocalLengths(const RotationSolveOptions& options, CameraRigDefinition& rig,
                       const std::vector<FeatureTrack*>& usedTracks)
{
    CameraRigParameterizer p;
    p.setOptimizeFocalLength(true);
    // Type 1 gives each camera its own focal length; other non-zero types fit them jointly.
    p.setIndependentFocalLengths(options.focalLengthType == 1);
    p.setOptimizePosition(false);
    p.setIndependentLenses(false);
    p.setOptimizeRotation(false);
    p.setRig(rig);
    vnl_vector<double> x = p.getParameters();
    // The start is kept to measure the relative change at the end.
    const vnl_vector<double> x0 = x;
    RigTrackTriangulator triangulator(&usedTracks, true, rig.getNumberCameras());
    triangulator.triangulate(p.getCameras());
    NodalProjectionLeastSquaresFunction fn(p, triangulator);
    vnl_levenberg_marquardt lm(fn);
    configureRigMinimiser(lm);
    lm.minimize_without_gradient(x);
    // The minimiser's last trial need not be its best, so the result is set explicitly before the
    // cameras are used again.
    p.setParameters(x);
    // The first fit held the tracks as triangulated with the old focal lengths; they are rebuilt
    // and the fit is repeated from x.
    triangulator.triangulate(p.getCameras());
    lm.minimize_without_gradient(x);
    p.updateRig(rig, x);
    const double norm = x0.magnitude();
    // A norm going from 1000 to 1015 in a single parameter gives 0.015, which focalLengthsMoved
    // counts as movement. A zero start gives 0 to avoid the division.
    return norm > 0.0 ? (x - x0).magnitude() / norm : 0.0;
}
} // namespace

void configureRigMinimiser(vnl_levenberg_marquardt& minimiser)
{
    minimiser.set_x_tolerance(1e-6);
    minimiser.set_epsilon_function(1e-9);
}

bool focalLengthsMoved(double change) { return change > 0.01; }

RotationLeastSquaresFunction::RotationLeastSquaresFunction(CameraRigParameterizer& parameterizer,
                                                           const std::vector<RigCameraPair>& pairs)
    : vnl_least_squares_function(parameterizer.getNumberParameters(), static_cast<unsigned>(9 * pairs.size()),
                                 no_gradient),
      parameterizer_(parameterizer), pairs_(pairs)
{}

void RotationLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    parameterizer_.setParameters(x);
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
        const RigCameraPair& pair = pairs_[k];
        const auto Ra = parameterizer_.getCamera(pair.getFirstCamera()).getWorldToCameraRotation();
        const auto Rb = parameterizer_.getCamera(pair.getSecondCamera()).getWorldToCameraRotation();
        // World to first camera is undone, then world to second applied, which leaves the rotation
        // from first to second camera that Q holds.
        const auto M = Rb * Ra.transpose();
        const auto& Q = pair.getRotation();
        // Each pair fills nine entries row by row, so row 2, column 0 of pair 1 lands at 15.
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned s = 0; s < 3; ++s)
                fx[static_cast<unsigned>(9 * k + 3 * r + s)] = 1000.0 * (M(r, s) - Q(r, s));
    }
}

NodalProjectionLeastSquaresFunction::NodalProjectionLeastSquaresFunction(CameraRigParameterizer& parameterizer,
                                                                         RigTrackTriangulator& triangulator)
    : vnl_least_squares_function(parameterizer.getNumberParameters(), triangulator.getNumberResiduals(), no_gradient),
      parameterizer_(parameterizer), triangulator_(triangulator)
{}

void NodalProjectionLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& fx)
{
    parameterizer_.setParameters(x);
    // Only the cameras change between evaluations; the tracks are not triangulated again here.
    triangulator_.computeResiduals(fx, parameterizer_.getCameras());
}

void initialiseRotations(const RotationSolveOptions&, CameraRigDefinition& rig, const CameraRigTree& tree,
                         const std::vector<RigCameraPair>& pairs)
{
    // A parent's rotation must be final before its children use it, so edges have to come in order
    // from the root, whose own rotation is left alone.
    for (auto e = tree.begin(); e != tree.end(); ++e) {
        const RigCameraPair& pair = pairs[e.getPair()];
        vnl_matrix_fixed<double, 3, 3> Q = pair.getRotation();
        // Pair rotations run from first to second camera. If the parent is the second, the
        // transpose, which is the inverse of a rotation, turns the direction round.
        if (e.getParent() != pair.getFirstCamera())
            Q = Q.transpose();
        const auto Rp = rig.getCamera(e.getParent()).getWorldToCameraRotation();
        CameraDefinition child = rig.getCamera(e.getChild());
        child.setRotationFromExtrinsics(Q * Rp);
        rig.setCamera(e.getChild(), child);
    }
}

// Runs one rotation fit without touching focal lengths. An empty camera order throws, so a normal
// return is true.
bool solvePairRotations(const RotationSolveOptions&, CameraRigDefinition& rig, const CameraRigTree& tree,
                        const std::vector<RigCameraPair>& pairs)
{
    fitRotations(rig, solvedCameras(tree), pairs);
    return true;
}

bool refineFocalLengths(const RotationSolveOptions& options, CameraRigDefinition& rig,
                        const std::vector<FeatureTrack*>& usedTracks)
{
    // Type 0 means fixed focal lengths, which can never count as moved.
    if (options.focalLengthType == 0)
        return false;
    return focalLengthsMoved(fitFocalLengths(options, rig, usedTracks));
}

// Refers to the latest solveRotations on the calling thread, and is 0 before the first one.
int getLastRotationIterations() { return lastIterations; }

void solveRotations(const RotationSolveOptions& options, CameraRigDefinition& rig, const CameraRigTree& tree,
                    std::vector<RigCameraPair>& pairs, const std::vector<FeatureTrack*>& usedTracks)
{
    lastIterations = 0;
    const std::vector<unsigned long> cameras = solvedCameras(tree);
    bool moved = true;
    for (int i = 0; moved && i < kMaxIterations; ++i) {
        lastIterations = i + 1;
        fitRotations(rig, cameras, pairs);
        moved = false;
        // With fixed focal lengths a second rotation fit would see the same pairs, so one pass is
        // enough.
        if (options.focalLengthType == 0)
            break;
        moved = focalLengthsMoved(fitFocalLengths(options, rig, usedTracks));
        // Pair rotations are updated for the new focal lengths so that the next rotation fit works
        // on matching data; the caller's pairs are changed in place.
        if (moved)
            for (RigCameraPair& pair : pairs)
                updatePairRotation(options, pair, rig);
    }
}

} // namespace Research
} // namespace Quennel
