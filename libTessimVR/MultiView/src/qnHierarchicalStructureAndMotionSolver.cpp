/*
 * Recovers camera motion and scene points by solving small overlapping groups of key cameras
 * separately and then joining them. Cameras that share tracks form a graph, chains of three
 * cameras in it are scored, and the best chains grow into subsequences linked as children of one
 * another where they overlap. Each subsequence is solved alone, then merged with its neighbours
 * round by round, and the best one left is written to the sequence for final refinement. The
 * shared sequence acts as a workspace: its camera matrices and points belong to whichever
 * subsequence was applied last, so the order of these applications matters. The subsequence list
 * owns its objects, while child links and merge candidates are plain pointers into it.
 */
#include "libTessimVR/MultiView/qnHierarchicalStructureAndMotionSolver.h"

#include "qnMultiViewConstants.h"
#include "qnSubsequenceSolver.h"

#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>
#include <map>
#include <set>

namespace Quennel {
namespace MultiView {

// Largest RMS reprojection error, in normalised image coordinates, accepted for a transform
// between two subsequences. It is tested in both directions, S into child and child into S.
const double HierarchicalStructureAndMotionSolver::kMergeErrorLimit = 0.46584750;

HierarchicalStructureAndMotionSolver::HierarchicalStructureAndMotionSolver(StructureAndMotionOptions& solveOptions)
    : StructureAndMotionSolver(solveOptions)
{}

HierarchicalStructureAndMotionSolver::~HierarchicalStructureAndMotionSolver() { deleteSubsequences(); }

// Frees what the list owns and empties it, so the destructor and a repeated buildSubsequences can
// both call it without a double delete.
void HierarchicalStructureAndMotionSolver::deleteSubsequences()
{
    for (Subsequence* s : subsequences_)
        delete s;
    subsequences_.clear();
}

// ---- the solve ----

bool HierarchicalStructureAndMotionSolver::solve()
{
    // Flags from an earlier run must not survive, since every stage below only ORs its own bits
    // in.
    options->resultFlags = 0;
    std::vector<Camera*> keys;
    if (!collectKeyCameras(keys)) {
        options->resultFlags |= kNothingToSolve;
        return false;
    }
    QnProgressSink* sink = getProgressSink();
    setProgressRange(sink, 0.0f, 0.1f);
    // A failure here returns without restoring feature positions because undistortFeatures has not
    // run yet. From that call on, every exit has to put the positions back.
    if (!buildSubsequences(keys)) {
        options->resultFlags |= kNothingToSolve;
        return false;
    }
    if (initialiseLensModel(keys))
        undistortFeatures();
    setProgressRange(sink, 0.1f, 0.5f);
    if (!solveSubsequences()) {
        options->resultFlags |= kNoSubsequenceSolved;
        restoreFeaturePositions();
        return false;
    }
    setProgressRange(sink, 0.5f, 0.8f);
    mergeSubsequences();
    // On failure selectBestSubsequence sets the flag and restores the feature positions itself, so
    // a plain return is enough.
    if (!selectBestSubsequence())
        return false;
    setProgressRange(sink, 0.8f, 0.9f);
    // The three closing stages form a chain in which each runs only if the one before it
    // succeeded. They work on the cameras and points that selectBestSubsequence has just placed in
    // the sequence.
    bool ok = refineLensDistortion(keys);
    if (ok)
        ok = optimizeCameras(keys);
    setProgressRange(sink, 0.9f, 1.0f);
    if (ok)
        ok = fitCameraMotion();
    setProgress(1.0f);
    if (ok) {
        normalizeCoordinateFrame();
        // A failed survey alignment only raises the flag. The return value stays true because the
        // reconstruction itself has succeeded.
        if (!alignToSurveyPoints(true))
            options->resultFlags |= kFinalStagesFailed;
    } else {
        options->resultFlags |= kFinalStagesFailed;
    }
    restoreFeaturePositions();
    // Success does not mean full coverage: a key camera outside the winning subsequence can be
    // left without a valid matrix, and the caller learns of it through this flag.
    for (const Camera* c : keys)
        if (!c->pixelMatrix.valid)
            options->resultFlags |= kCameraUnsolved;
    return ok;
}

// Solves the subsequences one after another in the shared sequence. One success is enough to go
// on, but an interruption makes the result false even if some were already solved.
bool HierarchicalStructureAndMotionSolver::solveSubsequences()
{
    Sequence& seq = sequence();
    seq.resetSolution();
    enableTracks();
    const std::size_t n = subsequences_.size();
    std::size_t solved = 0;
    bool interrupted = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (isInterrupted()) {
            interrupted = true;
            break;
        }
        setProgress(static_cast<float>(i) / static_cast<float>(n));
        {
            SubsequenceSolver solver(*options, subsequences_[i]);
            if (solver.solve())
                ++solved;
            else
                subsequences_[i]->clearPoints();
            // The sequence's points are only working data of this one solve. They are deleted here
            // so that the next subsequence does not start with points expressed in another
            // coordinate frame.
            for (Point3D* p : seq.getPoints())
                delete p;
            seq.getPoints().clear();
        }
    }
    setProgress(1.0f);
    return solved > 0 && !interrupted;
}

// Ranks what is left after merging and loads the winner into the sequence, points first and then
// cameras, with the winner's reference camera as root. An empty list counts as a failed solve.
bool HierarchicalStructureAndMotionSolver::selectBestSubsequence()
{
    Sequence& seq = sequence();
    if (subsequences_.empty()) {
        seq.resetSolution();
        options->resultFlags |= kNoSubsequenceSolved;
        restoreFeaturePositions();
        return false;
    }
    // The list stays in the strict order; the pick is the first under the ratio rule, which
    // cannot drive a sort but needs only one pass.
    std::sort(subsequences_.begin(), subsequences_.end(), ranksBefore);
    Subsequence* best = subsequences_.front();
    for (Subsequence* s : subsequences_)
        if (picksOver(s, best))
            best = s;
    best->createSequencePoints(seq);
    best->applyToSequence(seq);
    seq.setRootCamera(best->getReferenceCamera());
    options->metric = true;
    return true;
}

// ---- partition ----

namespace {

// Looks in a's link list only, so the answer depends on b being recorded there.
bool linked(const Camera* a, const Camera* b)
{
    return std::find(a->links.begin(), a->links.end(), b) != a->links.end();
}

bool isNeighbour(const CameraGraphNode* a, const CameraGraphNode* b)
{
    return std::find(a->neighbours.begin(), a->neighbours.end(), b) != a->neighbours.end();
}

// The camera's frame is cut to an integer before comparing, so a camera at 12.7 matches key frame
// 12.
bool atFrame(const Camera* c, int frame) { return static_cast<int>(c->frame) == frame; }

} // namespace

// Joins each camera to at most one later and one earlier linked camera, in list order, and then
// enumerates paths of three cameras along these edges. A camera can still end up with more than
// two neighbours, since others may choose it as well. Nodes and triplets live on the heap, so the
// raw pointers between them stay valid while the vectors grow.
void HierarchicalStructureAndMotionSolver::buildCameraGraph(const std::vector<Camera*>& keyCameras, CameraGraph& nodes,
                                                            TripletList& triplets)
{
    nodes.clear();
    triplets.clear();
    for (std::size_t i = 0; i < keyCameras.size(); ++i) {
        auto node = std::make_unique<CameraGraphNode>();
        node->camera = keyCameras[i];
        node->index = i;
        nodes.push_back(std::move(node));
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        CameraGraphNode* ni = nodes[i].get();
        // Tracks seen by camera i, kept as a set so that the features of every other camera can be
        // checked against it quickly.
        std::set<const Track*> marked;
        for (const Feature* f : ni->camera->features)
            if (f->getTrack())
                marked.insert(f->getTrack());
        CameraGraphNode* later = nullptr;
        CameraGraphNode* earlier = nullptr;
        std::size_t laterShared = 0, earlierShared = 0;
        double laterDistance = 0.0, earlierDistance = 0.0;
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            if (j == i || !linked(ni->camera, nodes[j]->camera))
                continue;
            std::size_t shared = 0;
            for (const Feature* f : nodes[j]->camera->features)
                if (f->getTrack() && marked.count(f->getTrack()))
                    ++shared;
            const double distance = std::fabs(nodes[j]->camera->frame - ni->camera->frame);
            CameraGraphNode*& best = j > i ? later : earlier;
            std::size_t& bestShared = j > i ? laterShared : earlierShared;
            double& bestDistance = j > i ? laterDistance : earlierDistance;
            // More shared tracks win, and a tie goes to the camera nearer in time. With 40 shared
            // at distance 10 and 40 shared at distance 5, the second is taken.
            if (!best || shared > bestShared || (shared == bestShared && distance < bestDistance)) {
                best = nodes[j].get();
                bestShared = shared;
                bestDistance = distance;
            }
        }
        // No duplicate check is needed here. An edge from i to a higher index can only be created
        // by i itself or by that later camera, whose turn has not come yet.
        if (later && laterShared >= 1) {
            ni->neighbours.push_back(later);
            later->neighbours.push_back(ni);
        }
        // The earlier camera may already have picked this one as its best later partner, in which
        // case the edge exists and must not be added twice.
        if (earlier && earlierShared >= 1 && !isNeighbour(ni, earlier)) {
            ni->neighbours.push_back(earlier);
            earlier->neighbours.push_back(ni);
        }
    }
    setProgress(0.25f);
    for (const auto& e : nodes) {
        for (CameraGraphNode* s : e->neighbours) {
            // Walking only towards higher indices takes each edge once as the first leg of a path.
            if (s->index <= e->index)
                continue;
            for (CameraGraphNode* c : s->neighbours) {
                if (c == e.get())
                    continue;
                // Keeps a triangle from being listed several times. With 0, 1 and 2 all joined,
                // (0,1,2) is made, while (0,2,1) and (1,2,0) are dropped because their last camera
                // lies below the middle one and is joined to the first.
                if (c->index <= s->index && isNeighbour(e.get(), c))
                    continue;
                auto t = std::make_unique<CameraTriplet>();
                t->first = e.get();
                t->middle = s;
                t->last = c;
                const CameraGraphNode* mine[3] = {t->first, t->middle, t->last};
                for (const auto& older : triplets) {
                    const CameraGraphNode* theirs[3] = {older->first, older->middle, older->last};
                    int common = 0;
                    for (const CameraGraphNode* x : theirs)
                        if (std::find(mine, mine + 3, x) != mine + 3)
                            ++common;
                    // Triplets with two cameras in common are adjacent, recorded on both sides.
                    // Score smoothing and the growth of subsequences both travel along these
                    // links.
                    if (common >= 2) {
                        older->adjacent.push_back(t.get());
                        t->adjacent.push_back(older.get());
                    }
                }
                triplets.push_back(std::move(t));
            }
        }
    }
}

