/*
 * Checks the keypoint matcher on small hand-made or seeded random descriptors, where the right
 * matches are known beforehand. Keypoints go into a KeypointCamera, finish() turns them into a
 * point set and a tree over it, and runMatcher hands a query and a reference camera to a fresh
 * matcher. The FeatureMatch records come back in a Matches list, which frees them. Adding,
 * finishing and matching have to happen in that order. The cases cover the neighbour count, ratio
 * test, keypoints sharing a place, cross check, output order across worker counts and
 * interruption.
 */
#include "libTessimVR/MultiView/qnKeypointMatcher.h"

#include "libTessimVR/MultiView/qnCamera.h"

#include "TwoViewFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>

using namespace Quennel::MultiView;
using Quennel::KDTree;

namespace {

// One camera whose keypoints carry the given descriptors; positions differ unless asked.
struct KeypointCamera {
    // Keypoints are given this member's address, so the struct must stay where it is once add has
    // run.
    Camera camera{0, Box2i{0, 0, 99, 99}, 0.0, 1.0f};
    KeypointPointSet set;
    KDTree<float> tree;

    Keypoint* add(std::vector<float> descriptor, float x, float y, float orientation = 0.0f)
    {
        auto* k = new Keypoint();
        k->setCamera(&camera);
        k->setPosition(x, y);
        k->orientation = orientation;
        k->scale = 2.0f;
        k->descriptor = vnl_vector<float>(descriptor.size(), descriptor.size(), descriptor.data());
        camera.features.push_back(k);
        return k;
    }
    Keypoint* add(std::vector<float> descriptor)
    {
        // The count before insertion serves as the position, (0, 0), then (1, 1) and so on, which
        // keeps keypoints added this way apart for the matcher's same-place rule.
        const float at = static_cast<float>(camera.features.size());
        return add(std::move(descriptor), at, at);
    }
    // Call it after the last add: the tree covers the set as it stands here, so a keypoint added
    // later would be in no leaf.
    void finish()
    {
        set.setCamera(&camera);
        tree.build(set, 1);
    }
};

// Owns whatever the list holds at the end. A copy would delete the same records twice, so it is
// passed by reference.
struct Matches {
    std::vector<FeatureMatch*> list;
    ~Matches()
    {
        for (FeatureMatch* m : list)
            delete m;
    }
};

// The matcher receives addresses throughout, so both cameras must be finished beforehand and
// outlive the call. With a null hook the run goes to its end.
void runMatcher(KeypointCamera& q, KeypointCamera& r, bool crossCheck, float ratio, Matches& out,
                QnInterruptHook* hook = nullptr)
{
    KeypointMatcher m;
    m.interruptHook = hook;
    m.ratio = ratio;
    m.crossCheck = crossCheck;
    m.querySet = &q.set;
    m.queryTree = &q.tree;
    m.referenceSet = &r.set;
    m.referenceTree = &r.tree;
    m.output = &out.list;
    m.match();
}

// `count` random 16-value descriptors in r and, with Gaussian noise of `sigma` (none for 0), in q.
void addRandomTwins(KeypointCamera& q, KeypointCamera& r, int count, unsigned seed, float sigma)
{
    std::mt19937 rng(seed);
    // A normal distribution needs a positive deviation, so sigma 0 gets 1 as a filler, and the
    // guard in the loop then keeps it from being drawn.
    std::normal_distribution<float> noise(0.0f, sigma > 0.0f ? sigma : 1.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        std::vector<float> d(16);
        for (float& v : d)
            v = u(rng);
        // add takes its descriptor by value, so r keeps the clean values while the noise below
        // changes d for q alone. With sigma 0.02 over 16 values a twin is about 0.02 x 4 = 0.08
        // away.
        r.add(d);
        if (sigma > 0.0f)
            for (float& v : d)
                v += noise(rng);
        q.add(d);
    }
    q.finish();
    r.finish();
}

} // namespace

TEST(KeypointMatcher, PointSetTakesOnlyKeypointsWithDescriptors)
{
    KeypointCamera c;
    c.add({1.0f, 2.0f});
    auto* bare = new Keypoint();
    bare->setCamera(&c.camera);
    c.camera.features.push_back(bare);
    auto* plain = new Feature(&c.camera);
    c.camera.features.push_back(plain);
    c.add({3.0f, 4.0f});
    c.finish();
    ASSERT_EQ(c.set.size(), 2u);
    EXPECT_EQ(c.set.getDimension(), 2u);
    // Set indices skip features without a descriptor: index 1 here is the camera's fourth feature.
    EXPECT_EQ(c.set.getPoint(1)[0], 3.0f);
    KeypointPointSet empty;
    EXPECT_EQ(empty.getDimension(), 0u);
}

