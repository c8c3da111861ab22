/*
 * Runs the stages of a camera solve on the sequence: choosing cameras, adding them, calibrating,
 * optimising, triangulating tracks, and refining the lens and the finished result. Single-camera
 * and single-point work goes to cameraMotionSolver, and joint work goes to the bundle adjustment
 * and refinement functions. The stages share their state through the options and the sequence,
 * whose matrices, points and enabled flags they change in place. A stage that returns false may
 * already have changed them. Between stages the code polls for interruption, and coordinate
 * changes pass through applyTransform, which keeps cameras, points and the survey transform
 * consistent.
 */
#include "libTessimVR/MultiView/qnStructureAndMotionSolver.h"

#include "qnBundleAdjustment.h"
#include "qnCameraMotionFit.h"
#include "qnCameraRefinement.h"
#include "qnEuclideanUpgrade.h"
#include "qnLensModelCalculator.h"
#include "qnMetricRefinement.h"
#include "qnMultiViewConstants.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_inverse.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace Quennel {
namespace MultiView {

namespace {

// The element at floor(n / 2) after a selection step: the upper median.
template <class T> T upperMedian(std::vector<T> values)
{
    // The vector must not be empty, since middle is dereferenced. It is taken by value, so
    // reordering does not disturb the caller: {4, 1, 3, 2} gives index 2 and the value 3.
    auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Rows that t does not cover get a zero translation, so a matrix without a decomposed t still
// yields a proper 4x4.
Matrix44 euclideanOf(const Matrix33& R, const vnl_vector<double>& t)
{
    Matrix44 E;
    E.set_identity();
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 3; ++c)
            E(r, c) = R(r, c);
        E(r, 3) = t.size() > r ? t[r] : 0.0;
    }
    return E;
}

// Exact comparison: a transform that is only close to identity counts as set.
bool isIdentity(const Matrix44& T)
{
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c)
            if (T(r, c) != (r == c ? 1.0 : 0.0))
                return false;
    return true;
}

} // namespace

// Keeps a pointer to the options, so they must outlive the solver. Later stages also write to
// them.
StructureAndMotionSolver::StructureAndMotionSolver(StructureAndMotionOptions& solveOptions)
    : options(&solveOptions), cameraMotionSolver(CameraMotionSolver::create(&solveOptions))
{}

StructureAndMotionSolver::~StructureAndMotionSolver() = default;

// With singleFrame one camera is returned, the nearest to firstFrame. On a tie the earlier one in
// the list wins, so with firstFrame 10 and cameras at 9 and 11 it is 9. Otherwise both ends of the
// range are included.
std::vector<Camera*> StructureAndMotionSolver::selectCamerasInRange(const std::vector<Camera*>& cameras) const
{
    std::vector<Camera*> out;
    if (options->singleFrame) {
        Camera* nearest = nullptr;
        double best = 0.0;
        for (Camera* c : cameras) {
            const double d = std::fabs(c->frame - static_cast<double>(options->firstFrame));
            if (!nearest || d < best) {
                nearest = c;
                best = d;
            }
        }
        if (nearest)
            out.push_back(nearest);
        return out;
    }
    const double first = options->firstFrame, last = options->lastFrame;
    for (Camera* c : cameras)
        if (c->frame >= first && c->frame <= last)
            out.push_back(c);
    return out;
}

bool StructureAndMotionSolver::collectKeyCameras(std::vector<Camera*>& out) const
{
    out.clear();
    for (Camera* c : selectCamerasInRange(sequence().getCameras()))
        if (c->keyFrame && !c->features.empty())
            out.push_back(c);
    return !out.empty();
}

bool StructureAndMotionSolver::collectCamerasWithFeatures(std::vector<Camera*>& out) const
{
    out.clear();
    for (Camera* c : selectCamerasInRange(sequence().getCameras()))
        if (!c->features.empty())
            out.push_back(c);
    return !out.empty();
}

void StructureAndMotionSolver::getSolvedCameras(std::vector<Camera*>& out) const
{
    out.clear();
    for (Camera* c : selectCamerasInRange(sequence().getCameras()))
        if (c->pixelMatrix.valid)
            out.push_back(c);
}

void StructureAndMotionSolver::collectSolvedCameras(std::vector<Camera*>& solved,
                                                    std::vector<Camera*>& solvedKeys) const
{
    solved.clear();
    solvedKeys.clear();
    for (Camera* c : selectCamerasInRange(sequence().getCameras())) {
        if (!c->pixelMatrix.valid)
            continue;
        solved.push_back(c);
        if (c->keyFrame)
            solvedKeys.push_back(c);
    }
}

// A track takes part when it has enough features in key cameras: two for motion type 0, three for
// the others. Counting stops at that number, and user tracks are enabled whatever their count.
void StructureAndMotionSolver::enableTracks()
{
    const unsigned needed = options->motionType == 0 ? 2u : 3u;
    for (Track* t : sequence().getTracks()) {
        t->enabled = false;
        unsigned count = 0;
        for (const Feature* f : t->getFeatures()) {
            if (count >= needed)
                break;
            if (f->getCamera() && f->getCamera()->keyFrame)
                ++count;
        }
        if (t->isUserTrack() || count >= needed)
            t->enabled = true;
    }
}

