/*
 * Refines camera poses so that the centres of the root view follow a fitted line or plane, then
 * smooths them over neighbouring frames. fit() drives both steps and writes the results straight
 * into the Camera objects it was given. Only root cameras are refined directly; after each round
 * of changes rig.applyToCameras() has to run before secondary poses are read again.
 * estimateCentreVariances stands apart and works from each camera's own observations.
 */
#include "qnCameraMotionFit.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnMultiViewConstants.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// A centre vector that isn't of size 3 counts as the origin.
Vector3 centreOf(const Camera& c)
{
    const vnl_vector<double>& C = c.normalisedMatrix.C;
    return C.size() == 3 ? Vector3(C[0], C[1], C[2]) : Vector3(0.0, 0.0, 0.0);
}

// Holds the centres, their mean and the SVD of their scatter matrix, the sum of d d^T. Singular
// values come in descending order, so column 0 is the direction of greatest spread and column 2
// that of least. Not dividing by the count scales the singular values but leaves the directions
// alone.
struct CentreStatistics {
    std::vector<Vector3> centres;
    Vector3 mean{0.0, 0.0, 0.0};
    std::unique_ptr<vnl_svd<double>> svd;

    explicit CentreStatistics(const std::vector<Camera*>& cameras)
    {
        for (const Camera* c : cameras)
            centres.push_back(centreOf(*c));
        for (const Vector3& C : centres)
            mean += C;
        if (!centres.empty())
            mean /= static_cast<double>(centres.size());
        vnl_matrix<double> M(3, 3, 0.0);
        for (const Vector3& C : centres) {
            const Vector3 d = C - mean;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    M(r, c) += d[r] * d[c];
        }
        svd = std::make_unique<vnl_svd<double>>(M);
    }
};

Vector3 unit(const vnl_vector<double>& v)
{
    Vector3 u(v[0], v[1], v[2]);
    return u / u.magnitude();
}

} // namespace

// Least-squares plane whose normal is the direction of least spread. The normal's sign is
// arbitrary, and collinear centres leave it free to turn about their line.
CameraPath fitPlane(const std::vector<Camera*>& cameras)
{
    const CentreStatistics s(cameras);
    const Vector3 n = unit(s.svd->V().get_column(2));
    // Deviations from the mean sum to zero, so b is no more than a rounding-sized correction and
    // the origin is in effect the mean centre.
    double b = 0.0;
    for (const Vector3& C : s.centres)
        b += dotProduct3(C - s.mean, n);
    if (!s.centres.empty())
        b /= static_cast<double>(s.centres.size());
    return CameraPath(s.mean + b * n, n);
}

// Least-squares line along the direction of greatest spread. r averages the offsets perpendicular
// to it, which again cancel up to rounding.
CameraPath fitLine(const std::vector<Camera*>& cameras)
{
    const CentreStatistics s(cameras);
    const Vector3 d = unit(s.svd->U().get_column(0));
    Vector3 r(0.0, 0.0, 0.0);
    for (const Vector3& C : s.centres)
        r += C - (s.mean + dotProduct3(C - s.mean, d) * d);
    if (!s.centres.empty())
        r /= static_cast<double>(s.centres.size());
    return CameraPath(s.mean + r, d);
}

CameraMotionFit::CameraMotionFit(const StructureAndMotionOptions& options, const std::vector<Camera*>& input)
    : sequence(options.sequence), numViews(options.numberOfViews), rootView(static_cast<int>(options.primaryView)),
      constantPosition(options.secondaryViewFlags.count(0) != 0),
      parameterizationType(options.getCameraParameterizationType()), motionType(static_cast<int>(options.motionType)),
      rig(static_cast<int>(options.primaryView))
{
    // Cameras without a valid pixelMatrix are neither refined nor smoothed. The rig is built after
    // the loop because it takes the filtered list.
    for (Camera* c : input) {
        if (!c->pixelMatrix.valid)
            continue;
        cameras.push_back(c);
        if (c->view == rootView)
            rootCameras.push_back(c);
    }
    rig.build(cameras);
}