// Gives each triplet the sum of its two pair scores and picks the stronger pair to initialise
// from. Key frame handling can then override that choice, and the scores are smoothed last.
void HierarchicalStructureAndMotionSolver::scoreTriplets(StructureAndMotionOptions& solveOptions, TripletList& triplets)
{
    StructureAndMotionSolver scorer(solveOptions);
    // Pair scores are reproducible, so each pair is scored once.
    std::map<std::pair<Camera*, Camera*>, double> scores;
    // The cache key is ordered, so (a, b) and (b, a) are separate entries.
    auto score = [&](Camera* a, Camera* b) {
        auto it = scores.find({a, b});
        if (it != scores.end())
            return it->second;
        CameraPair pair(a, b);
        pair.calculate(true, 0.5f);
        const double s = scorer.scoreCameraPair(pair);
        scores[{a, b}] = s;
        return s;
    };
    for (auto& t : triplets) {
        Camera* A = t->first->camera;
        Camera* B = t->middle->camera;
        Camera* C = t->last->camera;
        const double g = score(A, B);
        const double f = score(B, C);
        t->score = g + f;
        // With scores 3 for A-B and 5 for B-C the triplet gets 8 and starts from B-C. Equal scores
        // keep A-B.
        if (f > g) {
            t->pairFirst = B;
            t->pairSecond = C;
        } else {
            t->pairFirst = A;
            t->pairSecond = B;
        }
        // The initial pair has to contain the key frame camera. A forces A-B and C forces B-C,
        // while B belongs to both pairs, so the stronger one stays.
        if (solveOptions.useKeyFrame) {
            if (atFrame(A, solveOptions.keyFrame)) {
                t->keyFrameCamera = A;
                t->pairFirst = A;
                t->pairSecond = B;
            } else if (atFrame(B, solveOptions.keyFrame)) {
                t->keyFrameCamera = B;
            } else if (atFrame(C, solveOptions.keyFrame)) {
                t->keyFrameCamera = C;
                t->pairFirst = B;
                t->pairSecond = C;
            }
        }
    }
    smoothTripletScores(triplets);
}