TEST(KeypointMatcher, FourReferenceKeypointsGiveNoMatchFiveDo)
{
    for (int count : {4, 5}) {
        KeypointCamera q, r;
        q.add({0.0f, 0.0f});
        q.finish();
        // The distances are 1, 2, 5, 10 and 17. The best passes the ratio test either way (1 < 0.8
        // x 2), so the number of references alone decides.
        for (int i = 0; i < count; ++i)
            r.add({static_cast<float>(i * i + 1), 0.0f});
        r.finish();
        Matches out;
        runMatcher(q, r, false, 0.8f, out);
        EXPECT_EQ(out.list.size(), count == 5 ? 1u : 0u) << count;
    }
}

// The best reference is at distance 1 and the runner-up at d1. With ratio 0.5, d1 = 2 gives 1 < 1
// and fails, while 2.01 gives 1 < 1.005 and passes. The small addend in the expected score keeps
// its divisor above zero.
TEST(KeypointMatcher, RatioTestIsStrictAndTheScoreIsTheGuardedRatio)
{
    struct Case {
        float d1;
        bool matched;
    } cases[] = {{2.0f, false}, {2.01f, true}, {1.5f, false}, {3.0f, true}};
    for (const Case& c : cases) {
        KeypointCamera q, r;
        q.add({0.0f, 0.0f});
        q.finish();
        Keypoint* best = r.add({1.0f, 0.0f});
        r.add({0.0f, c.d1});
        r.add({10.0f, 0.0f});
        r.add({11.0f, 0.0f});
        r.add({12.0f, 0.0f});
        r.finish();
        Matches out;
        runMatcher(q, r, false, 0.5f, out);
        ASSERT_EQ(out.list.size(), c.matched ? 1u : 0u) << c.d1;
        if (c.matched) {
            EXPECT_EQ(out.list[0]->second, best);
            EXPECT_EQ(out.list[0]->first, q.set.getKeypoint(0));
            EXPECT_FLOAT_EQ(out.list[0]->score, 1.0f / (std::sqrt(c.d1 * c.d1) + 1.1920929e-7f));
            EXPECT_EQ(out.list[0]->score, 1.0f / (std::sqrt(c.d1 * c.d1) + 1.1920929e-7f));
        }
    }
}

TEST(KeypointMatcher, RunnersUpAtTheBestKeypointsPlaceAreSkipped)
{
    for (bool allSamePlace : {true, false}) {
        KeypointCamera q, r;
        q.add({0.0f, 0.0f});
        q.finish();
        r.add({1.0f, 0.0f}, 5.0f, 5.0f);
        for (int i = 0; i < 4; ++i)
            r.add({1.0f + 0.01f * (i + 1), 0.0f}, 5.0f, 5.0f, 0.1f * (i + 1));
        if (!allSamePlace) {
            r.camera.features.back()->setPosition(6.0f, 5.0f);
            // Five features exist by now, so this one lands at (5, 5) too and the moved keypoint
            // stays the sole runner-up at another place.
            r.add({40.0f, 0.0f});
        }
        r.finish();
        Matches out;
        runMatcher(q, r, false, 0.8f, out);
        // With one distinct runner-up at 1.04 the ratio test still fails (0.8 x 1.04 < 1).
        EXPECT_TRUE(out.list.empty()) << allSamePlace;
    }
}

TEST(KeypointMatcher, CrossCheckKeepsOnlyOneOfTwoQueriesAtOnePlace)
{
    for (bool crossCheck : {false, true}) {
        KeypointCamera q, r;
        Keypoint* qa = q.add({0.0f, 0.0f}, 50.0f, 50.0f, 0.0f);
        Keypoint* qb = q.add({0.0f, 0.1f}, 50.0f, 50.0f, 1.0f);
        for (int i = 0; i < 4; ++i)
            q.add({30.0f + 10.0f * i, 30.0f});
        q.finish();
        // Both queries are 0.05 away from r0, so each picks it when matched one way. The cross
        // check can keep just one of them, and the test leaves open which.
        Keypoint* r0 = r.add({0.0f, 0.05f});
        // These bring r to six keypoints, enough for the matcher to answer at all, and lie so far
        // off that r0 passes the ratio test easily.
        for (int i = 0; i < 5; ++i)
            r.add({-30.0f - 10.0f * i, -30.0f});
        r.finish();
        Matches out;
        runMatcher(q, r, crossCheck, 0.8f, out);
        std::vector<FeatureMatch*> pair; // the fillers may match too; only the two count here
        for (FeatureMatch* m : out.list)
            if (m->first == qa || m->first == qb)
                pair.push_back(m);
        if (!crossCheck) {
            ASSERT_EQ(pair.size(), 2u);
            EXPECT_EQ(pair[0]->first, qa);
            EXPECT_EQ(pair[1]->first, qb);
        } else {
            ASSERT_EQ(pair.size(), 1u);
        }
        for (FeatureMatch* m : pair)
            EXPECT_EQ(m->second, r0);
    }
}