double StructureAndMotionSolver::scoreCameraPair(CameraPair& pair) { return cameraMotionSolver->scorePair(pair); }

// A key camera also contributes structure: its points are triangulated first, and outliers are
// rejected after that, when there are points to judge. Other cameras are fitted to the existing
// points only.
bool StructureAndMotionSolver::addCamera(Camera* camera)
{
    const bool verbose = diagnostics();
    if (!cameraMotionSolver->calculateCamera(camera, verbose))
        return false;
    if (camera->keyFrame) {
        cameraMotionSolver->triangulateCameraPoints(camera, verbose);
        cameraMotionSolver->rejectOutlierPoints(camera, verbose);
    } else {
        cameraMotionSolver->optimizeCamera(camera, false);
    }
    return true;
}

bool StructureAndMotionSolver::calibrateAndPrune()
{
    if (!upgradeToMetric(*options)) {
        if (details())
            qnDiagnostic("auto-calibration failed\n******************************\n");
        return false;
    }
    return pruneBehindPoints();
}

// Deletes valid points with a negative W and reports whether enough points were left. Points
// already marked invalid are kept and enter neither count.
bool StructureAndMotionSolver::pruneBehindPoints()
{
    int kept = 0, removed = 0;
    std::vector<Point3D*>& points = sequence().getPoints();
    std::vector<Point3D*> remaining;
    remaining.reserve(points.size());
    for (Point3D* p : points) {
        if (p->isValid() && p->getPosition().W < 0.0f) {
            delete p;
            ++removed;
            continue;
        }
        if (p->isValid())
            ++kept;
        remaining.push_back(p);
    }
    points.swap(remaining);
    // The half is an integer division: 4 kept and 6 removed fails because 4 < 5, while 4 kept and
    // 5 removed passes because 9 / 2 is 4. The removed points are gone in either case.
    if (kept < (kept + removed) / 2) {
        if (diagnostics())
            qnDiagnostic("Calibration failed, too many invalid points");
        return false;
    }
    if (details())
        qnDiagnostic("Removed %d 3D points failing the Chierality test\n******************************\n", removed);
    return true;
}

// The order matters: the metric frame is derived from the calibrated root camera and the points
// left after pruning, and the error test judges the result of the final bundle adjustment.
bool StructureAndMotionSolver::upgradeToEuclidean(const std::vector<Camera*>& cameras)
{
    if (details())
        qnDiagnostic("Euclidean Upgrade....\n******************************\nauto-calibration\n");
    if (!calibrateAndPrune()) {
        if (details())
            qnDiagnostic("....failed to autocalibrate\n");
        return false;
    }
    options->metric = true;
    Matrix44 H;
    if (!computeMetricFrame(H)) {
        if (details())
            qnDiagnostic("....failed to create metric frame\n");
        return false;
    }
    applyTransform(H);
    // The focal lengths are left free of each other during this adjustment. The caller's setting
    // is put back before the error test, so both outcomes below leave it as it was.
    const bool common = options->commonFocalLength;
    options->commonFocalLength = false;
    bundleAdjustCameras(*options, cameras, false);
    options->commonFocalLength = common;
    if (!upgradeErrorAcceptable(sequence().computeNormalisedRmsError())) {
        if (details())
            qnDiagnostic("....failed to create valid metric frame\n");
        return false;
    }
    return true;
}

bool StructureAndMotionSolver::autoCalibrate()
{
    if (details())
        qnDiagnostic("******************************\nauto-calibration\n");
    return calibrateAndPrune();
}

// False means interrupted, not failed, and the changes of the finished stages remain. Cameras
// without a valid pixel matrix are left out.
bool StructureAndMotionSolver::optimizeCameras(const std::vector<Camera*>& cameras)
{
    std::vector<Camera*> solved;
    for (Camera* c : cameras)
        if (c->pixelMatrix.valid)
            solved.push_back(c);
    if (diagnostics())
        qnDiagnostic("Optimizing %d cameras... ", static_cast<int>(solved.size()));
    if (isInterrupted())
        return false;
    refineMetricCameras(*options, solved, options->lensMode == 2 || options->lensMode == 3);
    cameraMotionSolver->fitSurveyTransform();
    if (isInterrupted())
        return false;
    bundleAdjustCameras(*options, solved, false);
    if (isInterrupted())
        return false;
    if (diagnostics())
        qnDiagnostic("rms error = %.2f pix\n", sequence().computeRmsError(solved));
    return true;
}

// The cameras in fixed are passed separately to the adjustment, and both lists are reduced to
// solved cameras first.
bool StructureAndMotionSolver::optimizeCamerasWithFixed(const std::vector<Camera*>& cameras,
                                                        const std::vector<Camera*>& fixed)
{
    std::vector<Camera*> solved, solvedFixed;
    for (Camera* c : cameras)
        if (c->pixelMatrix.valid)
            solved.push_back(c);
    for (Camera* c : fixed)
        if (c->pixelMatrix.valid)
            solvedFixed.push_back(c);
    if (isInterrupted())
        return false;
    if (diagnostics())
        qnDiagnostic("Optimizing %d cameras with %d fixed... ", static_cast<int>(solved.size()),
                     static_cast<int>(solvedFixed.size()));
    cameraMotionSolver->fitSurveyTransform();
    bundleAdjustWithFixedCameras(*options, solved, solvedFixed, true);
    if (isInterrupted())
        return false;
    if (diagnostics())
        qnDiagnostic("rms error = %.2f pix\n", sequence().computeRmsError(solved));
    return true;
}

