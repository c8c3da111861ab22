/*
 * Exercises the hierarchical structure-and-motion solver stage by stage: which tracks a
 * subsequence takes, how subsequences are ranked, how a camera graph is split into overlapping
 * subsequences, how these are merged, and how a whole solve ends. The early tests build
 * subsequences by hand with a chosen point count, error and solved state, so ranking and merging
 * can be checked without running an estimation. The later ones call the solver on synthetic scenes
 * and read the outcome from its return value, the result flags in the options and the camera
 * matrices. Cameras, tracks and options belong to one SolveSequence per scenario, which has to
 * outlive the subsequences and solvers built on it.
 */
#include "libTessimVR/MultiView/qnHierarchicalStructureAndMotionSolver.h"
#include "libTessimVR/MultiView/qnSubsequence.h"
#include "../src/qnSubsequenceSolver.h"

#include "StructureSolveFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

using namespace Quennel::MultiView;
using StructureSolveFixtures::SolveSequence;
using StructureSolveFixtures::turnedCamera;

namespace {

// Keeps the reported values in call order, so a test can look at the last one, count repeats or
// check that they never fall.
struct RecordingSink : QnProgressSink {
    std::vector<float> values;
    void progress(float v) override { values.push_back(v); }
};

// A subsequence over one fresh camera with `points` tracks seen by it (nodal: each is taken).
std::unique_ptr<Subsequence> rankedSubsequence(SolveSequence& s, int points, bool solved, float rms,
                                               bool atKeyFrame = false)
{
    // The current camera count serves as the new camera's number, so repeated calls on one
    // sequence give distinct cameras.
    Camera* c = s.camera(static_cast<int>(s.sequence.getCameras().size()));
    for (int i = 0; i < points; ++i)
        s.observeAt(c, s.track(), {0.0f, 0.0f});
    auto sub = std::make_unique<Subsequence>(s.sequence, std::vector<Camera*>{c}, true);
    // Only the tracks of this camera.
    while (sub->getPoints().size() > static_cast<std::size_t>(points))
        sub->removePoint(sub->getPoints().front()->getTrack());
    // Solved state and error are set by hand; no solve runs, so ranking tests control exactly what
    // the comparison reads.
    sub->setSolved(solved);
    sub->setRmsError(rms);
    // The reference camera is unique to this subsequence, which lets a test tell from the
    // sequence's root camera which subsequence was picked.
    sub->setReferenceCamera(c, atKeyFrame);
    return sub;
}

// Keeps the subsequence's own camera order, so comparing the result with an expected vector checks
// order as well as membership.
std::vector<Camera*> camerasOf(const Subsequence& sub)
{
    std::vector<Camera*> cameras;
    for (const SubsequenceCamera* c : sub.getCameras())
        cameras.push_back(c->getCamera());
    return cameras;
}

} // namespace

TEST(Subsequence, TrackCountsPerMotionModel)
{
    struct Case {
        bool nodal;
        int seenBy;
        bool locked;
        bool taken;
    };
    // One view is enough under nodal motion. Free motion wants three views, or two when the track
    // is locked; a lock does not rescue a track seen once.
    const Case cases[] = {{true, 1, false, true},
                          {false, 2, false, false},
                          {false, 3, false, true},
                          {false, 2, true, true},
                          {false, 1, true, false}};
    for (const Case& c : cases) {
        SolveSequence s;
        std::vector<Camera*> cams;
        for (int i = 0; i < 3; ++i)
            cams.push_back(s.camera(i));
        Track* t = s.track();
        t->locked = c.locked;
        for (int i = 0; i < c.seenBy; ++i)
            s.observeAt(cams[static_cast<std::size_t>(i)], t, {0.0f, 0.0f});
        Subsequence sub(s.sequence, cams, c.nodal);
        EXPECT_EQ(sub.getPoints().size(), c.taken ? 1u : 0u)
            << (c.nodal ? "nodal" : "free") << ", seen by " << c.seenBy << (c.locked ? ", locked" : "");
        // Building a subsequence must leave the track's support at zero, whether or not the track
        // was taken.
        EXPECT_EQ(t->support, 0.0f);
    }
}