// motionType 2 fits a line and 3 a plane; other values go straight to smoothing, which needs a
// positive tolerance. Smoothing comes second so that it starts from the poses the path fit
// produced.
void CameraMotionFit::fit()
{
    if (motionType == 2 || motionType == 3)
        fitPath();
    if (tolerance > 0.0f)
        smoothPath();
}

// Returns null when the root has no group; callers then refine that camera alone.
const SecondaryViewGroup* CameraMotionFit::groupOf(const Camera* root) const
{
    for (const SecondaryViewGroup& g : rig.groups)
        if (g.rootCamera == root)
            return &g;
    return nullptr;
}

// Adjusts one root camera by Levenberg-Marquardt, starting from its current projection. With a
// group, the secondary cameras' observations count as well, and modes and paths must hold one
// entry per offset in the order of group->offsets.
void CameraMotionFit::refineAgainstPath(Camera* camera, const SecondaryViewGroup* group, int mode,
                                        const CameraPath& path, const std::vector<int>& modes,
                                        const std::vector<CameraPath>& paths)
{
    const CameraParameterization parameterization(*camera, parameterizationType);
    int observations = countValidObservations(*camera);
    if (group)
        for (const SecondaryViewOffset& o : group->offsets)
            observations += countValidObservations(*o.camera);
    // Each observation gives two equations, so 6 parameters need at least 3 observations. With
    // fewer, the camera keeps its pose.
    if (parameterization.getNumberOfParameters() > 2 * observations)
        return;
    CameraMotionObjective objective(parameterization, observations,
                                    group ? static_cast<int>(group->offsets.size()) : 0);
    objective.setPrimaryCamera(camera, mode, path.origin, path.direction);
    if (group)
        objective.setSecondaryCameras(&rig, group, modes, paths);
    const std::vector<double> start = parameterization.getParameters(camera->normalisedMatrix.P);
    vnl_vector<double> x(start.data(), static_cast<unsigned>(start.size()));
    vnl_levenberg_marquardt lm(objective);
    lm.set_x_tolerance(kPoseXTolerance);
    lm.set_epsilon_function(kPoseEpsilon);
    lm.minimize(x);
    Matrix34 P = parameterization.getProjection(std::vector<double>(x.begin(), x.end()));
    // A projection is defined only up to scale, so it is stored with unit Frobenius norm.
    P /= P.frobenius_norm();
    camera->setNormalisedProjection(P);
}

// Works in two rounds: root cameras alone, then root cameras together with their secondary
// cameras. The root view's line or plane is fitted once, before either round moves a camera.
void CameraMotionFit::fitPath()
{
    const bool planar = motionType == 3;
    // With motionType 2 the root view follows a line and secondary views follow planes, unless
    // constantPosition gives them lines too. With motionType 3 all views use planes.
    const bool secondaryPlanes = motionType == 2 ? !constantPosition : true;
    const CameraPath rootFit = motionType == 2 ? fitLine(rootCameras) : fitPlane(rootCameras);
    const int rootMode = planar ? PathPlane : PathLine;
    for (Camera* c : rootCameras)
        refineAgainstPath(c, nullptr, rootMode, rootFit, {}, {});
    rig.applyToCameras();
    if (numViews <= 1)
        return;
    // Indexed by view number; the rootView slot keeps its default. These fits read secondary
    // centres, so they must come after rig.applyToCameras().
    std::vector<CameraPath> viewFits(static_cast<std::size_t>(numViews));
    for (int v = 0; v < numViews; ++v) {
        if (v == rootView)
            continue;
        std::vector<Camera*> ofView;
        for (Camera* c : cameras)
            if (c->view == v)
                ofView.push_back(c);
        viewFits[static_cast<std::size_t>(v)] = secondaryPlanes ? fitPlane(ofView) : fitLine(ofView);
    }
    for (Camera* c : rootCameras) {
        const SecondaryViewGroup* group = groupOf(c);
        std::vector<int> modes;
        std::vector<CameraPath> paths;
        if (group)
            for (const SecondaryViewOffset& o : group->offsets) {
                modes.push_back(secondaryPlanes ? PathPlane : PathLine);
                const int v = o.camera->view;
                // A view number out of range gets a default path, which keeps paths in step with
                // modes and the offsets.
                paths.push_back(v >= 0 && v < numViews ? viewFits[static_cast<std::size_t>(v)] : CameraPath());
            }
        refineAgainstPath(c, group, rootMode, rootFit, modes, paths);
    }
    rig.applyToCameras();
}

