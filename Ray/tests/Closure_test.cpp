#include <Ray/qnRayBRDF.h>
#include <Ray/qnRayMemory.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace Quennel::Ray;

namespace {

// Records the sizes of the blocks asked for (payload plus the aligned allocation's 71).
class BlockManager : public MemoryManager {
public:
    std::vector<uint64_t> sizes;
    void* allocate(uint64_t size) override
    {
        sizes.push_back(size);
        void* p = nullptr;
        return posix_memalign(&p, 32, size) == 0 ? p : nullptr;
    }
    void deallocate(void* p) override { std::free(p); }
};

struct ManagerScope {
    explicit ManagerScope(MemoryManager* m) { setMemoryManager(m); }
    ~ManagerScope() { setMemoryManager(nullptr); }
};

const ClosureWeight* asWeight(const ClosureNode* n)
{
    return n && n->kind == ClosureNodeKind::Weight ? static_cast<const ClosureWeight*>(n) : nullptr;
}
const ClosureAdd* asAdd(const ClosureNode* n)
{
    return n && n->kind == ClosureNodeKind::Add ? static_cast<const ClosureAdd*>(n) : nullptr;
}
const ClosureSolidColor* asColor(const ClosureNode* n)
{
    if (!n || n->kind != ClosureNodeKind::Leaf)
        return nullptr;
    auto* leaf = static_cast<const ClosureLeaf*>(n);
    return leaf->brdfKind == BRDFKind::SolidColor ? static_cast<const ClosureSolidColor*>(n) : nullptr;
}

} // namespace

TEST(MemoryArena, LargeRequestGetsABlockOfItsOwnSize)
{
    BlockManager manager;
    ManagerScope scope(&manager);
    MemoryArena arena(32768);
    ASSERT_EQ(manager.sizes.size(), 1u);
    EXPECT_EQ(manager.sizes[0], 32768u + 71u);
    void* first = arena.currentBlock();
    char* p = static_cast<char*>(arena.allocate(40000));
    ASSERT_EQ(manager.sizes.size(), 2u);
    EXPECT_EQ(manager.sizes[1], 40000u + 71u);
    EXPECT_EQ(p, arena.currentBlock());
    EXPECT_EQ(arena.used(), 40000u);
    ASSERT_EQ(arena.filledBlocks().size(), 1u);
    EXPECT_EQ(arena.filledBlocks()[0], first);
    // Not aligned within a block: each request starts where the last ended.
    char* q = static_cast<char*>(arena.allocate(0));
    (void)q;
    MemoryArena small(64);
    char* a = static_cast<char*>(small.allocate(3));
    char* b = static_cast<char*>(small.allocate(5));
    EXPECT_EQ(b, a + 3);
}

TEST(MemoryArena, ResetReusesTheFirstFilledBlockFirst)
{
    BlockManager manager;
    ManagerScope scope(&manager);
    MemoryArena arena(1024);
    void* b0 = arena.currentBlock();
    arena.allocate(1000);
    arena.allocate(1000);
    void* b1 = arena.currentBlock();
    arena.allocate(1000);
    void* b2 = arena.currentBlock();
    ASSERT_EQ(manager.sizes.size(), 3u);
    arena.reset();
    EXPECT_EQ(arena.used(), 0u);
    EXPECT_EQ(arena.currentBlock(), b2);
    ASSERT_EQ(arena.spareBlocks().size(), 2u);
    EXPECT_EQ(arena.allocate(1000), b2);
    EXPECT_EQ(arena.allocate(1000), b0);
    EXPECT_EQ(arena.allocate(1000), b1);
    // A spare block is too small for a request beyond the block size: a new exact block.
    arena.reset();
    arena.allocate(5000);
    EXPECT_EQ(manager.sizes.back(), 5000u + 71u);
    EXPECT_EQ(manager.sizes.size(), 4u);
}

