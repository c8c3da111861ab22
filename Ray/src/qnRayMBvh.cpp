#include <Ray/qnRayMBvh.h>

#include "qnRaySplit.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <vector>
#include <future>
#include <mutex>
#include <thread>
#include <limits>

namespace Quennel {
namespace Ray {

namespace {

constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
constexpr uint32_t kIndexMask = 0x3FFFFFFFu;

void setLane(MBvhNode& n, int k, const BBox3f& b)
{
    n.minX[k] = b.min.x;
    n.maxX[k] = b.max.x;
    n.minY[k] = b.min.y;
    n.maxY[k] = b.max.y;
    n.minZ[k] = b.min.z;
    n.maxZ[k] = b.max.z;
}

// min = +infinity, max = -infinity: no ray passes it.
const BBox3f kEmptyLane(Vec3f(std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::infinity()),
                        Vec3f(-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()));

struct Entry {
    uint32_t word;
    float distance;
};

// Swaps so that the entry nearer the top holds the smaller distance; equal ones stay.
inline void order(Entry& lower, Entry& upper)
{
    if (upper.distance > lower.distance)
        std::swap(lower, upper);
}

} // namespace

namespace {

// Runs of at least this many primitives are built by a task of their own while a thread is
// free; the result does not depend on which runs did.
constexpr uint32_t kTaskMin = 16384;
// Threads besides the caller's that builds may use at once; -1 until first asked.
std::atomic<int> s_freeBuildThreads{-1};

int freeBuildThreads()
{
    int free = s_freeBuildThreads.load();
    if (free < 0) {
        const int n = static_cast<int>(std::thread::hardware_concurrency()) - 1;
        s_freeBuildThreads.compare_exchange_strong(free, n > 0 ? n : 0);
        free = s_freeBuildThreads.load();
    }
    return free;
}

bool takeBuildThread()
{
    int free = freeBuildThreads();
    while (free > 0)
        if (s_freeBuildThreads.compare_exchange_weak(free, free - 1))
            return true;
    return false;
}

void giveBuildThread() { s_freeBuildThreads.fetch_add(1); }

using TaskNodes = MBvhTaskNodes;

// The tree copied into the pool in the order the sequential build creates it: a node, then
// the whole subtree of each child in turn.
MBvhBuildNode* copyInOrder(const MBvhBuildNode* n, LibraryArray<MBvhBuildNode>& pool)
{
    MBvhBuildNode* c = Split::takeNode(pool);
    *c = *n;
    for (int k = 0; k < 4; ++k)
        if (n->children[k])
            c->children[k] = copyInOrder(n->children[k], pool);
    return c;
}

} // namespace

template <typename V> void MBvh_t<V>::setBuildThreads(int threads)
{
    s_freeBuildThreads.store(threads > 0 ? threads - 1 : -1);
}

template <typename V>
ref_ptr<MBvh_t<V>> MBvh_t<V>::build(LibraryArray<MBvhBuildNode>& pool, IObjQuerry* set, SplitMethod method)
{
    ref_ptr<MBvh_t> bvh(new MBvh_t);
    const size_t base = pool.size();
    LibraryArray<BuildRef> refs;
    if (!Split::startBuild(pool, *set, bvh->m_indices, refs, bvh->m_plainBoxes))
        return bvh;
    bvh->m_set = set;
    bvh->m_refs = refs.data();
    const uint32_t n = set->size();
    // With no other thread free the tasks would only add the copy.
    if (n < 2 * kTaskMin || freeBuildThreads() == 0) {
        bvh->buildNode(pool, 0, n, method, 0);
    } else {
        std::deque<TaskNodes> arenas(1);
        std::mutex arenaLock;
        const bool plain = bvh->m_plainBoxes && method == kSplitSAH;
        const Split::RunBounds bounds = plain ? Split::runBounds(refs.data(), n) : Split::RunBounds();
        std::vector<uint64_t> scratch;
        const MBvhBuildNode* root =
            bvh->buildTask(arenas, arenaLock, arenas.front(), 0, n, method, 0, plain ? &bounds : nullptr, scratch);
        copyInOrder(root, pool);
    }
    bvh->m_refs = nullptr;
    Split::finishBuild(refs, bvh->m_indices);

    Split::flatten(pool, base, bvh->m_nodes, [](const MBvhBuildNode& b, MBvhNode& f, const MBvhBuildNode* first) {
        for (int k = 0; k < 4; ++k)
            setLane(f, k, !b.leaf && b.children[k] ? b.children[k]->box : kEmptyLane);
        if (b.leaf) {
            f.child[0] = 0x80000000u | b.first;
            f.child[1] = b.count;
            f.child[2] = f.child[3] = 0;
        } else {
            for (int k = 0; k < 4; ++k)
                f.child[k] = b.children[k] ? static_cast<uint32_t>(b.children[k] - first) & kIndexMask : kEmptySlot;
        }
    });
    bvh->m_root = bvh->m_nodes.data();
    return bvh;
}

namespace {

// The group passes of a build step over a run of four or more entries: splitGroup(j, g)
// splits group j once and returns the entries left of the split; when that separates the
// group, its right part becomes group g.
template <typename SplitGroup>
int gatherGroups(uint32_t begin, uint32_t count, uint32_t start[4], uint32_t size[4], SplitGroup splitGroup)
{
    start[0] = begin;
    size[0] = count;
    int g = 1;
    for (;;) {
        const int passGroups = g;
        if (passGroups == 4)
            break;
        bool split = false;
        for (int j = 0; j < passGroups && g < 4; ++j) {
            if (size[j] < 4)
                continue;
            const uint32_t left = splitGroup(j, g);
            if (left == 0 || left == size[j])
                continue;
            start[g] = start[j] + left;
            size[g++] = size[j] - left;
            size[j] = left;
            split = true;
        }
        if (!split)
            break;
    }
    return g;
}

} // namespace

template <typename V>
int MBvh_t<V>::childGroups(MBvhBuildNode* node, uint32_t begin, uint32_t count, SplitMethod method, int depth,
                           uint32_t start[4], uint32_t size[4]) const
{
    const int g = count <= 3 || depth >= kMaxDepth ? 1 : gatherGroups(begin, count, start, size, [&](int j, int) {
        int axis = 0;
        return Split::splitRun(m_refs + start[j], size[j], method == kSplitSAH, true, m_plainBoxes, axis);
    });
    if (g == 1) {
        Split::makeLeaf(node, begin, count);
        return 0;
    }
    return g;
}

template <typename V>
int MBvh_t<V>::childGroupsPlain(MBvhBuildNode* node, uint32_t begin, uint32_t count, const Split::RunBounds& bounds,
                                int depth, uint32_t start[4], uint32_t size[4], Split::RunBounds groupBounds[4],
                                uint64_t* scratch) const
{
    groupBounds[0] = bounds;
    const int g = count <= 3 || depth >= kMaxDepth ? 1 : gatherGroups(begin, count, start, size, [&](int j, int n) {
        int axis = 0;
        Split::RunBounds left, right;
        const uint32_t l =
            Split::surfaceAreaPlain<true>(m_refs + start[j], size[j], groupBounds[j], axis, left, right, scratch);
        if (l != 0 && l != size[j]) {
            groupBounds[j] = left;
            groupBounds[n] = right;
        }
        return l;
    });
    if (g == 1) {
        Split::makeLeaf(node, begin, count);
        return 0;
    }
    return g;
}

template <typename V>
MBvhBuildNode* MBvh_t<V>::buildPlain(LibraryArray<MBvhBuildNode>& pool, uint32_t begin, uint32_t count,
                                     const Split::RunBounds& bounds, int depth, uint64_t* scratch)
{
    MBvhBuildNode* node = Split::openPlainNode(pool, count, bounds);
    if (!node)
        return nullptr;
    uint32_t start[4], size[4];
    Split::RunBounds groupBounds[4];
    const int g = childGroupsPlain(node, begin, count, bounds, depth, start, size, groupBounds, scratch);
    for (int k = 0; k < g; ++k)
        node->children[k] = buildPlain(pool, start[k], size[k], groupBounds[k], depth + 1, scratch);
    return node;
}

template <typename V>
MBvhBuildNode* MBvh_t<V>::buildNode(LibraryArray<MBvhBuildNode>& pool, uint32_t begin, uint32_t count,
                                    SplitMethod method, int depth)
{
    if (m_plainBoxes && method == kSplitSAH) {
        std::vector<uint64_t> scratch(Split::scratchWords(count));
        return buildPlain(pool, begin, count, Split::runBounds(m_refs + begin, count), depth, scratch.data());
    }
    MBvhBuildNode* node = Split::openNode(pool, m_refs + begin, count, m_plainBoxes);
    if (!node)
        return nullptr;
    uint32_t start[4], size[4];
    const int g = childGroups(node, begin, count, method, depth, start, size);
    for (int k = 0; k < g; ++k)
        node->children[k] = buildNode(pool, start[k], size[k], method, depth + 1);
    return node;
}

// The build step of buildNode over a task's own nodes; large groups go to other threads.
template <typename V>
MBvhBuildNode* MBvh_t<V>::buildTask(std::deque<MBvhTaskNodes>& arenas, std::mutex& arenaLock, MBvhTaskNodes& nodes,
                                    uint32_t begin, uint32_t count, SplitMethod method, int depth,
                                    const Split::RunBounds* bounds, std::vector<uint64_t>& scratch)
{
    if (count == 0)
        return nullptr;
    MBvhBuildNode* node = nodes.take();
    uint32_t start[4], size[4];
    Split::RunBounds groupBounds[4];
    int g;
    if (bounds) {
        node->box = Split::paddedBox(*bounds);
        // A task's runs are all within its own: one scratch a task.
        if (scratch.size() < Split::scratchWords(count))
            scratch.resize(Split::scratchWords(count));
        g = childGroupsPlain(node, begin, count, *bounds, depth, start, size, groupBounds, scratch.data());
    } else {
        node->box = Split::paddedBounds(m_refs + begin, count, m_plainBoxes);
        g = childGroups(node, begin, count, method, depth, start, size);
    }
    std::future<MBvhBuildNode*> other[4];
    for (int k = 0; k < g; ++k) {
        if (size[k] < kTaskMin || k == g - 1 || !takeBuildThread())
            continue;
        TaskNodes* own;
        {
            std::lock_guard<std::mutex> lock(arenaLock);
            arenas.emplace_back();
            own = &arenas.back();
        }
        other[k] = std::async(std::launch::async, [=, &arenas, &arenaLock] {
            struct Give {
                ~Give() { giveBuildThread(); }
            } give;
            std::vector<uint64_t> ownScratch;
            return buildTask(arenas, arenaLock, *own, start[k], size[k], method, depth + 1,
                             bounds ? &groupBounds[k] : nullptr, ownScratch);
        });
    }
    for (int k = 0; k < g; ++k)
        if (!other[k].valid())
            node->children[k] = buildTask(arenas, arenaLock, nodes, start[k], size[k], method, depth + 1,
                                          bounds ? &groupBounds[k] : nullptr, scratch);
    for (int k = 0; k < g; ++k)
        if (other[k].valid())
            node->children[k] = other[k].get();
    return node;
}

template <typename V> bool MBvh_t<V>::intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const
{
    if (!m_root)
        return false;
    // A lane of NaN distances keeps its accumulators and would enter even empty slots.
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(ray.origin[a]) || !std::isfinite(ray.direction[a]))
            return false;
    bool neg[3];
    float inv[3];
    for (int a = 0; a < 3; ++a) {
        float d = ray.direction[a];
        // A tiny component counts as zero: its inverse is +infinity.
        if (std::fabs(d) <= 1.1920929e-7f)
            d = 0.0f;
        inv[a] = 1.0f / d;
        neg[a] = inv[a] < 0.0f;
    }
    const V invX(inv[0]), invY(inv[1]), invZ(inv[2]);
    const V ox(ray.origin.x), oy(ray.origin.y), oz(ray.origin.z);
    RaySegment local = ray;
    local.tMax = *hitDistance;
    const V tMin(local.tMin);

