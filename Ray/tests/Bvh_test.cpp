#include "RayTestSets.h"

#include <Ray/qnRayBvh.h>
#include <Ray/qnRayMBvh.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

using namespace RayTest;

namespace {

const float kInf = std::numeric_limits<float>::infinity();

ref_ptr<Bvh> buildBinary(BoxSet& set, SplitMethod method)
{
    LibraryArray<BvhBuildNode> pool;
    return Bvh::build(pool, &set, method);
}

ref_ptr<MBvh_t<Simd4f>> buildWide(IObjQuerry& set, SplitMethod method)
{
    LibraryArray<MBvhBuildNode> pool;
    return MBvh_t<Simd4f>::build(pool, &set, method);
}

// Unit boxes centred at the given x.
void boxesAlongX(BoxSet& set, std::initializer_list<float> centres)
{
    for (float c : centres)
        set.boxes.push_back(box(c - 0.25f, -1, -1, c + 0.25f, 1, 1));
}

std::set<uint32_t> leafPrimitives(const MBvh_t<Simd4f>& bvh, const MBvhNode& leaf)
{
    std::set<uint32_t> out;
    for (uint32_t j = 0; j < leaf.child[1]; ++j)
        out.insert(bvh.primitiveIndices()[(leaf.child[0] & 0x3FFFFFFFu) + j]);
    return out;
}

bool isEmptyLane(const MBvhNode& n, int k)
{
    return n.minX[k] == kInf && n.minY[k] == kInf && n.minZ[k] == kInf && n.maxX[k] == -kInf && n.maxY[k] == -kInf &&
           n.maxZ[k] == -kInf;
}

float query(const IAcceleration& a, const RaySegment& r, Intersection& hit, bool& found)
{
    float t = r.tMax;
    found = a.intersect(r, &t, &hit);
    return t;
}

} // namespace

TEST(RayBvh, SmallSetsAreOneLeaf)
{
    for (int n = 1; n <= 3; ++n) {
        BoxSet set;
        for (int i = 0; i < n; ++i)
            boxesAlongX(set, {float(3 * i)});
        for (SplitMethod m : {kSplitMedianCut, kSplitSAH}) {
            ref_ptr<Bvh> bvh = buildBinary(set, m);
            ASSERT_EQ(bvh->nodes().size(), 1u);
            EXPECT_TRUE(bvh->nodes()[0].isLeaf());
            EXPECT_EQ(bvh->nodes()[0].word0, 0x80000000u);
            EXPECT_EQ(bvh->nodes()[0].word1, uint32_t(n));
        }
    }
}

TEST(RayBvh, CoincidentCentresMakeOneLeaf)
{
    BoxSet set;
    for (float s : {1.0f, 2.0f, 3.0f, 4.0f})
        set.boxes.push_back(box(-s, -s, -s, s, s, s));
    for (SplitMethod m : {kSplitMedianCut, kSplitSAH}) {
        ref_ptr<Bvh> bvh = buildBinary(set, m);
        ASSERT_EQ(bvh->nodes().size(), 1u);
        EXPECT_EQ(bvh->nodes()[0].word1, 4u);
        EXPECT_FLOAT_EQ(bvh->nodes()[0].boxMax.x, 4.0f + 1e-5f);
    }
}

TEST(RayBvh, MedianCutRootOnX)
{
    BoxSet set;
    boxesAlongX(set, {10, 0, 2, 1});
    ref_ptr<Bvh> bvh = buildBinary(set, kSplitMedianCut);
    ASSERT_EQ(bvh->nodes().size(), 3u);
    const BvhNode& root = bvh->nodes()[0];
    EXPECT_FALSE(root.isLeaf());
    EXPECT_EQ(root.word1 >> 30, 0u);
    const BvhNode& left = bvh->nodes()[root.word0 & 0x1FFFFFFFu];
    ASSERT_TRUE(left.isLeaf());
    std::set<uint32_t> prims;
    for (uint32_t j = 0; j < left.word1; ++j)
        prims.insert(bvh->primitiveIndices()[(left.word0 & 0x7FFFFFFFu) + j]);
    EXPECT_EQ(prims, (std::set<uint32_t>{1, 2, 3})); // centres 0, 2, 1 at or below 5
}

