#include <Ray/qnRayMBvh.h>

#include "qnRaySplit.h"

#include <Ray/qnRayMesh.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <vector>
#include <future>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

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

constexpr float kInf = std::numeric_limits<float>::infinity();

// A node with four empty slots.
MBvhNode emptyNode()
{
    MBvhNode n;
    for (int k = 0; k < 4; ++k) {
        setLane(n, k, kEmptyLane);
        n.child[k] = kEmptySlot;
    }
    return n;
}
const MBvhNode kEmptyNode = emptyNode();

// The lanes of g groups from their bounds, paddedBox of each four lanes at once; the lanes
// past them empty.
inline void setLanes(MBvhNode& f, const Split::RunBounds* groupBounds, int g)
{
    const __m128 margin = _mm_set1_ps(1e-5f);
    __m128 lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
        lo[k] = k < g ? _mm_sub_ps(groupBounds[k].box.lo, margin) : _mm_set1_ps(kInf);
        hi[k] = k < g ? _mm_add_ps(groupBounds[k].box.hi, margin) : _mm_set1_ps(-kInf);
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    _mm_store_ps(f.minX, lo[0]);
    _mm_store_ps(f.minY, lo[1]);
    _mm_store_ps(f.minZ, lo[2]);
    _mm_store_ps(f.maxX, hi[0]);
    _mm_store_ps(f.maxY, hi[1]);
    _mm_store_ps(f.maxZ, hi[2]);
}

// Appends within the reserved room, which never moves.
inline MBvhNode& pushNode(LibraryArray<MBvhNode>& nodes, const MBvhNode& n)
{
    nodes.push_back(n);
    return nodes.back();
}

// A leaf of count entries from first, whose primitive indices it writes.
inline void pushLeaf(LibraryArray<MBvhNode>& nodes, uint32_t first, uint32_t count, const BuildRef* refs,
                     uint32_t* indices)
{
    MBvhNode& f = pushNode(nodes, kEmptyNode);
    f.child[0] = 0x80000000u | first;
    f.child[1] = count;
    f.child[2] = f.child[3] = 0;
    for (uint32_t j = 0; j < count; ++j)
        indices[first + j] = refs[first + j].index;
}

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
constexpr uint32_t kTaskMin = 4096;
// Threads besides the caller's that builds may use at once. Not set until first asked; a
// count below zero is a lent share being taken back, not "not set".
constexpr int kNotSet = std::numeric_limits<int>::min();
std::atomic<int> s_freeBuildThreads{kNotSet};

int everyOtherThread()
{
    const int n = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    return n > 0 ? n : 0;
}

int freeBuildThreads()
{
    int free = s_freeBuildThreads.load();
    if (free == kNotSet) {
        s_freeBuildThreads.compare_exchange_strong(free, everyOtherThread());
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

// A waiting thread's share, lent to other tasks until the wait ends; the count may dip below
// zero for the moment it takes the waiting thread to finish.
struct Lend {
    bool lent = false;
    void lend()
    {
        giveBuildThread();
        lent = true;
    }
    ~Lend()
    {
        if (lent)
            s_freeBuildThreads.fetch_sub(1);
    }
};

// Gives a taken thread back however the work ends.
struct GiveBack {
    ~GiveBack() { giveBuildThread(); }
};

// A thread just taken, given back unless a started task took it over (an allocation
// failing between the two would lose it for the rest of the process).
struct Taken {
    bool handed = false;
    ~Taken()
    {
        if (!handed)
            giveBuildThread();
    }
};

// f on a thread of its own or, when the system starts no more threads, at once on the
// caller's: the build goes on either way, and f's GiveBack returns the share. Not left for
// the wait: a failure before it would drop f unrun, and its share with it.
template <typename F> auto startTask(F f) -> std::future<decltype(f())>
{
    try {
        return std::async(std::launch::async, f);
    } catch (const std::system_error&) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        std::future<decltype(f())> done = task.get_future();
        task();
        return done;
    }
}

} // namespace

template <typename V> void MBvh_t<V>::setBuildThreads(int threads)
{
    s_freeBuildThreads.store(threads > 0 ? threads - 1 : everyOtherThread());
}

// The flat nodes of one build task in creation order, each node's index its place here;
// subtrees built by other tasks are grafted in at assembly.
struct MBvhFlatTask {
    // A subtree of another task that comes before local node at (several at one place keep
    // their order).
    struct Graft {
        uint32_t at;
        MBvhFlatTask* task;
    };
    LibraryArray<MBvhNode>* nodes = nullptr;
    LibraryArray<MBvhNode> own;
    std::vector<Graft> grafts;
    // Nodes of the task with its grafts, and the place of its first in the whole tree.
    uint32_t total = 0;
    uint32_t offset = 0;
};