TEST(Subsequence, RankingFallsBackToPointCountsAndIsNotAnOrdering)
{
    SolveSequence s;
    // With no points on either side the error is not consulted: a wins against b although its
    // error is 2.0 against 1.0.
    auto a = rankedSubsequence(s, 0, true, 2.0f);
    auto b = rankedSubsequence(s, 0, true, 1.0f);
    // 0/0 does not pass the ratio test: n_a >= n_b.
    EXPECT_TRUE(isBetterSubsequence(a.get(), b.get()));
    EXPECT_TRUE(isBetterSubsequence(a.get(), a.get())) << "why it cannot drive a sort";
    // Equal counts of 10 pass the ratio test, so here the error decides and 1.0 beats 5.0 in both
    // argument orders.
    auto c = rankedSubsequence(s, 10, true, 5.0f);
    auto d = rankedSubsequence(s, 10, true, 1.0f);
    EXPECT_FALSE(isBetterSubsequence(c.get(), d.get()));
    EXPECT_TRUE(isBetterSubsequence(d.get(), c.get()));
    // Being solved outweighs size: 50 unsolved points lose to 10 solved ones.
    auto unsolved = rankedSubsequence(s, 50, false, FLT_MAX);
    EXPECT_FALSE(isBetterSubsequence(unsolved.get(), c.get()));
    // The key frame outweighs both other criteria: one point at error 9.0 still beats ten points
    // at error 1.0.
    auto key = rankedSubsequence(s, 1, true, 9.0f, true);
    EXPECT_TRUE(isBetterSubsequence(key.get(), d.get()));
}

TEST(Subsequence, SortOrderIsStrictAndKeepsEveryEntry)
{
    SolveSequence s;
    std::vector<std::unique_ptr<Subsequence>> owned;
    std::vector<Subsequence*> list;
    // Forty entries equal in points, error and state make every comparison a tie, the case in
    // which a comparator that answers true for equals breaks std::sort.
    for (int i = 0; i < 40; ++i) {
        owned.push_back(rankedSubsequence(s, 3, true, 1.5f));
        list.push_back(owned.back().get());
    }
    for (Subsequence* x : list)
        EXPECT_FALSE(ranksBefore(x, x));
    // std::sort requires a strict weak ordering; without one its behaviour is undefined and
    // entries may be lost, duplicated or read out of range.
    std::sort(list.begin(), list.end(), ranksBefore);
    const std::set<Subsequence*> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), 40u);
    for (const auto& o : owned)
        EXPECT_EQ(std::count(list.begin(), list.end(), o.get()), 1);

    // Best first: key frame, then solved with more points, then the lower error; unsolved last.
    auto key = rankedSubsequence(s, 1, true, 9.0f, true);
    auto many = rankedSubsequence(s, 8, true, 3.0f);
    auto better = rankedSubsequence(s, 8, true, 1.0f);
    auto unsolved = rankedSubsequence(s, 30, false, FLT_MAX);
    auto nanError = rankedSubsequence(s, 8, true, std::numeric_limits<float>::quiet_NaN());
    // The start order is shuffled on purpose. The entry with a NaN error has the same 8 points as
    // two others and must land behind both finite errors, yet ahead of the unsolved entry despite
    // that one's 30 points.
    std::vector<Subsequence*> mixed{unsolved.get(), nanError.get(), many.get(), key.get(), better.get()};
    std::sort(mixed.begin(), mixed.end(), ranksBefore);
    EXPECT_EQ(mixed, (std::vector<Subsequence*>{key.get(), better.get(), many.get(), nanError.get(), unsolved.get()}));
}

TEST(HierarchicalSolve, TheBestSubsequenceIsTheFirstUnderTheRatioRule)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Entry {
        int points;
        bool solved;
        float rms;
    };
    struct Case {
        Entry first, second;
        int picked; // 0: first, 1: second
    };
    // The ratio is smaller count over larger: 95/100 = 0.95 lets the error decide, while 80/100 =
    // 0.8 lets the count decide. A full tie keeps the first entry, a NaN error loses to 3.0, and a
    // solved entry beats an unsolved one. For two unsolved entries, 20/40 = 0.5 is beyond the
    // ratio, so the 40 points win.
    const Case cases[] = {
        {{100, true, 0.5f}, {95, true, 0.1f}, 1}, // within 0.9: the lower error
        {{95, true, 0.1f}, {100, true, 0.5f}, 0},
        {{100, true, 0.5f}, {80, true, 0.1f}, 0}, // beyond 0.9: more points
        {{10, true, 2.0f}, {10, true, 1.0f}, 1},  // equal counts: as before
        {{10, true, 1.0f}, {10, true, 1.0f}, 0},
        {{10, true, nan}, {10, true, 3.0f}, 1},
        {{50, false, FLT_MAX}, {10, true, 4.0f}, 1},
        {{20, false, FLT_MAX}, {40, false, FLT_MAX}, 1},
    };
    for (const Case& c : cases) {
        SolveSequence s;
        HierarchicalStructureAndMotionSolver solver(s.options);
        Subsequence* subs[2];
        const Entry* entries[2] = {&c.first, &c.second};
        for (int i = 0; i < 2; ++i) {
            // The unique_ptr must let go here: as a temporary it would delete the subsequence at
            // the end of this statement, before the solver gets the pointer.
            subs[i] = rankedSubsequence(s, entries[i]->points, entries[i]->solved, entries[i]->rms).release();
            solver.addSubsequence(subs[i]);
        }
        ASSERT_TRUE(solver.selectBestSubsequence());
        // Selecting the best subsequence makes its reference camera the root of the sequence, and
        // the two entries have different reference cameras.
        EXPECT_EQ(s.sequence.getRootCamera(), subs[c.picked]->getReferenceCamera())
            << c.first.points << " points at " << c.first.rms << " against " << c.second.points << " at "
            << c.second.rms;
    }
}