TEST(RayBvh, MidpointCentreStaysLeft)
{
    BoxSet set;
    boxesAlongX(set, {0, 5, 10, 10});
    ref_ptr<Bvh> bvh = buildBinary(set, kSplitMedianCut);
    const BvhNode& root = bvh->nodes()[0];
    const BvhNode& left = bvh->nodes()[root.word0 & 0x1FFFFFFFu];
    EXPECT_EQ(left.word1, 2u);
}

TEST(RayBvh, SurfaceAreaWithEqualCentresOnTheAxisIsALeaf)
{
    // Boxes of different sizes around one centre: zero extent on every axis.
    BoxSet set;
    for (float s : {0.5f, 1.0f, 1.5f, 2.0f, 2.5f})
        set.boxes.push_back(box(3 - s, -s, 1 - s, 3 + s, s, 1 + s));
    ref_ptr<Bvh> bvh = buildBinary(set, kSplitSAH);
    ASSERT_EQ(bvh->nodes().size(), 1u);
    EXPECT_EQ(bvh->nodes()[0].word1, 5u);
    ref_ptr<MBvh_t<Simd4f>> wide = buildWide(set, kSplitSAH);
    ASSERT_EQ(wide->nodes().size(), 1u);
    EXPECT_EQ(wide->nodes()[0].child[1], 5u);
}

TEST(RayBvh, TouchingBoxIsEnteredAndHitDistanceLimits)
{
    BoxSet set;
    boxesAlongX(set, {2, 8, 14, 20});
    ref_ptr<Bvh> bvh = buildBinary(set, kSplitMedianCut);
    Intersection hit;
    bool found;
    // A zero-length segment at the entry plane of the first box: tNear = tFar.
    float entry = 1.75f - 1e-5f;
    RaySegment touch = segment({0, 0, 0}, {1, 0, 0}, entry, entry);
    query(*bvh, touch, hit, found);
    EXPECT_NE(std::find(set.visits.begin(), set.visits.end(), 0u), set.visits.end());

    // A hit distance below tMax limits the query.
    RaySegment r = segment({0, 0, 0}, {1, 0, 0}, 0.0f, 100.0f);
    float t = 5.0f;
    EXPECT_TRUE(bvh->intersect(r, &t, &hit));
    EXPECT_EQ(t, 1.75f);
    t = 1.5f;
    EXPECT_FALSE(bvh->intersect(r, &t, &hit));
    EXPECT_EQ(t, 1.5f);
}

TEST(RayBvh, AnyHitReturnsOnFirstReportedHit)
{
    BoxSet set;
    boxesAlongX(set, {2, 8, 14, 20, 26, 32});
    for (const char* name : {"BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"}) {
        ref_ptr<IAcceleration> a = createAcceleration(name, &set);
        Intersection hit;
        bool found;
        set.visits.clear();
        query(*a, segment({40, 0, 0}, {-1, 0, 0}, 0.0f, 100.0f, kShadowRay), hit, found);
        EXPECT_TRUE(found) << name;
        EXPECT_EQ(set.visits.size(), 1u) << name;
        float t = query(*a, segment({40, 0, 0}, {-1, 0, 0}), hit, found);
        EXPECT_EQ(hit.primitive, 5u) << name;
        EXPECT_EQ(t, 40.0f - 32.25f) << name;
    }
}

