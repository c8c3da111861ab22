#pragma once

// Shading closures: small trees whose leaves describe BRDFs and whose inner nodes weight,
// add or route their children to output channels. Everything lives in a per-thread bump
// arena that is reset as a whole between pixel samples; nothing is freed singly and no
// destructor runs.

#include <Ray/qnRayVector.h>

#include <cstdint>
#include <vector>

namespace Quennel {
namespace Ray {

class MemoryArena {
public:
    // Takes the first block at once. Throws std::bad_alloc when the memory manager
    // cannot supply a block.
    explicit MemoryArena(uint64_t blockSize = 32768);
    ~MemoryArena();
    MemoryArena(const MemoryArena&) = delete;
    MemoryArena& operator=(const MemoryArena&) = delete;

    // Not aligned within a block: each request starts where the previous one ended.
    void* allocate(uint64_t size);
    void reset();

    uint64_t used() const { return m_used; }
    uint64_t blockSize() const { return m_blockSize; }
    void* currentBlock() const { return m_current; }
    const std::vector<void*>& filledBlocks() const { return m_filled; }
    const std::vector<void*>& spareBlocks() const { return m_spare; }

private:
    uint64_t m_used = 0;
    uint64_t m_blockSize;
    void* m_current = nullptr;
    std::vector<void*> m_filled;
    std::vector<void*> m_spare;
};

enum class ClosureNodeKind : int32_t { Leaf = 0, Weight = 1, Add = 2, Channels = 3 };

enum class BRDFKind : int32_t {
    Lambertian = 0,
    Reflection = 1,
    Phong = 2,
    SolidColor = 3,
    Transparent = 4,
    Emission = 5,
    Holdout = 6
};

// Host output channels that receive the red, green and blue part of a flat colour.
struct ChannelMap {
    int32_t channels[3] = {0, 0, 0};
};

struct ClosureNode {
    ClosureNodeKind kind;
};

struct ClosureLeaf : ClosureNode {
    BRDFKind brdfKind;
};

struct ClosureLambertian : ClosureLeaf {
    Vec3f normal;
};

struct ClosureReflection : ClosureLeaf {
    Vec3f normal;
    Vec3f geometricNormal;
    float parameter;
};

struct ClosurePhong : ClosureLeaf {
    Vec3f normal;
    float exponent;
};

struct ClosureSolidColor : ClosureLeaf {
    Vec3f color;
};

struct ClosureWeight : ClosureNode {
    Vec3f weight;
    ClosureNode* child;
};

struct ClosureAdd : ClosureNode {
    ClosureNode* first;
    ClosureNode* second;
};

struct ClosureChannels : ClosureNode {
    const ChannelMap* map;
    ClosureNode* child;
};

struct ClosureHandle {
    ClosureNode* root;
    MemoryArena* arena;
};

// Zero-filled nodes in an arena. Sizes are rounded up to 8 bytes so that pointer fields
// of later nodes stay naturally aligned.
void* allocateZeroed(MemoryArena& arena, uint64_t size);
ClosureNode* makeLeaf(MemoryArena& arena, BRDFKind kind);
ClosureNode* makeLambertian(MemoryArena& arena, const Vec3f& normal);
ClosureNode* makeReflection(MemoryArena& arena, const Vec3f& normal, const Vec3f& geometricNormal, float parameter);
ClosureNode* makePhong(MemoryArena& arena, const Vec3f& normal, float exponent);
ClosureNode* makeSolidColor(MemoryArena& arena, const Vec3f& color);
ClosureNode* makeWeight(MemoryArena& arena, const Vec3f& weight, ClosureNode* child);
ClosureNode* makeAdd(MemoryArena& arena, ClosureNode* first, ClosureNode* second);
ClosureNode* makeChannels(MemoryArena& arena, const ChannelMap* map, ClosureNode* child);

// A pointer to a handle: copies share it and see each other's in-place changes. No handle:
// a null closure; a handle without a root: an empty closure. Operators never make a node
// with a missing child: an empty or null right operand leaves the left one as it is.
class Closure {
public:
    Closure() = default;
    explicit Closure(ClosureHandle* handle) : m_handle(handle) {}
    Closure(MemoryArena& arena, ClosureNode* root);

    bool empty() const { return !m_handle || !m_handle->root; }
    bool isNull() const { return !m_handle; }
    ClosureNode* root() const { return m_handle->root; }
    ClosureHandle* handle() const { return m_handle; }
    MemoryArena* arena() const { return m_handle ? m_handle->arena : nullptr; }

    Closure withChannels(const ChannelMap* map) const;

    Closure operator*(float w) const;
    Closure operator*(const Vec3f& color) const;
    Closure operator/(float w) const;
    Closure operator/(const Vec3f& color) const;
    Closure& operator*=(float w);
    Closure& operator*=(const Vec3f& color);
    Closure& operator/=(float w);
    Closure& operator/=(const Vec3f& color);

    Closure operator-(const Closure& other) const;
    Closure& operator+=(const Closure& other);
    Closure& operator-=(const Closure& other);

    Closure operator+(const Vec3f& color) const;
    Closure operator-(const Vec3f& color) const;
    Closure& operator+=(const Vec3f& color);
    Closure& operator-=(const Vec3f& color);

private:
    Closure weighted(const Vec3f& w) const;
    Closure& weightInPlace(const Vec3f& w);

    ClosureHandle* m_handle = nullptr;
};

Closure operator+(const Closure& a, const Closure& b);
// These rewrite the operand's own handle: every copy of it sees the new root.
Closure operator*(float w, const Closure& c);
Closure operator*(const Vec3f& color, const Closure& c);
Closure operator+(const Vec3f& color, const Closure& c);

} // namespace Ray
} // namespace Quennel