namespace {

// A child word naming graft i of the node's task until assembly: bits 31 and 30 are 0 and 1,
// which neither a node index, a leaf nor an empty slot has.
constexpr uint32_t kGraftBit = 0x40000000u;

uint32_t sizeGrafts(MBvhFlatTask& t)
{
    t.total = static_cast<uint32_t>(t.nodes->size());
    for (MBvhFlatTask::Graft& g : t.grafts)
        t.total += sizeGrafts(*g.task);
    return t.total;
}

void placeGrafts(MBvhFlatTask& t, uint32_t offset)
{
    t.offset = offset;
    uint32_t before = 0;
    for (MBvhFlatTask::Graft& g : t.grafts) {
        placeGrafts(*g.task, offset + g.at + before);
        before += g.task->total;
    }
}

// Copies a task's own nodes to their places in the tree, child words made final.
void emitTask(const MBvhFlatTask& t, MBvhNode* out)
{
    const size_t grafts = t.grafts.size();
    // shift[i]: nodes of grafts 0 .. i - 1.
    std::vector<uint32_t> shift(grafts + 1, 0);
    for (size_t i = 0; i < grafts; ++i)
        shift[i + 1] = shift[i] + t.grafts[i].task->total;
    const auto place = [&](uint32_t j) {
        size_t lo = 0, hi = grafts;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (t.grafts[mid].at <= j)
                lo = mid + 1;
            else
                hi = mid;
        }
        return t.offset + j + shift[lo];
    };
    const MBvhNode* in = t.nodes->data();
    const uint32_t used = static_cast<uint32_t>(t.nodes->size());
    size_t next = 0;
    for (uint32_t j = 0; j < used; ++j) {
        while (next < grafts && t.grafts[next].at <= j)
            ++next;
        MBvhNode& n = out[t.offset + j + shift[next]];
        n = in[j];
        if (n.isLeaf())
            continue;
        for (int k = 0; k < 4; ++k) {
            const uint32_t w = n.child[k];
            if (w == kEmptySlot)
                continue;
            n.child[k] = (w & 0xC0000000u) == kGraftBit ? t.grafts[w & kIndexMask].task->offset : place(w) & kIndexMask;
        }
    }
}

} // namespace

namespace {

struct FreeAligned {
    void operator()(BuildRef* p) const { memFreeAligned(p); }
};

// The library's meshes keep their boxes in one array: read there, without a call a box. Only
// these exact classes: a class derived from one may answer objectBounds otherwise.
const BBox3f* boxArray(const IObjQuerry& set, uint32_t n)
{
    const LibraryArray<BBox3f>* boxes = nullptr;
    if (typeid(set) == typeid(MeshTriangle))
        boxes = &static_cast<const MeshTriangle&>(set).triangleBounds();
    else if (typeid(set) == typeid(MeshTriangleMotionBlur))
        boxes = &static_cast<const MeshTriangleMotionBlur&>(set).triangleBounds();
    return boxes && boxes->size() == n ? boxes->data() : nullptr;
}

void copyPart(Split::BoxCopy& c, const IObjQuerry& set, const BBox3f* boxes, uint32_t from, uint32_t to, BuildRef* out)
{
    if (boxes)
        c.takeArray(boxes, from, to, out);
    else
        c.takeRange(set, from, to, out);
}

// The boxes of the set into out, in parts on the build's free threads for a large set.
Split::BoxCopy copyBoxes(const IObjQuerry& set, uint32_t n, BuildRef* out)
{
    const BBox3f* boxes = boxArray(set, n);
    constexpr uint32_t kPartMin = 1u << 16;
    uint32_t parts = 1;
    while (parts < 16 && uint64_t(parts + 1) * kPartMin <= n && takeBuildThread())
        ++parts;
    const uint32_t step = static_cast<uint32_t>((uint64_t(n) + parts - 1) / parts);
    std::vector<std::future<Split::BoxCopy>> others;
    for (uint32_t p = 1; p < parts; ++p) {
        const uint32_t from = p * step, to = from + step < n ? from + step : n;
        Taken taken;
        std::future<Split::BoxCopy> part = startTask([&set, boxes, out, from, to] {
            const GiveBack give;
            Split::BoxCopy c;
            copyPart(c, set, boxes, from, to, out);
            return c;
        });
        taken.handed = true;
        others.push_back(std::move(part));
    }
    Split::BoxCopy c;
    copyPart(c, set, boxes, 0, step < n ? step : n, out);
    for (std::future<Split::BoxCopy>& o : others)
        c.join(o.get());
    return c;
}

} // namespace

template <typename V>
ref_ptr<MBvh_t<V>> MBvh_t<V>::build(LibraryArray<MBvhBuildNode>&, IObjQuerry* set, SplitMethod method)
{
    ref_ptr<MBvh_t> bvh(new MBvh_t);
    const uint32_t n = set->size();
    if (n == 0)
        return bvh;
    // Node indices, first entries and counts are 30-bit fields, and 2n - 1 nodes must fit.
    constexpr uint32_t kMostPrimitives = 1u << 29;
    if (n > kMostPrimitives)
        throw std::length_error("a four-wide hierarchy holds at most 536870912 primitives; this set has " +
                                std::to_string(n));
    // Raw room: the copies fill it in parallel without a first pass.
    std::unique_ptr<BuildRef, FreeAligned> refs(
        static_cast<BuildRef*>(memAllocAligned(uint64_t(n) * sizeof(BuildRef))));
    if (!refs)
        throw std::bad_alloc();
    Split::preferHugePages(refs.get(), size_t(n) * sizeof(BuildRef));
    const Split::BoxCopy boxes = copyBoxes(*set, n, refs.get());
    const Split::RunBounds& root = boxes.bounds;
    bvh->m_plainBoxes = boxes.plain();
    bvh->m_set = set;
    bvh->m_refs = refs.get();
    // Leaves write their entries; every entry ends in exactly one leaf.
    bvh->m_indices.resize(n);
    // Every interior node has two children or more: 2n - 1 nodes suffice and the array never
    // moves while the build writes it.
    bvh->m_nodes.clear();
    bvh->m_nodes.reserve(2 * static_cast<size_t>(n) - 1);
    Split::preferHugePages(bvh->m_nodes);

    std::deque<MBvhFlatTask> tasks(1);
    std::mutex taskLock;
    MBvhFlatTask& top = tasks.front();
    top.nodes = &bvh->m_nodes;
    const bool plain = bvh->m_plainBoxes && method == kSplitSAH;
    std::vector<uint64_t> scratch;
    bvh->buildFlat(tasks, taskLock, top, 0, n, method, 0, plain ? &root : nullptr, scratch);
    bvh->m_refs = nullptr;

    if (!top.grafts.empty()) {
        top.own.swap(bvh->m_nodes);
        top.nodes = &top.own;
        const uint32_t total = sizeGrafts(top);
        placeGrafts(top, 0);
        // A fresh array the copies fill in parallel; sizing it writes nothing.
        bvh->m_nodes = LibraryArray<MBvhNode>();
        bvh->m_nodes.reserve(total);
        Split::preferHugePages(bvh->m_nodes);
        bvh->m_nodes.resize(total);
        MBvhNode* out = bvh->m_nodes.data();
        // The copies share the build's threads.
        std::vector<std::future<void>> copies;
        for (MBvhFlatTask& t : tasks) {
            if (t.nodes->size() >= kTaskMin / 4 && takeBuildThread()) {
                Taken taken;
                std::future<void> copy = startTask([&t, out] {
                    const GiveBack give;
                    emitTask(t, out);
                });
                taken.handed = true;
                copies.push_back(std::move(copy));
            } else
                emitTask(t, out);
        }
        for (std::future<void>& c : copies)
            c.get();
    }
    bvh->m_root = bvh->m_nodes.data();
    return bvh;
}