// Pulls each score towards those of adjacent triplets, so that one lucky triplet among poor
// neighbours does not become the first seed.
void HierarchicalStructureAndMotionSolver::smoothTripletScores(TripletList& triplets)
{
    // An infinite or undefined score would make every smoothed neighbour NaN.
    for (auto& t : triplets) {
        if (std::isnan(t->score) || t->score > kLargeScore)
            t->score = kLargeScore;
        else if (t->score < -kLargeScore)
            t->score = -kLargeScore;
    }
    for (int pass = 0; pass < 3; ++pass) {
        // New scores are collected apart and written back after the pass. Updating in place would
        // make the result depend on the order of the triplets.
        std::vector<double> next;
        next.reserve(triplets.size());
        for (const auto& t : triplets) {
            if (t->adjacent.empty()) {
                next.push_back(t->score);
                continue;
            }
            double sum = 0.0;
            for (const CameraTriplet* a : t->adjacent)
                sum += a->score;
            const double m = sum / static_cast<double>(t->adjacent.size());
            // Moves halfway to the neighbours' mean: a score of 10 with neighbours at 4 and 6 has
            // mean 5 and becomes 7.5.
            next.push_back(t->score + 0.5 * (m - t->score));
        }
        for (std::size_t i = 0; i < triplets.size(); ++i)
            triplets[i]->score = next[i];
    }
}

