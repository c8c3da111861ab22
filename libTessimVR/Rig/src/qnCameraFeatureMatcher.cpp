/*
 * Links the images of a camera rig by finding the same scene points in pairs of cameras and
 * joining them into tracks, which can then be coloured from the images. Keypoints are first copied
 * as proxies into a common match space; a pair's descriptor consensus among proxies is carried
 * back to the source features and filtered by rotation. Pairs are searched on worker threads, but
 * their matches are joined into the sequence one after another in a fixed order, because the
 * tracks depend on it. TrackFeatures runs the whole path, and SetTrackColours works on its result.
 */
#include "libTessimVR/Rig/qnCameraFeatureMatcher.h"

#include "libTessimVR/Rig/qnFeatureDetector.h"
#include "libTessimVR/Rig/qnHomographyKeypointMatcher.h"
#include "libTessimVR/Rig/qnRotationCalculator.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <Norv/Image/Iop.h>

#include <libTessimVR/Base/qnMultiThreader.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cmath>
#include <iostream>
#include <utility>

namespace Quennel {
namespace Research {

using MultiView::Camera;
using MultiView::FeatureMatch;
using MultiView::Keypoint;
using MultiView::Track;

namespace {

constexpr float kConvergenceDepth = 10.0f;
constexpr float kOutputWidth = 4096.0f, kOutputHeight = 2048.0f;
// A point at depth 10 on the camera's own -Z axis has z = -10, and z rises towards 0 at the side.
// The limit is about -0.436: a ray at 80 degrees has z = -1.74 and is kept, one at 89 degrees has
// z = -0.17 and is dropped.
const double kConeZ = -10.0 * std::cos(1.5271630954950384); // 87.5 degrees at depth 10

// The transforms made here share one depth and one panorama size, so positions from different
// cameras can be compared in the same pixels.
SphericalTransform makeTransform(const CameraDefinition& definition)
{
    SphericalTransform t(definition);
    t.setConvergenceDepth(kConvergenceDepth);
    t.setOutputImageSize(kOutputWidth, kOutputHeight);
    return t;
}

} // namespace

Camera* CameraFeatureMatcher::addDefinitionCamera(MultiView::Sequence& sequence, int frame, int index,
                                                  const CameraDefinition& definition)
{
    const int w = static_cast<int>(definition.getFormatWidth()), h = static_cast<int>(definition.getFormatHeight());
    Camera* c = sequence.addCamera(index, MultiView::Box2i{0, 0, w - 1, h - 1}, static_cast<double>(frame), 1.0f, 1.0f);
    c->keyFrame = true;
    return c;
}

namespace {

// Whether `other` sees the point at pixel p of the camera of transform T (p in T's image).
bool seenByOther(const SphericalTransform& T, const SphericalTransform& other, const vnl_double_2& p)
{
    // The point goes to the panorama, back into the other image and out again. The return trip
    // must land within one panorama pixel, because a direction the other lens can't image may
    // still come back as some pixel, which the bounds check alone would accept.
    vnl_double_2 i, q, back;
    T.ProjectToIdeal(i, p, eProjectionSpherical);
    other.ProjectFromIdeal(q, i, eProjectionSpherical);
    other.ProjectToIdeal(back, q, eProjectionSpherical);
    return (back - i).magnitude() < 1.0 && q[0] >= 0.0 && q[0] <= other.getInputWidth() && q[1] >= 0.0 &&
           q[1] <= other.getInputHeight();
}

// With no position and rotation the transform works in the camera's own frame, which makeProxy
// needs for the cone test and the spherical match space.
CameraDefinition zeroedCopy(const CameraDefinition& definition)
{
    CameraDefinition zeroed = definition;
    zeroed.setPosition(0.0, 0.0, 0.0);
    zeroed.setRotation(0.0, 0.0, 0.0);
    return zeroed;
}

} // namespace

// Returns null when the source has no usable rectilinear position, and callers must skip that
// source. The proxy takes over the source's descriptor, so descriptors compare as before and only
// the position differs. The new keypoint is left in scratchCamera's feature list; the callers'
// maps merely refer to it.
Keypoint* CameraFeatureMatcher::makeProxy(const Keypoint& source, Camera& scratchCamera, const SphericalTransform& T,
                                          const SphericalTransform& T0) const
{
    const vnl_double_2 p(source.getPosition().x, source.getPosition().y);
    if (matchType_ == eMatchRectilinear) {
        vnl_double_3 ray;
        T0.ProjectToWorld(ray, p);
        // T0 has no rotation, so the angle is measured from the camera's own axis wherever the rig
        // points it. Rays near 90 degrees would land extremely far out on a flat projection, and
        // rays behind the camera have no place on it.
        if (ray[2] > kConeZ)
            return nullptr;
    }
    vnl_double_2 proxy = p;
    if (matchType_ == eMatchRectilinear)
        T.ProjectToIdeal(proxy, p, eProjectionRectilinear);
    else if (matchType_ == eMatchSpherical)
        T0.ProjectToIdeal(proxy, p, eProjectionSpherical);
    auto* k = new Keypoint();
    k->setCamera(&scratchCamera);
    k->setPosition(static_cast<float>(proxy[0]), static_cast<float>(proxy[1]));
    k->level = 0;
    k->scale = 0.0f;
    k->orientation = 0.0f;
    k->descriptor = source.descriptor;
    scratchCamera.features.push_back(k);
    return k;
}

void CameraFeatureMatcher::createProxyKeypoints(std::map<MultiView::Feature*, MultiView::Feature*>& proxyToSource,
                                                Camera& scratchCamera, const Camera& camera,
                                                const CameraDefinition& definition,
                                                const CameraDefinition& otherDefinition) const
{
    proxyToSource.clear();
    const SphericalTransform T = makeTransform(definition), other = makeTransform(otherDefinition),
                             T0 = makeTransform(zeroedCopy(definition));
    for (MultiView::Feature* f : camera.features) {
        auto* source = dynamic_cast<Keypoint*>(f);
        if (!source || source->descriptor.size() == 0)
            continue;
        if (overlapOnly_ && !seenByOther(T, other, vnl_double_2(source->getPosition().x, source->getPosition().y)))
            continue;
        if (Keypoint* k = makeProxy(*source, scratchCamera, T, T0))
            proxyToSource[k] = source;
    }
}

// Four cases: neither feature has a track, so a new one starts; only the second has one, and the
// first joins it; the first has one without the second camera, and takes in the second feature or
// its whole track; or the first's track already has the second camera, and the match is dropped.
// The outcome therefore depends on the order of the matches and of the pairs.
bool CameraFeatureMatcher::addMatchesToTracks(const std::vector<FeatureMatch*>& matches, MultiView::Sequence& sequence,
                                              Camera& firstCamera, Camera& secondCamera)
{
    bool changed = false;
    std::vector<Track*> merged;
    for (const FeatureMatch* m : matches) {
        Track* ta = m->first->getTrack();
        Track* tb = m->second->getTrack();
        if (!ta && !tb) {
            auto* t = new Track();
            t->addFeature(m->first, 1.0f);
            t->addFeature(m->second, 1.0f);
            t->enabled = true;
            sequence.addTrack(t);
            changed = true;
        } else if (!ta) {
            tb->addFeature(m->first, 1.0f);
            changed = true;
        } else if (!ta->findFeature(&secondCamera)) {
            if (tb) {
                if (tb == ta)
                    continue;
                ta->merge(*tb);
                merged.push_back(tb);
            } else {
                ta->addFeature(m->second, 1.0f);
            }
            changed = true;
        }
    }
    if (!merged.empty())
        sequence.removeTracks(merged, false);
    if (changed) {
        firstCamera.addLink(&secondCamera);
        secondCamera.addLink(&firstCamera);
    }
    return changed;
}

namespace {

// Deletes the match records it holds.
struct OwnedMatches {
    MatchPointers matches;
    OwnedMatches() = default;
    OwnedMatches(const OwnedMatches&) = delete;
    OwnedMatches& operator=(const OwnedMatches&) = delete;
    ~OwnedMatches()
    {
        for (FeatureMatch* m : matches)
            delete m;
    }
};

} // namespace

namespace {

// A pair's consensus (of the descriptor matches that `match` runs between the proxies) carried
// over to the cameras' own features as new records in `owned`, and their rotation inliers.
bool matchThroughProxies(const std::function<void(HomographyKeypointMatcher&)>& match,
                         const std::map<MultiView::Feature*, MultiView::Feature*>& firstSources,
                         const std::map<MultiView::Feature*, MultiView::Feature*>& secondSources, QnInterruptHook hook,
                         const CameraDefinition& da, const CameraDefinition& db, MatchPointers& owned,
                         MatchPointers& inliers)
{
    // Keeps the raw proxy matches alive until the consensus has been carried over; the records
    // that outlast this call go into owned.
    OwnedMatches all;
    MatchPointers consensus;
    HomographyKeypointMatcher matcher;
    matcher.setAllMatches(&all.matches);
    matcher.setConsensusMatches(&consensus);
    matcher.setInterruptHook(&hook);
    match(matcher);
    if (qnPollInterrupt(&hook))
        return false;
    // owned may already hold records, so only those added here go to the rotation test: with 5
    // before and 12 new ones, sourceMatches covers entries 5 to 16.
    const std::size_t before = owned.size();
    for (const FeatureMatch* m : consensus)
        owned.push_back(new FeatureMatch(firstSources.at(m->first), secondSources.at(m->second), m->score));
    MatchPointers sourceMatches(owned.begin() + static_cast<std::ptrdiff_t>(before), owned.end());
    CameraMatchSet set;
    set.setMatches(&sourceMatches);
    set.setInliers(&inliers);
    findRotationInliers(set, CameraDefinition(da), CameraDefinition(db));
    // inliers can hold a few entries even when the result is false, so callers must go by the
    // result and not by the list.
    return inliers.size() >= static_cast<std::size_t>(CameraFeatureMatcher::kMinMatches);
}

} // namespace

// Does one pair from scratch, with proxies of its own, where findPreparedPairMatches shares them
// between pairs. The matches handed back refer to the cameras' own features, so they outlive the
// scratch sequence. No track is made yet.
bool CameraFeatureMatcher::findPairMatches(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame,
                                           int first, int second, MatchPointers& owned, MatchPointers& inliers)
{
    inliers.clear();
    if (progress_.isInterrupted())
        return false;
    const unsigned long n = rig.getNumberCameras();
    if (first < 0 || second < 0 || static_cast<unsigned long>(first) >= n || static_cast<unsigned long>(second) >= n)
        return false;
    Camera* a = sequence.findCamera(first, static_cast<double>(frame));
    Camera* b = sequence.findCamera(second, static_cast<double>(frame));
    if (!a || !b)
        return false;
    const CameraDefinition& da = rig.getCamera(first);
    const CameraDefinition& db = rig.getCamera(second);
    MultiView::Sequence scratch;
    Camera* sa = addDefinitionCamera(scratch, frame, first, da);
    Camera* sb = addDefinitionCamera(scratch, frame, second, db);
    std::map<MultiView::Feature*, MultiView::Feature*> map1, map2;
    createProxyKeypoints(map1, *sa, *a, da, db);
    // The two definitions swap places, so each side is tested against the other camera.
    createProxyKeypoints(map2, *sb, *b, db, da);

    return matchThroughProxies([&](HomographyKeypointMatcher& matcher) { matcher.match(*sa, *sb); }, map1, map2,
                               progress_.interruptHook(), da, db, owned, inliers);
}

// Builds a camera's proxies once for use in many pairs. The overlap test is left out because its
// outcome depends on the partner; findPreparedPairMatches makes it per pair. sources is filled in
// step with the scratch camera's features, so entry i of both belongs to the same keypoint, and
// the per-pair filter relies on that.
void CameraFeatureMatcher::prepareMatchSpace(MatchSpaceCamera& prepared, const Camera& camera, int frame, int index,
                                             const CameraDefinition& definition)
{
    prepared.camera = addDefinitionCamera(prepared.scratch, frame, index, definition);
    const SphericalTransform T = makeTransform(definition), T0 = makeTransform(zeroedCopy(definition));
    for (MultiView::Feature* f : camera.features) {
        auto* source = dynamic_cast<Keypoint*>(f);
        if (!source || source->descriptor.size() == 0)
            continue;
        if (Keypoint* k = makeProxy(*source, *prepared.camera, T, T0)) {
            prepared.proxyToSource[k] = source;
            prepared.sources.push_back(source);
        }
    }
    prepared.proxies.setCamera(prepared.camera);
    if (prepared.proxies.size())
        prepared.tree.build(prepared.proxies, 1);
}

// Several threads may share pa and pb at once, so they are only read here, and a filtered subset
// goes into the local sides. Unlike findPairMatches this makes no range check: first and second
// must be valid rig indices, as planPairs ensures.
bool CameraFeatureMatcher::findPreparedPairMatches(const CameraRigDefinition& rig, const MatchSpaceCamera& pa,
                                                   const MatchSpaceCamera& pb, int first, int second,
                                                   MatchPointers& owned, MatchPointers& inliers)
{
    inliers.clear();
    if (progress_.isInterrupted())
        return false;
    const CameraDefinition& da = rig.getCamera(first);
    const CameraDefinition& db = rig.getCamera(second);
    // The proxies the pair keeps: all, or those the other camera sees, in a set and tree of their own.
    struct Side {
        MultiView::KeypointPointSet set;
        KDTree<float> tree;
        const MultiView::KeypointPointSet* proxies = nullptr;
        const KDTree<float>* searched = nullptr;
    } sides[2];
    const MatchSpaceCamera* prepared[2] = {&pa, &pb};
    const CameraDefinition* definitions[2] = {&da, &db};
    for (int s = 0; s < 2; ++s) {
        Side& side = sides[s];
        const MatchSpaceCamera& p = *prepared[s];
        side.proxies = &p.proxies;
        side.searched = &p.tree;
        if (!overlapOnly_)
            continue;
        const SphericalTransform T = makeTransform(*definitions[s]), other = makeTransform(*definitions[1 - s]);
        for (std::size_t i = 0; i < p.sources.size(); ++i) {
            const Keypoint* source = p.sources[i];
            if (seenByOther(T, other, vnl_double_2(source->getPosition().x, source->getPosition().y)))
                side.set.keypoints.push_back(p.proxies.getKeypoint(static_cast<unsigned>(i)));
        }
        // When the other camera sees all the proxies, the shared tree serves as it is: 500 seen
        // out of 500 reuse p.tree, while 120 get a tree of their own.
        if (side.set.size() == p.proxies.size())
            continue;
        if (side.set.size())
            side.tree.build(side.set, 1);
        side.proxies = &side.set;
        side.searched = &side.tree;
    }

    return matchThroughProxies(
        [&](HomographyKeypointMatcher& matcher) {
            matcher.match(*pa.camera, *pb.camera, *sides[0].proxies, *sides[0].searched, *sides[1].proxies,
                          *sides[1].searched);
        },
        pa.proxyToSource, pb.proxyToSource, progress_.interruptHook(), da, db, owned, inliers);
}

bool CameraFeatureMatcher::matchCameraPair(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame,
                                           int first, int second)
{
    // The inlier list holds bare pointers to records that owned deletes, so owned must last until
    // the tracks are made.
    OwnedMatches owned;
    MatchPointers inliers;
    if (!findPairMatches(sequence, rig, frame, first, second, owned.matches, inliers))
        return false;
    Camera* a = sequence.findCamera(first, static_cast<double>(frame));
    Camera* b = sequence.findCamera(second, static_cast<double>(frame));
    return addMatchesToTracks(inliers, sequence, *a, *b);
}

namespace {

// The pairs found side by side, one pair per worker at a time; each pair on its own thread
// (its own searches and consensus run inline there). Only the tracks depend on the order of
// the pairs, and they are joined afterwards in that order.
class PairFinder : public Quennel::Thread::Forker<PairFinder> {
public:
    // Filled by one worker and read only after the search has ended, so it has no lock. found says
    // whether inliers may be used.
    struct Pair {
        int first = 0, second = 0;
        OwnedMatches owned;
        MatchPointers inliers;
        bool found = false;
    };