bool StructureAndMotionSolver::fitCameraMotion()
{
    std::vector<Camera*> solved;
    getSolvedCameras(solved);
    if (isInterrupted())
        return false;
    if (diagnostics()) {
        if (options->motionType == 2)
            qnDiagnostic("Fitting linear camera motion\n");
        else if (options->motionType == 3)
            qnDiagnostic("Fitting planar camera motion\n");
    }
    CameraMotionFit fit(*options, solved);
    fit.tolerance = options->motionTolerance;
    fit.fit();
    if (isInterrupted())
        return false;
    // The points are computed again here, so that they match the cameras as they stand after the
    // motion fit.
    triangulateTracks();
    if (diagnostics())
        qnDiagnostic("Solve rms error = %.2f pix\n", sequence().computeRmsError(sequence().getPoints()));
    return true;
}

// Works in two passes: the first measures the existing points to set a limit, the second
// triangulates each track that has no surveyed point and keeps or rejects the result by that
// limit.
void StructureAndMotionSolver::triangulateTracks()
{
    Sequence& seq = sequence();
    if (diagnostics())
        qnDiagnostic("Triangulating tracks...\n");
    std::vector<float> squared;
    for (Track* t : seq.getTracks()) {
        Point3D* p = t->getPoint3D();
        if (!p || !p->isValid())
            continue;
        const double e = seq.computeNormalisedRmsError(p);
        // -1 is the answer for a point without an observation in a valid camera. Such a point is
        // disabled instead of entering the median as an error of 1.
        if (e == -1.0) {
            t->enabled = false;
            p->setValid(false);
        } else {
            squared.push_back(static_cast<float>(e * e));
        }
    }
    // Without a measured point there is no scale for the limit, so the tracks are not
    // triangulated.
    if (squared.empty())
        return;
    // The limit is in squared normalised units and grows with the typical error of the solve: a
    // median of 2 gives 2.97, provided that is above kBaseSquaredError.
    const float T = std::max(kBaseSquaredError, 1.4826f * upperMedian(squared));
    int solved = 0, surveyed = 0;
    const std::vector<Track*> tracks = seq.getTracks();
    for (Track* t : tracks) {
        Point3D* p = t->getPoint3D();
        // Surveyed points are counted but keep the position they were given.
        if (p && p->isSurveyed()) {
            ++surveyed;
            continue;
        }
        t->enabled = true;
        TriangulationResult result;
        result.errorThreshold = kBaseSquaredError;
        if (cameraMotionSolver->triangulateTrackPoint(result, t, false)) {
            if (!p) {
                p = new Point3D(t);
                p->setValid(false);
                seq.addPoint(p);
            }
            // Both the average and the worst observation must pass, the worst with four times the
            // squared limit, or twice the distance. With T = 2 a point with mean 1.5 and maximum 9
            // fails because 9 is above 8. User tracks pass regardless.
            const bool valid = t->isUserTrack() || (T > result.meanSquaredError && 4.0f * T > result.maxSquaredError);
            p->setValid(valid);
            p->setPosition(result.point[0], result.point[1], result.point[2], result.point[3]);
            // Must follow setPosition, because the error is computed from the stored position. It
            // is in pixels, unlike the limit above.
            p->setError(static_cast<float>(seq.computeRmsError(p)));
            if (valid)
                ++solved;
        } else if (!t->isUserTrack()) {
            t->enabled = false;
            if (p)
                seq.removePoint(p);
        }
    }
    if (diagnostics())
        qnDiagnostic("Total number of tracks %d and solved points %d\n", static_cast<int>(tracks.size()),
                     solved + surveyed);
}

// Having no survey points counts as success. With singleFrame the fit is skipped and the present
// transform is used for placing.
bool StructureAndMotionSolver::alignToSurveyPoints(bool place)
{
    if (sequence().getSurveyPoints().empty())
        return true;
    if (!options->singleFrame && !cameraMotionSolver->fitSurveyTransform())
        return false;
    if (place)
        applySurveyPoints();
    return true;
}

// Maps the survey positions through the sequence transform into the frame of the solve and
// overwrites the points of their tracks, creating points where there are none. The surveyed flag
// then keeps triangulateTracks and addTrackPoint from moving them.
void StructureAndMotionSolver::applySurveyPoints()
{
    Sequence& seq = sequence();
    const Matrix44 T = seq.getTransform();
    for (SurveyPoint* s : seq.getSurveyPoints()) {
        Track* track = s->getTrack();
        if (!track)
            continue;
        Point3D* p = track->getPoint3D();
        if (!p) {
            p = new Point3D(track);
            seq.addPoint(p);
        }
        const HomogeneousPoint sp = s->getPosition();
        Vector4 X = T * Vector4(sp.X, sp.Y, sp.Z, sp.W);
        // The homogeneous vector is brought to unit length, which leaves the point itself
        // unchanged; (0, 3, 0, 4) becomes (0, 0.6, 0, 0.8).
        const double n = X.two_norm();
        if (n > 0.0)
            X /= n;
        p->setValid(true);
        p->setSurveyed(true);
        p->setPosition(static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                       static_cast<float>(X[3]));
        p->setError(static_cast<float>(seq.computeRmsError(p)));
    }
}