// Sort order for seeds: triplets holding the key frame camera first, then higher scores. NaN is
// ranked last explicitly, because plain comparisons with NaN would break the strict weak ordering
// std::sort relies on.
bool HierarchicalStructureAndMotionSolver::compareTriplets(const CameraTriplet* a, const CameraTriplet* b)
{
    const bool ka = a->keyFrameCamera != nullptr, kb = b->keyFrameCamera != nullptr;
    if (ka != kb)
        return ka;
    if (std::isnan(a->score) || std::isnan(b->score))
        return !std::isnan(a->score) && std::isnan(b->score);
    return a->score > b->score;
}

// Returns null when the two cameras are not linked; otherwise the caller owns the result. The
// reference is a unless b sits on the key frame, and the flag passed with it tells whether either
// of them does.
Subsequence* HierarchicalStructureAndMotionSolver::createPairSubsequence(Sequence& seq, const CameraGraphNode& a,
                                                                         const CameraGraphNode& b, bool useKeyFrame,
                                                                         int keyFrame, bool nodal)
{
    if (!linked(a.camera, b.camera))
        return nullptr;
    auto* s = new Subsequence(seq, {a.camera, b.camera}, nodal);
    const bool bAtKey = useKeyFrame && atFrame(b.camera, keyFrame);
    const bool eitherAtKey = useKeyFrame && (atFrame(a.camera, keyFrame) || atFrame(b.camera, keyFrame));
    s->setReferenceCamera(bAtKey ? b.camera : a.camera, eitherAtKey);
    s->setInitialPair(a.camera, b.camera);
    return s;
}

Subsequence* HierarchicalStructureAndMotionSolver::createSingleCameraSubsequence(Sequence& seq,
                                                                                 const CameraGraphNode& node,
                                                                                 bool useKeyFrame, int keyFrame,
                                                                                 bool nodal)
{
    auto* s = new Subsequence(seq, {node.camera}, nodal);
    s->setReferenceCamera(node.camera, useKeyFrame && atFrame(node.camera, keyFrame));
    return s;
}