    using Prepared = std::vector<std::unique_ptr<CameraFeatureMatcher::MatchSpaceCamera>>;

    PairFinder(CameraFeatureMatcher& matcher, MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame,
               std::vector<Pair>& pairs, Prepared& prepared)
        : Forker<PairFinder>(this), matcher_(matcher), sequence_(sequence), rig_(rig), frame_(frame), pairs_(pairs),
          prepared_(prepared)
    {}

    // Each camera of a pair in the match space, one camera per worker at a time.
    void prepare()
    {
        // nextCamera_++ hands out an index once, so no two workers fill the same entry. The
        // counter isn't reset, so prepare serves one run per finder, as find does with next_.
        for (std::size_t c = nextCamera_++; c < prepared_.size(); c = nextCamera_++) {
            if (!prepared_[c])
                continue;
            const Camera* camera = sequence_.findCamera(static_cast<int>(c), static_cast<double>(frame_));
            matcher_.prepareMatchSpace(*prepared_[c], *camera, frame_, static_cast<int>(c),
                                       rig_.getCamera(static_cast<unsigned long>(c)));
        }
    }

    void find()
    {
        for (std::size_t i = next_++; i < pairs_.size(); i = next_++) {
            Pair& p = pairs_[i];
            const auto* a = prepared_[static_cast<std::size_t>(p.first)].get();
            const auto* b = prepared_[static_cast<std::size_t>(p.second)].get();
            // A pair lacking a prepared camera takes the path from scratch, which reports false
            // when the camera isn't in the sequence.
            p.found =
                a && b
                    ? matcher_.findPreparedPairMatches(rig_, *a, *b, p.first, p.second, p.owned.matches, p.inliers)
                    : matcher_.findPairMatches(sequence_, rig_, frame_, p.first, p.second, p.owned.matches, p.inliers);
        }
    }

private:
    CameraFeatureMatcher& matcher_;
    MultiView::Sequence& sequence_;
    const CameraRigDefinition& rig_;
    int frame_;
    std::vector<Pair>& pairs_;
    Prepared& prepared_;
    std::atomic<std::size_t> next_{0}, nextCamera_{0};
};

// The linked pairs in the order their tracks are joined: each camera's pairs with the cameras
// above it, cameras in order.
struct PairPlan {
    std::vector<PairFinder::Pair> pairs;
    std::vector<std::size_t> pairsBefore; // pairs of the cameras below i; one more entry than links
};

// For three cameras all linked to one another the pairs are (0,1), (0,2), (1,2) and pairsBefore is
// 0, 2, 3, 3: camera 1 has the pairs from 2 up to but not including 3. The test i < d takes a pair
// once, from its lower camera, though both cameras list the link.
PairPlan planPairs(const CameraRigDefinition& rig)
{
    const auto& links = rig.getLinks();
    const std::size_t n = links.size();
    const unsigned long cameras = rig.getNumberCameras();
    std::vector<std::pair<int, int>> order;
    PairPlan plan;
    plan.pairsBefore.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        plan.pairsBefore[i] = order.size();
        for (unsigned long d : links[i])
            // A link naming a camera beyond the rig is skipped before any index is used.
            if (i < d && i < cameras && d < cameras)
                order.emplace_back(static_cast<int>(i), static_cast<int>(d));
    }
    plan.pairsBefore[n] = order.size();
    // Pair can't be copied because of OwnedMatches, so the vector is made at its full size and
    // then filled in place.
    plan.pairs = std::vector<PairFinder::Pair>(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        plan.pairs[k].first = order[k].first;
        plan.pairs[k].second = order[k].second;
    }
    return plan;
}

// The found pairs' matches joined into the sequence's tracks in the plan's order; false when a
// stop was seen (the pairs of the cameras before it are kept).
bool joinPairs(CameraFeatureMatcher& matcher, ProgressReporter& progress, MultiView::Sequence& sequence,
               const CameraRigDefinition& rig, int frame, const PairPlan& plan)
{
    const auto& links = rig.getLinks();
    const std::size_t n = links.size();
    // Pairs are joined one by one because addMatchesToTracks looks at the tracks that earlier
    // pairs have made. The inner range covers the pairs whose lower camera is i, so a stop takes
    // effect between cameras and not halfway through the pairs of one.
    for (std::size_t i = 0; i < n; ++i) {
        if (progress.isInterrupted())
            return false;
        for (std::size_t k = plan.pairsBefore[i]; k < plan.pairsBefore[i + 1]; ++k) {
            const PairFinder::Pair& p = plan.pairs[k];
            if (!p.found)
                continue;
            Camera* a = sequence.findCamera(p.first, static_cast<double>(frame));
            Camera* b = sequence.findCamera(p.second, static_cast<double>(frame));
            matcher.addMatchesToTracks(p.inliers, sequence, *a, *b);
        }
        progress.setProgressFraction(static_cast<double>(i + 1) / n);
    }
    // This comes after the last pair, as a later join can still give a track a second feature of
    // one camera; the counts are then printed from the tracks that remain.
    matcher.removeInconsistentTracks(sequence);
    for (std::size_t m = 0; m < n; ++m)
        matcher.printLinkedTrackCounts(sequence, static_cast<int>(m), frame, links[m]);
    return true;
}

// The plan's pairs found on the detection's workers while other cameras are still being
// detected: a camera of a pair goes into the match space once detected, a pair once both of
// its cameras are there. Each step is the one matchFeatures takes, so the pairs come out the
// same; any camera of a pair not detected, or any failure, leaves the pairs to matchFeatures.
class PairsBesideDetection : public DetectionFollowUp {
public:
    // Tasks share one numbering: below prepared_.size() a task prepares that camera, from there on
    // it finds a pair. With 3 cameras, task 1 is camera 1 and task 4 is pair 1. An empty prepared_
    // entry marks a camera in no pair, which gets no task.
    PairsBesideDetection(CameraFeatureMatcher& matcher, MultiView::Sequence& sequence, const CameraRigDefinition& rig,
                         int frame, PairPlan& plan)
        : matcher_(matcher), sequence_(sequence), rig_(rig), frame_(frame), plan_(plan),
          cameras_(static_cast<int>(rig.getNumberCameras())), prepared_(static_cast<std::size_t>(cameras_)),
          detected_(prepared_.size(), 0), started_(prepared_.size() + plan.pairs.size(), 0), ready_(prepared_.size(), 0)
    {
        for (const PairFinder::Pair& p : plan.pairs)
            for (int c : {p.first, p.second})
                if (!prepared_[static_cast<std::size_t>(c)])
                    prepared_[static_cast<std::size_t>(c)] = std::make_unique<CameraFeatureMatcher::MatchSpaceCamera>();
    }