namespace {

// The group passes of a build step over a run of four or more entries: splitGroup(j, g)
// splits group j once and returns the entries left of the split; when that separates the
// group, its right part becomes group g. A pass over two groups may instead split both at
// once: splitBoth(lefts) gives both results (or declines with false), and commitBoth(j, g)
// then takes group j's as splitGroup would have. The two splits touch their own runs only,
// and both groups are always split in such a pass, so the groups come out the same.
template <typename SplitGroup, typename SplitBoth, typename CommitBoth>
int gatherGroups(uint32_t begin, uint32_t count, uint32_t start[4], uint32_t size[4], SplitGroup splitGroup,
                 SplitBoth splitBoth, CommitBoth commitBoth)
{
    start[0] = begin;
    size[0] = count;
    int g = 1;
    for (;;) {
        const int passGroups = g;
        if (passGroups == 4)
            break;
        uint32_t lefts[2];
        const bool both = passGroups == 2 && size[0] >= 4 && size[1] >= 4 && splitBoth(lefts);
        bool split = false;
        for (int j = 0; j < passGroups && g < 4; ++j) {
            if (size[j] < 4)
                continue;
            const uint32_t left = both ? lefts[j] : splitGroup(j, g);
            if (left == 0 || left == size[j])
                continue;
            if (both)
                commitBoth(j, g);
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

// Groups at least this large are split side by side while a thread is free: at the top of a
// large build the other threads would wait for them.
constexpr uint32_t kSplitBothMin = 4 * kTaskMin;

// Plain runs up to this long, which never go to other threads, are built by buildSmall with
// wide bins on.
constexpr uint32_t kSmallRun = kTaskMin - 1;

// surfaceAreaPlain's split of a plain run of at most kSmallRun entries with wide bins on,
// the steps for up to kTinyRun entries called straight (longer runs take surfaceAreaPlain's
// own way).
__attribute__((target("avx2"))) inline uint32_t splitSmall(BuildRef* refs, uint32_t count, const Split::RunBounds& run,
                                                           Split::RunBounds& left, Split::RunBounds& right,
                                                           uint64_t* scratch)
{
    int ax = 0;
    float lo = 0.0f, ext = 0.0f;
    if (count <= Split::kTinyRun && Split::shortRunAxis(run, ax, lo, ext)) {
        if (count == 4)
            return Split::splitFourWide<true>(refs, ax, lo, ext, left, right);
        return Split::splitEightWide<true>(refs, count, ax, lo, ext, left, right);
    }
    int axis = 0;
    return Split::surfaceAreaPlain<true>(refs, count, run, axis, left, right, scratch);
}

// The entries of a run of up to eight, a lane each; splits move lanes, not entries.
struct TinyLanes {
    // min x, y, z, max x, y, z; the centres as centre4 gives them.
    __m256 field[6], centre[3];
    __m256i index;
};

// The lanes in [from, from + n), as a mask.
__attribute__((target("avx2"), always_inline)) inline __m256 lanesIn(uint32_t from, uint32_t n)
{
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i rel = _mm256_sub_epi32(lane, _mm256_set1_epi32(static_cast<int>(from)));
    // Unsigned: lanes below from wrap past n.
    return _mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_min_epu32(rel, _mm256_set1_epi32(static_cast<int>(n) - 1)), rel));
}

// Lane i of each half of q[i / 4]: the least of the four lanes of that half of v[i].
__attribute__((target("avx2"), always_inline)) inline void leastOfEachHalf(const __m256* v, __m256* q)
{
    __m256 p[4];
    for (int k = 0; k < 4; ++k)
        p[k] = _mm256_min_ps(_mm256_unpacklo_ps(v[2 * k], v[2 * k + 1]), _mm256_unpackhi_ps(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 2; ++k)
        q[k] = _mm256_min_ps(_mm256_shuffle_ps(p[2 * k], p[2 * k + 1], 0x44),
                             _mm256_shuffle_ps(p[2 * k], p[2 * k + 1], 0xEE));
}

// Lane i: the least of v[i]'s eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 leastOfEach(const __m256* v)
{
    __m256 q[2];
    leastOfEachHalf(v, q);
    return _mm256_min_ps(_mm256_permute2f128_ps(q[0], q[1], 0x20), _mm256_permute2f128_ps(q[0], q[1], 0x31));
}

// The union of lanes [from, from + n) of three minima and three maxima: the minima in the
// low half, the maxima in the high. Unions of finite values are their minima and maxima in
// any order (only the sign of a zero may differ, which padding and the splits ignore).
__attribute__((target("avx2"), always_inline)) inline void
unionOfLanes(const __m256* mins, const __m256* maxs, uint32_t from, uint32_t n, __m128& lo, __m128& hi)
{
    const __m256 in = lanesIn(from, n), inf = _mm256_set1_ps(kInf), sign = _mm256_set1_ps(-0.0f);
    __m256 v[8];
    for (int k = 0; k < 3; ++k) {
        v[k] = _mm256_blendv_ps(inf, mins[k], in);
        v[4 + k] = _mm256_blendv_ps(inf, _mm256_xor_ps(maxs[k], sign), in);
    }
    v[3] = v[7] = inf;
    const __m256 u = leastOfEach(v);
    lo = _mm256_castps256_ps128(u);
    hi = _mm_xor_ps(_mm256_extractf128_ps(u, 1), _mm_set1_ps(-0.0f));
}

// The chosen candidate's bin among lanes [s, s + m) of t (5 <= m <= 8) of bins bin, as
// splitEightWide chooses it.
__attribute__((target("avx2"), always_inline)) inline int bestOfLanes(const TinyLanes& t, uint32_t s, uint32_t m,
                                                                      __m256i bin)
{
    const __m256 inf = _mm256_set1_ps(kInf), negInf = _mm256_set1_ps(-kInf);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 in = lanesIn(s, m);
    // Keys (bin, place) ascending, the lanes outside the group last.
    __m256i key = _mm256_add_epi32(
        lane, _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(1 << 20)),
                                                   _mm256_castsi256_ps(_mm256_slli_epi32(bin, 3)), in)));
    key = Split::sortKeys8(key);
    const __m256i order = _mm256_and_si256(key, _mm256_set1_epi32(7));
    const __m256i down1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    // Prefix and suffix unions of the sorted entries, maxima as their negations' minima.
    __m256 pre[6], suf[6];
    for (int k = 0; k < 6; ++k) {
        const __m256 v = k < 3 ? _mm256_blendv_ps(inf, t.field[k], in)
                               : _mm256_xor_ps(_mm256_blendv_ps(negInf, t.field[k], in), sign);
        Split::leastScans8(_mm256_permutevar8x32_ps(v, order), pre[k], suf[k]);
    }
    const __m256 leftArea = Split::areaLanes8(pre),
                 rightArea = Split::moveLanes<0x80>(Split::areaLanes8(suf), down1, inf);
    const float totalArea =
                    _mm256_cvtss_f32(_mm256_permutevar8x32_ps(leftArea, _mm256_set1_epi32(static_cast<int>(m) - 1))),
                twice = totalArea * 2.0f, inverse = 1.0f / twice;
    const __m256 nl = _mm256_cvtepi32_ps(_mm256_add_epi32(lane, _mm256_set1_epi32(1)));
    const __m256 nr = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(m) - 1), lane));
    const __m256 sum = _mm256_add_ps(_mm256_mul_ps(nl, leftArea), _mm256_mul_ps(nr, rightArea));
    const __m256 cost = _mm256_mul_ps(_mm256_mul_ps(sum, _mm256_set1_ps(2.0f)), _mm256_set1_ps(inverse));
    const __m256i sortedBin = _mm256_srli_epi32(key, 3);
    const unsigned same = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(sortedBin, _mm256_permutevar8x32_epi32(sortedBin, down1)))));
    return Split::cheapestLane(sortedBin, cost, ~same & ((1u << (m - 1)) - 1));
}