// Grows overlapping camera groups from the best-scored triplets and turns each into a subsequence.
// Every key camera ends up in at least one, if need be alone. Returns false when interrupted or
// when there are no key cameras.
bool HierarchicalStructureAndMotionSolver::buildSubsequences(const std::vector<Camera*>& keyCameras)
{
    Sequence& seq = sequence();
    deleteSubsequences();
    for (Track* t : seq.getTracks())
        t->support = 0.0f;
    setProgress(0.0f);
    const bool nodal = options->motionType == 0;
    // Owned here for every exit, an interruption included.
    CameraGraph nodes;
    TripletList triplets;
    buildCameraGraph(keyCameras, nodes, triplets);
    scoreTriplets(*options, triplets);
    std::vector<CameraTriplet*> order;
    for (auto& t : triplets)
        order.push_back(t.get());
    std::sort(order.begin(), order.end(), compareTriplets);
    setProgress(0.5f);

    std::set<std::size_t> covered;
    // Runs parallel to subsequences_ during the triplet loop, entry e describing subsequences_[e].
    // Anything appended to only one of them inside the loop would break the overlap linking.
    std::vector<std::set<std::size_t>> grown; // camera sets of the subsequences made below
    for (std::size_t ti = 0; ti < order.size(); ++ti) {
        if (isInterrupted())
            return false;
        CameraTriplet* T = order[ti];
        if (T->used)
            continue;
        std::set<std::size_t> S{T->first->index, T->middle->index, T->last->index};
        T->used = true;
        std::deque<CameraTriplet*> Q;
        // Direct neighbours of the seed are taken without a test. Their own neighbours go into the
        // queue and must first show enough overlap with the initial pair.
        for (CameraTriplet* a : T->adjacent) {
            S.insert({a->first->index, a->middle->index, a->last->index});
            a->used = true;
            Q.insert(Q.end(), a->adjacent.begin(), a->adjacent.end());
        }
        // Tracks seen by both cameras of the initial pair. They are the yardstick for how well a
        // further camera ties in with the group's starting structure.
        std::set<const Track*> marked;
        for (const Feature* f : T->pairFirst->features)
            if (f->getTrack() && f->getTrack()->findFeature(T->pairSecond))
                marked.insert(f->getTrack());
        const unsigned m = static_cast<unsigned>(marked.size());
        // A quarter of the pair's common tracks, but at least 30: 200 tracks give 50, while 80
        // would give 20 and are raised to 30.
        const unsigned threshold = std::max(30u, static_cast<unsigned>(0.25f * static_cast<float>(m)));
        while (!Q.empty()) {
            CameraTriplet* A = Q.front();
            Q.pop_front();
            // Picks the first camera of the triplet that the group lacks. If there is none the
            // triplet is dropped, so the queue only grows when the group gains a camera, and the
            // loop must end.
            const CameraGraphNode* tested = nullptr;
            if (!S.count(A->middle->index))
                tested = A->middle;
            else if (!S.count(A->last->index))
                tested = A->last;
            else if (!S.count(A->first->index))
                tested = A->first;
            if (!tested)
                continue;
            unsigned k = 0, u = 0;
            for (const Feature* f : tested->camera->features) {
                if (!f->getTrack() || !marked.count(f->getTrack()))
                    continue;
                ++k;
                if (f->getTrack()->isUserTrack())
                    ++u;
            }
            // More than six user tracks are enough on their own, however few tracks are shared in
            // total. Triplets used by an earlier group are not excluded here, which lets groups
            // overlap and later be merged.
            if (k > threshold || u > 6) {
                S.insert({A->first->index, A->middle->index, A->last->index});
                A->used = true;
                Q.insert(Q.end(), A->adjacent.begin(), A->adjacent.end());
            }
        }
        // Triplets lying wholly inside the new group must not seed another one. Entries before ti
        // are all used by now, so the scan can start there.
        for (std::size_t later = ti; later < order.size(); ++later) {
            const CameraTriplet* t = order[later];
            if (S.count(t->first->index) && S.count(t->middle->index) && S.count(t->last->index))
                order[later]->used = true;
        }
        std::vector<Camera*> cams;
        for (std::size_t index : S)
            cams.push_back(nodes[index]->camera);
        auto* sub = new Subsequence(seq, cams, nodal);
        sub->setReferenceCamera(T->pairFirst, false);
        sub->setInitialPair(T->pairFirst, T->pairSecond);
        // The key frame camera replaces the default reference, so this has to come after the call
        // that sets pairFirst.
        if (options->useKeyFrame && T->keyFrameCamera)
            sub->setReferenceCamera(T->keyFrameCamera, true);
        const std::size_t made = grown.size();
        for (std::size_t e = 0; e < made; ++e) {
            std::size_t common = 0;
            for (std::size_t index : S)
                common += grown[e].count(index);
            // Two common cameras make two groups merge partners: {0,1,2,3} and {2,3,4} share 2 and
            // 3 and are linked. The link is set on both sides because candidate selection relies
            // on it being symmetric.
            if (common >= 2) {
                Subsequence* earlier = subsequences_[e];
                earlier->addChild(sub);
                sub->addChild(earlier);
            }
        }
        subsequences_.push_back(sub);
        grown.push_back(S);
        covered.insert(S.begin(), S.end());
    }
    // Two cameras can never form a triplet, so the loop above made nothing. If the pair is not
    // linked, each camera falls through to a subsequence of its own below.
    if (nodes.size() == 2 && nodal) {
        if (Subsequence* pair =
                createPairSubsequence(seq, *nodes[0], *nodes[1], options->useKeyFrame, options->keyFrame, nodal)) {
            subsequences_.push_back(pair);
            covered.insert({0, 1});
        }
    }
    for (const auto& node : nodes)
        if (!covered.count(node->index))
            subsequences_.push_back(
                createSingleCameraSubsequence(seq, *node, options->useKeyFrame, options->keyFrame, nodal));
    setProgress(1.0f);
    return !subsequences_.empty();
}

// ---- merging ----

bool HierarchicalStructureAndMotionSolver::mergeSubsequences()
{
    if (subsequences_.empty())
        return false;
    for (Subsequence* s : subsequences_)
        s->createSequencePoints(sequence());
    bool changed = false;
    do {
        changed = false;
        std::vector<Subsequence*> candidates;
        if (!selectMergeCandidates(candidates))
            break;
        setProgress(1.0f / static_cast<float>(subsequences_.size()));
        for (Subsequence* c : candidates) {
            if (isInterrupted())
                return false;
            changed |= mergeCandidate(c);
        }
        // Unusable subsequences are freed only after the whole round, since the candidate list and
        // child links may still point at them while merging runs.
        std::vector<Subsequence*> kept;
        for (Subsequence* s : subsequences_) {
            if (s->isUsable())
                kept.push_back(s);
            else
                delete s;
        }
        subsequences_.swap(kept);
    } while (changed);
    setProgress(1.0f);
    return true;
}