TEST(RayMBvh, SmallSetIsALeafWithEmptyLanes)
{
    BoxSet set;
    boxesAlongX(set, {0, 3, 6});
    ref_ptr<MBvh_t<Simd4f>> bvh = buildWide(set, kSplitMedianCut);
    ASSERT_EQ(bvh->nodes().size(), 1u);
    const MBvhNode& n = bvh->nodes()[0];
    EXPECT_TRUE(n.isLeaf());
    EXPECT_EQ(n.child[0], 0x80000000u);
    EXPECT_EQ(n.child[1], 3u);
    EXPECT_EQ(n.child[2], 0u);
    EXPECT_EQ(n.child[3], 0u);
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(isEmptyLane(n, k));
    Intersection hit;
    bool found;
    float t = query(*bvh, segment({-5, 0, 0}, {1, 0, 0}), hit, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(t, 4.75f);
}

TEST(RayMBvh, SixteenInARowGiveFourChildrenOfFour)
{
    BoxSet set;
    for (int i = 0; i < 16; ++i)
        boxesAlongX(set, {float(i)});
    ref_ptr<MBvh_t<Simd4f>> bvh = buildWide(set, kSplitMedianCut);
    const MBvhNode& root = bvh->nodes()[0];
    ASSERT_FALSE(root.isLeaf());
    // Left of left, left of right, right of left, right of right.
    const int quarter[4] = {0, 2, 1, 3};
    for (int k = 0; k < 4; ++k) {
        ASSERT_NE(root.child[k], 0xFFFFFFFFu);
        const MBvhNode& child = bvh->nodes()[root.child[k]];
        ASSERT_FALSE(child.isLeaf());
        EXPECT_FLOAT_EQ(root.minX[k], 4 * quarter[k] - 0.25f - 1e-5f);
        std::set<uint32_t> all;
        for (int l = 0; l < 4; ++l) {
            if (l >= 2) {
                EXPECT_EQ(child.child[l], 0xFFFFFFFFu);
                EXPECT_TRUE(isEmptyLane(child, l));
                continue;
            }
            const MBvhNode& leaf = bvh->nodes()[child.child[l]];
            ASSERT_TRUE(leaf.isLeaf());
            EXPECT_EQ(leaf.child[1], 2u);
            for (uint32_t p : leafPrimitives(*bvh, leaf))
                all.insert(p);
        }
        std::set<uint32_t> expected;
        for (int i = 0; i < 4; ++i)
            expected.insert(4 * quarter[k] + i);
        EXPECT_EQ(all, expected) << "child " << k;
    }
}

TEST(RayMBvh, EmptySlotsAreNeverEntered)
{
    BoxSet set;
    boxesAlongX(set, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f});
    ref_ptr<MBvh_t<Simd4f>> bvh = buildWide(set, kSplitMedianCut);
    const MBvhNode& root = bvh->nodes()[0];
    ASSERT_EQ(bvh->nodes().size(), 3u);
    for (int k : {2, 3}) {
        EXPECT_EQ(root.child[k], 0xFFFFFFFFu);
        EXPECT_TRUE(isEmptyLane(root, k));
    }
    // Axis-parallel, zero and negative directions through and beside the boxes all
    // agree with the brute-force scan: no empty slot is followed.
    NoAccel brute(&set);
    set.ref(); // NoAccel's reference must not delete the stack object
    const Vec3f dirs[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 0}, {1, -1, 0.5f}};
    for (const Vec3f& d : dirs)
        for (float y : {-2.0f, 0.0f, 1.0f})
            for (float x : {-3.0f, 0.0f, 0.5f}) {
                Intersection h1, h2;
                bool f1, f2;
                RaySegment r = segment({x, y, 0}, d, 0.0f, 50.0f);
                float t1 = query(*bvh, r, h1, f1), t2 = query(brute, r, h2, f2);
                EXPECT_EQ(f1, f2);
                EXPECT_EQ(t1, t2);
            }
}