// bestOfLanes for a group of four lanes, as splitFourWide chooses: the group's lanes taken
// to the low four, four-lane unions.
__attribute__((target("avx2"), always_inline)) inline int bestOfFourLanes(const TinyLanes& t, uint32_t s, __m256i bin)
{
    const __m128 inf = _mm_set1_ps(kInf), sign = _mm_set1_ps(-0.0f);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i own = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(s)));
    // Keys (bin, lane); the lane is the place plus s, which keeps their order.
    __m128i key =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_add_epi32(_mm256_slli_epi32(bin, 3), lane), own));
    key = Split::sortStep4<_MM_SHUFFLE(2, 3, 0, 1), 0xA>(key);
    key = Split::sortStep4<_MM_SHUFFLE(1, 0, 3, 2), 0xC>(key);
    key = Split::sortStep4<_MM_SHUFFLE(3, 1, 2, 0), 0x4>(key);
    const __m256i order = _mm256_castsi128_si256(_mm_and_si128(key, _mm_set1_epi32(7)));
    __m128 pre[6], suf[6];
    for (int k = 0; k < 6; ++k) {
        __m128 v = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(t.field[k], order));
        if (k >= 3)
            v = _mm_xor_ps(v, sign);
        const __m128 p = _mm_min_ps(v, Split::lanesUp<1>(v, inf));
        pre[k] = _mm_min_ps(p, Split::lanesUp<2>(p, inf));
        const __m128 r = _mm_min_ps(v, Split::lanesDown<1>(v, inf));
        suf[k] = _mm_min_ps(r, Split::lanesDown<2>(r, inf));
    }
    const auto areas = [&](const __m128* u) {
        const __m128 dx = _mm_sub_ps(_mm_xor_ps(u[3], sign), u[0]);
        const __m128 dy = _mm_sub_ps(_mm_xor_ps(u[4], sign), u[1]);
        const __m128 dz = _mm_sub_ps(_mm_xor_ps(u[5], sign), u[2]);
        return _mm_add_ps(_mm_mul_ps(_mm_add_ps(dy, dz), dx), _mm_mul_ps(dy, dz));
    };
    const __m128 leftArea = areas(pre), rightArea = Split::lanesDown<1>(areas(suf), inf);
    const float totalArea = _mm_cvtss_f32(_mm_shuffle_ps(leftArea, leftArea, 3)), twice = totalArea * 2.0f,
                inverse = 1.0f / twice;
    const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f), leftArea),
                                  _mm_mul_ps(_mm_setr_ps(3.0f, 2.0f, 1.0f, 0.0f), rightArea));
    const __m128 cost = _mm_mul_ps(_mm_mul_ps(sum, _mm_set1_ps(2.0f)), _mm_set1_ps(inverse));
    const __m128i sortedBin = _mm_srli_epi32(key, 3);
    const unsigned same = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(
        _mm_cmpeq_epi32(sortedBin, _mm_castps_si128(Split::lanesDown<1>(_mm_castsi128_ps(sortedBin), inf))))));
    return Split::cheapestLane(_mm256_castsi128_si256(sortedBin), _mm256_castps128_ps256(cost), ~same & 7);
}