// Marks solved subsequences that beat at least one child, then picks among them from the best rank
// down. Each pick unmarks its children and grandchildren, so with symmetric links no two
// candidates of a round share a child.
bool HierarchicalStructureAndMotionSolver::selectMergeCandidates(std::vector<Subsequence*>& candidates)
{
    candidates.clear();
    for (Subsequence* s : subsequences_) {
        s->setSelected(false);
        if (!s->isSolved() || s->getChildren().empty())
            continue;
        for (const Subsequence* child : s->getChildren()) {
            if (isBetterSubsequence(s, child)) {
                s->setSelected(true);
                break;
            }
        }
    }
    std::sort(subsequences_.begin(), subsequences_.end(), ranksBefore);
    for (Subsequence* s : subsequences_) {
        if (!s->isSelected())
            continue;
        candidates.push_back(s);
        s->setSelected(false);
        for (Subsequence* child : s->getChildren()) {
            child->setSelected(false);
            for (Subsequence* grandChild : child->getChildren())
                grandChild->setSelected(false);
        }
    }
    return !candidates.empty();
}

// Returns one count per child in the order of getChildren(); mergeCandidate pairs the two lists by
// index.
std::vector<std::size_t> HierarchicalStructureAndMotionSolver::countSharedCameras(const Subsequence& s) const
{
    std::vector<std::size_t> counts;
    for (const Subsequence* child : s.getChildren()) {
        std::size_t n = 0;
        for (const SubsequenceCamera* c : child->getCameras())
            if (s.holdsCamera(c->getCamera()))
                ++n;
        counts.push_back(n);
    }
    return counts;
}

// Merges the children of S in three steps: those whose cameras S already holds are absorbed,
// solved ones are joined through a similarity transform, and unsolved ones are reached by
// propagation. Returns true if something changed, which makes the caller run another round.
bool HierarchicalStructureAndMotionSolver::mergeCandidate(Subsequence* S)
{
    if (!S->isSolved() || !S->isUsable() || S->getChildren().empty())
        return false;
    Sequence& seq = sequence();
    const std::vector<std::size_t> counts = countSharedCameras(*S);
    // Works on a copy of the child list, because merging and removeChild alter the one held by S.
    std::vector<std::pair<Subsequence*, std::size_t>> children;
    for (std::size_t i = 0; i < counts.size(); ++i)
        children.emplace_back(S->getChildren()[i], counts[i]);
    // The children most strongly tied to S go first: more shared cameras, then more cameras, then
    // more points.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second)
            return a.second > b.second;
        if (a.first->getCameras().size() != b.first->getCameras().size())
            return a.first->getCameras().size() > b.first->getCameras().size();
        return a.first->getPoints().size() > b.first->getPoints().size();
    });
    // The transform estimate below reads S's points through the sequence's tracks, so S has to be
    // loaded before any child is handled.
    S->applyToSequence(seq);
    bool absorbed = false, anyAbsorbedPoint = false, noted = false;
    for (auto& entry : children) {
        Subsequence* child = entry.first;
        // An equal count means that S holds every camera of this child. A child with 5 cameras of
        // which S has 4 is left to the later steps.
        if (entry.second != child->getCameras().size())
            continue;
        anyAbsorbedPoint |= S->absorbPoints(*child);
        child->transferChildren(S);
        child->clear();
        absorbed = true;
    }
    if (anyAbsorbedPoint) {
        SubsequenceSolver solver(*options, S);
        solver.reevaluate(false);
    }
    for (auto& entry : children) {
        Subsequence* child = entry.first;
        if (child->getCameras().empty() || !child->isSolved() || !isBetterSubsequence(S, child) ||
            !child->hasCommonStructure())
            continue;
        Matrix44 h;
        if (!estimateSubsequenceTransform(*S, *child, h)) {
            // Without an acceptable transform the child's own solution is given up. Being unsolved
            // now, it can qualify for the propagation step that follows in this same call.
            child->setSolved(false);
            child->clearPoints();
            noted = true;
            break;
        }
        const bool moved = S->mergeWithTransform(*child, h, true);
        child->transferChildren(S);
        child->clear();
        if (moved) {
            SubsequenceSolver solver(*options, S);
            // The joined solution has to hold up when solved again. If it does not, S loses its
            // solution too, and true is returned because the list has changed.
            if (!solver.resolveAfterMerge(false)) {
                S->setSolved(false);
                S->clearPoints();
                return true;
            }
            noted = true;
        }
    }
    for (auto& entry : children) {
        Subsequence* child = entry.first;
        if (child->getCameras().empty() || !child->isUsable() || child->isSolved() || !isBetterSubsequence(S, child) ||
            !child->canPropagateInto())
            continue;
        const std::size_t before = S->getCameras().size();
        SubsequenceSolver solver(*options, S);
        if (solver.propagateInto(*child, false)) {
            child->transferChildren(S);
            child->clear();
        } else {
            // Cut the link on both sides so that the pair is not tried again in the next round.
            S->removeChild(child);
            child->removeChild(S);
        }
        if (S->getCameras().size() > before)
            noted = true;
    }
    return absorbed || noted;
}