    void cameraDetected(int camera, bool detected) override
    {
        if (camera < 0 || camera >= cameras_)
            return;
        // A camera in no pair may go undetected without effect; one that a pair needs ends the
        // work here, and matchFeatures takes over.
        detected_[static_cast<std::size_t>(camera)] = detected ? 1 : 0;
        if (!detected && prepared_[static_cast<std::size_t>(camera)])
            abandoned_ = true;
    }

    int nextTask() override
    {
        // After a failure nothing more starts. This check also keeps pairs from running on a match
        // space whose preparation threw, since taskDone may mark it ready all the same.
        if (abandoned_ || failed_)
            return kNoneLeft;
        // left tells waiting from finished: kNoneReady means a later call may find work, once a
        // camera is detected or prepared, and kNoneLeft that there is nothing more to start.
        bool left = false;
        for (std::size_t c = 0; c < prepared_.size(); ++c) {
            if (!prepared_[c] || started_[c])
                continue;
            if (detected_[c])
                return start(c);
            left = true;
        }
        for (std::size_t k = 0; k < plan_.pairs.size(); ++k) {
            const std::size_t task = prepared_.size() + k;
            if (started_[task])
                continue;
            const PairFinder::Pair& p = plan_.pairs[k];
            if (ready_[static_cast<std::size_t>(p.first)] && ready_[static_cast<std::size_t>(p.second)])
                return start(task);
            left = true;
        }
        return left ? kNoneReady : kNoneLeft;
    }