// splitFourWide (m = 4) or splitEightWide on lanes [s, s + m) of t (4 <= m <= 8) whose
// centres' union is centres: the same candidates, costs, choice and partition, the lanes
// moved as the entries would be.
__attribute__((target("avx2"), always_inline)) inline uint32_t splitLanes(TinyLanes& t, uint32_t s, uint32_t m,
                                                                          const Split::Union4& centres)
{
    // shortRunAxis without branches: y ? dy : dx is max(dy, dx) as maxss gives it, and the
    // ordered comparisons are false for NaN as the scalar ones; finite centres (the caller's
    // condition) are always ordered.
    const __m128 d = _mm_sub_ps(centres.hi, centres.lo);
    const __m128 dx = d, dy = _mm_shuffle_ps(d, d, 1), dz = _mm_shuffle_ps(d, d, 2);
    const int y = _mm_cvtsi128_si32(_mm_castps_si128(_mm_cmplt_ss(dx, dy))) & 1;
    const int z = _mm_cvtsi128_si32(_mm_castps_si128(_mm_cmplt_ss(_mm_max_ss(dy, dx), dz))) & 1;
    const int ax = 2 * z + y * (1 - z);
    const __m256i pick = _mm256_set1_epi32(ax);
    const __m256 lo = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(centres.lo), pick);
    const __m256 ext = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(d), pick);
    alignas(32) float plane[16];
    Split::planesOf(lo, ext, plane);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 c = t.centre[ax];
    const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(c, lo), _mm256_set1_ps(12.0f));
    const __m256 q = _mm256_mul_ps(scaled, _mm256_div_ps(_mm256_set1_ps(1.0f), ext));
    const __m256i bin =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(11.0f)));
    const float pos = plane[m == 4 ? bestOfFourLanes(t, s, bin) : bestOfLanes(t, s, m, bin)];
    const unsigned right =
        (static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(c, _mm256_set1_ps(pos), _CMP_GT_OQ))) >> s) &
        ((1u << m) - 1);
    const Split::TinyPartition& moves = Split::tinyPartition(m, right);
    // Lane s + k takes lane s + from[k]; from is the identity past m.
    const __m256i base = _mm256_set1_epi32(static_cast<int>(s));
    const __m256i from = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(moves.from)));
    const __m256i moved = _mm256_add_epi32(
        _mm256_permutevar8x32_epi32(from, _mm256_max_epi32(_mm256_sub_epi32(lane, base), _mm256_setzero_si256())),
        base);
    const __m256i perm = _mm256_blendv_epi8(moved, lane, _mm256_cmpgt_epi32(base, lane));
    for (__m256& f : t.field)
        f = _mm256_permutevar8x32_ps(f, perm);
    for (__m256& f : t.centre)
        f = _mm256_permutevar8x32_ps(f, perm);
    t.index = _mm256_permutevar8x32_epi32(t.index, perm);
    return moves.lefts;
}

// A leaf of count entries from first as the next node, its lanes the empty box.
__attribute__((target("avx2"))) inline void writeLeafNode(LibraryArray<MBvhNode>& nodes, uint32_t first, uint32_t count)
{
    nodes.emplace_back();
    float* f = nodes.back().minX;
    // minX, maxX; minY, maxY; minZ, maxZ: four infinities, then four negative ones.
    const __m256 lanes = _mm256_setr_ps(kInf, kInf, kInf, kInf, -kInf, -kInf, -kInf, -kInf);
    _mm256_storeu_ps(f, lanes);
    _mm256_storeu_ps(f + 8, lanes);
    _mm256_storeu_ps(f + 16, lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f + 24),
                     _mm_setr_epi32(static_cast<int>(0x80000000u | first), static_cast<int>(count), 0, 0));
}

// pushLeaf written straight.
__attribute__((target("avx2"))) inline void writeLeaf(LibraryArray<MBvhNode>& nodes, uint32_t first, uint32_t count,
                                                      const BuildRef* refs, uint32_t* indices)
{
    writeLeafNode(nodes, first, count);
    for (uint32_t j = 0; j < count; ++j)
        indices[first + j] = refs[first + j].index;
}

// gatherGroups for a run too short for two groups to be split side by side.
template <typename SplitGroup>
__attribute__((target("avx2"), always_inline)) inline int splitPasses(uint32_t start[4], uint32_t size[4],
                                                                      SplitGroup split)
{
    return gatherGroups(
        start[0], size[0], start, size, split, [](uint32_t*) { return false; }, [](int, int) {});
}

// An interior node of g groups as the next node (lanes from the groups' boxes, the other
// slots empty), its children's words written later by linkChildren.
__attribute__((target("avx2"))) inline uint32_t pushInterior(LibraryArray<MBvhNode>& nodes,
                                                             const Split::RunBounds* groupBounds, int g)
{
    const uint32_t self = static_cast<uint32_t>(nodes.size());
    nodes.emplace_back();
    MBvhNode& f = nodes.back();
    setLanes(f, groupBounds, g);
    for (int k = g; k < 4; ++k)
        f.child[k] = kEmptySlot;
    return self;
}