void StructureAndMotionSolver::undistortFeatures() { sequence().undistortFeatures(); }

void StructureAndMotionSolver::restoreFeaturePositions() { sequence().restoreFeaturePositions(); }

// Refuses surveyed points. The point is marked invalid before the update, and on failure it stays
// in the sequence without an error being stored.
bool StructureAndMotionSolver::addTrackPoint(Track* track)
{
    Point3D* p = track->getPoint3D();
    if (!p) {
        p = new Point3D(track);
        sequence().addPoint(p);
    }
    if (p->isSurveyed())
        return false;
    p->setValid(false);
    if (!cameraMotionSolver->updatePoint(p, true))
        return false;
    p->setError(static_cast<float>(sequence().computeRmsError(p)));
    return true;
}

namespace {
int countValidPoints(const Camera* c)
{
    int n = 0;
    for (const Feature* f : c->features)
        if (f->getPoint3D() && f->getPoint3D()->isValid())
            ++n;
    return n;
}
} // namespace

// Picks the solved key camera that sees the most valid points, the first one on a tie. If the best
// count is 0 the root camera is still set, but the result is false.
bool StructureAndMotionSolver::selectRootCamera()
{
    Camera* best = nullptr;
    int bestCount = 0;
    for (Camera* c : selectCamerasInRange(sequence().getCameras())) {
        if (!c->keyFrame || !c->pixelMatrix.valid || c->features.empty())
            continue;
        const int n = countValidPoints(c);
        if (!best || n > bestCount) {
            best = c;
            bestCount = n;
        }
    }
    if (best)
        sequence().setRootCamera(best);
    return best && bestCount > 0;
}

// Chooses an unsolved candidate to follow the given parent. Cameras at the same frame come first,
// and linked cameras are tried only if there are none. Returns nullptr when neither search finds
// one; a candidate without valid points can still be chosen.
Camera* StructureAndMotionSolver::selectParentCamera(Camera* parent, const std::vector<Camera*>& candidates) const
{
    if (details())
        qnDiagnostic("  parent frame: %d view: %d\n  ", static_cast<int>(parent->frame), parent->view);
    // Both searches share this selection by the number of valid points and differ only in the test
    // passed as accept.
    auto pick = [&](auto accept) {
        Camera* best = nullptr;
        int bestCount = 0;
        for (Camera* c : candidates) {
            if (c->pixelMatrix.valid || !accept(c))
                continue;
            const int n = countValidPoints(c);
            if (details())
                qnDiagnostic(" %d, %d [%d]", static_cast<int>(c->frame), c->view, n);
            if (!best || n > bestCount) {
                best = c;
                bestCount = n;
            }
        }
        return best;
    };
    Camera* chosen = pick([&](Camera* c) { return c->frame == parent->frame; });
    if (!chosen)
        chosen = pick([&](Camera* c) { return parent->hasLink(c); });
    if (details())
        qnDiagnostic(" \n");
    return chosen;
}

// ---- coordinate frames ----