// Derives the similarity from S's frame to the child's frame using one camera known in both. The
// camera's normalised matrix must currently hold the child's projection, while entry supplies the
// one from S. Fails when fewer than three points are available for the scale.
bool HierarchicalStructureAndMotionSolver::estimateTransformFromCamera(const Subsequence& S, const Subsequence& child,
                                                                       const SubsequenceCamera& entry,
                                                                       const Camera& camera, Matrix34& k) const
{
    const CameraMatrix& inChild = camera.normalisedMatrix;
    CameraMatrix inS;
    inS.setProjection(entry.getProjection());
    double s = 1.0;
    // The scale comes from point depths and is left at 1 if either side is nodal.
    if (!S.isNodal() && !child.isNodal()) {
        double sum = 0.0;
        int terms = 0;
        for (const SubsequencePoint* sp : child.getPoints()) {
            const Point3D* p = sp->getTrack()->getPoint3D();
            if (!sp->hasPosition() || !p || !p->isValid() || !sp->getTrack()->findFeature(&camera))
                continue;
            const Vector4 Xc = sp->getPosition();
            const Vector4 Xs = p->getPositionDouble();
            auto depth = [](const CameraMatrix& m, const Vector4& X) {
                double z = 0.0;
                for (unsigned c = 0; c < 3; ++c)
                    z += m.R(2, c) * X[c];
                return z + m.t[2] * X[3];
            };
            const double wc = Xc[3], ws = Xs[3];
            // A point with a near-zero fourth coordinate lies practically at infinity and has no
            // usable depth.
            if (std::fabs(wc) > 1.1754943508222875e-38 && std::fabs(ws) > 1.1754943508222875e-38) {
                // Ratio of the same point's depth in the child to that in S: depth 4 against 2
                // gives a scale of 2. The mean over all usable points is taken.
                sum += (depth(inChild, Xc) / wc) / (depth(inS, Xs) / ws);
                ++terms;
            }
        }
        if (terms < 3)
            return false;
        s = sum / terms;
    }
    // Turns from S's world frame into the camera and from there out into the child's world frame.
    const Matrix33 R = inChild.R.transpose() * inS.R;
    const Vector3 pc(inChild.C[0], inChild.C[1], inChild.C[2]);
    const Vector3 ps(inS.C[0], inS.C[1], inS.C[2]);
    // Chosen so that the camera centre in S lands on its centre in the child. With scale 2, no
    // rotation, ps = (1,0,0) and pc = (5,0,0), t is (3,0,0), and 2 * 1 + 3 = 5.
    const Vector3 t = pc - s * (R * ps);
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 3; ++c)
            k(r, c) = s * R(r, c);
        k(r, 3) = t[r];
    }
    return true;
}

