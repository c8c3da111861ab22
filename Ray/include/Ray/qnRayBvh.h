#pragma once

// Binary bounding-volume hierarchy over any primitive set, built by median cut or by the
// binned surface-area heuristic and flattened into 32-byte nodes that the query walks
// nearer child first with a deferred-node stack of 100 entries on the call stack.

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayMemory.h>

namespace Quennel {
namespace Ray {

namespace Split {
struct RunBounds;
}

enum SplitMethod : int { kSplitMedianCut = 0, kSplitSAH = 1 };

struct BvhNode {
    Vec3f boxMin;
    Vec3f boxMax;
    // Leaf: 0x80000000 | first entry. Interior: left child index (low 29 bits) or 0xFFFFFFFF.
    uint32_t word0;
    // Leaf: primitive count. Interior: right child index (low 29 bits) | axis << 30, or 0xFFFFFFFF.
    uint32_t word1;

    bool isLeaf() const { return (word0 & 0x80000000u) != 0; }
};
static_assert(sizeof(BvhNode) == 32, "flattened binary node");

// A primitive's box and index while a hierarchy is built: the builders partition these in
// place, so that every pass over a run reads contiguous memory.
struct alignas(16) BuildRef {
    BBox3f box;
    uint32_t index;
    uint32_t unused;
};
static_assert(sizeof(BuildRef) == 32, "two four-float loads a box");

// Whether the surface-area builds bin long runs with 256-bit instructions on processors that
// have them (the default). The trees are the same either way; not while a build runs.
void setWideBuildBins(bool on);
bool wideBuildBins();
// Whether those builds bin long runs with 512-bit instructions where the processor has them
// (the default) while wide bins are on. The trees are the same either way.
void setBuildBins512(bool on);
bool buildBins512();

struct BvhBuildNode {
    BBox3f box;
    bool leaf = false;
    BvhBuildNode* left = nullptr;
    BvhBuildNode* right = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t axis = 0;
};

class Bvh : public IAcceleration {
public:
    // Deferred entries of a query.
    static constexpr int kStackSize = 100;
    // Depth at which a run becomes one leaf, so that a query never defers more than
    // kStackSize nodes (one per interior level).
    static constexpr int kMaxDepth = 99;

    // pool: an empty build-node array owned by the caller. The set must outlive the result.
    static ref_ptr<Bvh> build(LibraryArray<BvhBuildNode>& pool, IObjQuerry* set, SplitMethod method);

    bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const override;

    const LibraryArray<BvhNode>& nodes() const { return m_nodes; }
    const LibraryArray<uint32_t>& primitiveIndices() const { return m_indices; }

private:
    BvhBuildNode* buildNode(LibraryArray<BvhBuildNode>& pool, uint32_t begin, uint32_t count, SplitMethod method,
                            int depth);
    // buildNode of a plain run by the surface-area method, whose bounds are known; scratch:
    // Split::scratchWords(count) words.
    BvhBuildNode* buildPlain(LibraryArray<BvhBuildNode>& pool, uint32_t begin, uint32_t count,
                             const Split::RunBounds& bounds, int depth, uint64_t* scratch);

    LibraryArray<BvhNode> m_nodes;
    LibraryArray<uint32_t> m_indices;
    IObjQuerry* m_set = nullptr;
    const BvhNode* m_root = nullptr;
    BuildRef* m_refs = nullptr; // during build only
    bool m_plainBoxes = false;  // every box non-empty and finite: the builder's vector path
};

} // namespace Ray
} // namespace Quennel