bool StructureAndMotionSolver::computeMetricFrame(Matrix44& H) const
{
    // H is built as S * M * E: E moves the world into the root camera's frame, M turns it by a
    // fixed angle, and S centres and scales the scene. The sequence is only read here; the caller
    // applies H.
    const Sequence& seq = sequence();
    const Camera* root = seq.getRootCamera();
    if (!root || !root->pixelMatrix.valid) {
        if (diagnostics())
            qnDiagnostic("Failed to set a metric frame, there is no solve");
        return false;
    }
    const Matrix33& K = root->pixelMatrix.K;
    // A calibration with a determinant near zero cannot come from a usable solve, so no frame is
    // derived from it.
    if (std::fabs(static_cast<float>(vnl_det(K))) < kMinCalibrationDeterminant) {
        if (diagnostics())
            qnDiagnostic("Failed to set a metric frame, the camera solve failed");
        return false;
    }
    const Matrix44 E = euclideanOf(root->pixelMatrix.R, root->pixelMatrix.t);
    const double a = 1.0, k = 1.0 / std::sqrt(3.0);
    Matrix44 M;
    M.set_identity();
    const double kk[3] = {k, k, k};
    const double cross[3][3] = {{0.0, -k, k}, {k, 0.0, -k}, {-k, k, 0.0}};
    // Rodrigues' formula for one radian about the diagonal, the same turn that SecondaryViewRig
    // uses as its reference. The diagonal entries are 0.5403 + 0.4597 / 3 = 0.6935.
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 3; ++c)
            M(r, c) = (r == c ? std::cos(a) : 0.0) + std::sin(a) * cross[r][c] + (1.0 - std::cos(a)) * kk[r] * kk[c];
    const Matrix44 G = M * E;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, s = 1.0;
    // For motion type 0 the centre stays at zero and the scale at one, so H is the rotated root
    // frame alone.
    if (options->motionType != 0) {
        std::vector<float> xs, ys, zs;
        std::vector<Vector3> ys3;
        for (const Point3D* p : seq.getPoints()) {
            if (!p->isValid())
                continue;
            const Vector4 Y = G * p->getPositionDouble();
            xs.push_back(static_cast<float>(Y[0] / Y[3]));
            ys.push_back(static_cast<float>(Y[1] / Y[3]));
            zs.push_back(static_cast<float>(Y[2] / Y[3]));
            ys3.push_back(Vector3(Y[0] / Y[3], Y[1] / Y[3], Y[2] / Y[3]));
        }
        if (xs.empty()) {
            if (diagnostics())
                qnDiagnostic("Failed to set a metric frame, there is no scene structure");
            return false;
        }
        // Medians per axis, and below the median distance from that centre, keep a few stray
        // points from shifting or stretching the frame.
        c0 = upperMedian(xs);
        c1 = upperMedian(ys);
        c2 = upperMedian(zs);
        std::vector<float> distances;
        for (const Vector3& y : ys3)
            distances.push_back(static_cast<float>((y - Vector3(c0, c1, c2)).two_norm()));
        s = upperMedian(distances);
        if (std::fabs(s) < kMinCalibrationDeterminant) {
            if (diagnostics())
                qnDiagnostic("Failed to set a metric frame, there is no scene structure");
            return false;
        }
    }
    Matrix44 S;
    S.set_identity();
    // Maps y to (y - centre) / s. With a centre of 6 and s = 2, the coordinate 10 becomes 10 / 2 -
    // 3 = 2.
    S(0, 0) = S(1, 1) = S(2, 2) = 1.0 / s;
    S(0, 3) = -c0 / s;
    S(1, 3) = -c1 / s;
    S(2, 3) = -c2 / s;
    H = S * G;
    return true;
}

// A simpler frame than computeMetricFrame: the root camera's centre becomes the origin, with no
// extra turn and no centring on the scene. The scale comes from the points the root camera sees,
// and stays 1 for motion type 0 or when there are none.
bool StructureAndMotionSolver::computeNormalizingTransform(Matrix44& H) const
{
    const Camera* root = sequence().getRootCamera();
    if (!root || std::fabs(static_cast<float>(vnl_det(root->pixelMatrix.K))) < kMinCalibrationDeterminant) {
        if (diagnostics())
            qnDiagnostic("Failed to normalize the coordinate frame, the camera solve failed");
        return false;
    }
    const Matrix34 Q = vnl_inverse(root->pixelMatrix.K) * root->pixelMatrix.P;
    Matrix44 E;
    E.set_identity();
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            E(r, c) = Q(r, c);
    double s = 1.0;
    if (options->motionType != 0) {
        std::vector<float> d;
        for (const Feature* f : root->features) {
            const Point3D* p = f->getPoint3D();
            if (!p || !p->isValid())
                continue;
            const Vector4 Y = E * p->getPositionDouble();
            d.push_back(static_cast<float>(Vector3(Y[0] / Y[3], Y[1] / Y[3], Y[2] / Y[3]).two_norm()));
        }
        if (!d.empty())
            s = upperMedian(d);
    }
    Matrix44 D;
    D.set_identity();
    D(0, 0) = D(1, 1) = D(2, 2) = 1.0 / s;
    H = D * E;
    return true;
}

void StructureAndMotionSolver::normalizeCoordinateFrame()
{
    Matrix44 H;
    if (computeNormalizingTransform(H))
        applyTransform(H);
}

// Points become H * X and cameras P * inverse(H), so the product P * X, and with it each
// projection, is unchanged apart from scale. Cameras without a valid matrix are skipped.
void StructureAndMotionSolver::applyTransform(const Matrix44& H)
{
    Sequence& seq = sequence();
    const vnl_matrix<double> Hinv = vnl_svd<double>(H.as_ref(), 0.0).pinverse();
    // The survey transform leads into the solve's frame, so it has to move along with it. An
    // identity transform is left as identity.
    if (!isIdentity(seq.getTransform()))
        seq.setTransform(H * seq.getTransform());
    for (Camera* c : seq.getCameras()) {
        if (!c->pixelMatrix.valid)
            continue;
        Matrix34 P;
        const vnl_matrix<double> product = c->normalisedMatrix.P.as_ref() * Hinv;
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned k = 0; k < 4; ++k)
                P(r, k) = product(r, k);
        // The overall scale of a projection has no effect on the image, so it is set to unit norm
        // to keep repeated transforms from growing or shrinking the numbers.
        const double n = P.frobenius_norm();
        if (n > 0.0)
            P /= n;
        c->setNormalisedProjection(P);
    }
    const bool nodal = options->motionType == 0;
    for (Point3D* p : seq.getPoints()) {
        Vector4 X = H * p->getPositionDouble();
        const double n = X.two_norm();
        if (n > 1.1754944e-38)
            X /= n;
        // X and -X are the same homogeneous point, but the sign decides whether it counts as
        // behind a camera. The first valid camera of the track settles it. The cameras have to be
        // transformed before this loop, or the test would mix the old frame with the new one.
        if (nodal && p->getTrack()) {
            for (const Feature* f : p->getTrack()->getFeatures()) {
                const Camera* c = f->getCamera();
                if (!c || !c->pixelMatrix.valid)
                    continue;
                HomogeneousPoint h{static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                                   static_cast<float>(X[3])};
                if (c->isPointBehind(h))
                    X = -X;
                break;
            }
        }
        float v[4] = {static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                      static_cast<float>(X[3])};
        // Normalised once more, because rounding to float disturbs the unit length reached in
        // double.
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        if (len != 0.0f)
            for (float& x : v)
                x /= len;
        p->setPosition(v[0], v[1], v[2], v[3]);
    }
}