TEST(Closure, SharedWeightChangesEveryCopyMemberWeightDoesNot)
{
    MemoryArena arena;
    Closure c(arena, makeLambertian(arena, Vec3f(0, 0, 1)));
    const ClosureNode* leaf = c.root();
    Closure copy = c;

    Closure member = c * 0.5f;
    EXPECT_EQ(c.root(), leaf);
    ASSERT_NE(asWeight(member.root()), nullptr);
    EXPECT_NE(member.handle(), c.handle());

    Closure shared = 0.5f * c;
    EXPECT_EQ(shared.handle(), c.handle());
    const ClosureWeight* w = asWeight(copy.root());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->weight, Vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(w->child, leaf);

    Closure divided = copy / Vec3f(2, 4, 8);
    EXPECT_EQ(asWeight(divided.root())->weight, Vec3f(0.5f, 0.25f, 0.125f));
    copy *= Vec3f(1, 2, 3);
    EXPECT_EQ(asWeight(c.root())->weight, Vec3f(1, 2, 3));
}

TEST(Closure, EmptyClosureOperations)
{
    MemoryArena arena;
    const uint64_t before = arena.used();
    Closure e(arena, nullptr);
    const uint64_t afterHandle = arena.used();
    EXPECT_GT(afterHandle, before);
    EXPECT_TRUE(e.empty());

    // Weighting or dividing an empty closure makes no node.
    Closure w = e * 2.0f;
    EXPECT_EQ(w.handle(), e.handle());
    e *= 3.0f;
    e /= Vec3f(1, 2, 3);
    Closure s = 4.0f * e;
    EXPECT_EQ(s.handle(), e.handle());
    EXPECT_EQ(arena.used(), afterHandle);
    EXPECT_TRUE(e.empty());

    // Adding a colour to an empty closure roots it at that one leaf.
    e += Vec3f(0.1f, 0.2f, 0.3f);
    const ClosureSolidColor* leaf = asColor(e.root());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->color, Vec3f(0.1f, 0.2f, 0.3f));
    EXPECT_EQ(e.arena(), &arena);
}

TEST(Closure, EmptyAndNullOperandsMakeNoDanglingNodes)
{
    MemoryArena arena;
    Closure a(arena, makeLambertian(arena, Vec3f(0, 0, 1)));
    const ClosureNode* root = a.root();
    Closure empty(arena, nullptr);
    Closure null;
    ChannelMap map;

    for (const Closure* right : {&empty, &null}) {
        Closure l = a;
        l += *right;
        EXPECT_EQ(l.root(), root);
        l -= *right;
        EXPECT_EQ(l.root(), root);
        EXPECT_EQ((a + *right).root(), root);
        EXPECT_EQ((a - *right).root(), root);
        EXPECT_EQ((*right + a).root(), root);
        EXPECT_TRUE(right->withChannels(&map).empty());
    }
    EXPECT_EQ(a.root(), root);

    // Empty left: + gives the right, += takes its handle, - and -= give its negation.
    Closure l1(arena, nullptr);
    l1 += a;
    EXPECT_EQ(l1.handle(), a.handle());
    Closure neg = Closure(arena, nullptr) - a;
    ASSERT_NE(asWeight(neg.root()), nullptr);
    EXPECT_EQ(asWeight(neg.root())->weight, Vec3f(-1, -1, -1));
    EXPECT_EQ(asWeight(neg.root())->child, root);
    Closure l2(arena, nullptr);
    l2 -= a;
    EXPECT_EQ(asWeight(l2.root())->child, root);
    EXPECT_EQ(a.root(), root);

    // A colour operator on a null closure has no arena: it stays null.
    Closure n;
    n += Vec3f(1, 1, 1);
    EXPECT_TRUE(n.isNull());
    EXPECT_TRUE((n + Vec3f(1, 1, 1)).isNull());
    EXPECT_TRUE((Vec3f(1, 1, 1) + n).isNull());
    EXPECT_TRUE((n * 2.0f).isNull());
}

