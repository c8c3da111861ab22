#pragma once

// Four-wide bounding-volume hierarchy: every node holds the boxes of up to four children
// as six four-lane vectors, tested at once; children are visited nearest first and
// deferred entries carry their entry distance.

#include <Ray/qnRayBvh.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Quennel {
namespace Ray {

namespace Split {
struct RunBounds;
}

// Read with aligned four-float loads: library arrays are 32-byte aligned.
struct alignas(16) MBvhNode {
    float minX[4];
    float maxX[4];
    float minY[4];
    float maxY[4];
    float minZ[4];
    float maxZ[4];
    // Interior: child node index (low 30 bits) or 0xFFFFFFFF for an empty slot.
    // Leaf: word 0 = 0x80000000 | first entry, word 1 = count, words 2 and 3 = 0.
    uint32_t child[4];

    // Left unset: the builder writes every field, and sizing the node array then touches no
    // memory.
    MBvhNode() {}

    bool isLeaf() const { return (child[0] & 0xC0000000u) == 0x80000000u; }
};
static_assert(sizeof(MBvhNode) == 112, "flattened four-wide node");

// Room for the four children this instantiation uses: a smaller pool to touch.
struct MBvhBuildNode {
    BBox3f box;
    bool leaf = false;
    MBvhBuildNode* children[4] = {};
    uint32_t first = 0;
    uint32_t count = 0;
};

// The nodes one build task writes (defined with the builder).
struct MBvhFlatTask;

template <typename V> class MBvh_t : public IAcceleration {
public:
    static constexpr int kStackSize = 100;
    // Interior levels a path may hold: each defers at most three entries, so 33 levels
    // (and the four pushed at the last of them) fit in kStackSize.
    static constexpr int kMaxDepth = 33;

    // pool: an empty build-node array owned by the caller, left empty: the build writes the
    // flat nodes directly (buildNode is the pointer-tree form of the same step). The set must
    // outlive the result.
    static ref_ptr<MBvh_t> build(LibraryArray<MBvhBuildNode>& pool, IObjQuerry* set, SplitMethod method);

    // Threads that builds of large sets may use at once, the caller's included; 0 for every
    // hardware thread (the default). Not while a build runs. The tree does not depend on it.
    static void setBuildThreads(int threads);

    bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const override;

    const LibraryArray<MBvhNode>& nodes() const { return m_nodes; }
    const LibraryArray<uint32_t>& primitiveIndices() const { return m_indices; }

    MBvhBuildNode* buildNode(LibraryArray<MBvhBuildNode>& pool, uint32_t begin, uint32_t count, SplitMethod method,
                             int depth);

private:
    // Splits a node's run into up to four groups as buildNode does and returns their number;
    // 1 makes the node a leaf.
    int childGroups(uint32_t begin, uint32_t count, SplitMethod method, int depth, uint32_t start[4],
                    uint32_t size[4]) const;
    // childGroups of a plain run by the surface-area method, whose bounds are known: also
    // gives each group's bounds. scratch: Split::scratchWords(count) words of the calling
    // thread.
    int childGroupsPlain(uint32_t begin, uint32_t count, const Split::RunBounds& bounds, int depth, uint32_t start[4],
                         uint32_t size[4], Split::RunBounds groupBounds[4], uint64_t* scratch) const;
    MBvhBuildNode* buildPlain(LibraryArray<MBvhBuildNode>& pool, uint32_t begin, uint32_t count,
                              const Split::RunBounds& bounds, int depth, uint64_t* scratch);
    // buildNode's steps writing flat nodes straight into the task's array, in creation order;
    // returns the node's place there. Large groups go to tasks of their own on other threads
    // (grafted in at assembly, so the tree is the same). bounds: those of a plain run built by
    // the surface-area method, else null; scratch: the task's, grown as needed.
    uint32_t buildFlat(std::deque<MBvhFlatTask>& tasks, std::mutex& taskLock, MBvhFlatTask& task, uint32_t begin,
                       uint32_t count, SplitMethod method, int depth, const Split::RunBounds* bounds,
                       std::vector<uint64_t>& scratch);

    LibraryArray<MBvhNode> m_nodes;
    LibraryArray<uint32_t> m_indices;
    IObjQuerry* m_set = nullptr;
    const MBvhNode* m_root = nullptr;
    BuildRef* m_refs = nullptr; // during build only
    bool m_plainBoxes = false;  // every box non-empty and finite: the builder's vector path
};

extern template class MBvh_t<Simd4f>;

} // namespace Ray
} // namespace Quennel