// ---- lens stages ----

namespace {
LensModel neutralLens()
{
    LensModel m(0);
    return m;
}
} // namespace

// Mode 0 installs a neutral model and mode 3 estimates one, which is stored only on success. In
// other modes the sequence keeps the model it has.
bool StructureAndMotionSolver::initialiseLensModel(const std::vector<Camera*>& keyCameras)
{
    if (options->lensMode == 0) {
        sequence().setLensModel(neutralLens());
        return true;
    }
    if (options->lensMode == 3) {
        LensModel m = neutralLens();
        const bool ok = initialiseLensDistortion(m, keyCameras);
        if (ok)
            sequence().setLensModel(m);
        return ok;
    }
    return true;
}

// Pairs each key camera with a later one that shares enough tracks, keeps at most 20 pairs, and
// hands their matches to the calculator. The given model is written only when the estimate
// succeeds.
bool StructureAndMotionSolver::initialiseLensDistortion(LensModel& model, const std::vector<Camera*>& keyCameras)
{
    if (keyCameras.size() < 3) {
        if (diagnostics())
            qnDiagnostic("Insufficient cameras to estimate lens distortion, at least three frames required");
        return false;
    }
    if (details())
        qnDiagnostic("Initializing lens distortion... ");
    LensModel est(1);
    if (model.anamorphic) {
        est.anamorphic = true;
        est.squeeze = model.squeeze;
    }
    Sequence& seq = sequence();
    std::vector<std::pair<Camera*, Camera*>> pairs;
    for (Camera* g : keyCameras) {
        // The number of shared tracks that must be exceeded: 70 percent of the camera's features,
        // rounded down, but at least 32. 205 features give 143, and 40 features give 32.
        const float need =
            std::max(32.0f, static_cast<float>(static_cast<int>(0.7f * static_cast<float>(g->features.size()))));
        // The counters live in the cameras, so they must be cleared for each g or the counts of
        // earlier cameras would add up.
        for (Camera* c : seq.getCameras())
            c->scratchCounter = 0.0;
        for (const Feature* f : g->features) {
            if (!f->getTrack())
                continue;
            for (const Feature* o : f->getTrack()->getFeatures()) {
                Camera* c = o->getCamera();
                // Counting only later frames of the same view keeps a pair from appearing twice in
                // opposite order.
                if (c && c->view == g->view && c->frame > g->frame)
                    c->scratchCounter += 1.0;
            }
        }
        Camera* partner = nullptr;
        // Among the key cameras above the limit the one with the fewest shared tracks wins: with a
        // limit of 70 and counts of 90, 80 and 60 it is the one with 80.
        for (Camera* c : keyCameras)
            if (c->scratchCounter > need && (!partner || c->scratchCounter < partner->scratchCounter))
                partner = c;
        if (partner)
            pairs.emplace_back(g, partner);
    }
    for (Camera* c : seq.getCameras())
        c->scratchCounter = 0.0;
    if (pairs.empty()) {
        if (details())
            qnDiagnostic("******************************\nFailed to initialise lens distortion, no camera "
                         "matches created\n******************************\n");
        return false;
    }
    if (pairs.size() > 20) {
        std::vector<std::pair<double, std::size_t>> scores;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            CameraPair pair(pairs[i].first, pairs[i].second);
            pair.calculate(true, 0.5f);
            scores.emplace_back(cameraMotionSolver->scorePair(pair), i);
        }
        // Highest first; NaN scores rank last; equal scores keep pair order.
        std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
            if (std::isnan(a.first) || std::isnan(b.first))
                return !std::isnan(a.first) && std::isnan(b.first);
            return a.first > b.first;
        });
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < 20; ++i)
            kept.push_back(scores[i].second);
        // Selection went by score; sorting the indices puts the chosen pairs back in their
        // original order.
        std::sort(kept.begin(), kept.end());
        std::vector<std::pair<Camera*, Camera*>> chosen;
        for (std::size_t i : kept)
            chosen.push_back(pairs[i]);
        pairs.swap(chosen);
    }
    LensPairList lists;
    for (const auto& pr : pairs) {
        MatchList matches;
        for (Feature* f : pr.first->features) {
            if (!f->getTrack())
                continue;
            Feature* other = f->getTrack()->findFeature(pr.second);
            // These matches are allocated here and stay owned by this method, which frees them at
            // the end. A camera pair without common tracks would simply give a short list.
            if (other)
                matches.push_back(new FeatureMatch(f, other, 0.0f));
        }
        lists.push_back(std::move(matches));
    }
    if (details())
        qnDiagnostic("******************************\nInitialising lens distortion, number of camera matches = "
                     "%d\n",
                     static_cast<int>(pairs.size()));
    LensModelCalculator calculator;
    calculator.interruptHook = getInterruptHook();
    calculator.progressSink = getProgressSink();
    calculator.setInterruptHook(getInterruptHook());
    calculator.useHomographies = options->motionType == 0;
    calculator.refineDistortion = false;
    calculator.estimateSecondCoefficient = false;
    calculator.estimateCentre = false;
    bool ok = false;
    // An exception counts as a failed estimate and must not leave the method, since the matches
    // still have to be deleted below.
    try {
        ok = calculator.calculate(est, lists, 21, -0.1, 0.1);
    } catch (...) {
        ok = false;
    }
    if (ok) {
        if (details())
            qnDiagnostic("distortion = %.3f", est.coefficient(0));
        model.centreX = est.centreX;
        model.centreY = est.centreY;
        model.asymmetricX = est.asymmetricX;
        model.asymmetricY = est.asymmetricY;
        model.anamorphic = est.anamorphic;
        model.squeeze = est.anamorphic ? est.squeeze : 1.0f;
        model.coefficients = est.coefficients;
    }
    if (details()) {
        qnDiagnostic("\n");
        if (ok)
            qnDiagnostic("Lens model: first order distortion = %f\n", est.coefficient(0));
        else
            qnDiagnostic("Lens distortion estimation failed\n");
        qnDiagnostic("******************************\n");
    }
    for (MatchList& list : lists)
        for (FeatureMatch* m : list)
            delete m;
    return ok;
}