    Entry stack[kStackSize];
    int sp = 0;
    stack[sp++] = {0, 0.0f};
    bool any = false;
    uint32_t current = 0;
    for (;;) {
        // Pop, dropping entries behind the nearest hit so far.
        do {
            if (sp == 0)
                return any;
            --sp;
        } while (stack[sp].distance > local.tMax);
        current = stack[sp].word & kIndexMask;

        for (;;) {
            const MBvhNode& node = m_root[current];
            if (node.isLeaf()) {
                const uint32_t first = node.child[0] & kIndexMask, n = node.child[1] & kIndexMask;
                for (uint32_t j = 0; j < n; ++j) {
                    if (m_set->intersectObject(m_indices[first + j], local, hitDistance, hit)) {
                        any = true;
                        local.tMax = *hitDistance;
                        if (ray.kind == kShadowRay)
                            return true;
                    }
                }
                break;
            }
            const V nearX = V::load(neg[0] ? node.maxX : node.minX), farX = V::load(neg[0] ? node.minX : node.maxX);
            const V nearY = V::load(neg[1] ? node.maxY : node.minY), farY = V::load(neg[1] ? node.minY : node.maxY);
            const V nearZ = V::load(neg[2] ? node.maxZ : node.minZ), farZ = V::load(neg[2] ? node.minZ : node.maxZ);
            // (value, accumulator): a NaN lane (0 * infinity) keeps the accumulator.
            V tNear = maxKeep((nearX - ox) * invX, tMin);
            tNear = maxKeep((nearY - oy) * invY, tNear);
            tNear = maxKeep((nearZ - oz) * invZ, tNear);
            V tFar = minKeep((farX - ox) * invX, V(local.tMax));
            tFar = minKeep((farY - oy) * invY, tFar);
            tFar = minKeep((farZ - oz) * invZ, tFar);
            const int mask = lessEqualMask(tNear, tFar);
            if (mask == 0)
                break;
            alignas(16) float nearLanes[4];
            tNear.store(nearLanes);
            int lanes[4], entered = 0;
            for (int k = 0; k < 4; ++k)
                if (mask & (1 << k))
                    lanes[entered++] = k;
            if (entered == 1) {
                current = node.child[lanes[0]] & kIndexMask;
                continue;
            }
            if (entered == 2) {
                const int a = lanes[0], b = lanes[1];
                if (nearLanes[a] > nearLanes[b]) {
                    stack[sp++] = {node.child[a], nearLanes[a]};
                    current = node.child[b] & kIndexMask;
                } else {
                    stack[sp++] = {node.child[b], nearLanes[b]};
                    current = node.child[a] & kIndexMask;
                }
                continue;
            }
            Entry* e = stack + sp;
            for (int k = 0; k < entered; ++k)
                e[k] = {node.child[lanes[k]], nearLanes[lanes[k]]};
            if (entered == 3) {
                order(e[1], e[2]);
                order(e[0], e[1]);
                order(e[1], e[2]);
            } else {
                order(e[2], e[3]);
                order(e[0], e[1]);
                order(e[1], e[3]);
                order(e[0], e[2]);
                order(e[1], e[2]);
            }
            sp += entered - 1;
            current = e[entered - 1].word & kIndexMask;
        }
    }
}

template class MBvh_t<Simd4f>;

} // namespace Ray
} // namespace Quennel