TEST(KeypointMatcher, OutputIsInQueryOrderForAnyWorkerCountAndReplacedOnASecondCall)
{
    KeypointCamera q, r;
    addRandomTwins(q, r, 300, 11, 0.02f);
    std::vector<std::pair<Feature*, Feature*>> reference;
    for (int workers : {1, 3, 8}) {
        TwoViewFixtures::PinnedWorkers pin(workers);
        Matches out;
        runMatcher(q, r, true, 0.8f, out);
        std::vector<FeatureMatch*> firstCall = out.list;
        runMatcher(q, r, true, 0.8f, out);
        // If the second call appended instead, the size would double, and the deletes below would
        // hit records that out frees again.
        EXPECT_EQ(out.list.size(), firstCall.size());
        for (FeatureMatch* m : firstCall)
            delete m; // the matcher hands the records over; a second call does not free them
        std::vector<std::pair<Feature*, Feature*>> pairs;
        for (FeatureMatch* m : out.list)
            pairs.emplace_back(m->first, m->second);
        EXPECT_GT(pairs.size(), 250u);
        // Distances from the end must shrink strictly, so query positions grow and none repeats:
        // positions 4 and 7 of 300 give 296 and then 293.
        for (std::size_t i = 1; i < pairs.size(); ++i)
            EXPECT_LT(q.camera.features.end() -
                          std::find(q.camera.features.begin(), q.camera.features.end(), pairs[i].first),
                      q.camera.features.end() -
                          std::find(q.camera.features.begin(), q.camera.features.end(), pairs[i - 1].first));
        // The single-worker run sets the reference that the runs with 3 and 8 workers must equal,
        // pair for pair.
        if (reference.empty())
            reference = pairs;
        EXPECT_EQ(pairs, reference) << workers;
    }
}

namespace {

// Says stop from its n-th poll on (never for n = 0); the workers poll it at once.
struct StopAtPoll {
    QnInterruptHook hook;
    int stopAt;
    std::atomic<int> polls{0};
    explicit StopAtPoll(int n) : stopAt(n)
    {
        // The lambda captures nothing and reaches its counter through this pointer, so the object
        // must stay in place during the run.
        hook.userData = this;
        hook.poll = [](void* self, int*) {
            auto* s = static_cast<StopAtPoll*>(self);
            // The atomic increment gives concurrent calls distinct numbers: with stopAt = 2 the
            // answers are 0, 1, 1 and so on.
            const int n = ++s->polls;
            return s->stopAt != 0 && n >= s->stopAt ? 1 : 0;
        };
    }
};

} // namespace

TEST(KeypointMatcher, InterruptStopsEveryWorkerWithinAFewQueries)
{
    KeypointCamera q, r;
    // Without noise each query has a twin at distance 0, so all 400 match and any loss in the
    // later runs comes from the hook.
    addRandomTwins(q, r, 400, 5, 0.0f);
    Matches plain;
    runMatcher(q, r, true, 0.8f, plain);
    ASSERT_EQ(plain.list.size(), 400u);
    for (int workers : {1, 4}) {
        TwoViewFixtures::PinnedWorkers pin(workers);
        // Polled but never stopped: the same matches.
        StopAtPoll never(0);
        Matches same;
        runMatcher(q, r, true, 0.8f, same, &never.hook);
        ASSERT_EQ(same.list.size(), plain.list.size()) << workers;
        for (std::size_t i = 0; i < same.list.size(); ++i)
            EXPECT_EQ(same.list[i]->first, plain.list[i]->first) << workers << " " << i;
        EXPECT_GE(never.polls.load(), static_cast<int>(400 / KeypointMatcher::kQueriesPerPoll));
        // Stopped at the first poll nothing is matched; at the second, one worker's first block at most.
        StopAtPoll first(1);
        Matches none;
        runMatcher(q, r, true, 0.8f, none, &first.hook);
        EXPECT_TRUE(none.list.empty()) << workers;
        // Poll numbers are shared by all workers, so just one poll is told to go on, whatever the
        // worker count.
        StopAtPoll second(2);
        Matches some;
        runMatcher(q, r, true, 0.8f, some, &second.hook);
        EXPECT_LE(some.list.size(), static_cast<std::size_t>(KeypointMatcher::kQueriesPerPoll)) << workers;
    }
}