    void runTask(int task) override
    {
        // An exception must not leave the worker's task, so it becomes a flag that nextTask and
        // complete look at.
        try {
            const std::size_t t = static_cast<std::size_t>(task);
            if (t < prepared_.size()) {
                const Camera* camera = sequence_.findCamera(task, static_cast<double>(frame_));
                matcher_.prepareMatchSpace(*prepared_[t], *camera, frame_, task,
                                           rig_.getCamera(static_cast<unsigned long>(task)));
                return;
            }
            PairFinder::Pair& p = plan_.pairs[t - prepared_.size()];
            p.found = matcher_.findPreparedPairMatches(rig_, *prepared_[static_cast<std::size_t>(p.first)],
                                                       *prepared_[static_cast<std::size_t>(p.second)], p.first,
                                                       p.second, p.owned.matches, p.inliers);
        } catch (...) {
            failed_ = true;
        }
    }

    // ready_ is set here and not in runTask, so a pair can only start after its cameras'
    // preparation has been reported finished.
    void taskDone(int task) override
    {
        const std::size_t t = static_cast<std::size_t>(task);
        if (t < prepared_.size())
            ready_[t] = 1;
        else
            ++pairsDone_;
    }

    // Every pair found, and nothing left to matchFeatures.
    bool complete() const { return !abandoned_ && !failed_ && pairsDone_ == plan_.pairs.size(); }
    // The pairs' matches are between the cameras' own features.
    void releaseMatchSpaces() { prepared_.clear(); }

private:
    int start(std::size_t task)
    {
        started_[task] = 1;
        return static_cast<int>(task);
    }