TEST(Subsequence, TransferredChildrenListTheTargetOnce)
{
    SolveSequence s;
    auto a = rankedSubsequence(s, 1, true, 1.0f);
    auto b = rankedSubsequence(s, 1, true, 1.0f);
    auto c = rankedSubsequence(s, 1, true, 1.0f);
    auto target = rankedSubsequence(s, 1, true, 1.0f);
    // Child links are kept on both sides, so a starts out linked with b, c and the target in both
    // directions.
    for (Subsequence* child : {b.get(), c.get(), target.get()}) {
        a->addChild(child);
        child->addChild(a.get());
    }
    // c and the target already know each other before the transfer. Moving a's children blindly
    // would enter the target twice in c, and c twice in the target.
    c->addChild(target.get());
    target->addChild(c.get());
    a->transferChildren(target.get());
    EXPECT_TRUE(a->getChildren().empty());
    // The target was itself a child of a, so the transfer also has to drop a from the target's
    // list, not just from those of b and c.
    EXPECT_EQ(std::count(target->getChildren().begin(), target->getChildren().end(), a.get()), 0);
    for (Subsequence* child : {b.get(), c.get()}) {
        EXPECT_EQ(std::count(child->getChildren().begin(), child->getChildren().end(), target.get()), 1);
        EXPECT_EQ(std::count(child->getChildren().begin(), child->getChildren().end(), a.get()), 0);
        EXPECT_EQ(std::count(target->getChildren().begin(), target->getChildren().end(), child), 1);
    }
}

TEST(Partition, TwoLinkedCamerasMakeOnePairWhenNodalAndTwoSinglesWhenFree)
{
    // Motion 0 is the nodal case and motion 1 the free one; the cameras, links and tracks are the
    // same for both.
    for (unsigned motion : {0u, 1u}) {
        SolveSequence s(motion);
        Camera* a = s.camera(0);
        Camera* b = s.camera(1);
        // Links are one-directional entries, so neighbours have to be linked from both sides.
        a->addLink(b);
        b->addLink(a);
        for (int i = 0; i < 10; ++i) {
            Track* t = s.track();
            s.observeAt(a, t, {0.01f * i, 0.0f});
            s.observeAt(b, t, {0.01f * i, 0.1f});
        }
        HierarchicalStructureAndMotionSolver solver(s.options);
        ASSERT_TRUE(solver.buildSubsequences({a, b}));
        const auto& list = solver.getSubsequences();
        if (motion == 0) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]->getCameras().size(), 2u);
            EXPECT_EQ(list[0]->getInitialPair(), std::make_pair(a, b));
        } else {
            // Two views do not make a track count under free motion, so the cameras are not
            // joined. A single-camera subsequence has no initial pair, which shows as a null first
            // camera.
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0]->getCameras().size(), 1u);
            EXPECT_EQ(list[0]->getInitialPair().first, nullptr);
        }
    }
}