// Runs up to 25 passes and returns how many were kept. The first pass that raises the error too
// far is undone and ends the loop.
int CameraMotionFit::smoothPath()
{
    // A weight is the share of the way moved towards the local fit: at 0.5, a value of 0.2 with a
    // fit of 0.4 becomes 0.3. Some parameterization types set one weight to 0, which leaves that
    // part unsmoothed.
    double rotationWeight = 0.5, centreWeight = 0.5;
    switch (parameterizationType) {
    case 1:
    case 3:
    case 5:
    case 6:
    case 10:
    case 11:
        centreWeight = 0.0;
        break;
    case 7:
    case 12:
        rotationWeight = 0.0;
        break;
    default:
        break;
    }
    // Every pass is compared with the error before the first one, so small increases can't add up
    // from pass to pass.
    const double e0 = sequence ? sequence->computeRmsError(sequence->getPoints()) : -1.0;
    int kept = 0;
    for (int pass = 0; pass < 25; ++pass) {
        // Copies are taken before any camera changes. saved allows the pass to be undone, while
        // rotations and centres let each fit use its neighbours' old values, whatever the loop
        // order.
        std::vector<Matrix34> saved;
        std::vector<Vector3> rotations, centres;
        for (const Camera* c : rootCameras) {
            saved.push_back(c->normalisedMatrix.P);
            rotations.push_back(rotationVector(c->normalisedMatrix.R));
            centres.push_back(centreOf(*c));
        }
        std::vector<Matrix34> updated(rootCameras.size());
        for (std::size_t r = 0; r < rootCameras.size(); ++r) {
            // The window includes the camera itself: with whole frame numbers, frame 10 uses
            // frames 8 to 12. A camera that finds only itself is left unsmoothed, as one sample
            // can't determine a slope.
            std::vector<std::size_t> neighbours;
            for (std::size_t q = 0; q < rootCameras.size(); ++q)
                if (std::fabs(rootCameras[q]->frame - rootCameras[r]->frame) < 3.0)
                    neighbours.push_back(q);
            Vector3 rotation = rotations[r], centre = centres[r];
            if (neighbours.size() >= 2) {
                // value(dt) = a + b dt per component, least squares; the a's are the fit at r.
                vnl_matrix<double> A(static_cast<unsigned>(neighbours.size()), 2);
                vnl_matrix<double> B(static_cast<unsigned>(neighbours.size()), 6);
                for (unsigned k = 0; k < neighbours.size(); ++k) {
                    A(k, 0) = 1.0;
                    A(k, 1) = rootCameras[neighbours[k]]->frame - rootCameras[r]->frame;
                    for (int m = 0; m < 3; ++m) {
                        B(k, m) = rotations[neighbours[k]][m];
                        B(k, 3 + m) = centres[neighbours[k]][m];
                    }
                }
                const vnl_qr<double> qr(A);
                for (int m = 0; m < 3; ++m) {
                    const double fr = qr.solve(B.get_column(m))[0];
                    const double fc = qr.solve(B.get_column(3 + m))[0];
                    rotation[m] += rotationWeight * (fr - rotation[m]);
                    centre[m] += centreWeight * (fc - centre[m]);
                }
            }
            // K is reused as it stands, so smoothing changes only rotation and centre.
            composeProjectionMatrix(updated[r], rootCameras[r]->normalisedMatrix.K, rotationFromAxisAngle(rotation),
                                    centre);
        }
        for (std::size_t r = 0; r < rootCameras.size(); ++r)
            rootCameras[r]->setNormalisedProjection(updated[r]);
        rig.applyToCameras();
        // Averaged rotations no longer match the observations as closely, so each root is refined
        // again with its current centre as a PathPoint. Secondary centres are read after the rig
        // was applied, so they belong to the smoothed poses.
        if (motionType != 0 && rotationWeight != 0.0) {
            for (Camera* c : rootCameras) {
                const SecondaryViewGroup* group = groupOf(c);
                std::vector<int> modes;
                std::vector<CameraPath> paths;
                if (group)
                    for (const SecondaryViewOffset& o : group->offsets) {
                        modes.push_back(PathPoint);
                        paths.push_back(CameraPath(centreOf(*o.camera), Vector3(0.0, 0.0, 0.0)));
                    }
                refineAgainstPath(c, group, PathPoint, CameraPath(centreOf(*c), Vector3(0.0, 0.0, 0.0)), modes, paths);
            }
            rig.applyToCameras();
        }
        const double e = sequence ? sequence->computeRmsError(sequence->getPoints()) : -1.0;
        // With e0 = 0.5 and tolerance 0.1, a pass is undone once the error exceeds 0.55. Restoring
        // the roots is not enough: the rig must be applied again to bring the secondary cameras
        // back.
        if (e - e0 > tolerance * e0) {
            for (std::size_t r = 0; r < rootCameras.size(); ++r)
                rootCameras[r]->setNormalisedProjection(saved[r]);
            rig.applyToCameras();
            return kept;
        }
        ++kept;
    }
    return kept;
}