// Searches the two distortion coefficients one after the other on a fixed grid, the second with
// the best value of the first already in place. Each trial refits the cameras and triangulates the
// valid points. Modes other than 2 and 3 have nothing to refine and return true.
bool StructureAndMotionSolver::refineLensDistortion(const std::vector<Camera*>& cameras)
{
    if (options->lensMode != 2 && options->lensMode != 3)
        return true;
    std::vector<Camera*> collected;
    for (Camera* c : cameras)
        if (c->normalisedMatrix.valid)
            collected.push_back(c);
    if (collected.size() < 3) {
        if (diagnostics())
            qnDiagnostic("Insufficient cameras to refine lens distortion, at least three frames required");
        return false;
    }
    Sequence& seq = sequence();
    LensModel model = seq.getLensModel();
    // A lens that already has distortion is searched closely, 11 steps of 0.001 from -0.005 to
    // 0.005. Without distortion the first coefficient gets 51 steps of 0.002 up to 0.05 either
    // way, the second 11 steps up to 0.01.
    double ranges[2] = {0.005, 0.005};
    double step = 0.001;
    if (!model.hasDistortion()) {
        ranges[0] = 0.05;
        ranges[1] = 0.01;
        step = 0.002;
    }
    // Optimising the cameras changes their projections, so the starting ones are saved to give
    // each trial the same start.
    std::vector<Matrix34> saved;
    for (Camera* c : collected)
        saved.push_back(c->normalisedMatrix.P);
    const bool common = options->commonFocalLength;
    if (!options->fixedFocalLength)
        options->commonFocalLength = false;
    if (model.coefficients.size() < 2)
        model.coefficients.resize(2, 0.0f);
    for (int c = 0; c < 2; ++c) {
        const double base = model.coefficients[static_cast<std::size_t>(c)];
        const double range = ranges[c];
        double best = 3.4028235e38;
        double bestOffset = 0.0;
        // The extra half step keeps the upper end in the search although the repeated additions
        // are rounded.
        for (double u = -range; u < range + step / 2.0; u += step) {
            model.coefficients[static_cast<std::size_t>(c)] = static_cast<float>(base + u);
            // Positions are restored before the new model is applied, so that the corrections of
            // successive trials do not pile up.
            seq.restoreFeaturePositions();
            seq.setLensModel(model);
            seq.undistortFeatures();
            for (Camera* cam : collected)
                cameraMotionSolver->optimizeCamera(cam, false);
            double sum = 0.0;
            long count = 0;
            for (Point3D* p : seq.getPoints()) {
                if (!p->isValid() || !p->getTrack())
                    continue;
                TriangulationResult result;
                result.errorThreshold = kBaseSquaredError;
                if (cameraMotionSolver->triangulateTrackPoint(result, p->getTrack(), false)) {
                    sum += result.meanSquaredError;
                    ++count;
                }
            }
            // If no point could be triangulated this is 0 / 0, a NaN. The comparison below is then
            // false, so such a trial is never chosen, and with no usable trial the offset stays 0.
            const double error = std::sqrt(sum / static_cast<double>(count));
            if (error < best) {
                best = error;
                bestOffset = u;
            }
            for (std::size_t i = 0; i < collected.size(); ++i)
                collected[i]->setNormalisedProjection(saved[i]);
            if (details())
                qnDiagnostic("K%d = %f error = %.6f\n", c, base + u, error);
        }
        model.coefficients[static_cast<std::size_t>(c)] = static_cast<float>(base + bestOffset);
    }
    // Puts the caller's setting back after the trials. The cameras are at their saved projections
    // again, so what remains of the search is the lens model and the points updated under it.
    options->commonFocalLength = common;
    seq.restoreFeaturePositions();
    seq.setLensModel(model);
    seq.undistortFeatures();
    for (Point3D* p : seq.getPoints())
        cameraMotionSolver->updatePoint(p, true);
    return true;
}