TEST(Partition, GrowthNeedsMoreThanAQuarterOfTheSeedTracksOrSevenUserTracks)
{
    // A chain 0-1-2-3-4 linked to neighbours; the key frame makes (0, 1, 2) the seed with the
    // pair (0, 1), whose m shared tracks set the bar max(30, m / 4). (1, 2, 3) is adjacent and
    // joins untested; camera 4 joins only when it sees more than the bar of the seed's tracks
    // (or more than 6 of them are user tracks). Otherwise (2, 3, 4) seeds a second subsequence,
    // which shares three cameras with the first and so is its child.
    struct Case {
        int m, seen, users;
        bool grows;
    };
    // For m = 200 the bar is max(30, 50) = 50, so 51 seen tracks pass and 50 do not. For m = 100
    // it is max(30, 25) = 30, so 31 pass and 30 do not. With 10 seen tracks camera 4 is far below
    // the bar, and 7 user tracks let it in where 6 do not.
    for (const Case& c : {Case{200, 51, 0, true}, Case{200, 50, 0, false}, Case{100, 31, 0, true},
                          Case{100, 30, 0, false}, Case{100, 10, 7, true}, Case{100, 10, 6, false}}) {
        SolveSequence s(0);
        s.options.useKeyFrame = true;
        s.options.keyFrame = 0;
        std::vector<Camera*> cams;
        for (int v = 0; v < 5; ++v)
            cams.push_back(s.camera(v, static_cast<double>(v)));
        for (int v = 0; v + 1 < 5; ++v) {
            cams[v]->addLink(cams[v + 1]);
            cams[v + 1]->addLink(cams[v]);
        }
        // Spreads the tracks over the image and shifts them by 0.02 per camera. For the indices
        // used, x stays between -0.8 and about 0.67 and y between -0.5 and about 0.3.
        auto at = [](int i, int v) {
            return FeaturePosition{-0.8f + 0.007f * static_cast<float>(i % 200) + 0.02f * static_cast<float>(v),
                                   -0.5f + 0.004f * static_cast<float>(i % 240)};
        };
        // User tracks come first in the numbering, and so do those camera 4 sees; as users never
        // exceeds seen, camera 4 sees all the user tracks.
        for (int i = 0; i < c.m; ++i) {
            Track* t = s.track(i < c.users);
            s.observeAt(cams[0], t, at(i, 0));
            s.observeAt(cams[1], t, at(i, 1));
            if (i < c.seen)
                s.observeAt(cams[4], t, at(i, 4));
        }
        // Gives the pairs (1, 2), (2, 3) and (3, 4) 60 tracks of their own. The 60 that camera 4
        // shares with camera 3 would pass either bar alone, so the refused cases also show that
        // they are not counted as the seed's tracks.
        for (int v = 1; v + 1 < 5; ++v)
            for (int i = 0; i < 60; ++i) {
                Track* t = s.track();
                s.observeAt(cams[v], t, at(i, v));
                s.observeAt(cams[v + 1], t, at(i, v + 1));
            }
        HierarchicalStructureAndMotionSolver solver(s.options);
        ASSERT_TRUE(solver.buildSubsequences(cams));
        const auto& list = solver.getSubsequences();
        // Names the failing case as m/seen/users, for example 200/50/0, since all cases run inside
        // one test.
        const std::string label = std::to_string(c.m) + "/" + std::to_string(c.seen) + "/" + std::to_string(c.users);
        ASSERT_FALSE(list.empty()) << label;
        EXPECT_EQ(list[0]->getInitialPair(), std::make_pair(cams[0], cams[1])) << label;
        if (c.grows) {
            ASSERT_EQ(list.size(), 1u) << label;
            EXPECT_EQ(list[0]->getCameras().size(), 5u) << label;
            EXPECT_TRUE(list[0]->getChildren().empty()) << label;
        } else {
            ASSERT_EQ(list.size(), 2u) << label;
            EXPECT_EQ(camerasOf(*list[0]), (std::vector<Camera*>{cams[0], cams[1], cams[2], cams[3]})) << label;
            // The second subsequence holds camera 1 besides its seed (2, 3, 4), so the three
            // shared cameras are 1, 2 and 3. Camera order is compared too.
            EXPECT_EQ(camerasOf(*list[1]), (std::vector<Camera*>{cams[1], cams[2], cams[3], cams[4]})) << label;
            EXPECT_EQ(list[0]->getChildren(), std::vector<Subsequence*>{list[1]}) << label;
            EXPECT_EQ(list[1]->getChildren(), std::vector<Subsequence*>{list[0]}) << label;
        }
    }
}

