/*
 * Chooses the cameras and points for one bundle adjustment and runs it, for a given set of
 * cameras, a whole sequence, a set with some cameras held fixed, or a window around the newest
 * camera. Free cameras and points come first in their lists, and the two counts tell the adjuster
 * where the held ones begin. Point marks and the cameras' scratch counters serve as shared working
 * state, so they are reset before use and two runs on one sequence must not overlap. Each run ends
 * with all points marked.
 */
#include "qnBundleAdjustment.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnSequence.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace Quennel {
namespace MultiView {

namespace {

const char* const kBanner = "##############################\n";

void markAllPoints(Sequence& sequence, bool marked)
{
    for (Point3D* p : sequence.getPoints())
        p->setMarked(marked);
}

// Valid, unmarked points seen by the cameras, free ones first and survey points after.
void collectPoints(const std::vector<Camera*>& cameras, std::vector<Point3D*>& points, unsigned& freePointCount)
{
    // A point seen by several cameras is taken once, because the first visit marks it. The caller
    // must clear the marks beforehand, or points still marked are left out.
    std::vector<Point3D*> fixed;
    points.clear();
    for (const Camera* c : cameras)
        for (const Feature* f : c->features) {
            Point3D* p = f->getPoint3D();
            if (!p || !p->isValid() || p->isMarked())
                continue;
            p->setMarked(true);
            (p->isSurveyed() ? fixed : points).push_back(p);
        }
    freePointCount = static_cast<unsigned>(points.size());
    points.insert(points.end(), fixed.begin(), fixed.end());
}

// Prints the error over all points of the sequence, not just the adjusted ones. It holds the
// options by reference, so they must outlive it.
struct Diagnostics {
    const StructureAndMotionOptions& options;
    void before() const
    {
        // Leaving early also saves computing the error.
        if (!options.printDetails)
            return;
        qnDiagnostic("%s", kBanner);
        qnDiagnostic("Reprojection Error = %.2f\n", options.sequence->computeRmsError(options.sequence->getPoints()));
    }
    void after() const
    {
        if (!options.printDetails)
            return;
        qnDiagnostic("Reprojection Error After Bundle Adjustment = %.2f\n",
                     options.sequence->computeRmsError(options.sequence->getPoints()));
        qnDiagnostic("%s", kBanner);
    }
};

// The adjuster gets the addresses of both lists, so they must stay alive and unchanged until
// adjust returns. Entries from freeCameraCount and freePointCount onwards are held.
void runAdjuster(const StructureAndMotionOptions& options, bool fixEachFocalLength, const std::vector<Camera*>& cameras,
                 unsigned freeCameraCount, const std::vector<Point3D*>& points, unsigned freePointCount)
{
    std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, fixEachFocalLength);
    adjuster->setProblem(options.sequence, &cameras, &points, freeCameraCount, freePointCount);
    adjuster->adjust();
}

// Adds 1 to the counter of every camera with a valid matrix that sees the point.
void countObservers(const Point3D& point)
{
    const Track* track = point.getTrack();
    if (!track)
        return;
    // Counts features rather than cameras, so a camera with two features in one track gains 2.
    for (const Feature* f : track->getFeatures()) {
        Camera* c = f->getCamera();
        if (c && c->pixelMatrix.valid)
            c->scratchCounter += 1.0;
    }
}

} // namespace

void bundleAdjustCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                         bool fixEachFocalLength)
{
    if (!options.sequence)
        return;
    Sequence& sequence = *options.sequence;
    // collectPoints skips marked points, so the marks have to be cleared first.
    markAllPoints(sequence, false);
    std::vector<Camera*> list;
    for (Camera* c : cameras)
        if (c->pixelMatrix.valid)
            list.push_back(c);
    std::vector<Point3D*> points;
    unsigned freePoints = 0;
    collectPoints(list, points, freePoints);
    // Also marks the points that were not collected, so the sequence ends in the same state
    // whichever cameras were chosen.
    markAllPoints(sequence, true);
    const Diagnostics diagnostics{options};
    diagnostics.before();
    runAdjuster(options, fixEachFocalLength, list, static_cast<unsigned>(list.size()), points, freePoints);
    diagnostics.after();
}

void bundleAdjustSequenceCameras(const StructureAndMotionOptions& options, bool fixEachFocalLength)
{
    if (!options.sequence)
        return;
    const std::vector<Camera*> cameras = options.sequence->getCameras();
    bundleAdjustCameras(options, cameras, fixEachFocalLength);
}

void bundleAdjustWithFixedCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                                  const std::vector<Camera*>& fixedCameras, bool fixEachFocalLength)
{
    if (!options.sequence)
        return;
    Sequence& sequence = *options.sequence;
    for (Camera* c : sequence.getCameras())
        c->scratchCounter = 0.0;
    markAllPoints(sequence, false);
    std::vector<Camera*> list;
    for (Camera* c : cameras)
        if (c->pixelMatrix.valid) {
            list.push_back(c);
            // Any value above 1000 stands for "already in the list". The test below then skips a
            // fixed camera that is also free, or that is listed twice.
            c->scratchCounter = 1001.0;
        }
    const unsigned freeCameras = static_cast<unsigned>(list.size());
    std::vector<Point3D*> points;
    unsigned freePoints = 0;
    // Must run before the held cameras join the list, otherwise points seen only by them would be
    // adjusted too.
    collectPoints(list, points, freePoints);
    for (Camera* c : fixedCameras)
        if (c->scratchCounter < 1000.0 && c->pixelMatrix.valid) {
            c->scratchCounter = 1001.0;
            list.push_back(c);
        }
    for (Camera* c : cameras)
        c->scratchCounter = 0.0;
    markAllPoints(sequence, true);
    const Diagnostics diagnostics{options};
    diagnostics.before();
    runAdjuster(options, fixEachFocalLength, list, freeCameras, points, freePoints);
    diagnostics.after();
}

std::vector<Camera*> selectWindowCandidates(std::vector<std::pair<Camera*, double>> candidates, std::size_t windowSize)
{
    const std::size_t k = static_cast<std::size_t>(3.0 * static_cast<double>(std::max<std::size_t>(windowSize, 3)));
    double bar = 0.0;
    if (k < candidates.size()) {
        // Puts the (k + 1)-th best score at index k without sorting the rest. For a window of 2, k
        // is 9, so with 12 candidates the bar is the tenth best score.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        bar = candidates[k].second;
    }
    std::vector<Camera*> chosen;
    // Candidates tied with the bar are all kept, so more than k + 1 may be returned, in no set
    // order.
    for (const auto& c : candidates)
        if (c.second >= bar)
            chosen.push_back(c.first);
    return chosen;
}

// Counts in two rounds: first which cameras share the newest camera's points, to pick the free
// ones, then which cameras see the points of those free cameras, to pick the held ones.
void bundleAdjustWindow(const StructureAndMotionOptions& options, Camera* newest,
                        const std::set<const Camera*>& excluded)
{
    if (!options.sequence || !newest)
        return;
    Sequence& sequence = *options.sequence;
    std::vector<Camera*>& all = sequence.getCameras();
    for (Camera* c : all)
        c->scratchCounter = 0.0;
    markAllPoints(sequence, false);

    int n = 0;
    for (const Feature* f : newest->features) {
        const Point3D* p = f->getPoint3D();
        if (!p || !p->isValid())
            continue;
        ++n;
        countObservers(*p);
    }
    // The fraction is cut off: 50 points give a bar of 47, so a camera needs at least 48. With no
    // valid points nothing exceeds the bar of 0 and the window is empty.
    const int windowBar = static_cast<int>(0.95f * static_cast<float>(n));
    std::vector<Camera*> list;
    for (Camera* c : all) {
        if (static_cast<int>(c->scratchCounter) > windowBar && excluded.count(c) == 0)
            list.push_back(c);
        // Cleared for the second round, which counts over a different set of points.
        c->scratchCounter = 0.0;
    }
    const unsigned freeCameras = static_cast<unsigned>(list.size());
    std::vector<Point3D*> points;
    unsigned freePoints = 0;
    collectPoints(list, points, freePoints);
    for (const Point3D* p : points)
        if (p->isValid())
            countObservers(*p);
    // With 41 points the bar is 10, so a held camera must see at least 11 of them.
    const int candidateBar = static_cast<int>(0.25f * static_cast<float>(points.size()));
    std::vector<std::pair<Camera*, double>> candidates;
    // The exclusion set is not consulted here, so an excluded camera may still take part as a held
    // one.
    for (Camera* c : all)
        if (static_cast<int>(c->scratchCounter) > candidateBar &&
            std::find(list.begin(), list.begin() + freeCameras, c) == list.begin() + freeCameras)
            candidates.emplace_back(c, c->scratchCounter);
    for (Camera* c : all)
        c->scratchCounter = 0.0;
    markAllPoints(sequence, true);
    // Appended after freeCameras was taken, which is what makes them held.
    for (Camera* c : selectWindowCandidates(std::move(candidates), freeCameras))
        list.push_back(c);

    const Diagnostics diagnostics{options};
    diagnostics.before();
    if (options.printDetails)
        qnDiagnostic("Bundle-adjust cameras: %d window: %d points: %d\n", static_cast<int>(freeCameras),
                     static_cast<int>(list.size()), static_cast<int>(points.size()));
    // Focal lengths follow the options here, as the window never asks for each one to be fixed.
    runAdjuster(options, false, list, freeCameras, points, freePoints);
    diagnostics.after();
}

} // namespace MultiView
} // namespace Quennel