TEST(Closure, AddAndSubtract)
{
    MemoryArena arena;
    Closure a(arena, makeLambertian(arena, Vec3f(0, 0, 1)));
    Closure b(arena, makeLeaf(arena, BRDFKind::Emission));
    const ClosureNode *ra = a.root(), *rb = b.root();
    Closure sum = a + b;
    ASSERT_NE(asAdd(sum.root()), nullptr);
    EXPECT_EQ(asAdd(sum.root())->first, ra);
    EXPECT_EQ(asAdd(sum.root())->second, rb);
    Closure diff = a - b;
    const ClosureAdd* add = asAdd(diff.root());
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->first, ra);
    EXPECT_EQ(asWeight(add->second)->weight, Vec3f(-1, -1, -1));
    EXPECT_EQ(a.root(), ra);

    Closure minusColor = a - Vec3f(1, 2, 3);
    EXPECT_EQ(asColor(asAdd(minusColor.root())->second)->color, Vec3f(-1, -2, -3));
    Closure shared = Vec3f(1, 0, 0) + a;
    EXPECT_EQ(shared.handle(), a.handle());
    EXPECT_EQ(asAdd(a.root())->first, ra);
    a += b;
    EXPECT_EQ(asAdd(a.root())->second, rb);
}

TEST(BRDFList, FlattensDepthFirstWithMultipliedWeights)
{
    MemoryArena arena;
    Closure red(arena, makeSolidColor(arena, Vec3f(1, 0, 0)));
    Closure diffuse(arena, makeLambertian(arena, Vec3f(0, 0, 1)));
    Closure c = (red + diffuse) * 0.5f;
    BRDFList list;
    list.build(c, arena);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.weights[0], Vec3f(0.5f, 0, 0));
    EXPECT_EQ(list.brdfs[0]->flags(), 256);
    EXPECT_EQ(list.weights[1], Vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(list.brdfs[1]->flags(), 4);
    EXPECT_EQ(list.channelMaps[0], nullptr);
}

TEST(BRDFList, InnerChannelMapWins)
{
    MemoryArena arena;
    ChannelMap outer{{1, 2, 3}}, inner{{4, 5, 6}};
    Closure a(arena, makeLeaf(arena, BRDFKind::Emission));
    Closure b(arena, makeLeaf(arena, BRDFKind::Holdout));
    Closure c = (a.withChannels(&inner) + b).withChannels(&outer);
    BRDFList list;
    list.build(c, arena);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.channelMaps[0], &inner);
    EXPECT_EQ(list.channelMaps[1], &outer);
    EXPECT_EQ(a.withChannels(nullptr).handle(), a.handle());
}

TEST(BRDFList, KindsAndFlags)
{
    MemoryArena arena;
    const Vec3f n(0, 0, 1);
    Closure c(arena, makeLambertian(arena, n));
    c += Closure(arena, makeReflection(arena, n, n, 1.0f));
    c += Closure(arena, makePhong(arena, n, 8.0f));
    c += Vec3f(1, 1, 1);
    c += Closure(arena, makeLeaf(arena, BRDFKind::Transparent));
    c += Closure(arena, makeLeaf(arena, BRDFKind::Emission));
    c += Closure(arena, makeLeaf(arena, BRDFKind::Holdout));
    ClosureLeaf* unknown = static_cast<ClosureLeaf*>(makeLeaf(arena, BRDFKind::Holdout));
    unknown->brdfKind = static_cast<BRDFKind>(7);
    c += Closure(arena, unknown);
    BRDFList list;
    list.build(c, arena);
    const int32_t flags[] = {4, 1, 24, 256, 32, 64, 128};
    const bool singular[] = {false, true, false, false, true, true, false};
    ASSERT_EQ(list.count, 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(list.brdfs[i]->flags(), flags[i]);
        EXPECT_EQ(list.brdfs[i]->isSingular(), singular[i]);
    }
    EXPECT_EQ(static_cast<BRDFPhong*>(list.brdfs[2])->exponent, 8.0f);
    EXPECT_EQ(static_cast<BRDFReflection*>(list.brdfs[1])->parameter, 1.0f);
}

