/*
 * Computes cameras and points for one subsequence, using the shared sequence as its workspace.
 * Each entry point either resets the sequence or loads the subsequence into it, works on the
 * sequence's cameras and points, and copies the result back at the end. Methods with an applyFirst
 * flag rely on the caller to have the right solution already loaded when the flag is false.
 * Several of them also change the solver options and leave metric set, so later calls see that
 * value.
 */
#include "qnSubsequenceSolver.h"

#include "qnBundleAdjustment.h"
#include "qnMetricRefinement.h"
#include "qnMultiViewConstants.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <deque>
#include <set>

namespace Quennel {
namespace MultiView {

SubsequenceSolver::SubsequenceSolver(StructureAndMotionOptions& solveOptions, Subsequence* subsequence)
    : StructureAndMotionSolver(solveOptions), subsequence_(subsequence)
{}

SubsequenceSolver::~SubsequenceSolver() = default;

std::vector<Camera*> SubsequenceSolver::subsequenceCameras() const
{
    std::vector<Camera*> out;
    for (const SubsequenceCamera* c : subsequence_->getCameras())
        out.push_back(c->getCamera());
    return out;
}

// A negative error from the sequence means there is none to report and becomes FLT_MAX, which
// ranks the subsequence last among numbers. A result that is not a number passes through
// unchanged.
float SubsequenceSolver::computeRmsError() const
{
    const double e = sequence().computeRmsError(sequence().getPoints());
    return e < 0.0 ? FLT_MAX : static_cast<float>(e);
}

// Clears every point and camera of the sequence, not just those of this subsequence, and marks the
// subsequence unsolved. Its stored projections and positions are kept.
void SubsequenceSolver::reset()
{
    subsequence_->setSolved(false);
    subsequence_->setRmsError(FLT_MAX);
    for (Point3D* p : sequence().getPoints()) {
        p->setValid(false);
        p->setSurveyed(false);
    }
    for (Camera* c : sequence().getCameras()) {
        c->pixelMatrix.clear();
        c->normalisedMatrix.clear();
        c->pointsOriented = false;
    }
}

// Starts from the two cameras of the initial pair and queues both. The reference camera becomes
// the root only if it belongs to the pair, since no other camera has been solved at this stage;
// otherwise the first of the pair is used.
bool SubsequenceSolver::initialiseFromPair(std::vector<Camera*>& queue)
{
    const auto pair = subsequence_->getInitialPair();
    if (!pair.first || !pair.second)
        return false;
    cameraMotionSolver->initialiseFromTwoFrames(pair.first, pair.second);
    if (verbose())
        qnDiagnostic("rms error = %.2f pix\n", sequence().computeRmsError(pair.second));
    queue = {pair.first, pair.second};
    Camera* ref = subsequence_->getReferenceCamera();
    sequence().setRootCamera(ref == pair.first || ref == pair.second ? ref : pair.first);
    return true;
}

// Runs the whole solution from nothing. The subsequence is marked solved only in the last step, so
// any early return leaves it unsolved with an error of FLT_MAX, though the sequence may still hold
// partial results.
bool SubsequenceSolver::solve()
{
    reset();
    std::vector<Camera*> queue;
    if (!initialiseFromSurvey(queue)) {
        // A survey start may set metric before it fails. The pair start has no metric frame, so
        // the flag must be cleared for the upgrade below to run.
        options->metric = false;
        if (!initialiseFromPair(queue))
            return false;
    }
    // A survey start can solve many cameras at once, so the solved list is gathered from the
    // sequence instead of from the queue.
    const std::vector<Camera*> full = subsequenceCameras();
    std::vector<Camera*> solved;
    for (Camera* c : full)
        if (c->normalisedMatrix.valid)
            solved.push_back(c);
    std::deque<Camera*> q(queue.begin(), queue.end());
    while (!q.empty()) {
        if (isInterrupted())
            return false;
        Camera* c = chooseNextCamera(q.front(), full);
        // No remaining camera sees enough points, so this parent is finished. The loop ends when
        // the queue has drained.
        if (!c) {
            q.pop_front();
            continue;
        }
        q.push_back(c);
        if (verbose())
            qnDiagnostic("SfM update frame: %d view: %d\n", static_cast<int>(c->frame), c->view);
        if (!addCamera(c))
            return false;
        solved.push_back(c);
        if (verbose())
            qnDiagnostic("rms error = %.2f pix\n", sequence().computeRmsError(c));
    }
    // A partial solution is rejected: each camera of the subsequence has to be solved.
    if (solved.size() < full.size())
        return false;
    bundleAdjustCameras(*options, solved, false);
    if (!options->metric && !upgradeToEuclidean(solved))
        return false;
    triangulatePoints();
    // Triangulation may have dropped points, so the count per camera is checked again before the
    // refinement.
    if (!hasEnoughPointsPerCamera())
        return false;
    cameraMotionSolver->fitSurveyTransform();
    refineMetricCameras(*options, full, false);
    bundleAdjustCameras(*options, full, true);
    const float e = computeRmsError();
    if (verbose())
        qnDiagnostic("subsequence rms error = %.2f pix\n", e);
    // The copy back comes after the last adjustment so that the error, cameras and points stored
    // all describe the same state.
    subsequence_->setRmsError(e);
    subsequence_->readCamerasFromSequence();
    subsequence_->readPointsFromSequence(sequence());
    subsequence_->setSolved(true);
    return true;
}

// Picks the unsolved candidate that sees the most valid points, if that is at least 15. Otherwise
// it picks the one with the most valid points on user tracks, where a single one is enough, or
// null if there is none. With best counts of 14 valid and 2 user points, the user candidate wins.
// Ties go to the earlier candidate; parent is used only for the diagnostic output.
Camera* SubsequenceSolver::chooseNextCamera(Camera* parent, const std::vector<Camera*>& candidates) const
{
    if (details())
        qnDiagnostic("  parent frame: %d view: %d ", static_cast<int>(parent->frame), parent->view);
    Camera* bestValid = nullptr;
    Camera* bestUser = nullptr;
    int mostValid = 0, mostUser = 0;
    for (Camera* c : candidates) {
        if (c->pixelMatrix.valid)
            continue;
        int v = 0, u = 0;
        for (const Feature* f : c->features) {
            const Point3D* p = f->getPoint3D();
            if (!p || !p->isValid())
                continue;
            ++v;
            if (f->isUserTrack())
                ++u;
        }
        if (details())
            qnDiagnostic(" %d, %d [%d]", static_cast<int>(c->frame), c->view, v);
        if (!bestValid || v > mostValid) {
            bestValid = c;
            mostValid = v;
        }
        if (u >= 1 && u > mostUser) {
            bestUser = c;
            mostUser = u;
        }
    }
    if (bestValid && mostValid > 14)
        return bestValid;
    return bestUser;
}

// Needs at least 6 valid points in every camera, and at least one camera.
bool SubsequenceSolver::hasEnoughPointsPerCamera() const
{
    if (subsequence_->getCameras().empty())
        return false;
    for (const SubsequenceCamera* sc : subsequence_->getCameras()) {
        int n = 0;
        for (const Feature* f : sc->getCamera()->features)
            if (f->getPoint3D() && f->getPoint3D()->isValid())
                ++n;
        if (n <= 5)
            return false;
    }
    return true;
}

// Recomputes the valid, unsurveyed points from the current cameras. Points that are already
// invalid are skipped, so a call can only keep or reduce the set of valid points, and surveyed
// ones keep their given position.
void SubsequenceSolver::triangulatePoints()
{
    const float T = kBaseSquaredError;
    int accepted = 0;
    for (SubsequencePoint* sp : subsequence_->getPoints()) {
        Track* t = sp->getTrack();
        Point3D* p = t->getPoint3D();
        if (!p || !p->isValid() || p->isSurveyed())
            continue;
        // Invalid until proven: each continue below then drops the point without further work.
        p->setValid(false);
        if (!t->isEnabled() && !t->isUserTrack())
            continue;
        TriangulationResult result;
        result.errorThreshold = T;
        if (!cameraMotionSolver->triangulateTrackPoint(result, t, true))
            continue;
        // User tracks skip the error limits but must still triangulate. For other tracks, a mean
        // of 1.5 T with a maximum of 9 T is rejected because of the one bad view.
        if ((result.meanSquaredError < 2.0f * T && result.maxSquaredError < 8.0f * T) || t->isUserTrack()) {
            p->setValid(true);
            p->setError(std::sqrt(result.meanSquaredError));
            p->setPosition(result.point[0], result.point[1], result.point[2], result.point[3]);
            ++accepted;
        }
    }
    if (verbose())
        qnDiagnostic("Total number of points %d valid %d\n", static_cast<int>(subsequence_->getPoints().size()),
                     accepted);
}

// Refines a subsequence that has just received cameras and points from another. If a camera ends
// up with too few points, it returns before anything is copied back; the final test on surviving
// points comes after the copy, so false there still leaves the new values stored.
bool SubsequenceSolver::resolveAfterMerge(bool applyFirst)
{
    options->metric = true;
    sequence().setRootCamera(subsequence_->getReferenceCamera());
    if (applyFirst)
        subsequence_->applyToSequence(sequence());
    std::size_t before = 0;
    for (const SubsequencePoint* sp : subsequence_->getPoints()) {
        // Cleared so that triangulatePoints, which skips surveyed points, recomputes these too.
        if (Point3D* p = sp->getTrack()->getPoint3D())
            p->setSurveyed(false);
        if (sp->hasPosition())
            ++before;
    }
    const std::vector<Camera*> cams = subsequenceCameras();
    if (verbose())
        qnDiagnostic("initial rms error = %.2f pix\n", sequence().computeRmsError(cams));
    const bool common = options->commonFocalLength;
    // Off for this first adjustment only. It is restored before any return, because the options
    // outlive this call.
    options->commonFocalLength = false;
    bundleAdjustCameras(*options, cams, false);
    options->commonFocalLength = common;
    triangulatePoints();
    if (!hasEnoughPointsPerCamera())
        return false;
    cameraMotionSolver->fitSurveyTransform();
    refineMetricCameras(*options, cams, false);
    bundleAdjustCameras(*options, cams, true);
    if (verbose())
        qnDiagnostic("bundle adjustment rms error = %.2f pix\n", sequence().computeRmsError(cams));
    subsequence_->setRmsError(computeRmsError());
    subsequence_->readCamerasFromSequence();
    subsequence_->readPointsFromSequence(sequence());
    std::size_t after = 0;
    for (const SubsequencePoint* sp : subsequence_->getPoints())
        if (sp->hasPosition())
            ++after;
    // More than half of the positions must survive, with the half rounded down: of 101 points, 51
    // are enough.
    return after > before / 2;
}

// Extends this solution into the cameras that only other holds, and returns false if there are
// none. addCameras removes the cameras it could not solve from fresh, so the check afterwards
// covers just those that were added, and success does not mean that all were.
bool SubsequenceSolver::propagateInto(Subsequence& other, bool applyFirst)
{
    std::vector<Camera*> fresh;
    for (const SubsequenceCamera* c : other.getCameras())
        if (!subsequence_->holdsCamera(c->getCamera()))
            fresh.push_back(c->getCamera());
    if (fresh.empty())
        return false;
    const bool ok = addCameras(fresh, applyFirst);
    if (ok)
        for (const Camera* c : fresh)
            if (!c->normalisedMatrix.valid)
                return false;
    return ok;
}

// Grows an existing solution camera by camera. Unlike solve(), a camera that cannot be added is
// skipped instead of ending the run. New entries join the subsequence before the final point
// check, so they remain there even when that check returns false.
bool SubsequenceSolver::addCameras(std::vector<Camera*>& newCameras, bool applyFirst)
{
    options->metric = true;
    sequence().setRootCamera(subsequence_->getReferenceCamera());
    if (applyFirst)
        subsequence_->applyToSequence(sequence());
    std::vector<Camera*> full = subsequenceCameras();
    std::deque<Camera*> q(full.begin(), full.end());
    std::vector<Camera*> added;
    while (!q.empty()) {
        if (isInterrupted())
            return false;
        Camera* c = chooseNextCamera(q.front(), newCameras);
        if (!c) {
            q.pop_front();
            continue;
        }
        if (addCamera(c)) {
            added.push_back(c);
            full.push_back(c);
            q.push_back(c);
            bundleAdjustWindow(*options, c, std::set<const Camera*>());
            if (verbose())
                qnDiagnostic("rms error = %.2f pix\n", sequence().computeRmsError(c));
        } else {
            // Without this, chooseNextCamera would offer the same failing camera again and the
            // loop would not end.
            newCameras.erase(std::find(newCameras.begin(), newCameras.end(), c));
        }
    }
    if (added.empty())
        return false;
    for (Camera* c : added) {
        // The subsequence takes ownership and deletes the entry in clear().
        auto* entry = new SubsequenceCamera(c);
        entry->setProjection(c->normalisedMatrix.P);
        subsequence_->getCameras().push_back(entry);
    }
    // Adding cameras can create points on tracks the subsequence does not hold yet. They must be
    // listed before triangulatePoints, which walks the subsequence's own points; the set prevents
    // duplicates.
    std::set<const Track*> held;
    for (const SubsequencePoint* sp : subsequence_->getPoints())
        held.insert(sp->getTrack());
    for (Track* t : sequence().getTracks())
        if (!held.count(t) && t->getPoint3D() && t->getPoint3D()->isValid())
            subsequence_->getPoints().push_back(new SubsequencePoint(t));
    triangulatePoints();
    if (!hasEnoughPointsPerCamera())
        return false;
    cameraMotionSolver->fitSurveyTransform();
    refineMetricCameras(*options, full, false);
    bundleAdjustCameras(*options, full, true);
    if (verbose())
        qnDiagnostic("propagation rms error = %.2f pix\n", sequence().computeRmsError(full));
    subsequence_->setRmsError(computeRmsError());
    subsequence_->readCamerasFromSequence();
    subsequence_->readPointsFromSequence(sequence());
    return true;
}

// Recomputes points and error with the cameras as they are; no projection is adjusted or copied
// back.
void SubsequenceSolver::reevaluate(bool applyFirst)
{
    options->metric = true;
    if (applyFirst)
        subsequence_->applyToSequence(sequence());
    triangulatePoints();
    const float e = computeRmsError();
    subsequence_->setRmsError(e);
    if (verbose())
        qnDiagnostic("rms error = %.2f pix\n", e);
    subsequence_->readPointsFromSequence(sequence());
    hasEnoughPointsPerCamera();
}

// Besides testing, this writes the survey positions into the sequence as valid points, creating
// missing ones. They stay there on failure too, so the caller has to reset. It needs 6 survey
// points overall and 6 visible in each camera.
bool SubsequenceSolver::hasSurveyCoverage() const
{
    Sequence& seq = sequence();
    if (seq.getSurveyPoints().size() < 6)
        return false;
    for (SurveyPoint* s : seq.getSurveyPoints()) {
        Track* t = s->getTrack();
        if (!t)
            continue;
        Point3D* p = t->getPoint3D();
        if (!p) {
            p = new Point3D(t);
            seq.addPoint(p);
        }
        const HomogeneousPoint h = s->getPosition();
        p->setPosition(h);
        p->setSurveyed(true);
        p->setValid(true);
    }
    for (const SubsequenceCamera* sc : subsequence_->getCameras()) {
        int n = 0;
        for (const Feature* f : sc->getCamera()->features) {
            const Point3D* p = f->getPoint3D();
            if (p && p->isValid() && p->isSurveyed())
                ++n;
        }
        if (n < 6)
            return false;
    }
    return true;
}

// Solves the reference camera from survey points, moves everything into a metric frame, then
// solves each camera against the surveyed points. Failures after the coverage test restore the
// options and reset the sequence, so that solve() can fall back to the initial pair.
bool SubsequenceSolver::initialiseFromSurvey(std::vector<Camera*>& queue)
{
    Camera* ref = subsequence_->getReferenceCamera();
    if (!ref)
        return false;
    Matrix44 identity;
    identity.set_identity();
    sequence().setTransform(identity);
    if (sequence().getSurveyPoints().size() < 6)
        return false;
    if (!hasSurveyCoverage()) {
        reset();
        return false;
    }
    const bool common = options->commonFocalLength, fixed = options->fixedFocalLength;
    const unsigned motion = options->motionType;
    // Shared by all exits after this point. motionType is restored separately, because its
    // temporary value applies to the reference camera only.
    auto putBack = [&] {
        options->resectionTolerance = 1.0f;
        options->commonFocalLength = common;
        options->fixedFocalLength = fixed;
    };
    options->resectionTolerance = 10.0f;
    options->metric = true;
    options->commonFocalLength = false;
    if (!options->fixedFocalLength && options->focalLengthPrior)
        options->fixedFocalLength = true;
    if (options->motionType == 0)
        options->motionType = 1;
    if (!cameraMotionSolver->calculateCamera(ref, verbose())) {
        putBack();
        options->motionType = motion;
        reset();
        return false;
    }
    sequence().setRootCamera(ref);
    options->motionType = motion;
    Matrix44 H;
    if (!computeMetricFrame(H)) {
        putBack();
        reset();
        if (verbose())
            qnDiagnostic("....failed to create metric frame\n");
        return false;
    }
    applyTransform(H);
    // The reference camera is solved again here, now in the new frame. A camera that fails is
    // tolerated: solve() can still add it later from the queue.
    for (const SubsequenceCamera* sc : subsequence_->getCameras()) {
        Camera* c = sc->getCamera();
        if (cameraMotionSolver->calculateCamera(c, verbose())) {
            cameraMotionSolver->optimizeCamera(c, false);
            if (verbose())
                qnDiagnostic("rms error = %.2f pix\n", sequence().computeRmsError(c));
        }
    }
    putBack();
    if (!collectConnectedCameras(queue))
        reset();
    return !queue.empty();
}

// Walks the camera links breadth first from the reference camera, staying inside the subsequence,
// and lists solved cameras nearest first. Unsolved cameras are passed through but not listed: in a
// chain A, B, C with only B unsolved, the queue is A, C.
bool SubsequenceSolver::collectConnectedCameras(std::vector<Camera*>& queue) const
{
    queue.clear();
    Camera* start = subsequence_->getReferenceCamera();
    if (!start)
        return false;
    std::set<const Camera*> visited{start};
    std::deque<Camera*> walk{start};
    while (!walk.empty()) {
        Camera* c = walk.front();
        walk.pop_front();
        if (c->normalisedMatrix.valid)
            queue.push_back(c);
        for (Camera* l : c->links)
            if (subsequence_->holdsCamera(l) && visited.insert(l).second)
                walk.push_back(l);
    }
    return !queue.empty();
}

// Returns the cosine of the widest angle between a viewing ray and the mean ray, so 1 means no
// spread and smaller values mean more. Two rays 60 degrees apart each lie 30 degrees from the
// mean, giving about 0.87. Fewer than two usable rays give 1.
float SubsequenceSolver::viewingAngleSpread(const Track* track, const Vector3& position) const
{
    std::vector<Vector3> directions;
    for (const Feature* f : track->getFeatures()) {
        const Camera* c = f->getCamera();
        if (!c || !c->normalisedMatrix.valid)
            continue;
        const vnl_vector<double>& C = c->normalisedMatrix.C;
        Vector3 d(C[0] - position[0], C[1] - position[1], C[2] - position[2]);
        const double n = d.two_norm();
        if (n > 0.0)
            directions.push_back(d / n);
    }
    if (directions.size() < 2)
        return 1.0f;
    Vector3 mean(0.0, 0.0, 0.0);
    for (const Vector3& d : directions)
        mean += d;
    // Rays that cancel out leave a zero mean, which is not divided; the result is then 0.
    if (mean.two_norm() > 0.0)
        mean /= mean.two_norm();
    double smallest = 1.0;
    for (const Vector3& d : directions)
        smallest = std::min(smallest, dot_product(d, mean));
    return static_cast<float>(smallest);
}

} // namespace MultiView
} // namespace Quennel