TEST(Merge, InAChainOnlyTheHigherOfTheTwoEndsIsACandidate)
{
    // A - B - C with both ends ranking above B: taking one end unmarks B and B's children.
    for (int cPoints : {20, 40}) {
        // A has 30 points and B has 10. With C at 20, A is taken first and C drops out with B;
        // with C at 40, C is taken first and A drops out.
        SolveSequence s(0);
        HierarchicalStructureAndMotionSolver solver(s.options);
        Subsequence* a = rankedSubsequence(s, 30, true, 1.0f).release();
        Subsequence* b = rankedSubsequence(s, 10, true, 1.0f).release();
        Subsequence* c = rankedSubsequence(s, cPoints, true, 1.0f).release();
        for (Subsequence* sub : {a, b, c})
            solver.addSubsequence(sub);
        // The ends are linked to B but not to each other, so one end can rule out the other just
        // through B's children.
        a->addChild(b);
        b->addChild(a);
        b->addChild(c);
        c->addChild(b);
        std::vector<Subsequence*> candidates;
        ASSERT_TRUE(solver.selectMergeCandidates(candidates));
        EXPECT_EQ(candidates, std::vector<Subsequence*>{cPoints > 30 ? c : a}) << cPoints;
    }
}

TEST(Merge, APassWithoutChangeStops)
{
    // The better subsequence's only child is solved but shares neither a camera nor structure
    // with it: nothing can be merged, so merging ends after one pass with both kept.
    SolveSequence s(0);
    HierarchicalStructureAndMotionSolver solver(s.options);
    RecordingSink sink;
    solver.setProgressRange(&sink, 0.0f, 1.0f);
    // Discards anything reported while the range was being set, so the checks below see values
    // from the merge alone.
    sink.values.clear();
    // The helper gives each subsequence its own camera and its own tracks, which is why these two
    // have nothing in common even though they are linked as children.
    Subsequence* a = rankedSubsequence(s, 30, true, 1.0f).release();
    Subsequence* b = rankedSubsequence(s, 10, true, 1.0f).release();
    solver.addSubsequence(a);
    solver.addSubsequence(b);
    a->addChild(b);
    b->addChild(a);
    ASSERT_TRUE(solver.mergeSubsequences());
    EXPECT_EQ(solver.getSubsequences().size(), 2u);
    ASSERT_FALSE(sink.values.empty());
    EXPECT_EQ(sink.values.back(), 1.0f);
    // One of two subsequences handled is 1/2 = 0.5 of the range. A second pass would report 0.5
    // again, so a count of one shows that merging stopped.
    EXPECT_EQ(std::count(sink.values.begin(), sink.values.end(), 0.5f), 1) << "one pass over two subsequences";
}

TEST(Partition, InfiniteAndUndefinedPairScoresStayFiniteThroughSmoothing)
{
    TripletList triplets;
    CameraGraphNode nodes[4];
    for (std::size_t i = 0; i < 4; ++i)
        nodes[i].index = i;
    // An infinity and a NaN stand beside ordinary scores, because smoothing across neighbours
    // would otherwise carry them into the finite ones.
    const double scores[] = {std::numeric_limits<double>::infinity(), 2.0, std::nan(""), -1.0};
    for (int i = 0; i < 4; ++i) {
        auto t = std::make_unique<CameraTriplet>();
        t->first = &nodes[0];
        t->middle = &nodes[1];
        // Triplet 0 covers nodes 0, 1 and 2, the other three cover nodes 0, 1 and 3.
        t->last = &nodes[i == 0 ? 2 : 3];
        t->score = scores[i];
        triplets.push_back(std::move(t));
    }
    // Makes the four triplets mutual neighbours, so each score is exposed to both special values.
    // The adjacency holds raw pointers; the list keeps ownership.
    for (auto& a : triplets)
        for (auto& b : triplets)
            if (a != b)
                a->adjacent.push_back(b.get());
    HierarchicalStructureAndMotionSolver::smoothTripletScores(triplets);
    for (const auto& t : triplets)
        EXPECT_TRUE(std::isfinite(t->score)) << t->score;
    // Sorts plain pointers, so the owning list stays in its original order and triplets[0] is
    // still the one that began with the infinite score.
    std::vector<CameraTriplet*> order;
    for (auto& t : triplets)
        order.push_back(t.get());
    std::sort(order.begin(), order.end(), HierarchicalStructureAndMotionSolver::compareTriplets);
    EXPECT_EQ(order.front(), triplets[0].get()) << "the infinite score still ranks first";
    EXPECT_FALSE(HierarchicalStructureAndMotionSolver::compareTriplets(order[0], order[0]));
    // NaN compares as the lowest, never as a tie with everything.
    CameraTriplet nan, one;
    nan.score = std::nan("");
    one.score = 1.0;
    // A plain comparison with NaN is false both ways, which would make NaN equal to every score
    // and break the ordering std::sort relies on. Checking both directions rules that out.
    EXPECT_TRUE(HierarchicalStructureAndMotionSolver::compareTriplets(&one, &nan));
    EXPECT_FALSE(HierarchicalStructureAndMotionSolver::compareTriplets(&nan, &one));
}

