/*
 * Checks the arena that closure nodes are allocated from, then the operators that build closure
 * trees in it. The arena tests install a recording manager, so the block sizes and the order in
 * which blocks are reused can be compared exactly. The closure tests compare handles and root
 * pointers: copies share one handle, so an operator either rewrites the root seen by every copy or
 * returns a closure with a handle of its own. Roots are therefore saved before the operators run.
 */
#include <Ray/qnRayClosure.h>
#include <Ray/qnRayMemory.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace Quennel::Ray;

namespace {

// Records the sizes of the blocks asked for (payload plus the aligned allocation's 71).
class BlockManager : public MemoryManager {
public:
    // One entry per request, in order and never removed on deallocation, so its length counts
    // requests, not live blocks.
    std::vector<uint64_t> sizes;
    void* allocate(uint64_t size) override
    {
        sizes.push_back(size);
        void* p = nullptr;
        return posix_memalign(&p, 32, size) == 0 ? p : nullptr;
    }
    void deallocate(void* p) override { std::free(p); }
};

// Declare it after the manager and before any arena: destruction runs in reverse, so the arena
// goes while its manager is still installed. The destructor sets null rather than the previous
// manager, so scopes do not nest.
struct ManagerScope {
    explicit ManagerScope(MemoryManager* m) { setMemoryManager(m); }
    ~ManagerScope() { setMemoryManager(nullptr); }
};

// Null for a null node or another kind, so a test can assert the node's kind before it reads the
// fields.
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
    // The kind must be known to be Leaf before this cast, because brdfKind is read through
    // ClosureLeaf.
    auto* leaf = static_cast<const ClosureLeaf*>(n);
    return leaf->brdfKind == BRDFKind::SolidColor ? static_cast<const ClosureSolidColor*>(n) : nullptr;
}

} // namespace

TEST(MemoryArena, LargeRequestGetsABlockOfItsOwnSize)
{
    BlockManager manager;
    ManagerScope scope(&manager);
    MemoryArena arena(32768);
    // The constructor takes its first block at once, before any allocate call.
    ASSERT_EQ(manager.sizes.size(), 1u);
    EXPECT_EQ(manager.sizes[0], 32768u + 71u);
    void* first = arena.currentBlock();
    // 40000 exceeds the 32768 block size, so the untouched first block moves to the filled list
    // and the new one becomes current.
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
    // 1000 of 1024 bytes leaves 24, so each further request of 1000 needs another block: b0 and b1
    // end up filled and b2 current.
    arena.allocate(1000);
    arena.allocate(1000);
    void* b1 = arena.currentBlock();
    arena.allocate(1000);
    void* b2 = arena.currentBlock();
    ASSERT_EQ(manager.sizes.size(), 3u);
    // The current block b2 stays current and the filled ones become spares, handed out in the
    // order they were filled: b0, then b1.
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
    // Three blocks at first plus this one: the allocations after the first reset took no new
    // block.
    EXPECT_EQ(manager.sizes.size(), 4u);
}

TEST(Closure, SharedWeightChangesEveryCopyMemberWeightDoesNot)
{
    MemoryArena arena;
    Closure c(arena, makeLambertian(arena, Vec3f(0, 0, 1)));
    const ClosureNode* leaf = c.root();
    Closure copy = c;

    // A factor on the right builds a separate handle and leaves the root of c alone.
    Closure member = c * 0.5f;
    EXPECT_EQ(c.root(), leaf);
    ASSERT_NE(asWeight(member.root()), nullptr);
    EXPECT_NE(member.handle(), c.handle());

    // A factor on the left writes a weight node into the shared handle, so copy sees it too.
    Closure shared = 0.5f * c;
    EXPECT_EQ(shared.handle(), c.handle());
    const ClosureWeight* w = asWeight(copy.root());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->weight, Vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(w->child, leaf);

    Closure divided = copy / Vec3f(2, 4, 8);
    // The weight is 1/2, 1/4, 1/8, not multiplied by the 0.5 already below it, which would give
    // 0.25 first: weights stack as nodes.
    EXPECT_EQ(asWeight(divided.root())->weight, Vec3f(0.5f, 0.25f, 0.125f));
    copy *= Vec3f(1, 2, 3);
    EXPECT_EQ(asWeight(c.root())->weight, Vec3f(1, 2, 3));
}

TEST(Closure, EmptyClosureOperations)
{
    MemoryArena arena;
    const uint64_t before = arena.used();
    Closure e(arena, nullptr);
    // Even an empty closure takes arena space for its handle, so later growth is measured from
    // here.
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

    // The empty closure has an arena but no root; the default-constructed one has no arena either.
    // Both must act as zero.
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
    // l shared a's handle in the loop, so a stray node added through l would show here.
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
    // Unlike += above, this must not adopt a's handle, or the negation would reach a.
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

    // The colour is negated inside its leaf, with no -1 weight node as for a closure operand.
    Closure minusColor = a - Vec3f(1, 2, 3);
    EXPECT_EQ(asColor(asAdd(minusColor.root())->second)->color, Vec3f(-1, -2, -3));
    Closure shared = Vec3f(1, 0, 0) + a;
    EXPECT_EQ(shared.handle(), a.handle());
    EXPECT_EQ(asAdd(a.root())->first, ra);
    a += b;
    EXPECT_EQ(asAdd(a.root())->second, rb);
}
