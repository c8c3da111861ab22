/*
 * Builds trees of weighted surface responses in arena memory and gives them arithmetic operators.
 * A Closure refers to a handle holding a root and its arena: the binary member operators make a
 * new handle over the existing nodes, while the compound ones replace the root in the handle,
 * which shows in each Closure using that handle. Nodes are shared between trees and never freed
 * singly, so closures must not be used after their arena is reset or destroyed. MemoryArena carves
 * allocations from blocks and keeps filled ones for reuse.
 */
#include <Ray/qnRayClosure.h>
#include <Ray/qnRayMemory.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Quennel {
namespace Ray {

namespace {

void* takeBlock(uint64_t size)
{
    // Throwing here spares the callers a null test.
    void* block = memAllocAligned(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

template <typename N> N* makeNode(MemoryArena& arena, ClosureNodeKind kind)
{
    // No constructor runs: a node is zeroed bytes plus the fields set by hand, so a field left out
    // reads as zero or null.
    N* node = static_cast<N*>(allocateZeroed(arena, sizeof(N)));
    node->kind = kind;
    return node;
}

template <typename N> N* makeLeafOf(MemoryArena& arena, BRDFKind kind)
{
    N* leaf = makeNode<N>(arena, ClosureNodeKind::Leaf);
    leaf->brdfKind = kind;
    return leaf;
}

ClosureHandle* makeHandle(MemoryArena& arena, ClosureNode* root)
{
    // The handle lies in the same arena as the nodes and has the same lifetime.
    ClosureHandle* h = static_cast<ClosureHandle*>(allocateZeroed(arena, sizeof(ClosureHandle)));
    h->root = root;
    h->arena = &arena;
    return h;
}

// Components are not tested for zero; dividing by one gives an infinite weight.
Vec3f reciprocal(const Vec3f& c) { return {1.0f / c.x, 1.0f / c.y, 1.0f / c.z}; }

const Vec3f kMinusOne(-1.0f, -1.0f, -1.0f);

} // namespace

// The first block is taken here, so m_current is valid from the start.
MemoryArena::MemoryArena(uint64_t blockSize) : m_blockSize(blockSize) { m_current = takeBlock(blockSize); }

MemoryArena::~MemoryArena()
{
    memFreeAligned(m_current);
    for (void* b : m_filled)
        memFreeAligned(b);
    for (void* b : m_spare)
        memFreeAligned(b);
}

void* MemoryArena::allocate(uint64_t size)
{
    // The rest of a block is given up when a request does not fit: with blocks of 1024 bytes and
    // 1000 used, a request for 64 moves to another block and leaves 24 unused.
    if (m_used + size > m_blockSize) {
        void* block;
        if (m_spare.empty()) {
            block = takeBlock(std::max(m_blockSize, size));
        } else if (m_blockSize >= size) {
            // Blocks are made with at least m_blockSize bytes, so any spare one fits a request up
            // to that size. A larger request gets a block of its own.
            block = m_spare.back();
            m_spare.pop_back();
        } else {
            block = takeBlock(size);
        }
        m_filled.push_back(m_current);
        m_current = block;
        m_used = 0;
    }
    void* p = static_cast<char*>(m_current) + m_used;
    // After an oversized request m_used exceeds m_blockSize, which sends the next one to another
    // block.
    m_used += size;
    return p;
}

// Makes the memory available again without freeing it; what was allocated before will be
// overwritten. The current block stays current.
void MemoryArena::reset()
{
    m_used = 0;
    // Going backwards leaves the block filled first at the end of m_spare, where allocate takes it
    // first.
    for (auto it = m_filled.rbegin(); it != m_filled.rend(); ++it)
        m_spare.push_back(*it);
    m_filled.clear();
}

void* allocateZeroed(MemoryArena& arena, uint64_t size)
{
    // Rounds up to a multiple of 8, so that 20 becomes 24. Requests made through here keep the
    // following offset aligned for pointers.
    const uint64_t rounded = (size + 7) & ~uint64_t(7);
    void* p = arena.allocate(rounded);
    std::memset(p, 0, rounded);
    return p;
}

ClosureNode* makeLeaf(MemoryArena& arena, BRDFKind kind) { return makeLeafOf<ClosureLeaf>(arena, kind); }

ClosureNode* makeLambertian(MemoryArena& arena, const Vec3f& normal)
{
    auto* leaf = makeLeafOf<ClosureLambertian>(arena, BRDFKind::Lambertian);
    leaf->normal = normal;
    return leaf;
}

ClosureNode* makeReflection(MemoryArena& arena, const Vec3f& normal, const Vec3f& geometricNormal, float parameter)
{
    auto* leaf = makeLeafOf<ClosureReflection>(arena, BRDFKind::Reflection);
    leaf->normal = normal;
    leaf->geometricNormal = geometricNormal;
    leaf->parameter = parameter;
    return leaf;
}

ClosureNode* makePhong(MemoryArena& arena, const Vec3f& normal, float exponent)
{
    auto* leaf = makeLeafOf<ClosurePhong>(arena, BRDFKind::Phong);
    leaf->normal = normal;
    leaf->exponent = exponent;
    return leaf;
}

ClosureNode* makeSolidColor(MemoryArena& arena, const Vec3f& color)
{
    auto* leaf = makeLeafOf<ClosureSolidColor>(arena, BRDFKind::SolidColor);
    leaf->color = color;
    return leaf;
}

ClosureNode* makeWeight(MemoryArena& arena, const Vec3f& weight, ClosureNode* child)
{
    auto* node = makeNode<ClosureWeight>(arena, ClosureNodeKind::Weight);
    node->weight = weight;
    node->child = child;
    return node;
}

ClosureNode* makeAdd(MemoryArena& arena, ClosureNode* first, ClosureNode* second)
{
    auto* node = makeNode<ClosureAdd>(arena, ClosureNodeKind::Add);
    node->first = first;
    node->second = second;
    return node;
}

ClosureNode* makeChannels(MemoryArena& arena, const ChannelMap* map, ClosureNode* child)
{
    auto* node = makeNode<ClosureChannels>(arena, ClosureNodeKind::Channels);
    node->map = map;
    node->child = child;
    return node;
}

Closure::Closure(MemoryArena& arena, ClosureNode* root) : m_handle(makeHandle(arena, root)) {}

Closure Closure::withChannels(const ChannelMap* map) const
{
    if (!map || empty())
        return *this;
    // The new node sits above the old root under a new handle, so this closure keeps its own tree
    // unchanged.
    return Closure(*arena(), makeChannels(*arena(), map, root()));
}

Closure Closure::weighted(const Vec3f& w) const
{
    if (empty())
        return *this;
    return Closure(*arena(), makeWeight(*arena(), w, root()));
}

Closure& Closure::weightInPlace(const Vec3f& w)
{
    // The old root becomes the child of the new weight, so repeated scaling adds a level to the
    // tree each time rather than merging factors.
    if (!empty())
        m_handle->root = makeWeight(*arena(), w, root());
    return *this;
}

Closure Closure::operator*(float w) const { return weighted(Vec3f(w, w, w)); }
Closure Closure::operator*(const Vec3f& color) const { return weighted(color); }
Closure Closure::operator/(float w) const
{
    const float r = 1.0f / w;
    return weighted(Vec3f(r, r, r));
}
Closure Closure::operator/(const Vec3f& color) const { return weighted(reciprocal(color)); }
Closure& Closure::operator*=(float w) { return weightInPlace(Vec3f(w, w, w)); }
Closure& Closure::operator*=(const Vec3f& color) { return weightInPlace(color); }
Closure& Closure::operator/=(float w)
{
    const float r = 1.0f / w;
    return weightInPlace(Vec3f(r, r, r));
}
Closure& Closure::operator/=(const Vec3f& color) { return weightInPlace(reciprocal(color)); }

Closure operator+(const Closure& a, const Closure& b)
{
    // Adding an empty closure costs no node; the other operand is returned as it is.
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    // The sum is made in a's arena but points at b's nodes, so if the arenas differ, b's has to
    // live as long as the result.
    return Closure(*a.arena(), makeAdd(*a.arena(), a.root(), b.root()));
}

Closure Closure::operator-(const Closure& other) const
{
    if (other.empty())
        return *this;
    if (empty())
        return other * -1.0f;
    MemoryArena& a = *arena();
    // There is no subtraction node: a - b is stored as a plus b under a weight of -1.
    return Closure(a, makeAdd(a, root(), makeWeight(a, kMinusOne, other.root())));
}

Closure& Closure::operator+=(const Closure& other)
{
    if (other.empty())
        return *this;
    // Nothing is copied: both closures now use one handle, and a later compound operator on either
    // changes the root for both.
    if (empty())
        m_handle = other.m_handle;
    else
        m_handle->root = makeAdd(*arena(), root(), other.root());
    return *this;
}

Closure& Closure::operator-=(const Closure& other)
{
    if (other.empty())
        return *this;
    // Unlike +=, this gets a handle of its own from the multiplication.
    if (empty()) {
        *this = other * -1.0f;
    } else {
        MemoryArena& a = *arena();
        m_handle->root = makeAdd(a, root(), makeWeight(a, kMinusOne, other.root()));
    }
    return *this;
}

Closure Closure::operator+(const Vec3f& color) const
{
    // A null closure has no arena to make the leaf in.
    if (!m_handle)
        return *this;
    MemoryArena& a = *arena();
    ClosureNode* leaf = makeSolidColor(a, color);
    // A closure may have a handle and yet be empty. It still has an arena, and the colour leaf
    // alone becomes the root.
    return Closure(a, empty() ? leaf : makeAdd(a, root(), leaf));
}

// The colour itself is negated, so no weight node is needed.
Closure Closure::operator-(const Vec3f& color) const { return *this + -color; }

Closure& Closure::operator+=(const Vec3f& color)
{
    if (!m_handle)
        return *this;
    MemoryArena& a = *arena();
    ClosureNode* leaf = makeSolidColor(a, color);
    if (empty())
        m_handle = makeHandle(a, leaf);
    else
        m_handle->root = makeAdd(a, root(), leaf);
    return *this;
}

Closure& Closure::operator-=(const Vec3f& color) { return *this += -color; }

Closure operator*(float w, const Closure& c) { return Vec3f(w, w, w) * c; }

Closure operator*(const Vec3f& color, const Closure& c)
{
    if (c.empty())
        return c;
    c.handle()->root = makeWeight(*c.arena(), color, c.root());
    return c;
}

Closure operator+(const Vec3f& color, const Closure& c)
{
    Closure r = c;
    r += color;
    return r;
}

} // namespace Ray
} // namespace Quennel
