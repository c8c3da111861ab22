// The per-camera steps of a structure-and-motion solve, shared by the nodal and the free
// camera model: every triangulation goes through the solver's own triangulatePoint.
#include "libTessimVR/MultiView/qnCameraMotionSolver.h"
#include "qnCameraResection.h"
#include "qnMultiViewConstants.h"
#include "qnPoseTransform.h"
#include "libTessimVR/MultiView/qnSequence.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <set>

namespace Quennel {
namespace MultiView {

namespace {

// This limit applies to squared errors, so 64 times the base allows 8 times the base distance. The
// rejection floor is a square root instead, because it is compared with root-mean-square errors.
const float kAcceptanceThreshold = 64.0f * kBaseSquaredError;
// Taken once at start-up, in single precision.
const float kRejectionFloor = std::sqrt(kBaseSquaredError);
const float kRejectionMultiplier = 2.5f;

int frameOf(const Camera* camera) { return static_cast<int>(camera->frame); }

bool isSolved(const Camera* camera) { return camera && camera->pixelMatrix.valid; }

// Gives null when the track, its point or the point's validity is lacking. A non-null result
// therefore implies a track, which the callers below use without testing it again.
Point3D* validPointOf(const Feature* feature)
{
    const Track* t = feature->getTrack();
    Point3D* p = t ? t->getPoint3D() : nullptr;
    return p && p->isValid() ? p : nullptr;
}

TriangulationResult freshResult()
{
    TriangulationResult r;
    r.errorThreshold = kAcceptanceThreshold;
    return r;
}

std::vector<Feature*> featuresWithValidPoints(const Camera* camera)
{
    std::vector<Feature*> out;
    for (Feature* f : camera->features)
        if (validPointOf(f))
            out.push_back(f);
    return out;
}

void positionArray(const Point3D* p, float out[4])
{
    const HomogeneousPoint h = p->getPosition();
    out[0] = h.X;
    out[1] = h.Y;
    out[2] = h.Z;
    out[3] = h.W;
}

HomogeneousPoint toHomogeneous(const vnl_vector_fixed<float, 4>& v) { return {v[0], v[1], v[2], v[3]}; }

} // namespace

float CameraMotionSolver::rejectionFloor() { return kRejectionFloor; }

// Motion type 0 selects the nodal solver; the free solver takes the other values, including motion
// on a line or in a plane.
std::unique_ptr<CameraMotionSolver> CameraMotionSolver::create(StructureAndMotionOptions* options)
{
    if (options->motionType == 0)
        return std::make_unique<NodalMotionSolver>(options);
    return std::make_unique<FreeMotionSolver>(options);
}

// Finds a feature whose camera is already solved, since triangulation has to start from a usable
// projection. The track's first feature is preferred, then the earliest solved one in list order;
// null means that no camera of the track is solved yet.
Feature* CameraMotionSolver::referenceFeature(const Track* track)
{
    if (!track)
        return nullptr;
    Feature* first = track->getFirstFeature();
    if (first && isSolved(first->getCamera()))
        return first;
    for (Feature* f : track->getFeatures())
        if (isSolved(f->getCamera()))
            return f;
    return nullptr;
}

// Solves the camera afresh from features that already have valid points. The matrices are cleared
// before anything else, so an early return leaves the camera unsolved instead of keeping its old
// pose.
bool CameraMotionSolver::calculateCamera(Camera* camera, bool verbose)
{
    camera->pixelMatrix.clear();
    camera->normalisedMatrix.clear();
    const std::vector<Feature*> list = featuresWithValidPoints(camera);
    const int n = static_cast<int>(list.size());
    const int u =
        static_cast<int>(std::count_if(list.begin(), list.end(), [](const Feature* f) { return f->isUserTrack(); }));
    if (verbose)
        qnDiagnostic("Frame: %d points %d ", frameOf(camera), n);
    // Either enough points or enough user tracks will do: 10 points with 6 user tracks pass, 15
    // points with none pass, but 14 points with 5 user tracks fail.
    if (n < 15 && u < 6) {
        if (verbose)
            qnDiagnostic("Insufficient points to calculate the camera at frame: %d", frameOf(camera));
        return false;
    }
    if (calculateCameraFromPoints(*camera, list, *options))
        return true;
    // Cleared again so that a failed resection cannot leave a matrix that isSolved would accept.
    camera->pixelMatrix.clear();
    camera->normalisedMatrix.clear();
    if (verbose)
        qnDiagnostic("Failed to calculate the camera at frame: %d with %d points", frameOf(camera), n);
    return false;
}

// Refines the existing solution, so unlike calculateCamera it neither clears the matrices first
// nor demands a minimum number of points. On failure it only reports and returns false.
bool CameraMotionSolver::optimizeCamera(Camera* camera, bool verbose)
{
    const std::vector<Feature*> list = featuresWithValidPoints(camera);
    const int n = static_cast<int>(list.size());
    if (verbose)
        qnDiagnostic("Optimize frame: %d points %d ", frameOf(camera), n);
    if (optimizeCameraFromPoints(*camera, list, *options))
        return true;
    if (verbose)
        qnDiagnostic("Failed to optimize projection at frame: %d with %d points", frameOf(camera), n);
    return false;
}

// Recomputes one point from its track and marks it valid or invalid to match the outcome. A
// surveyed point is fixed and returns at once. A surveyed track whose point is not yet marked is
// evaluated at its current position rather than triangulated.
bool CameraMotionSolver::updatePoint(Point3D* point, bool forceNew)
{
    if (point->isSurveyed())
        return true;
    TriangulationResult r = freshResult();
    Track* track = point->getTrack();
    Feature* f = referenceFeature(track);
    if (!f) {
        point->setValid(false);
        return false;
    }
    bool ok = true;
    if (track->isSurveyed()) {
        float X[4];
        positionArray(point, X);
        evaluatePointForTrack(r, X, *f, f->getCamera()->normalisedMatrix.P, false);
    } else {
        ok = triangulatePoint(r, f, forceNew);
    }
    if (!ok) {
        point->setValid(false);
        return false;
    }
    point->setPosition(toHomogeneous(r.point));
    point->setValid(true);
    return true;
}

// Does the same work as updatePoint but leaves the point alone and hands the outcome to the caller
// in result. A null track or one without a solved camera returns false; a surveyed track must
// already have its point, because its position is read without a test.
bool CameraMotionSolver::triangulateTrackPoint(TriangulationResult& result, Track* track, bool forceNew)
{
    Feature* f = referenceFeature(track);
    if (!f)
        return false;
    if (track->isSurveyed()) {
        float X[4];
        positionArray(track->getPoint3D(), X);
        evaluatePointForTrack(result, X, *f, f->getCamera()->normalisedMatrix.P, false);
        return true;
    }
    return triangulatePoint(result, f, forceNew);
}

// Works in two passes, because the threshold depends on the median error of the camera's points.
// The first pass stores an error on each valid point of an enabled track, and the second
// invalidates the points above the threshold.
void CameraMotionSolver::rejectOutlierPoints(Camera* camera, bool verbose)
{
    if (!isSolved(camera))
        return;
    std::vector<float> errors;
    for (Feature* q : camera->features) {
        const Track* t = q->getTrack();
        Point3D* p = validPointOf(q);
        if (!p || !t->isEnabled())
            continue;
        float sum = 0.0f;
        int j = 0;
        for (const Feature* g : t->getFeatures()) {
            const Camera* D = g->getCamera();
            // Other cameras count only when they are key frames, but the camera being checked
            // contributes its own feature even when it is not one.
            if (!D->normalisedMatrix.valid || (g != q && !D->keyFrame))
                continue;
            const FeaturePosition x = p->project(D->normalisedMatrix.P), y = g->getNormalisedPosition();
            sum += (x.x - y.x) * (x.x - y.x) + (x.y - y.y) * (x.y - y.y);
            ++j;
        }
        // A point with no usable view keeps this huge error, so the second pass rejects it unless
        // it is protected. It stays out of errors, where it would distort the median.
        float e = FLT_MAX;
        if (j >= 1) {
            e = std::sqrt(sum / static_cast<float>(j));
            errors.push_back(e);
        }
        p->setError(e);
    }
    float threshold = kRejectionFloor;
    if (!errors.empty()) {
        // For an even count this picks the upper of the two middle values: with 4 errors h is 2,
        // the third smallest. nth_element is enough because only that one value is read.
        const std::size_t h = errors.size() / 2;
        std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(h), errors.end());
        // The floor stops a very well fitted camera, whose median is tiny, from losing good points
        // over minute differences.
        threshold = std::max(kRejectionFloor, kMedianToSigma * kRejectionMultiplier * errors[h]);
    }
    int rejected = 0;
    for (Feature* q : camera->features) {
        Point3D* p = validPointOf(q);
        if (!p || !q->getTrack()->isEnabled() || !(p->getError() > threshold))
            continue;
        // User tracks and surveyed points stay valid whatever their error, which remains stored on
        // the point.
        if (!q->isUserTrack() && !p->isSurveyed()) {
            p->setValid(false);
            ++rejected;
        }
    }
    if (verbose)
        qnDiagnostic("rejected %d ", rejected);
}

// Triangulates the points seen by a solved camera anew, creating missing ones, then drops those
// whose error is still too large. Surveyed tracks are skipped because their positions come from
// the survey, not from the views.
void CameraMotionSolver::triangulateCameraPoints(Camera* camera, bool verbose)
{
    if (!isSolved(camera))
        return;
    // Being behind a camera only has a dependable meaning in a metric reconstruction, so the test
    // is left out for projective solves.
    const bool cheirality = options->metric;
    TriangulationResult r = freshResult();
    int triangulated = 0, rejected = 0;
    for (Feature* q : camera->features) {
        Track* t = q->getTrack();
        if (!t || !t->isEnabled() || t->isSurveyed())
            continue;
        Point3D* p = t->getPoint3D();
        bool ok = triangulatePoint(r, q, true);
        if (ok && cheirality && camera->isPointBehind(toHomogeneous(r.point)))
            ok = false;
        if (ok && r.valid) {
            if (p) {
                p->setPosition(toHomogeneous(r.point));
            } else if (options->sequence) {
                // A track without a point gets one only if there is a sequence to own it;
                // otherwise the result is dropped and neither counter changes.
                p = new Point3D(t, r.point[0], r.point[1], r.point[2], r.point[3]);
                options->sequence->addPoint(p); // the sequence owns its points
            }
            if (p) {
                p->setValid(true);
                ++triangulated;
            }
        } else if (p) {
            p->setValid(false);
            ++rejected;
        }
        if (p)
            p->setError(std::sqrt(r.meanSquaredError));
    }
    // In squared terms this is 16 times the base error, stricter than the 64 times used as the
    // triangulation threshold. A point can pass the first loop and fail here, in which case it is
    // counted as both triangulated and rejected.
    const float limit = 4.0f * kRejectionFloor;
    for (Feature* q : camera->features) {
        Point3D* p = validPointOf(q);
        if (!p || !q->getTrack()->isEnabled())
            continue;
        if (p->getError() > limit && !q->isUserTrack() && !p->isSurveyed()) {
            p->setValid(false);
            ++rejected;
        }
    }
    if (verbose)
        qnDiagnostic("triangulated %d rejected %d ", triangulated, rejected);
}

// Finds the transform from survey coordinates to the reconstruction and places the survey points
// with it. An empty survey resets the sequence's transform to identity, while a failed fit leaves
// the transform as it was; both return false.
bool CameraMotionSolver::fitSurvey(bool nodal)
{
    Sequence* sequence = options->sequence;
    const std::vector<SurveyPoint*>& survey = sequence->getSurveyPoints();
    if (survey.empty()) {
        Matrix44 I;
        I.set_identity();
        sequence->setTransform(I);
        return false;
    }
    struct Taken {
        Point3D* point;
        HomogeneousPoint saved;
    };
    std::vector<Taken> taken;
    std::vector<Point3D*> points;
    std::vector<Float3> positions;
    std::vector<Feature*> features;
    for (const SurveyPoint* s : survey) {
        const Track* t = s->getTrack();
        Point3D* p = t ? t->getPoint3D() : nullptr;
        if (!p || !p->isValid())
            continue;
        // The solved position is saved before the survey position overwrites it. The free case
        // also copies it into positions, where index i must keep belonging to points[i].
        taken.push_back({p, p->getPosition()});
        if (!nodal) {
            const EuclideanPoint e = p->getEuclideanPosition();
            positions.push_back(Float3(e.x, e.y, e.z));
            points.push_back(p);
        }
        // During the fit the points carry survey coordinates, so that the features lead to them
        // through their tracks.
        p->setPosition(s->getPosition());
        for (Feature* f : t->getFeatures())
            if (isSolved(f->getCamera()))
                features.push_back(f);
    }
    Matrix44 T;
    T.set_identity();
    std::set<Point3D*> inliers;
    bool ok = false;
    // The nodal fit needs at least 6 survey points with valid 3D points; the free case passes on
    // any non-empty set.
    if (nodal)
        ok = taken.size() >= 6 && calculateRobustPoseTransform(T, inliers, features);
    else
        ok = !taken.empty() && calculateRigidPoseTransform(T, inliers, points, positions, features);
    // Restoring comes before the test of ok, so a failed fit does not leave survey coordinates in
    // the reconstruction.
    for (const Taken& k : taken)
        k.point->setPosition(k.saved);
    if (!ok)
        return false;
    sequence->setTransform(T);
    for (const SurveyPoint* s : survey) {
        const Track* t = s->getTrack();
        Point3D* p = t ? t->getPoint3D() : nullptr;
        // Points surveyed by an earlier fit are moved along even if they are not inliers now;
        // others must be inliers to become surveyed.
        if (!p || !(p->isSurveyed() || inliers.count(p)))
            continue;
        Vector4 X = T * s->getPositionDouble();
        if (nodal) {
            // Views from a single centre carry no depth, so the point is stored as a unit
            // direction at infinity. For example, X = (2, 0, 4, 2) becomes (1, 0, 2) and then
            // about (0.447, 0, 0.894, 0).
            Vector3 d(X[0] / X[3], X[1] / X[3], X[2] / X[3]);
            d.normalize();
            p->setPosition(static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2]), 0.0f);
        } else {
            // Scaling all four homogeneous values together keeps the same point while bounding
            // their size before the conversion to float.
            X.normalize();
            p->setPosition(static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                           static_cast<float>(X[3]));
        }
        p->setValid(true);
        p->setSurveyed(true);
    }
    return true;
}

} // namespace MultiView
} // namespace Quennel