TEST(BRDFList, LeavesBeyondCapacityAreDropped)
{
    MemoryArena arena;
    Closure c(arena, nullptr);
    for (int i = 0; i < 300; ++i)
        c += Vec3f(float(i), 0, 0);
    BRDFList list;
    list.build(c, arena);
    ASSERT_EQ(list.count, 256u);
    EXPECT_EQ(list.weights[255].x, 255.0f);
    list.addClosure(nullptr, Vec3f(1, 1, 1), nullptr);
    EXPECT_EQ(list.count, 256u);
}

TEST(BRDF, Evaluate)
{
    const Vec3f n(0, 0, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BRDFLambertian lambert(n);
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, 1.7f)), Vec3f(1, 1, 1));
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, -0.2f)), Vec3f(0, 0, 0));
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, nan)), Vec3f(0, 0, 0));
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, 0.25f)), Vec3f(0.25f, 0.25f, 0.25f));

    // wi along n mirrors onto itself: R . wo = wo.z.
    for (float e : {0.0f, 1.0f, 7.5f, -2.0f}) {
        BRDFPhong phong(n, e);
        EXPECT_EQ(phong.evaluate(Vec3f(1, 0, -0.01f), n), Vec3f(0, 0, 0));
    }
    BRDFPhong phong(n, 2.0f);
    const Vec3f p = phong.evaluate(Vec3f(0, 0, 0.5f), n);
    EXPECT_FLOAT_EQ(p.x, 0.25f);

    EXPECT_EQ(BRDFSolidColor().evaluate(n, n), Vec3f(1, 1, 1));
    EXPECT_EQ(BRDFEmission().evaluate(n, n), Vec3f(1, 1, 1));
    EXPECT_EQ(BRDFReflection(n, n, 1).evaluate(n, n), Vec3f(0, 0, 0));
    EXPECT_EQ(BRDFTransparent().evaluate(n, n), Vec3f(0, 0, 0));
    EXPECT_EQ(BRDFHoldout().evaluate(n, n), Vec3f(0, 0, 0));
}

TEST(BRDF, Sample)
{
    const Vec3f ng(0, 0, 1);
    Vec3f wi(9, 9, 9);
    EXPECT_EQ(BRDFReflection(ng, ng, 1).sample(ng, wi), Vec3f(1, 1, 1));
    EXPECT_EQ(wi, ng);

    // Shading normal tilted so that the mirror direction falls behind the surface.
    const Vec3f n = normalize(Vec3f(0.8f, 0, 0.6f));
    const Vec3f wo = normalize(Vec3f(-0.2f, 0, 1));
    BRDFReflection r(n, ng, 1);
    r.sample(wo, wi);
    const Vec3f mirror = n * (2.0f * dot(n, wo)) - wo;
    const float t = dot(ng, mirror);
    ASSERT_LT(t, 0.0f);
    const Vec3f pushed = normalize(mirror + ng * (std::fabs(t) + 0.001f));
    EXPECT_NEAR(wi.x, pushed.x, 1e-6f);
    EXPECT_NEAR(wi.z, pushed.z, 1e-6f);
    EXPECT_GT(wi.z, 0.0f);

    // Grazing: |t| <= 0.001 is pushed off as well.
    const Vec3f grazing(1, 0, 0);
    BRDFReflection flat(ng, ng, 1);
    flat.sample(grazing, wi);
    EXPECT_GT(wi.z, 0.0f);
    EXPECT_NEAR(std::sqrt(dot(wi, wi)), 1.0f, 1e-5f);

    EXPECT_EQ(BRDFTransparent().sample(wo, wi), Vec3f(1, 1, 1));
    EXPECT_EQ(wi, -wo);
    Vec3f untouched(3, 3, 3);
    EXPECT_EQ(BRDFLambertian(ng).sample(wo, untouched), Vec3f(0, 0, 0));
    EXPECT_EQ(untouched, Vec3f(3, 3, 3));
}
