/*
 * Works out which rig cameras share enough feature tracks to give a relative rotation, then joins
 * those pairs into a tree around one root camera. computeCameraPairs walks the rig's links and
 * keeps the pairs for which initialisePair succeeds; buildCameraRigTree grows a tree from that
 * list, strongest pair first. The tree refers to pairs by index, so the list must keep its order
 * while the tree is in use. updatePairRotation solves again from the tracks that initialisePair
 * stored in the pair, so it has to come later. Tracks are only pointed to here and must outlive
 * the pairs.
 */
#include "libTessimVR/Rig/qnCameraRigTree.h"

#include "libTessimVR/Rig/qnRotationCalculator.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <iostream>
#include <unordered_map>
#include <unordered_set>

namespace Quennel {
namespace Research {

namespace {
// Applied twice in initialisePair: to the tracks both cameras see, and again to the inliers left
// by the rotation solve. 15 passes, 14 fails.
constexpr std::size_t kMinPairMatches = 15;

// Owns the matches of one pair computation.
struct MatchList {
    std::vector<MultiView::FeatureMatch*> matches;
    // Parallel to matches: matchTrack[i] is the index, in the track list given to
    // collectPairMatches, of the track behind matches[i].
    std::vector<std::size_t> matchTrack;
    MatchList() = default;
    // A copy would hold the same raw pointers, and both destructors would delete them.
    MatchList(const MatchList&) = delete;
    MatchList& operator=(const MatchList&) = delete;
    ~MatchList()
    {
        for (MultiView::FeatureMatch* m : matches)
            delete m;
    }
};
} // namespace

RigCameraPair::RigCameraPair(unsigned long first, unsigned long second) : first_(first), second_(second)
{
    rotation_.set_identity();
    essential_.set_identity();
}

void RigCameraPair::setRotation(const Matrix33& R)
{
    rotation_ = R;
    hasRotation_ = true;
}

void RigCameraPair::resetRotation()
{
    // Identity is also a possible solved rotation, so hasRotation_ is what tells the two apart.
    rotation_.set_identity();
    hasRotation_ = false;
}

void RigCameraPair::setEssentialMatrix(const Matrix33& E, const vnl_double_3& t)
{
    essential_ = E;
    translation_ = t;
    hasEssentialMatrix_ = true;
}

void RigCameraPair::resetEssentialMatrix()
{
    essential_.set_identity();
    hasEssentialMatrix_ = false;
}

// Lists a parent before its children, because edges are stored in the order the tree grew. Root 1
// with edges (1,2), (2,0) gives 1, 2, 0. Without edges the result is empty, even if rootCamera has
// been set.
std::vector<unsigned long> CameraRigTree::getCameraOrder() const
{
    std::vector<unsigned long> order;
    if (edges.empty())
        return order;
    order.push_back(rootCamera);
    for (const Edge& e : edges)
        order.push_back(e.second);
    return order;
}

void CameraRigTree::print() const
{
    qnDiagnosticStream() << "Camera Rig" << std::endl;
    qnDiagnosticStream() << "root camera = " << rootCamera << std::endl;
    // pairs and edges run in parallel: edges[i] is the link that pair number pairs[i] added.
    for (std::size_t i = 0; i < pairs.size(); ++i)
        qnDiagnosticStream() << "pair = " << pairs[i] << " parent = " << edges[i].first
                             << " child = " << edges[i].second << std::endl;
}

MultiView::Camera* addScratchCamera(MultiView::Sequence& sequence, double frame, int view,
                                    const CameraDefinition& camera)
{
    // One camera per view and frame: an earlier one in the same place is removed, and pointers to
    // it must no longer be used.
    if (MultiView::Camera* old = sequence.findCamera(view, frame))
        sequence.removeCamera(old);
    const int w = static_cast<int>(camera.getFormatWidth()), h = static_cast<int>(camera.getFormatHeight());
    // The box names its last pixel, not one past it: a width of 1920 gives 0 to 1919.
    MultiView::Camera* c = sequence.addCamera(view, MultiView::Box2i{0, 0, w - 1, h - 1}, frame, 1.0f, 1.0f);
    c->keyFrame = true;
    return c;
}

// Makes one match per track that has a feature in both cameras. Both output vectors are appended
// to, not cleared, and the caller must delete the new matches.
void collectPairMatches(MultiView::Camera& cameraA, MultiView::Camera& cameraB,
                        std::vector<MultiView::FeatureMatch*>& matches, std::vector<std::size_t>& matchTrack,
                        const std::vector<FeatureTrack*>& tracks)
{
    const unsigned long a = static_cast<unsigned long>(cameraA.view), b = static_cast<unsigned long>(cameraB.view);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const FeatureTrack* track = tracks[t];
        bool hasA = false, hasB = false;
        vnl_double_2 pa, pb;
        for (const auto& entry : track->getFeatures()) {
            if (entry.first == a) {
                pa = entry.second.getPosition();
                hasA = true;
            } else if (entry.first == b) {
                pb = entry.second.getPosition();
                hasB = true;
            }
        }
        if (!hasA || !hasB)
            continue;
        auto* fa = new MultiView::Feature(&cameraA);
        fa->setPosition(static_cast<float>(pa[0]), static_cast<float>(pa[1]));
        cameraA.addFeature(fa);
        auto* fb = new MultiView::Feature(&cameraB);
        fb->setPosition(static_cast<float>(pb[0]), static_cast<float>(pb[1]));
        cameraB.addFeature(fb);
        matches.push_back(new MultiView::FeatureMatch(fa, fb, 1.0f));
        // Tracks missing from either camera are skipped, so match and track numbers drift apart:
        // if tracks 0, 2 and 5 are shared, matchTrack becomes 0, 2, 5.
        matchTrack.push_back(t);
    }
}

// Solves the pair's rotation and narrows its tracks to those the solve accepted. On a false return
// the pair is unchanged.
bool initialisePair(const RotationSolveOptions&, RigCameraPair& pair, const CameraRigDefinition& rig,
                    const std::vector<FeatureTrack*>& tracks)
{
    const unsigned long a = pair.getFirstCamera(), b = pair.getSecondCamera();
    MultiView::Sequence sequence;
    MultiView::Camera* A = addScratchCamera(sequence, 0.0, static_cast<int>(a), rig.getCamera(a));
    // Both cameras sit at frame 0 and differ only by view, so a and b must differ; otherwise this
    // call would remove the camera A points to.
    MultiView::Camera* B = addScratchCamera(sequence, 0.0, static_cast<int>(b), rig.getCamera(b));
    // Declared after the sequence, so the matches are deleted before the sequence and its cameras
    // go.
    MatchList list;
    collectPairMatches(*A, *B, list.matches, list.matchTrack, tracks);
    if (list.matches.size() < kMinPairMatches)
        return false;
    std::vector<MultiView::FeatureMatch*> inliers;
    CameraMatchSet set;
    set.setMatches(&list.matches);
    set.setInliers(&inliers);
    Rotation33 R;
    computeRelativeRotation(R, set, rig.getCamera(a), rig.getCamera(b));
    if (inliers.size() < kMinPairMatches)
        return false;
    pair.setRotation(R);
    // Leads from an inlier back to its track. This relies on the inliers being the same pointers
    // as in list.matches, since operator[] would answer 0 for an unknown one.
    std::unordered_map<const MultiView::FeatureMatch*, std::size_t> index;
    for (std::size_t i = 0; i < list.matches.size(); ++i)
        index[list.matches[i]] = list.matchTrack[i];
    std::vector<FeatureTrack*> pairTracks;
    pairTracks.reserve(inliers.size());
    for (const MultiView::FeatureMatch* m : inliers)
        pairTracks.push_back(tracks[index[m]]);
    pair.setTracks(pairTracks);
    return true;
}

// Uses the pair's stored tracks and asks for no inliers, so the track list, and with it the pair's
// weight in the tree, stays as it was.
bool updatePairRotation(const RotationSolveOptions&, RigCameraPair& pair, const CameraRigDefinition& rig)
{
    const unsigned long a = pair.getFirstCamera(), b = pair.getSecondCamera();
    MultiView::Sequence sequence;
    MultiView::Camera* A = addScratchCamera(sequence, 0.0, static_cast<int>(a), rig.getCamera(a));
    MultiView::Camera* B = addScratchCamera(sequence, 0.0, static_cast<int>(b), rig.getCamera(b));
    MatchList list;
    collectPairMatches(*A, *B, list.matches, list.matchTrack, pair.getTracks());
    CameraMatchSet set;
    set.setMatches(&list.matches);
    Rotation33 R;
    computeRelativeRotation(R, set, rig.getCamera(a), rig.getCamera(b));
    pair.setRotation(R);
    return true;
}

bool computeCameraPairs(const RotationSolveOptions& options, std::vector<RigCameraPair>& pairs,
                        std::vector<FeatureTrack*>& usedTracks, const std::vector<FeatureTrack*>& tracks,
                        const CameraRigDefinition& rig)
{
    pairs.clear();
    usedTracks.clear();
    const auto& links = rig.getLinks();
    const unsigned long cameras = rig.getNumberCameras();
    // Erasing a track once it is written out keeps it from entering usedTracks twice, even if
    // several pairs share it.
    std::unordered_set<const FeatureTrack*> used;
    for (unsigned long j = 0; j < links.size() && j < cameras; ++j)
        for (unsigned long e : links[j]) {
            // A link to a camera the rig does not have (script text can name any) is dropped.
            if (e <= j || e >= cameras)
                continue;
            // Here j < e < cameras, so a link listed from both ends gives one pair, and the lower
            // number is the first camera.
            RigCameraPair pair(j, e);
            if (!initialisePair(options, pair, rig, tracks))
                continue;
            pairs.push_back(pair);
            for (const FeatureTrack* t : pair.getTracks())
                used.insert(t);
        }
    // Track order, not address order, so that residual layouts repeat from run to run.
    for (FeatureTrack* t : tracks)
        if (used.erase(t))
            usedTracks.push_back(t);
    return !pairs.empty();
}

// Takes the first camera of the pair with the most tracks; on a tie the earlier pair wins, so
// counts 20, 35, 35 pick the second. No pairs gives 0.
unsigned long findRootCamera(const std::vector<RigCameraPair>& pairs)
{
    unsigned long root = 0;
    std::size_t best = 0;
    bool any = false;
    for (const RigCameraPair& p : pairs)
        if (!any || p.getNumberTracks() > best) {
            any = true;
            best = p.getNumberTracks();
            root = p.getFirstCamera();
        }
    return root;
}

// Adds the strongest pair joining a member to a non-member, again and again. With pairs (0,1) of
// 20 tracks, (1,2) of 50 and (0,2) of 30, the root is 1, then come edges (1,2) and (2,0), and
// tree.pairs is 1, 2. Results are appended, so pass an empty tree.
void buildCameraRigTree(CameraRigTree& tree, const std::vector<RigCameraPair>& pairs, const CameraRigDefinition& rig)
{
    const unsigned long n = rig.getNumberCameras();
    if (n == 0)
        return;
    std::vector<bool> member(n, false);
    const auto marked = [&](unsigned long c) { return c < n && member[c]; };
    tree.rootCamera = findRootCamera(pairs);
    if (tree.rootCamera < n)
        member[tree.rootCamera] = true;
    for (;;) {
        std::size_t best = 0, bestPair = 0;
        unsigned long parent = 0, child = 0;
        bool found = false;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const unsigned long a = pairs[k].getFirstCamera(), b = pairs[k].getSecondCamera();
            // Two members would close a loop, and two non-members have no parent yet; the latter
            // may qualify in a later round.
            if (a >= n || b >= n || marked(a) == marked(b))
                continue;
            if (pairs[k].getNumberTracks() > best) {
                best = pairs[k].getNumberTracks();
                bestPair = k;
                // The parent can be the pair's second camera, so an edge may run against the
                // pair's own first-to-second order.
                parent = marked(a) ? a : b;
                child = marked(a) ? b : a;
                found = true;
            }
        }
        // Cameras that no chain of pairs connects to the root stay out of the tree.
        if (!found)
            return;
        member[child] = true;
        tree.pairs.push_back(bestPair);
        tree.edges.emplace_back(parent, child);
    }
}

std::set<unsigned long> getCameraSet(const std::vector<CameraRigTree::Edge>& edges)
{
    std::set<unsigned long> s;
    for (const auto& e : edges) {
        s.insert(e.first);
        s.insert(e.second);
    }
    return s;
}

} // namespace Research
} // namespace Quennel