// variances matches cameras by index. A camera without a valid pixelMatrix or without observations
// keeps zeros, which mean no estimate rather than certainty.
void estimateCentreVariances(const std::vector<Camera*>& cameras, std::vector<Vector3>& variances)
{
    variances.assign(cameras.size(), Vector3(0.0, 0.0, 0.0));
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Camera& camera = *cameras[i];
        if (!camera.pixelMatrix.valid)
            continue;
        const CameraMatrix& m = camera.normalisedMatrix;
        Matrix34 P;
        // P is rebuilt so that its scale matches K's, because w is combined with entries of K in
        // the Jacobian. The stored P may carry a different scale.
        composeProjectionMatrix(P, m.K, m.R, centreOf(camera));
        const int n = countValidObservations(camera);
        if (n == 0)
            continue;
        // The row count relies on countValidObservations accepting the same features as the loop
        // below; otherwise rows would be left over or written past the end.
        vnl_matrix<double> J(2 * static_cast<unsigned>(n), 3, 0.0);
        unsigned row = 0;
        for (const Feature* f : camera.features) {
            const Point3D* p = f->getPoint3D();
            if (!p || !p->isValid())
                continue;
            const FeaturePosition x = f->getNormalisedPosition();
            const Vector4 X = p->getPositionDouble();
            const double w = P(2, 0) * X[0] + P(2, 1) * X[1] + P(2, 2) * X[2] + P(2, 3) * X[3];
            for (unsigned j = 0; j < 3; ++j) {
                // Derivative of observed minus projected position by the camera-frame translation,
                // with the observed position used in place of the projected one. For K = diag(2,
                // 2, -1), x.x = 0.1 and w = 5, the first row is -0.4, 0, -0.02.
                J(row, j) = (x.x * m.K(2, j) - m.K(0, j)) / w;
                J(row + 1, j) = (x.y * m.K(2, j) - m.K(1, j)) / w;
            }
            row += 2;
        }
        // One observation gives two rows for three unknowns, which makes J^T J singular; hence the
        // pseudo-inverse.
        const vnl_matrix<double> A = vnl_svd<double>(2.0 * J.transpose() * J, 0.0).pinverse();
        const vnl_matrix<double> RA = m.R.as_ref().transpose() * A;
        variances[i] = Vector3(RA(0, 0), RA(1, 1), RA(2, 2));
    }
}

} // namespace MultiView
} // namespace Quennel