// The children of node self in creation order: leaf(k) writes group k as a leaf (three
// entries or fewer, or at the depth limit), inner(k) builds its subtree and gives its root.
template <typename Leaf, typename Inner>
__attribute__((target("avx2"), always_inline)) inline void linkChildren(LibraryArray<MBvhNode>& nodes, uint32_t self,
                                                                        int g, const uint32_t* size, bool atLimit,
                                                                        Leaf leaf, Inner inner)
{
    for (int k = 0; k < g; ++k) {
        uint32_t word;
        if (size[k] <= 3 || atLimit) {
            word = static_cast<uint32_t>(nodes.size()) & kIndexMask;
            leaf(k);
        } else {
            word = inner(k) & kIndexMask;
        }
        nodes[self].child[k] = word;
    }
}

// buildSmall on lanes [s, s + m) of t, lane 0 the run's entry at begin; centres: the
// group's centres' union. The same passes, nodes and leaves; the lanes end in the order the
// entries would.
__attribute__((target("avx2"))) uint32_t buildLanes(LibraryArray<MBvhNode>& nodes, TinyLanes& t, uint32_t begin,
                                                    uint32_t s, uint32_t m, const Split::Union4& centres, int depth,
                                                    int maxDepth)
{
    uint32_t start[4] = {s}, size[4] = {m};
    const Split::Unset unset;
    Split::Union4 groupCentres[4] = {centres, Split::Union4(unset), Split::Union4(unset), Split::Union4(unset)};
    // A group's centres are worked out when it is split: most groups never are.
    bool known[4] = {true, false, false, false};
    const auto centresOf = [&](int j) __attribute__((target("avx2")))
    {
        if (!known[j])
            unionOfLanes(t.centre, t.centre, start[j], size[j], groupCentres[j].lo, groupCentres[j].hi);
        known[j] = true;
        return groupCentres[j];
    };
    const int g = splitPasses(
        start, size, [&](int j, int n) __attribute__((target("avx2"))) {
            const uint32_t l = splitLanes(t, start[j], size[j], centresOf(j));
            known[j] = known[n] = false;
            return l;
        });
    if (g == 1) {
        const uint32_t self = static_cast<uint32_t>(nodes.size());
        writeLeafNode(nodes, begin + s, m);
        return self;
    }
    Split::RunBounds boxes[4] = {Split::RunBounds(unset), Split::RunBounds(unset), Split::RunBounds(unset),
                                 Split::RunBounds(unset)};
    for (int k = 0; k < g; ++k)
        unionOfLanes(t.field, t.field + 3, start[k], size[k], boxes[k].box.lo, boxes[k].box.hi);
    const uint32_t self = pushInterior(nodes, boxes, g);
    linkChildren(
        nodes, self, g, size, depth + 1 >= maxDepth,
        [&](int k) __attribute__((target("avx2"))) { writeLeafNode(nodes, begin + start[k], size[k]); },
        [&](int k) __attribute__((target("avx2"))) {
            return buildLanes(nodes, t, begin, start[k], size[k], centresOf(k), depth + 1, maxDepth);
        });
    return self;
}

// buildLanes for a run of four in lanes 0 to 3: one split, then a leaf on either side of it
// or one of all four.
__attribute__((target("avx2"))) inline uint32_t buildFourLanes(LibraryArray<MBvhNode>& nodes, TinyLanes& t,
                                                               uint32_t begin, const Split::Union4& centres)
{
    const uint32_t l = splitLanes(t, 0, 4, centres);
    if (l == 0 || l == 4) {
        const uint32_t self = static_cast<uint32_t>(nodes.size());
        writeLeafNode(nodes, begin, 4);
        return self;
    }
    // Both sides' unions at once: the left's lanes in the low halves, the right's in the high.
    const __m256 inf = _mm256_set1_ps(kInf), sign = _mm256_set1_ps(-0.0f);
    const __m256 side =
        _mm256_xor_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(l)),
                                                             _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3))),
                      _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1)));
    __m256 v[8];
    for (int k = 0; k < 3; ++k) {
        v[k] = _mm256_blendv_ps(inf, _mm256_permute2f128_ps(t.field[k], t.field[k], 0x00), side);
        v[4 + k] = _mm256_blendv_ps(
            inf, _mm256_xor_ps(_mm256_permute2f128_ps(t.field[3 + k], t.field[3 + k], 0x00), sign), side);
    }
    v[3] = v[7] = inf;
    __m256 q[2];
    leastOfEachHalf(v, q);
    const Split::Unset unset;
    Split::RunBounds boxes[2] = {Split::RunBounds(unset), Split::RunBounds(unset)};
    boxes[0].box.lo = _mm256_castps256_ps128(q[0]);
    boxes[0].box.hi = _mm_xor_ps(_mm256_castps256_ps128(q[1]), _mm_set1_ps(-0.0f));
    boxes[1].box.lo = _mm256_extractf128_ps(q[0], 1);
    boxes[1].box.hi = _mm_xor_ps(_mm256_extractf128_ps(q[1], 1), _mm_set1_ps(-0.0f));
    const uint32_t self = pushInterior(nodes, boxes, 2);
    nodes[self].child[0] = (self + 1) & kIndexMask;
    nodes[self].child[1] = (self + 2) & kIndexMask;
    writeLeafNode(nodes, begin, l);
    writeLeafNode(nodes, begin + l, 4 - l);
    return self;
}

// Whether lanes 0 to 2 of both halves of a union are finite: then so are those of every
// part of its run, and their centres' unions are ordered.
inline bool finiteUnion(const Split::Union4& u)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 ok =
        _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(u.lo, u.lo), zero), _mm_cmpeq_ps(_mm_sub_ps(u.hi, u.hi), zero));
    return (_mm_movemask_ps(ok) & 7) == 7;
}