// Lets each camera common to S and child propose a transform and keeps the one with the lowest
// reprojection error. It overwrites the sequence's camera matrices and leaves them set to S, for
// success and failure alike.
bool HierarchicalStructureAndMotionSolver::estimateSubsequenceTransform(Subsequence& S, Subsequence& child, Matrix44& h)
{
    Sequence& seq = sequence();
    h.set_identity();
    // Clears every camera of the sequence before setting those of one subsequence, so a valid
    // matrix afterwards means that the camera belongs to it.
    auto showOnly = [&](const Subsequence& which) {
        for (Camera* c : seq.getCameras()) {
            c->pixelMatrix.clear();
            c->normalisedMatrix.clear();
        }
        for (const SubsequenceCamera* c : which.getCameras())
            c->getCamera()->setNormalisedProjection(c->getProjection());
    };
    showOnly(child);
    std::vector<const Feature*> observations;
    // Collects S's points as observed by the child's cameras, which are the only valid ones at
    // this moment.
    for (const SubsequencePoint* sp : S.getPoints()) {
        const Point3D* p = sp->getTrack()->getPoint3D();
        if (!sp->hasPosition() || !p || !p->isValid())
            continue;
        for (const Feature* f : sp->getTrack()->getFeatures())
            if (f->getCamera() && f->getCamera()->pixelMatrix.valid)
                observations.push_back(f);
    }
    double best = FLT_MAX;
    Matrix34 kept;
    kept.fill(0.0);
    for (const SubsequenceCamera* entry : S.getCameras()) {
        const Camera* camera = entry->getCamera();
        if (!camera->normalisedMatrix.valid)
            continue;
        Matrix34 k;
        if (!estimateTransformFromCamera(S, child, *entry, *camera, k))
            continue;
        double e = FLT_MAX;
        if (!observations.empty()) {
            double sum = 0.0;
            for (const Feature* f : observations) {
                const Vector4 X = f->getTrack()->getPoint3D()->getPositionDouble();
                const Vector3 kX = k * X;
                // The 3x4 transform yields only x, y and z, so the point's own fourth coordinate
                // is carried over to keep it homogeneous.
                const Vector3 uvw = f->getCamera()->normalisedMatrix.P * Vector4(kX[0], kX[1], kX[2], X[3]);
                const double dx = f->getNormalisedPosition().x - uvw[0] / uvw[2];
                const double dy = f->getNormalisedPosition().y - uvw[1] / uvw[2];
                sum += dx * dx + dy * dy;
            }
            e = std::sqrt(sum / static_cast<double>(observations.size()));
        }
        // Without observations the error stays at FLT_MAX and is not below the starting value, so
        // nothing is kept and the limit test rejects the merge.
        if (e < best) {
            best = e;
            kept = k;
        }
    }
    // The reverse test projects into S's cameras, so they must be loaded before
    // transformedRmsError runs.
    showOnly(S);
    if (best > kMergeErrorLimit || transformedRmsError(child, kept) > kMergeErrorLimit)
        return false;
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            h(r, c) = kept(r, c);
    return true;
}

// Checks the transform the other way round: the child's points go through its inverse into S's
// frame and are projected by the cameras now valid in the sequence. Only points that also have a
// valid position in the sequence count.
double HierarchicalStructureAndMotionSolver::transformedRmsError(const Subsequence& child, const Matrix34& k) const
{
    Matrix44 h;
    h.set_identity();
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            h(r, c) = k(r, c);
    const vnl_matrix<double> hinv = vnl_svd<double>(h.as_ref()).pinverse();
    double sum = 0.0;
    long count = 0;
    for (const SubsequencePoint* sp : child.getPoints()) {
        const Point3D* p = sp->getTrack()->getPoint3D();
        if (!sp->hasPosition() || !p || !p->isValid())
            continue;
        vnl_vector<double> Y = hinv * sp->getPosition().as_ref();
        // Scaling a homogeneous point does not move its projection, so unit length only keeps the
        // numbers in a moderate range.
        const double n = Y.two_norm();
        if (n > 0.0)
            Y /= n;
        const Vector4 Y4(Y[0], Y[1], Y[2], Y[3]);
        for (const Feature* f : sp->getTrack()->getFeatures()) {
            const Camera* c = f->getCamera();
            if (!c || !c->pixelMatrix.valid)
                continue;
            const Vector3 uvw = c->normalisedMatrix.P * Y4;
            const double dx = f->getNormalisedPosition().x - uvw[0] / uvw[2];
            const double dy = f->getNormalisedPosition().y - uvw[1] / uvw[2];
            sum += dx * dx + dy * dy;
            ++count;
        }
    }
    // No observation at all gives FLT_MAX, which lies above the merge limit and so rejects the
    // transform.
    return count ? std::sqrt(sum / static_cast<double>(count)) : FLT_MAX;
}

// RMS distance between the measured positions and the points after moving them by k, using
// whatever matrices the cameras hold at the time. Residuals of (0.3, 0.4) and (0, 0) give
// sqrt(0.25 / 2), about 0.35. An empty list returns FLT_MAX, so it can never pass for a perfect
// fit.
double HierarchicalStructureAndMotionSolver::projectedRmsError(const std::vector<Feature*>& features,
                                                               const Matrix34& k) const
{
    if (features.empty())
        return FLT_MAX;
    double sum = 0.0;
    for (const Feature* f : features) {
        const Point3D* p = f->getPoint3D();
        const Camera* c = f->getCamera();
        if (!p || !c)
            continue;
        const Vector4 X = p->getPositionDouble();
        const Vector3 kX = k * X;
        const Vector3 uvw = c->normalisedMatrix.P * Vector4(kX[0], kX[1], kX[2], X[3]);
        const double dx = f->getNormalisedPosition().x - uvw[0] / uvw[2];
        const double dy = f->getNormalisedPosition().y - uvw[1] / uvw[2];
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum / static_cast<double>(features.size()));
}

} // namespace MultiView
} // namespace Quennel