// ---- refinement ----

bool StructureAndMotionSolver::refine(const std::vector<Point3D*>& points)
{
    // Moves the solve into the metric frame, optimises with the given points alone, fits the
    // camera motion, triangulates again, and finally returns to the frame it started from. The
    // points passed in must belong to the sequence.
    if (points.empty())
        return false;
    options->metric = true;
    Sequence& seq = sequence();
    Camera* root = seq.getRootCamera();
    if (!root || !root->pixelMatrix.valid) {
        if (diagnostics())
            qnDiagnostic("Cannot refine the solve, there is no root camera defined");
        return false;
    }
    std::vector<Camera*> solved, keys;
    collectSolvedCameras(solved, keys);
    if (keys.empty()) {
        if (diagnostics())
            qnDiagnostic("Cannot refine the solve, there are no keyframes defined");
        return false;
    }
    if (diagnostics()) {
        qnDiagnostic("Refine camera solve...\n");
        if (options->fixedFocalLength)
            qnDiagnostic("focal length fixed\n");
        if (options->fixedPosition)
            qnDiagnostic("position fixed\n");
        if (options->fixedRotation)
            qnDiagnostic("rotation fixed\n");
    }
    setProgress(0.0f);
    // From here on each way out has to restore the feature positions, including the early returns.
    seq.undistortFeatures();
    Matrix44 H;
    if (!computeMetricFrame(H)) {
        seq.restoreFeaturePositions();
        return false;
    }
    applyTransform(H);
    // Each point is updated first and then marked invalid, so that only the caller's selection,
    // validated below, takes part in the optimisation.
    for (Point3D* p : seq.getPoints()) {
        cameraMotionSolver->updatePoint(p, true);
        p->setValid(false);
    }
    for (Point3D* p : points)
        p->setValid(true);
    // One focal length is estimated from the key cameras and given to each solved camera, whose
    // rotation and centre are kept. This is skipped when the focal length is fixed.
    if (options->commonFocalLength && !options->fixedFocalLength) {
        const double F = estimateCommonFocalLength(keys);
        for (Camera* c : solved) {
            Matrix34 P;
            const CameraMatrix& m = c->normalisedMatrix;
            const Vector3 C(m.C[0], m.C[1], m.C[2]);
            composeFocalProjection(P, m.R, C, F, static_cast<double>(c->box.width()) / c->box.height(), c->pixelAspect);
            P /= P.frobenius_norm();
            c->setNormalisedProjection(P);
        }
    }
    const std::size_t n = solved.size();
    unsigned primarySeen = 0;
    for (std::size_t j = 0; j < n; ++j) {
        Camera* c = solved[j];
        if (static_cast<unsigned>(c->view) == options->primaryView) {
            // The poll comes at primary cameras 0, 10, 20 and so on, which limits how often the
            // hook is asked.
            if (primarySeen % 10 == 0 && isInterrupted()) {
                seq.restoreFeaturePositions();
                return false;
            }
            ++primarySeen;
            if (options->numberOfViews <= 1)
                cameraMotionSolver->optimizeCamera(c, false);
            else
                refineCameras(*options, std::vector<Camera*>(), false, true);
        }
        // The loop covers progress up to 0.8 and leaves the rest for the motion fit and
        // triangulation.
        setProgress(0.8f * static_cast<float>(j) / static_cast<float>(n));
    }
    std::vector<Camera*> inRange;
    getSolvedCameras(inRange);
    // An interruption from here on skips the remaining work but not the clean-up: the frame is
    // still changed back and the result is true.
    if (!isInterrupted()) {
        if (diagnostics()) {
            if (options->motionType == 2)
                qnDiagnostic("Fitting linear camera motion\n");
            else if (options->motionType == 3)
                qnDiagnostic("Fitting planar camera motion\n");
        }
        CameraMotionFit fit(*options, inRange);
        fit.tolerance = options->motionTolerance;
        fit.fit();
        if (!isInterrupted()) {
            triangulateTracks();
            if (diagnostics())
                qnDiagnostic("Solve rms error = %.2f pix\n", seq.computeRmsError(seq.getPoints()));
        }
    }
    setProgress(1.0f);
    // Undoes the earlier transform, so that the refined solve is back in the caller's frame. The
    // survey points are placed after that, because applyTransform has by then also carried the
    // survey transform back.
    applyTransform(vnl_inverse(H));
    applySurveyPoints();
    seq.restoreFeaturePositions();
    return true;
}

} // namespace MultiView
} // namespace Quennel