// buildSmall for a run of 4 to 8 entries with finite centres: the entries read once into
// lanes, every split of the subtree made on them, and only the indices written back (the
// refs of the run are not read again).
__attribute__((target("avx2"))) uint32_t buildTiny(LibraryArray<MBvhNode>& nodes, const BuildRef* refs,
                                                   uint32_t* indices, uint32_t begin, uint32_t count,
                                                   const Split::RunBounds& bounds, int depth, int maxDepth)
{
    const BuildRef* e = refs + begin;
    TinyLanes t;
    __m256 whole[8];
    Split::fieldsOf8(e, count, t.field, whole);
    // Word 6 of each entry, fieldsOf8's steps for it (a gather is slower).
    __m256 half[2];
    for (int h = 0; h < 2; ++h)
        half[h] = _mm256_shuffle_ps(_mm256_unpackhi_ps(whole[4 * h], whole[4 * h + 1]),
                                    _mm256_unpackhi_ps(whole[4 * h + 2], whole[4 * h + 3]), 0x44);
    t.index = _mm256_castps_si256(_mm256_permute2f128_ps(half[0], half[1], 0x31));
    for (int a = 0; a < 3; ++a)
        t.centre[a] = _mm256_mul_ps(_mm256_add_ps(t.field[a], t.field[3 + a]), _mm256_set1_ps(0.5f));
    const uint32_t self = count == 4 ? buildFourLanes(nodes, t, begin, bounds.centres)
                                     : buildLanes(nodes, t, begin, 0, count, bounds.centres, depth, maxDepth);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(indices + begin), _mm256_castps_si256(lanesIn(0, count)), t.index);
    return self;
}

// buildFlat for a plain run of 4 to kSmallRun entries built by the surface-area method, at a
// depth below the limit: the node's splits, its lanes and its leaves in one call, the groups'
// bounds kept from split to split. Such runs never go to other threads. scratch: words
// enough for the run.
__attribute__((target("avx2"))) uint32_t buildSmall(LibraryArray<MBvhNode>& nodes, BuildRef* refs, uint32_t* indices,
                                                    uint32_t begin, uint32_t count, const Split::RunBounds& bounds,
                                                    int depth, int maxDepth, uint64_t* scratch)
{
    if (count <= Split::kTinyRun && finiteUnion(bounds.centres))
        return buildTiny(nodes, refs, indices, begin, count, bounds, depth, maxDepth);
    uint32_t start[4] = {begin}, size[4] = {count};
    const Split::Unset unset;
    Split::RunBounds groupBounds[4] = {bounds, Split::RunBounds(unset), Split::RunBounds(unset),
                                       Split::RunBounds(unset)};
    const int g = splitPasses(
        start, size, [&](int j, int n) __attribute__((target("avx2"))) {
            // Kept only when the split separates the group, which writes both.
            Split::RunBounds left(unset), right(unset);
            const uint32_t l = splitSmall(refs + start[j], size[j], groupBounds[j], left, right, scratch);
            if (l != 0 && l != size[j]) {
                groupBounds[j] = left;
                groupBounds[n] = right;
            }
            return l;
        });
    if (g == 1) {
        const uint32_t self = static_cast<uint32_t>(nodes.size());
        writeLeaf(nodes, begin, count, refs, indices);
        return self;
    }
    const uint32_t self = pushInterior(nodes, groupBounds, g);
    linkChildren(
        nodes, self, g, size, depth + 1 >= maxDepth,
        [&](int k) __attribute__((target("avx2"))) { writeLeaf(nodes, start[k], size[k], refs, indices); },
        [&](int k) __attribute__((target("avx2"))) {
            return buildSmall(nodes, refs, indices, start[k], size[k], groupBounds[k], depth + 1, maxDepth, scratch);
        });
    return self;
}

} // namespace

template <typename V>
int MBvh_t<V>::childGroups(uint32_t begin, uint32_t count, SplitMethod method, int depth, uint32_t start[4],
                           uint32_t size[4]) const
{
    if (count <= 3 || depth >= kMaxDepth)
        return 1;
    return gatherGroups(
        begin, count, start, size,
        [&](int j, int) {
            int axis = 0;
            return Split::splitRun(m_refs + start[j], size[j], method == kSplitSAH, true, m_plainBoxes, axis);
        },
        [](uint32_t*) { return false; }, [](int, int) {});
}

template <typename V>
int MBvh_t<V>::childGroupsPlain(uint32_t begin, uint32_t count, const Split::RunBounds& bounds, int depth,
                                uint32_t start[4], uint32_t size[4], Split::RunBounds groupBounds[4],
                                uint64_t* scratch) const
{
    groupBounds[0] = bounds;
    if (count <= 3 || depth >= kMaxDepth)
        return 1;
    // Each written by its split before commitBoth reads it.
    const Split::Unset unset;
    Split::RunBounds sides[2][2] = {{Split::RunBounds(unset), Split::RunBounds(unset)},
                                    {Split::RunBounds(unset), Split::RunBounds(unset)}};
    const auto splitOne = [&](int j, uint64_t* words, Split::RunBounds& left, Split::RunBounds& right) {
        int axis = 0;
        return Split::surfaceAreaPlain<true>(m_refs + start[j], size[j], groupBounds[j], axis, left, right, words);
    };
    return gatherGroups(
        begin, count, start, size,
        [&](int j, int n) {
            // Read only when the split separates the group, which writes both.
            Split::RunBounds left(unset), right(unset);
            const uint32_t l = splitOne(j, scratch, left, right);
            if (l != 0 && l != size[j]) {
                groupBounds[j] = left;
                groupBounds[n] = right;
            }
            return l;
        },
        [&](uint32_t lefts[2]) {
            if (size[0] < kSplitBothMin || size[1] < kSplitBothMin || !takeBuildThread())
                return false;
            Taken taken;
            std::vector<uint64_t> words(Split::scratchWords(size[1]));
            std::future<uint32_t> second = startTask([&] {
                const GiveBack give;
                return splitOne(1, words.data(), sides[1][0], sides[1][1]);
            });
            taken.handed = true;
            lefts[0] = splitOne(0, scratch, sides[0][0], sides[0][1]);
            lefts[1] = second.get();
            return true;
        },
        [&](int j, int n) {
            groupBounds[j] = sides[j][0];
            groupBounds[n] = sides[j][1];
        });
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
    const int g = childGroupsPlain(begin, count, bounds, depth, start, size, groupBounds, scratch);
    if (g == 1) {
        Split::makeLeaf(node, begin, count);
        return node;
    }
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
    const int g = childGroups(begin, count, method, depth, start, size);
    if (g == 1) {
        Split::makeLeaf(node, begin, count);
        return node;
    }
    for (int k = 0; k < g; ++k)
        node->children[k] = buildNode(pool, start[k], size[k], method, depth + 1);
    return node;
}