TEST(RayMBvh, TinyNegativeDirectionKeepsBoxOnItsAxis)
{
    BoxSet set;
    for (int i = 0; i < 8; ++i)
        set.boxes.push_back(box(float(2 * i), 0, 0, float(2 * i) + 1, 1, 1));
    ref_ptr<MBvh_t<Simd4f>> wide = buildWide(set, kSplitMedianCut);
    ref_ptr<Bvh> binary = buildBinary(set, kSplitMedianCut);
    const MBvhNode& root = wide->nodes()[0];
    ASSERT_FALSE(root.isLeaf());
    // Origins inside the boxes on y and exactly on the lanes' y planes. The four-wide
    // query takes the component as zero; the binary one follows it, so only the upper
    // plane (the ray moves into the box) applies there.
    // y and z both: the last axis of the running minimum and maximum is where a lost NaN
    // would show.
    struct Case {
        const IAcceleration* accel;
        int axis;
        float plane;
    } cases[] = {{wide.get(), 1, 0.5f},          {wide.get(), 1, root.minY[0]},   {wide.get(), 1, root.maxY[0]},
                 {wide.get(), 2, 0.5f},          {wide.get(), 2, root.minZ[0]},   {wide.get(), 2, root.maxZ[0]},
                 {binary.get(), 1, 0.5f},        {binary.get(), 1, root.maxY[0]}, {binary.get(), 2, 0.5f},
                 {binary.get(), 2, root.maxZ[0]}};
    for (const Case& c : cases) {
        set.visits.clear();
        Intersection hit;
        bool found;
        Vec3f origin(-3, 0.5f, 0.5f), direction(1, 0, 0);
        origin[c.axis] = c.plane;
        direction[c.axis] = -1e-8f;
        query(*c.accel, segment(origin, direction), hit, found);
        EXPECT_NE(std::find(set.visits.begin(), set.visits.end(), 0u), set.visits.end())
            << (c.accel == wide.get() ? "four-wide" : "binary") << " axis " << c.axis << " at " << c.plane;
        if (c.plane == 0.5f) {
            EXPECT_TRUE(found);
            EXPECT_EQ(hit.primitive, 0u);
        }
    }
}

namespace {

// Twelve boxes in the four xy quadrants around the z axis, three per quadrant; the
// quadrant (x > 0, y < 0) can be moved off the axis.
void quadrants(BoxSet& set, bool moveOneAway)
{
    for (int q = 0; q < 4; ++q) {
        float x0 = (q & 1) ? 0.0f : -1.0f, y0 = (q & 2) ? 0.0f : -1.0f;
        if (moveOneAway && q == 1)
            x0 = 0.2f;
        for (int i = 0; i < 3; ++i)
            set.boxes.push_back(box(x0, y0, 0, x0 + 1 - (moveOneAway && q == 1 ? 0.2f : 0.0f), y0 + 1, 1));
    }
}

// The lane whose leaf holds primitive p.
int laneOf(const MBvh_t<Simd4f>& bvh, uint32_t p)
{
    const MBvhNode& root = bvh.nodes()[0];
    for (int k = 0; k < 4; ++k)
        if (root.child[k] != 0xFFFFFFFFu && leafPrimitives(bvh, bvh.nodes()[root.child[k]]).count(p))
            return k;
    return -1;
}

} // namespace

TEST(RayMBvh, EqualEntryDistancesOrder)
{
    struct Case {
        int boxesPerSide; // 0: quadrants
        bool moveOneAway;
        int lanesEntered, firstLane;
    } cases[] = {{3, false, 2, 0}, {0, true, 3, 3}, {0, false, 4, 3}};
    for (const Case& c : cases) {
        BoxSet set;
        if (c.boxesPerSide) {
            for (int i = 0; i < c.boxesPerSide; ++i)
                set.boxes.push_back(box(-1, -1, 0, 0, 1, 1));
            for (int i = 0; i < c.boxesPerSide; ++i)
                set.boxes.push_back(box(0, -1, 0, 1, 1, 1));
        } else {
            quadrants(set, c.moveOneAway);
        }
        ref_ptr<MBvh_t<Simd4f>> bvh = buildWide(set, kSplitMedianCut);
        const MBvhNode& root = bvh->nodes()[0];
        int children = 0;
        for (int k = 0; k < 4; ++k)
            children += root.child[k] != 0xFFFFFFFFu;
        ASSERT_EQ(children, c.boxesPerSide ? 2 : 4);
        Intersection hit;
        bool found;
        query(*bvh, segment({0, 0, -5}, {0, 0, 1}), hit, found);
        ASSERT_FALSE(set.visits.empty());
        std::set<int> lanes;
        for (uint32_t p : set.visits)
            lanes.insert(laneOf(*bvh, p));
        EXPECT_EQ(int(lanes.size()), c.lanesEntered);
        EXPECT_EQ(laneOf(*bvh, set.visits.front()), c.firstLane) << c.lanesEntered << " lanes";
    }
}

