/*
 * Recovers a rig's camera directions, positions and focal lengths from the image features of a
 * single frame. Features are detected per view, moved to undistorted pinhole pixels, matched
 * between linked cameras into tracks and passed to a structure-and-motion solve, whose cameras are
 * then written back into the rig. One Sequence carries the cameras, features and tracks from step
 * to step, and a camera's index in the rig doubles as its view number there. The steps depend on
 * this order, because tracking and solving read the feature positions and focal lengths that the
 * pinhole step stores.
 */
#include "libTessimVR/Rig/qnCameraArranger.h"

#include "libTessimVR/Rig/qnFeatureDetector.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"

#include "libTessimVR/MultiView/qnHierarchicalStructureAndMotionSolver.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <cmath>
#include <iostream>
#include <map>

namespace Quennel {
namespace Research {

using MultiView::Camera;
using MultiView::Sequence;
using MultiView::Track;

void CameraArranger::configureTracker(MultiView::KeypointTracker& tracker)
{
    tracker.reserved = nullptr;
    // Zero makes createTracks skip the reference patch, so it keeps every track it starts.
    tracker.referencePatchRadius = 0;
    tracker.unusedFraction = 0.7f;
    tracker.unusedCount = 2;
    tracker.tryHomography = true;
    tracker.useKnownCameras = false;
    tracker.ratio = 0.8f;
    tracker.fitModel = true;
    tracker.guidedMatching = false;
}

// Clears the poses but leaves the lens data, which setIdealFocal still needs. Every camera is
// linked to all others, replacing earlier links, so four cameras give six pairs to track.
void CameraArranger::resetRig(CameraRigDefinition& rig)
{
    const unsigned long n = rig.getNumberCameras();
    for (unsigned long i = 0; i < n; ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setPosition(0.0, 0.0, 0.0);
        c.setRotation(0.0, 0.0, 0.0);
        rig.setCamera(i, c);
    }
    for (unsigned long i = 0; i < n; ++i) {
        CameraRigDefinition::LinkSet all;
        for (unsigned long j = 0; j < n; ++j)
            if (j != i)
                all.insert(j);
        rig.setLinked(i, all);
    }
}

// Overwrites the feature positions in place, so it must run once per camera after detection; a
// second run would undistort positions that are already ideal. Returns false, changing nothing,
// for an index outside the rig or a view with no camera at this frame.
bool CameraArranger::setIdealFocal(Sequence& sequence, const CameraRigDefinition& rig, int frame, int index)
{
    if (index < 0 || static_cast<unsigned long>(index) >= rig.getNumberCameras())
        return false;
    Camera* camera = sequence.findCamera(index, static_cast<double>(frame));
    if (!camera)
        return false;
    SphericalTransform T(rig.getCamera(static_cast<unsigned long>(index)));
    T.setConvergenceDepth(kConvergenceDepth);
    T.setOutputImageSize(kOutputWidth, kOutputHeight);
    // In input pixels, the same unit as the ideal positions stored below, so focal length and
    // features describe one pinhole image.
    camera->knownFocalLength = static_cast<float>(T.getIdealPinholeFocal());
    for (MultiView::Feature* f : camera->features) {
        const MultiView::FeaturePosition p = f->getPosition();
        vnl_double_2 ideal;
        T.ProjectToIdeal(ideal, vnl_double_2(p.x, p.y), eProjectionRectilinear);
        f->setPosition(static_cast<float>(ideal[0]), static_cast<float>(ideal[1]));
    }
    return true;
}

void CameraArranger::createTracks(std::vector<Track*>& created, const MultiView::KeypointTracker& tracker,
                                  Camera& camera, bool enabled)
{
    for (MultiView::Feature* f : camera.features) {
        // A feature matched in an earlier pair keeps its track, which lets one track grow over
        // several cameras.
        if (f->getTrack())
            continue;
        auto* track = new Track();
        track->addFeature(f, 1.0f);
        bool keep = true;
        if (tracker.referencePatchRadius > 0 && !track->setReferencePatch(f, tracker.referencePatchRadius))
            keep = false;
        if (!keep) {
            delete track;
            continue;
        }
        tracker.sequence->addTrack(track);
        track->enabled = enabled;
        created.push_back(track);
    }
}

// Only the first camera's features start tracks; the second camera's join through matching. True
// means both cameras exist, not that any match was found.
bool CameraArranger::trackCameraPair(Sequence& sequence, int frame, int first, int second)
{
    Camera* a = sequence.findCamera(first, static_cast<double>(frame));
    Camera* b = sequence.findCamera(second, static_cast<double>(frame));
    if (!a || !b)
        return false;
    MultiView::KeypointTracker tracker(&sequence);
    configureTracker(tracker);
    std::vector<Track*> created;
    createTracks(created, tracker, *a, true);
    tracker.track(a, b);
    a->addLink(b);
    b->addLink(a);
    return true;
}

void CameraArranger::trackLinkedCameras(Sequence& sequence, const CameraRigDefinition& rig, int frame)
{
    const auto& links = rig.getLinks();
    for (std::size_t i = 0; i < links.size(); ++i)
        for (unsigned long d : links[i])
            if (i < d)
                trackCameraPair(sequence, frame, static_cast<int>(i), static_cast<int>(d));
}

void CameraArranger::printLensModel(const MultiView::LensModel& lens)
{
    qnDiagnosticStream() << "LENS MODEL: " << std::endl;
    qnDiagnosticStream() << "            centre " << lens.centreX << " " << lens.centreY << std::endl;
    qnDiagnosticStream() << "            asymmetric distortion " << lens.asymmetricX << " " << lens.asymmetricY
                         << std::endl;
    qnDiagnosticStream() << "            anamorphic = " << (lens.anamorphic ? "true\n" : "false\n");
    qnDiagnosticStream() << "            anamorphic squeeze " << lens.squeeze << std::endl;
    for (std::size_t i = 0; i < lens.coefficients.size(); ++i)
        qnDiagnosticStream() << "            k[" << i + 1 << "] " << lens.coefficients[i] << std::endl;
}

// The rig's cameras act as the views of a single frame, hence equal first and last frames. The
// result stays in the sequence, and the return value does not report its quality; updateRig checks
// each camera instead.
bool CameraArranger::solveStructureAndMotion(Sequence& sequence, int numberOfCameras, int frame)
{
    sequence.setLensModel(MultiView::LensModel(0));
    MultiView::StructureAndMotionOptions options;
    options.numberOfViews = numberOfCameras;
    options.resectionTolerance = 1.0f;
    options.firstFrame = frame;
    options.lastFrame = frame;
    options.motionType = 0;
    options.lensMode = 3;
    options.sequence = &sequence;
    {
        MultiView::HierarchicalStructureAndMotionSolver solver(options);
        solver.solve();
    }
    printLensModel(sequence.getLensModel());
    return true;
}

// A camera that is missing from the sequence or has no valid matrix keeps the pose it had, which
// within arrange is the origin with zero angles.
void CameraArranger::updateRig(const Sequence& sequence, CameraRigDefinition& rig, int frame)
{
    const unsigned long n = rig.getNumberCameras();
    for (unsigned long j = 0; j < n; ++j) {
        const Camera* camera = sequence.findCamera(static_cast<int>(j), static_cast<double>(frame));
        if (!camera)
            continue;
        CameraDefinition c = rig.getCamera(j);
        if (camera->normalisedMatrix.valid) {
            const double f = camera->normalisedMatrix.K(0, 0);
            // f is relative to half the image width, so this is half the horizontal angle: f = 1
            // gives 45 degrees and a 90 degree field of view.
            const double a = std::atan(1.0 / f);
            c.setFieldOfView(2.0 * a * 180.0 / M_PI);
            const double width = c.getSensorSize()[0];
            // An equidistant fisheye has half width = focal * a, a pinhole focal * tan(a). With
            // width 36 and f = 1 that gives about 22.9 for the fisheye and 18 for the pinhole.
            c.setFocalLength(c.getProjection() == eProjectionFisheye ? width / (2.0 * a) : width * 0.5 * f);
            const vnl_vector<double>& C = camera->normalisedMatrix.C;
            c.setPosition(static_cast<float>(C[0]), static_cast<float>(C[1]), static_cast<float>(C[2]));
            c.setRotationFromExtrinsics(camera->normalisedMatrix.R);
        }
        rig.setCamera(j, c);
    }
}

// Counts, per linked camera, the features that share a track with this view, in round brackets,
// then those whose track has a valid 3-D point, in square brackets.
void CameraArranger::printTrackCounts(const Sequence& sequence, int view, int frame,
                                      const std::set<unsigned long>& linkSet)
{
    const Camera* camera = sequence.findCamera(view, static_cast<double>(frame));
    if (!camera)
        return;
    std::map<unsigned long, int> slots, solved;
    // Entries start at zero so that a linked camera without shared tracks is still printed.
    for (unsigned long w : linkSet)
        slots[w] = solved[w] = 0;
    for (const MultiView::Feature* f : camera->features) {
        const Track* t = f->getTrack();
        if (!t)
            continue;
        const bool valid = t->getPoint3D() && t->getPoint3D()->isValid();
        for (const MultiView::Feature* g : t->getFeatures()) {
            const int v = g->getCamera() ? g->getCamera()->view : -1;
            // The sign is tested before the cast, since -1 marks a feature without a camera.
            if (v < 0 || !linkSet.count(static_cast<unsigned long>(v)))
                continue;
            ++slots[static_cast<unsigned long>(v)];
            if (valid)
                ++solved[static_cast<unsigned long>(v)];
        }
    }
    qnDiagnosticStream() << "Camera " << view << ": ";
    for (const auto& s : slots)
        qnDiagnosticStream() << s.first << " (" << s.second << ") ";
    qnDiagnosticStream() << std::endl << "Camera " << view << ": ";
    for (const auto& s : solved)
        qnDiagnosticStream() << s.first << " [" << s.second << "] ";
    qnDiagnosticStream() << std::endl;
}

// Returns false if any step throws. The rig is edited directly and not rolled back, so its former
// poses and links are gone by then.
bool CameraArranger::arrange(CameraRigDefinition& rig, int frame)
{
    try {
        resetRig(rig);
        const int n = static_cast<int>(rig.getNumberCameras());
        Sequence sequence;
        RigFeatureDetector detector(op_);
        detector.detectFeatures(sequence, n, frame);
        for (int j = 0; j < n; ++j)
            setIdealFocal(sequence, rig, frame, j);
        trackLinkedCameras(sequence, rig, frame);
        solveStructureAndMotion(sequence, n, frame);
        updateRig(sequence, rig, frame);
    } catch (...) {
        return false;
    }
    return true;
}

// The operator is handed on to the feature detector; the result means the same as arrange's.
bool AutoArrangeCameras(Norv::Image::Op* op, CameraRigDefinition& rig, int frame)
{
    CameraArranger arranger(op);
    return arranger.arrange(rig, frame);
}

} // namespace Research
} // namespace Quennel