TEST(Partition, AnInterruptedPartitionReturnsFalse)
{
    SolveSequence s(0);
    std::vector<Matrix34> truth;
    StructureSolveFixtures::buildNodalRing(s, 4, 0.5, 80, truth);
    QnInterruptHook hook;
    // The flag is raised before the call, so the partition is interrupted from the start although
    // the four-camera ring itself is usable input.
    hook.interrupted = 1;
    HierarchicalStructureAndMotionSolver solver(s.options);
    solver.setInterruptHook(&hook);
    EXPECT_FALSE(solver.buildSubsequences(s.sequence.getCameras()));
    // An interrupted partition must not leave a partial list behind.
    EXPECT_TRUE(solver.getSubsequences().empty());
}

TEST(SubsequenceSolver, NextCameraPrefersFifteenValidPointsAndNeedsUserPointsBelow)
{
    SolveSequence s;
    // Makes a camera that sees `valid` tracks with a point, of which the first `user` are user
    // tracks. The points have w = 0, so they are directions, which suits a nodal subsequence.
    auto seeing = [&](int valid, int user) {
        Camera* c = s.camera(static_cast<int>(s.sequence.getCameras().size()));
        for (int i = 0; i < valid; ++i) {
            Track* t = s.track(i < user);
            s.point(t, Vector4(0.0, 0.0, -1.0, 0.0));
            s.observeAt(c, t, {0.0f, 0.0f});
        }
        return c;
    };
    Camera* fifteen = seeing(15, 0);
    Camera* fourteenUser = seeing(14, 14);
    Camera* fourteenPlain = seeing(14, 0);
    Camera* fewUser = seeing(3, 2);
    Subsequence sub(s.sequence, {fifteen}, true);
    SubsequenceSolver solver(s.options, &sub);
    // Fifteen valid points win although the camera with 14 user points stands first in the list.
    EXPECT_EQ(solver.chooseNextCamera(fifteen, {fourteenUser, fifteen}), fifteen);
    EXPECT_EQ(solver.chooseNextCamera(fifteen, {fourteenPlain, fewUser, fourteenUser}), fourteenUser);
    // Below fifteen the user points count, not the total: 3 points with 2 user ones beat 14 points
    // without any. If no camera has user points, the answer is null, as the next check shows.
    EXPECT_EQ(solver.chooseNextCamera(fifteen, {fourteenPlain, fewUser}), fewUser);
    EXPECT_EQ(solver.chooseNextCamera(fifteen, {fourteenPlain}), nullptr);
}

TEST(SubsequenceSolver, SurveyStartNeedsSixSurveyPointsInEveryCamera)
{
    // Six survey points; the second camera sees `seen` of them. Below six the survey start
    // gives up (the solve then starts from the pair) and leaves no camera solved.
    for (int seen : {5, 6}) {
        SolveSequence s(0);
        Camera* a = s.camera(0);
        Camera* b = s.camera(1);
        for (int i = 0; i < 6; ++i) {
            Track* t = s.track();
            s.observeAt(a, t, {0.1f * static_cast<float>(i), 0.0f});
            if (i < seen)
                s.observeAt(b, t, {0.1f * static_cast<float>(i), 0.1f});
            // The six positions (i, 1, 5) lie on one line. That does not matter here, since the
            // test looks at the number of survey points per camera and never solves from them.
            s.sequence.addSurveyPoint(new SurveyPoint(t, static_cast<float>(i), 1.0f, 5.0f));
        }
        Subsequence sub(s.sequence, {a, b}, true);
        sub.setReferenceCamera(a, false);
        sub.setInitialPair(a, b);
        SubsequenceSolver solver(s.options, &sub);
        EXPECT_EQ(solver.hasSurveyCoverage(), seen == 6) << seen;
        // With full coverage just the coverage answer is checked; what follows describes the
        // refused start.
        if (seen == 6)
            continue;
        std::vector<Camera*> queue;
        EXPECT_FALSE(solver.initialiseFromSurvey(queue));
        // A refused survey start must leave no trace, because the solve goes on from the initial
        // pair: empty queue, invalid camera matrices, metric still off and no valid surveyed
        // point.
        EXPECT_TRUE(queue.empty());
        EXPECT_FALSE(a->normalisedMatrix.valid);
        EXPECT_FALSE(b->normalisedMatrix.valid);
        EXPECT_FALSE(s.options.metric);
        for (const Point3D* p : s.sequence.getPoints())
            EXPECT_FALSE(p->isValid() && p->isSurveyed());
    }
}

