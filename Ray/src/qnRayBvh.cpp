/*
 * Builds a two-way bounding volume hierarchy over a set of objects and traces rays through it. The
 * build splits an array of references recursively into pool nodes linked by pointers, then
 * flattens those into compact nodes that address each other by index. Leaves name ranges of the
 * reordered references, which traversal maps back to objects through m_indices. Traversal visits
 * the likely nearer child first and shortens the ray at each hit. The switches for wide build bins
 * are process-wide.
 */
#include <Ray/qnRayBvh.h>

#include "qnRaySplit.h"

#include <atomic>
#include <vector>

namespace Quennel {
namespace Ray {

namespace {

constexpr uint32_t kNoChild = 0xFFFFFFFFu;

std::atomic<bool> s_wideBins{true};
std::atomic<bool> s_bins512{true};

} // namespace

void setWideBuildBins(bool on) { s_wideBins.store(on); }

bool wideBuildBins()
{
    // The processor is asked once; the switch can turn the feature off but cannot turn it on where
    // it is not supported.
    static const bool has = __builtin_cpu_supports("avx2");
    return has && s_wideBins.load(std::memory_order_relaxed);
}

void setBuildBins512(bool on) { s_bins512.store(on); }

bool buildBins512()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return has && s_bins512.load(std::memory_order_relaxed);
}

ref_ptr<Bvh> Bvh::build(LibraryArray<BvhBuildNode>& pool, IObjQuerry* set, SplitMethod method)
{
    ref_ptr<Bvh> bvh(new Bvh);
    // The pool may already hold nodes of other builds; flattening starts at this build's first
    // one.
    const size_t base = pool.size();
    LibraryArray<BuildRef> refs;
    if (!Split::startBuild(pool, *set, bvh->m_indices, refs, bvh->m_plainBoxes))
        return bvh;
    bvh->m_set = set;
    // Borrowed from the local array for the recursion alone, and cleared afterwards so that no
    // dangling pointer stays in the finished hierarchy.
    bvh->m_refs = refs.data();
    bvh->buildNode(pool, 0, set->size(), method, 0);
    bvh->m_refs = nullptr;
    Split::finishBuild(refs, bvh->m_indices);

    Split::flatten(pool, base, bvh->m_nodes, [](const BvhBuildNode& b, BvhNode& f, const BvhBuildNode* first) {
        f.boxMin = b.box.min;
        f.boxMax = b.box.max;
        if (b.leaf) {
            // In a leaf, bit 31 of word0 is the mark and the rest is the first entry; word1 is the
            // plain count.
            f.word0 = 0x80000000u | b.first;
            f.word1 = b.count;
        } else {
            f.word0 = b.left ? static_cast<uint32_t>(b.left - first) & 0x1FFFFFFFu : kNoChild;
            // The right child's index has 29 bits and the split axis sits in the top two: index 5
            // on axis 2 gives 0x80000005. A child that could not be made becomes kNoChild, which
            // traversal skips.
            f.word1 = b.right ? (static_cast<uint32_t>(b.right - first) & 0x1FFFFFFFu) | (b.axis << 30) : kNoChild;
        }
    });
    // Points into m_nodes, so that array must not grow or move from here on.
    bvh->m_root = bvh->m_nodes.data();
    return bvh;
}

BvhBuildNode* Bvh::buildPlain(LibraryArray<BvhBuildNode>& pool, uint32_t begin, uint32_t count,
                              const Split::RunBounds& bounds, int depth, uint64_t* scratch)
{
    BvhBuildNode* node = Split::openPlainNode(pool, count, bounds);
    if (!node)
        return nullptr;
    // The depth limit also bounds the traversal stack, which gains at most one entry per level.
    if (count <= 3 || depth >= kMaxDepth)
        return Split::makeLeaf(node, begin, count);
    int axis = 0;
    Split::RunBounds leftBounds, rightBounds;
    uint32_t left =
        Split::surfaceAreaPlain<false>(m_refs + begin, count, bounds, axis, leftBounds, rightBounds, scratch);
    // A split with an empty side would hand the same run down again, so the run becomes a leaf,
    // however long it is.
    if (left == 0 || left == count)
        return Split::makeLeaf(node, begin, count);
    node->axis = static_cast<uint32_t>(axis);
    // node is written after the recursion has added more nodes, so the pool must not move its
    // storage during a build.
    node->left = buildPlain(pool, begin, left, leftBounds, depth + 1, scratch);
    node->right = buildPlain(pool, begin + left, count - left, rightBounds, depth + 1, scratch);
    return node;
}

BvhBuildNode* Bvh::buildNode(LibraryArray<BvhBuildNode>& pool, uint32_t begin, uint32_t count, SplitMethod method,
                             int depth)
{
    if (m_plainBoxes && method == kSplitSAH) {
        // One scratch buffer, sized for the whole run, serves the subtree: the recursion is
        // sequential, and a split is finished with it before its children start.
        std::vector<uint64_t> scratch(Split::scratchWords(count));
        return buildPlain(pool, begin, count, Split::runBounds(m_refs + begin, count), depth, scratch.data());
    }
    BuildRef* refs = m_refs + begin;
    BvhBuildNode* node = Split::openNode(pool, refs, count, m_plainBoxes);
    if (!node)
        return nullptr;
    if (count <= 3 || depth >= kMaxDepth)
        return Split::makeLeaf(node, begin, count);
    int axis = 0;
    uint32_t left = Split::splitRun(refs, count, method == kSplitSAH, false, m_plainBoxes, axis);
    if (left == 0 || left == count)
        return Split::makeLeaf(node, begin, count);
    node->axis = static_cast<uint32_t>(axis);
    node->left = buildNode(pool, begin, left, method, depth + 1);
    node->right = buildNode(pool, begin + left, count - left, method, depth + 1);
    return node;
}

bool Bvh::intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const
{
    if (!m_root)
        return false;
    float inv[3];
    bool neg[3];
    for (int a = 0; a < 3; ++a) {
        inv[a] = 1.0f / ray.direction[a];
        neg[a] = inv[a] < 0.0f;
    }
    RaySegment local = ray;
    // The search limit comes from hitDistance, not from ray.tMax, so the caller must set it before
    // the call.
    local.tMax = *hitDistance;

    uint32_t stack[kStackSize];
    int sp = 0;
    uint32_t current = 0;
    bool any = false;
    for (;;) {
        const BvhNode& node = m_root[current];
        float tNear = local.tMin, tFar = local.tMax;
        for (int a = 0; a < 3; ++a) {
            // A negative direction enters a slab through its upper plane. Picking the planes by
            // sign makes tn the entry and tf the exit without a swap.
            float nearPlane = neg[a] ? node.boxMax[a] : node.boxMin[a];
            float farPlane = neg[a] ? node.boxMin[a] : node.boxMax[a];
            // Written so that a NaN (0 * infinity, origin on a plane of a zero-direction
            // axis) keeps the running value.
            float tn = (nearPlane - ray.origin[a]) * inv[a];
            float tf = (farPlane - ray.origin[a]) * inv[a];
            if (tn > tNear)
                tNear = tn;
            if (tf < tFar)
                tFar = tf;
        }
        if (tNear <= tFar) {
            if (node.isLeaf()) {
                const uint32_t first = node.word0 & 0x7FFFFFFFu;
                for (uint32_t j = 0; j < node.word1; ++j) {
                    if (m_set->intersectObject(m_indices[first + j], local, hitDistance, hit)) {
                        any = true;
                        local.tMax = *hitDistance;
                        // A shadow ray asks only whether something is hit, so the first hit ends
                        // the search.
                        if (ray.kind == kShadowRay)
                            return true;
                    }
                }
            } else {
                const uint32_t left = node.word0, right = node.word1;
                // kNoChild >> 30 would be 3, past the end of neg.
                const uint32_t axis = right == kNoChild ? 0 : right >> 30;
                // Along a negative axis the right side is met first. Taking the nearer child first
                // tends to shorten the ray before the other is tested.
                uint32_t next = neg[axis] ? right : left;
                uint32_t later = neg[axis] ? left : right;
                if (next == kNoChild)
                    std::swap(next, later);
                if (next != kNoChild) {
                    if (later != kNoChild)
                        stack[sp++] = later & 0x1FFFFFFFu;
                    current = next & 0x1FFFFFFFu;
                    continue;
                }
            }
        }
        if (sp == 0)
            return any;
        current = stack[--sp];
    }
}

} // namespace Ray
} // namespace Quennel