template <typename V>
uint32_t MBvh_t<V>::buildFlat(std::deque<MBvhFlatTask>& tasks, std::mutex& taskLock, MBvhFlatTask& task, uint32_t begin,
                              uint32_t count, SplitMethod method, int depth, const Split::RunBounds* bounds,
                              std::vector<uint64_t>& scratch)
{
    const bool small = bounds && wideBuildBins();
    if (small && count >= 4 && count <= kSmallRun && depth < kMaxDepth) {
        if (scratch.size() < Split::scratchWords(count))
            scratch.resize(Split::scratchWords(count));
        return buildSmall(*task.nodes, m_refs, m_indices.data(), begin, count, *bounds, depth, kMaxDepth,
                          scratch.data());
    }
    uint32_t start[4], size[4];
    // childGroupsPlain writes the bounds of each group it makes; only those are read.
    const Split::Unset unset;
    Split::RunBounds groupBounds[4] = {Split::RunBounds(unset), Split::RunBounds(unset), Split::RunBounds(unset),
                                       Split::RunBounds(unset)};
    int g;
    if (bounds) {
        // A task's runs are all within its own: one scratch a task.
        if (scratch.size() < Split::scratchWords(count))
            scratch.resize(Split::scratchWords(count));
        g = childGroupsPlain(begin, count, *bounds, depth, start, size, groupBounds, scratch.data());
    } else {
        g = childGroups(begin, count, method, depth, start, size);
    }
    // The node goes in once its groups are known (its lanes are their boxes), before any of
    // its children: creation order.
    LibraryArray<MBvhNode>& nodes = *task.nodes;
    const uint32_t self = static_cast<uint32_t>(nodes.size());
    if (g == 1) {
        pushLeaf(nodes, begin, count, m_refs, m_indices.data());
        return self;
    }
    MBvhNode& f = pushNode(nodes, kEmptyNode);
    if (bounds) {
        setLanes(f, groupBounds, g);
    } else {
        for (int k = 0; k < g; ++k)
            setLane(f, k, Split::paddedBounds(m_refs + start[k], size[k], m_plainBoxes));
    }

    MBvhFlatTask* other[4] = {};
    // Made only when a group goes to another thread: most nodes hand none off.
    std::unique_ptr<std::future<void>[]> done;
    for (int k = 0; k < g; ++k) {
        if (size[k] < kTaskMin || k == g - 1 || !takeBuildThread())
            continue;
        Taken taken;
        MBvhFlatTask* own;
        {
            std::lock_guard<std::mutex> lock(taskLock);
            tasks.emplace_back();
            own = &tasks.back();
        }
        own->nodes = &own->own;
        own->own.reserve(2 * static_cast<size_t>(size[k]) - 1);
        Split::preferHugePages(own->own);
        other[k] = own;
        if (!done)
            done.reset(new std::future<void>[4]);
        const Split::RunBounds* childBounds = bounds ? &groupBounds[k] : nullptr;
        done[k] = startTask([=, &tasks, &taskLock] {
            const GiveBack give;
            std::vector<uint64_t> ownScratch;
            buildFlat(tasks, taskLock, *own, start[k], size[k], method, depth + 1, childBounds, ownScratch);
        });
        taken.handed = true;
    }
    for (int k = 0; k < g; ++k) {
        uint32_t word;
        if (other[k]) {
            word = kGraftBit | static_cast<uint32_t>(task.grafts.size());
            task.grafts.push_back({static_cast<uint32_t>(nodes.size()), other[k]});
        } else if (size[k] <= 3 || depth + 1 >= kMaxDepth) {
            // A leaf whatever its run: no step of its own.
            word = static_cast<uint32_t>(nodes.size()) & kIndexMask;
            pushLeaf(nodes, start[k], size[k], m_refs, m_indices.data());
        } else if (small && size[k] <= kSmallRun) {
            word = buildSmall(nodes, m_refs, m_indices.data(), start[k], size[k], groupBounds[k], depth + 1, kMaxDepth,
                              scratch.data()) &
                   kIndexMask;
        } else {
            word = buildFlat(tasks, taskLock, task, start[k], size[k], method, depth + 1,
                             bounds ? &groupBounds[k] : nullptr, scratch) &
                   kIndexMask;
        }
        (*task.nodes)[self].child[k] = word;
    }
    // A thread that waits computes nothing: its share goes to the other tasks meanwhile.
    Lend lend;
    for (int k = 0; k < g; ++k)
        if (other[k]) {
            // A task already run here is no wait.
            if (!lend.lent && done[k].wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
                lend.lend();
            done[k].get();
        }
    return self;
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