TEST(Merge, FewerThanThreeDepthRatiosRefuseAFreeTransformButNodalUsesScaleOne)
{
    // Pins the merge limit, so a changed constant shows up here and not as a shift in which
    // subsequences merge.
    EXPECT_DOUBLE_EQ(HierarchicalStructureAndMotionSolver::kMergeErrorLimit, 0.46584750);
    for (bool nodal : {false, true}) {
        SolveSequence s(nodal ? 0 : 1);
        const Matrix34 P = SceneFixtures::lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.1, 0.0));
        Camera* c = s.camera(0, 0.0, &P);
        // Candidate and child are built over the same camera before any track exists, so both
        // start without points and the child's are added by hand below.
        Subsequence candidate(s.sequence, {c}, nodal);
        Subsequence child(s.sequence, {c}, nodal);
        // Two points give at most two depth ratios, one short of the three that a free transform
        // needs for its scale.
        for (int i = 0; i < 2; ++i) {
            Track* t = s.track();
            t->locked = true;
            const Vector4 X(0.1 * i, 0.0, 4.0, 1.0);
            s.point(t, X);
            s.observe(c, t, X, P);
            auto* sp = new SubsequencePoint(t);
            // The child's position equals the sequence's point, (0, 0, 4) or (0.1, 0, 4), so both
            // sides agree on pose and scale.
            sp->setPosition(0.1f * i, 0.0f, 4.0f, 1.0f);
            sp->setHasPosition(true);
            child.getPoints().push_back(sp);
        }
        candidate.getCameras()[0]->setProjection(P);
        HierarchicalStructureAndMotionSolver solver(s.options);
        Matrix34 k;
        // The expected result is the motion type itself: refused when free, accepted when nodal,
        // where the scale is fixed at one and no ratios are needed.
        EXPECT_EQ(solver.estimateTransformFromCamera(candidate, child, *candidate.getCameras()[0], *c, k), nodal);
        if (nodal) {
            // The same pose in both: the identity similarity.
            for (unsigned r = 0; r < 3; ++r)
                for (unsigned col = 0; col < 4; ++col)
                    EXPECT_NEAR(k(r, col), r == col ? 1.0 : 0.0, 1e-9);
        }
    }
}

TEST(HierarchicalSolve, NoKeyCamerasFailsWithoutTouchingTheSink)
{
    SolveSequence s;
    Camera* c = s.camera(0);
    // The camera with a feature is not a key camera, and the key camera added below has no
    // features, so neither can start a solve.
    c->keyFrame = false;
    s.observeAt(c, s.track(), {0.0f, 0.0f});
    s.camera(1); // a key camera without features
    RecordingSink sink;
    HierarchicalStructureAndMotionSolver solver(s.options);
    solver.setProgressRange(&sink, 0.0f, 1.0f);
    sink.values.clear();
    EXPECT_FALSE(solver.solve());
    // The whole flag word is compared, so no other bit may be set along with 0x1.
    EXPECT_EQ(s.options.resultFlags, 0x1u);
    EXPECT_TRUE(sink.values.empty());
}

TEST(HierarchicalSolve, EverySubsequenceFailingRestoresTheFeatures)
{
    SolveSequence s(0);
    s.options.lensMode = 1;
    LensModel lens(1);
    // A non-zero coefficient makes the lens correction actually move the features; with zero, a
    // missing restore would go unnoticed.
    lens.coefficients = {0.05f};
    s.sequence.setLensModel(lens);
    std::vector<Camera*> cams;
    for (int i = 0; i < 3; ++i) {
        cams.push_back(s.camera(i));
        // Each observation gets a new track, so no two cameras share one and no subsequence can be
        // solved.
        for (int k = 0; k < 5; ++k)
            s.observeAt(cams.back(), s.track(), {0.1f * k, 0.2f});
    }
    std::vector<FeaturePosition> before;
    for (const Camera* c : cams)
        for (const Feature* f : c->features)
            before.push_back(f->getPosition());
    HierarchicalStructureAndMotionSolver solver(s.options);
    EXPECT_FALSE(solver.solve());
    EXPECT_EQ(s.options.resultFlags, 0x2u);
    std::size_t i = 0;
    for (const Camera* c : cams)
        for (const Feature* f : c->features) {
            // Compared exactly, not within a tolerance: the original positions have to come back,
            // not the result of distorting corrected ones again. The index runs in the same camera
            // and feature order as the recording loop.
            EXPECT_EQ(f->getPosition().x, before[i].x);
            EXPECT_EQ(f->getPosition().y, before[i].y);
            ++i;
        }
}