namespace {

// count boxes on a jittered lattice: build tasks, uneven splits.
void jitteredLattice(BoxSet& set, int count)
{
    uint32_t state = 12345;
    auto next = [&] { return (state = state * 1664525u + 1013904223u) / 4294967296.0f; };
    for (int i = 0; i < count; ++i) {
        const float x = static_cast<float>(i % 41) + next(), y = static_cast<float>((i / 41) % 43) + next(),
                    z = static_cast<float>(i / (41 * 43)) + next();
        set.boxes.push_back(box(x, y, z, x + 0.1f + next(), y + 0.1f, z + 0.1f + next()));
    }
}

ref_ptr<MBvh_t<Simd4f>> buildOnThreads(BoxSet& set, SplitMethod method, int threads)
{
    MBvh_t<Simd4f>::setBuildThreads(threads);
    ref_ptr<MBvh_t<Simd4f>> bvh = buildWide(set, method);
    MBvh_t<Simd4f>::setBuildThreads(0);
    return bvh;
}

void expectSameBuild(const MBvh_t<Simd4f>& one, const MBvh_t<Simd4f>& many)
{
    ASSERT_EQ(one.nodes().size(), many.nodes().size());
    EXPECT_EQ(std::memcmp(one.nodes().data(), many.nodes().data(), one.nodes().size() * sizeof(MBvhNode)), 0);
    ASSERT_EQ(one.primitiveIndices().size(), many.primitiveIndices().size());
    EXPECT_TRUE(
        std::equal(one.primitiveIndices().begin(), one.primitiveIndices().end(), many.primitiveIndices().begin()));
}

} // namespace

namespace {
// While set, this test program starts no threads, as a system out of them.
std::atomic<bool> gNoThreads{false};
// Threads this test program has started.
std::atomic<int> gThreadsStarted{0};
} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gNoThreads.load())
        return EAGAIN;
    const int result = create(thread, attr, routine, arg);
    if (result == 0)
        ++gThreadsStarted;
    return result;
}

// A build that may use threads where none can be started (each start throws) runs its tasks
// on the waiting threads: the same tree, not a failed mesh; and the shares it took come
// back, so a later build on threads still gives the same tree.
TEST(RayMBvh, ABuildWhereNoThreadStartsIsTheSameTree)
{
    BoxSet set;
    jitteredLattice(set, 400000);
    ref_ptr<MBvh_t<Simd4f>> one = buildOnThreads(set, kSplitSAH, 1);
    gNoThreads = true;
    ref_ptr<MBvh_t<Simd4f>> none;
    try {
        none = buildOnThreads(set, kSplitSAH, 16);
    } catch (const std::exception& e) {
        gNoThreads = false;
        FAIL() << e.what();
    }
    gNoThreads = false;
    expectSameBuild(*one, *none);
    expectSameBuild(*one, *buildOnThreads(set, kSplitSAH, 16));
}

namespace {

// Throws when asked for box 0 while armed: a set whose boxes cannot all be had.
class FailingBoxes : public BoxSet {
public:
    bool armed = false;
    const BBox3f& objectBounds(uint32_t i) const override
    {
        if (armed && i == 0)
            throw std::runtime_error("box 0 is not to be had");
        return BoxSet::objectBounds(i);
    }
};

} // namespace