    CameraFeatureMatcher& matcher_;
    MultiView::Sequence& sequence_;
    const CameraRigDefinition& rig_;
    int frame_;
    PairPlan& plan_;
    // Declared before prepared_ and the flag vectors, whose sizes derive from it and from
    // prepared_; members are initialised in declaration order, so moving them would break the
    // constructor.
    int cameras_;
    PairFinder::Prepared prepared_;
    std::vector<char> detected_, started_, ready_;
    std::size_t pairsDone_ = 0;
    bool abandoned_ = false;
    // Atomic because runTask sets it on a worker while other calls read it. The plain flags have
    // no lock here, so the calls to cameraDetected, nextTask and taskDone must not overlap.
    std::atomic<bool> failed_{false};
};

} // namespace

// A track is dropped when two neighbouring features in its list belong to the same camera. Such
// tracks are gathered first and removed after the loop, so the sequence's list isn't changed while
// it is walked.
void CameraFeatureMatcher::removeInconsistentTracks(MultiView::Sequence& sequence)
{
    std::vector<Track*> bad;
    for (Track* t : sequence.getTracks()) {
        const Camera* previous = nullptr;
        bool first = true;
        for (const MultiView::Feature* f : t->getFeatures()) {
            if (!first && f->getCamera() == previous) {
                bad.push_back(t);
                break;
            }
            previous = f->getCamera();
            first = false;
        }
    }
    if (!bad.empty())
        sequence.removeTracks(bad, false);
}

void CameraFeatureMatcher::printLinkedTrackCounts(const MultiView::Sequence& sequence, int view, int frame,
                                                  const std::set<unsigned long>& linkSet) const
{
    const Camera* camera = sequence.findCamera(view, static_cast<double>(frame));
    if (!camera)
        return;
    std::map<unsigned long, int> counts;
    for (unsigned long w : linkSet)
        counts[w] = 0;
    for (const MultiView::Feature* f : camera->features) {
        if (!f->getTrack())
            continue;
        for (const MultiView::Feature* g : f->getTrack()->getFeatures()) {
            const int v = g->getCamera()->view;
            // A negative view would become a huge number in the cast, so it is ruled out first.
            if (v >= 0 && linkSet.count(static_cast<unsigned long>(v)))
                ++counts[static_cast<unsigned long>(v)];
        }
    }
    qnDiagnosticStream() << "Camera " << view << ": ";
    for (const auto& c : counts)
        qnDiagnosticStream() << c.first << " (" << c.second << ") ";
    qnDiagnosticStream() << std::endl;
}

// Makes its own plan and does the pairs in three steps: prepare the cameras, find the pairs, join
// them. The order matters, as find reads what prepare wrote. An exception gives false, and tracks
// joined before it stay in the sequence.
bool CameraFeatureMatcher::matchFeatures(MultiView::Sequence& sequence, const CameraRigDefinition& rig, int frame)
{
    try {
        PairPlan plan = planPairs(rig);
        // The cameras of the pairs in the match space first, each once.
        PairFinder::Prepared prepared(static_cast<std::size_t>(rig.getNumberCameras()));
        for (const PairFinder::Pair& pair : plan.pairs)
            for (int c : {pair.first, pair.second})
                if (!prepared[static_cast<std::size_t>(c)] && sequence.findCamera(c, static_cast<double>(frame)))
                    prepared[static_cast<std::size_t>(c)] = std::make_unique<MatchSpaceCamera>();
        PairFinder finder(*this, sequence, rig, frame, plan.pairs, prepared);
        finder.run(&PairFinder::prepare);
        finder.run(&PairFinder::find);
        prepared.clear(); // the pairs' matches are between the cameras' own features
        // A pair of large cameras takes a while: each pair looks for a stop before it starts.
        if (progress_.isInterrupted())
            return false;
        // A stop seen while the tracks are joined keeps only the pairs of the cameras before it.
        return joinPairs(*this, progress_, sequence, rig, frame, plan);
    } catch (...) {
        return false;
    }
}

void TrackFeatures(Norv::Image::Op* op, CameraTrack& cameraTrack, const CameraRigDefinition& rig,
                   MatchTypeEnum matchType, bool overlapOnly, int frame)
{
    ProgressReporter progress = CreateProgressReporter(op);
    MultiView::Sequence sequence;
    progress.setProgressMessage("Detecting features");
    progress.setProgressInterval(0.0, 0.7);
    RigFeatureDetector detector(op);
    detector.setProgressReporter(progress);
    CameraFeatureMatcher matcher;
    matcher.setProgressReporter(progress);
    matcher.setMatchType(matchType);
    matcher.setOverlapOnly(overlapOnly);
    // The pairs are found on the workers that no camera's detection keeps busy.
    PairPlan plan = planPairs(rig);
    // plan is declared first because beside keeps a reference to it and writes the found pairs
    // into it.
    PairsBesideDetection beside(matcher, sequence, rig, frame, plan);
    detector.detectFeatures(sequence, static_cast<int>(rig.getNumberCameras()), frame, &beside);
    // An interrupted key keeps no tracks: some of its cameras or pairs were never matched.
    if (progress.isInterrupted())
        return;

    progress.setProgressMessage("Matching features");
    progress.setProgressInterval(0.7, 1.0);
    matcher.setProgressReporter(progress);
    // With the pairs all found only the joining is left. Otherwise the partial results are thrown
    // away and matchFeatures does the pairs again, which works because no pair has been joined
    // into tracks yet.
    const bool found = beside.complete();
    beside.releaseMatchSpaces();
    if (found) {
        try {
            joinPairs(matcher, progress, sequence, rig, frame, plan);
        } catch (...) {
            // As matchFeatures: the tracks joined so far are kept.
        }
    } else {
        plan.pairs.clear();
        matcher.matchFeatures(sequence, rig, frame);
    }
    if (progress.isInterrupted())
        return;

    for (const Track* t : sequence.getTracks()) {
        if (!t->isEnabled())
            continue;
        // Positions are copied out because the sequence is local to this function. Tracks are
        // appended, so those already in cameraTrack stay.
        FeatureTrack track;
        for (const MultiView::Feature* f : t->getFeatures())
            track.getFeatures().emplace_back(static_cast<unsigned long>(f->getCamera()->view),
                                             Feature(f->getPosition().x, f->getPosition().y));
        cameraTrack.getTracks().push_back(track);
    }
}

// First sums one sample per camera in the track's colour, then divides by the number of features:
// reds of 0.2 and 0.6 sum to 0.8 and average 0.4. This suits tracks with one feature per camera,
// as the sum takes a camera's first feature while the divisor counts them all. With a null op the
// colours are left at zero.
void SetTrackColours(Norv::Image::Op* op, CameraTrack& cameraTrack, const CameraRigDefinition& rig)
{
    auto& tracks = cameraTrack.getTracks();
    for (FeatureTrack& t : tracks)
        t.setColour(0.0, 0.0, 0.0);
    const unsigned long n = rig.getNumberCameras();
    for (unsigned long i = 0; i < n; ++i) {
        auto* in = op ? dynamic_cast<Norv::Image::Iop*>(op->input(static_cast<int>(i))) : nullptr;
        // Kept as the callers know it: a missing input leaves the sums unaveraged.
        if (!in || op->aborted() || op->cancelled())
            return;
        for (FeatureTrack& t : tracks) {
            for (const auto& entry : t.getFeatures()) {
                if (entry.first != i)
                    continue;
                const vnl_double_2 p = entry.second.getPosition();
                Norv::Image::Pixel pixel;
                pixel.channels = Norv::Image::ChannelSet(Norv::Image::Mask_RGB);
                // The casts cut the fraction off, so a feature at 12.7 reads column 12.
                in->at(static_cast<int>(p[0]), static_cast<int>(p[1]), pixel);
                const vnl_double_3 c = t.getColour();
                t.setColour(c[0] + pixel[Norv::Image::Chan_Red], c[1] + pixel[Norv::Image::Chan_Green],
                            c[2] + pixel[Norv::Image::Chan_Blue]);
                break;
            }
        }
    }
    for (FeatureTrack& t : tracks) {
        const std::size_t count = t.getFeatures().size();
        if (count) {
            const vnl_double_3 c = t.getColour() / static_cast<double>(count);
            t.setColour(c[0], c[1], c[2]);
        }
    }
}

} // namespace Research
} // namespace Quennel