TEST(HierarchicalSolve, NodalRingIsSolvedUpToOneRotation)
{
    SolveSequence s(0);
    s.options.lensMode = 0;
    std::vector<Matrix34> truth;
    StructureSolveFixtures::buildNodalRing(s, 6, 0.45, 400, truth);
    // A key camera that shares nothing with the ring stays unsolved.
    Camera* lonely = s.camera(6);
    // These tracks are seen by this camera alone, so nothing ties it to the ring.
    for (int k = 0; k < 20; ++k)
        s.observeAt(lonely, s.track(), {0.03f * k, -0.3f});
    RecordingSink sink;
    HierarchicalStructureAndMotionSolver solver(s.options);
    solver.setProgressRange(&sink, 0.0f, 1.0f);
    const bool solved = solver.solve();
    EXPECT_TRUE(solved);
    EXPECT_TRUE(s.options.metric);
    // Together the two checks say that the flags equal 0x4. The solve returned true, so this bit
    // does not stand for failure.
    EXPECT_EQ(s.options.resultFlags & 0x4u, 0x4u);
    EXPECT_EQ(s.options.resultFlags & ~0x4u, 0u);
    EXPECT_FALSE(lonely->pixelMatrix.valid);

    // Relative rotations between ring cameras match the truth.
    const auto& cams = s.sequence.getCameras();
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(cams[static_cast<std::size_t>(i)]->normalisedMatrix.valid) << i;
    // The solution is free up to one common rotation G. Comparing R_i * R_0^T removes it, since
    // (R_i G)(R_0 G)^T = R_i R_0^T.
    CameraMatrix t0(truth[0]);
    const Matrix33 R0 = cams[0]->normalisedMatrix.R;
    for (int i = 1; i < 6; ++i) {
        CameraMatrix ti(truth[static_cast<std::size_t>(i)]);
        const Matrix33 solvedRelative = cams[static_cast<std::size_t>(i)]->normalisedMatrix.R * R0.transpose();
        const Matrix33 trueRelative = ti.R * t0.R.transpose();
        // For a small angle the norm of the difference is about 1.41 times the angle, so 0.01
        // allows roughly 0.007 radians, or 0.4 degrees.
        EXPECT_LT((solvedRelative - trueRelative).frobenius_norm(), 0.01) << i;
        const double f = cams[static_cast<std::size_t>(i)]->normalisedMatrix.K(0, 0);
        EXPECT_NEAR(f / t0.K(0, 0), 1.0, 0.01) << i;
    }
    // Progress ranges: [0, 0.1], [0.1, 0.5], [0.5, 0.8], [0.8, 0.9], [0.9, 1].
    for (float start : {0.1f, 0.5f, 0.8f, 0.9f})
        EXPECT_NE(std::find(sink.values.begin(), sink.values.end(), start), sink.values.end()) << start;
    EXPECT_EQ(sink.values.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(sink.values.begin(), sink.values.end()));
}

TEST(HierarchicalSolve, AFailedFinalStageSetsItsBit)
{
    // Two nodal cameras solve as a pair, but the lens refinement wants three.
    SolveSequence s(0);
    s.options.lensMode = 2;
    std::vector<Matrix34> truth;
    StructureSolveFixtures::buildNodalRing(s, 2, 0.4, 150, truth);
    HierarchicalStructureAndMotionSolver solver(s.options);
    EXPECT_FALSE(solver.solve());
    // The earlier stages succeeded, so 0x20 stands alone, and the camera matrices they produced
    // stay valid although solve() returns false.
    EXPECT_EQ(s.options.resultFlags, 0x20u);
    EXPECT_TRUE(s.sequence.getCameras()[0]->normalisedMatrix.valid);
    EXPECT_TRUE(s.sequence.getCameras()[1]->normalisedMatrix.valid);
}