namespace {

// The next build on two threads starts a thread besides the caller's (no share was lost) and
// builds the same tree as one thread.
void expectSharesBack(RayTest::BoxSet& set)
{
    const int before = gThreadsStarted.load();
    const ref_ptr<MBvh_t<Simd4f>> built = buildWide(set, kSplitSAH);
    const int started = gThreadsStarted.load() - before;
    MBvh_t<Simd4f>::setBuildThreads(0);
    EXPECT_GT(started, 0);
    expectSameBuild(*built, *buildOnThreads(set, kSplitSAH, 1));
}

} // namespace
// A build that fails where no thread starts, after it has handed work to a task that was to
// run on the waiting thread, gives that task's share back: the next build still has a thread
// besides the caller's.
TEST(RayMBvh, AFailedBuildWhereNoThreadStartsGivesItsSharesBack)
{
    FailingBoxes set;
    jitteredLattice(set, 400000);
    MBvh_t<Simd4f>::setBuildThreads(2);
    set.armed = true;
    gNoThreads = true;
    EXPECT_THROW(buildWide(set, kSplitSAH), std::runtime_error);
    gNoThreads = false;
    set.armed = false;
    expectSharesBack(set);
}

namespace {

// Fails its allocation number failAt (counting from 0) and answers every other one.
class FailingManager : public MemoryManager {
public:
    std::atomic<int> calls{0};
    int failAt = -1;
    void* allocate(uint64_t size) override
    {
        if (calls++ == failAt)
            return nullptr;
        void* p = nullptr;
        return posix_memalign(&p, 32, size ? size : 1) == 0 ? p : nullptr;
    }
    void deallocate(void* p) override { std::free(p); }
};

} // namespace

// A threaded build whose memory runs out at any of its allocations reports it and keeps the
// tree it had: every block comes back (the leak checker says so) and so does every thread
// share, so that the next build still has a thread besides the caller's.
TEST(RayMBvh, ABuildRunningOutOfMemoryAnywhereGivesEverythingBack)
{
    BoxSet set;
    jitteredLattice(set, 150000);
    MBvh_t<Simd4f>::setBuildThreads(2);
    FailingManager manager;
    int failures = 0;
    for (int at = 0;; ++at) {
        manager.calls = 0;
        manager.failAt = at;
        setMemoryManager(&manager);
        bool failed = false;
        try {
            const ref_ptr<MBvh_t<Simd4f>> bvh = buildWide(set, kSplitSAH);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        setMemoryManager(nullptr);
        if (!failed)
            break;
        ++failures;
        ASSERT_LT(at, 1000);
    }
    EXPECT_GT(failures, 2);
    expectSharesBack(set);
}

// Large enough for tasks started inside other tasks, several grafted in side by side, and
// for a node's two halves split at once: the same groups, and the subtrees put back in the
// single thread's order.
TEST(RayMBvh, NestedBuildTasksKeepTheTree)
{
    BoxSet set;
    jitteredLattice(set, 400000);
    expectSameBuild(*buildOnThreads(set, kSplitSAH, 1), *buildOnThreads(set, kSplitSAH, 16));
}

// Large sets are built by several threads; the tree is the one a single thread builds, node
// for node, and still a four-wide hierarchy over every primitive once.
TEST(RayMBvh, ThreadCountDoesNotChangeTheTree)
{
    BoxSet set;
    jitteredLattice(set, 70000);
    for (SplitMethod method : {kSplitSAH, kSplitMedianCut}) {
        ref_ptr<MBvh_t<Simd4f>> one = buildOnThreads(set, method, 1);
        ref_ptr<MBvh_t<Simd4f>> many = buildOnThreads(set, method, 8);
        expectSameBuild(*one, *many);
        ASSERT_EQ(one->primitiveIndices().size(), set.boxes.size());
        std::vector<uint32_t> sorted(one->primitiveIndices().begin(), one->primitiveIndices().end());
        std::sort(sorted.begin(), sorted.end());
        for (uint32_t i = 0; i < sorted.size(); ++i)
            ASSERT_EQ(sorted[i], i);
        // A ray from inside a box reaches it: the far limit drops to 0 at the first hit, and
        // boxes entered at 0 are still tested.
        for (uint32_t i = 0; i < set.boxes.size(); i += 997) {
            const BBox3f& b = set.boxes[i];
            set.visits.clear();
            Intersection hit;
            bool found = false;
            const Vec3f c = b.center();
            query(*many, segment(c, Vec3f(0, 0, 1)), hit, found);
            EXPECT_TRUE(std::find(set.visits.begin(), set.visits.end(), i) != set.visits.end()) << i;
        }
    }
}
