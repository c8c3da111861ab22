#pragma once

// Split steps shared by the binary and the four-wide builders.

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayBvh.h>
#include <Ray/qnRayMemory.h>

#include <immintrin.h>

#include <cmath>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <cstring>
#include <limits>
#include <utility>

namespace Quennel {
namespace Ray {
namespace Split {

// Large build arrays are touched a page at a time as they fill: huge pages make that a
// few hundred faults instead of tens of thousands. Advice only; the contents are the same.
inline void preferHugePages(const void* data, size_t bytes) { adviseHugePages(data, bytes); }

template <typename T> void preferHugePages(const LibraryArray<T>& a)
{
    preferHugePages(a.data(), a.capacity() * sizeof(T));
}

// The pool is reserved up front (2n - 1 nodes suffice): growing it would move the nodes
// already linked, so a full pool yields null.
template <typename Node> Node* takeNode(LibraryArray<Node>& pool)
{
    if (pool.size() == pool.capacity())
        return nullptr;
    pool.emplace_back();
    return &pool.back();
}

// Marks a union, or bounds, that the code after it writes before any read: nothing is stored.
struct Unset {};

// Unions of plain boxes in two four-float registers (lane 3 is ignored).
struct Union4 {
    __m128 lo, hi;

    Union4()
        : lo(_mm_set1_ps(std::numeric_limits<float>::infinity())),
          hi(_mm_set1_ps(-std::numeric_limits<float>::infinity()))
    {}
    explicit Union4(Unset) {}

    // _mm_min_ps(a, b) is a < b ? a : b, as Ray::min: the same values as extend.
    void add(const BuildRef& r)
    {
        lo = _mm_min_ps(lo, _mm_loadu_ps(&r.box.min.x));
        hi = _mm_max_ps(hi, _mm_loadu_ps(&r.box.max.x));
    }
    void addPoint(__m128 p)
    {
        lo = _mm_min_ps(lo, p);
        hi = _mm_max_ps(hi, p);
    }
    // Nothing added gives the empty box.
    BBox3f box() const
    {
        alignas(16) float l[4], h[4];
        _mm_store_ps(l, lo);
        _mm_store_ps(h, hi);
        if (!(l[0] <= h[0]))
            return BBox3f();
        return BBox3f(Vec3f(l[0], l[1], l[2]), Vec3f(h[0], h[1], h[2]));
    }
};

// (min + max) * 0.5 in lanes 0 to 2, as centre() computes it.
inline __m128 centre4(const BuildRef& r)
{
    return _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(&r.box.min.x), _mm_loadu_ps(&r.box.max.x)), _mm_set1_ps(0.5f));
}

// The indices in the order the build left the refs in.
inline void finishBuild(const LibraryArray<BuildRef>& refs, LibraryArray<uint32_t>& indices)
{
    for (const BuildRef& r : refs)
        indices.push_back(r.index);
}

// Flattens the build nodes from base on: build node i becomes node i (creation order, a
// parent before its children); fill(build, flat, first build node) writes one node.
template <typename Build, typename Flat, typename Fill>
void flatten(const LibraryArray<Build>& pool, size_t base, LibraryArray<Flat>& out, Fill fill)
{
    const Build* first = pool.data() + base;
    const size_t used = pool.size() - base;
    out.clear();
    out.reserve(used);
    preferHugePages(out);
    // Every field of a flat node is written: no zero-filling first.
    for (size_t i = 0; i < used; ++i) {
        Flat f;
        fill(first[i], f, first);
        out.push_back(f);
    }
}

// Union of the primitives' boxes, padded by 1e-5 on every side.
inline BBox3f paddedBounds(const BuildRef* refs, uint32_t count, bool plain)
{
    BBox3f box;
    if (plain) {
        Union4 u;
        for (uint32_t i = 0; i < count; ++i)
            u.add(refs[i]);
        box = u.box();
    } else {
        for (uint32_t i = 0; i < count; ++i)
            box.extend(refs[i].box);
    }
    box.pad(Vec3f(1e-5f, 1e-5f, 1e-5f));
    return box;
}

inline Vec3f centre(const BBox3f& b) { return (b.min + b.max) * 0.5f; }

// A new build node over count refs with its padded box; null for no entries.
template <typename Node> Node* openNode(LibraryArray<Node>& pool, const BuildRef* refs, uint32_t count, bool plain)
{
    if (count == 0)
        return nullptr;
    Node* node = takeNode(pool);
    if (node)
        node->box = paddedBounds(refs, count, plain);
    return node;
}

// Makes node a leaf of count entries from first.
template <typename Node> Node* makeLeaf(Node* node, uint32_t first, uint32_t count)
{
    node->leaf = true;
    node->first = first;
    node->count = count;
    return node;
}

inline BBox3f centroidBounds(const BuildRef* refs, uint32_t count, bool plain)
{
    if (plain) {
        Union4 u;
        for (uint32_t i = 0; i < count; ++i)
            u.addPoint(centre4(refs[i]));
        return u.box();
    }
    BBox3f box;
    for (uint32_t i = 0; i < count; ++i)
        box.extend(centre(refs[i].box));
    return box;
}

// y when x < y, else x; then z when it exceeds the chosen one.
inline int splitAxis(const BBox3f& centroids, Vec3f& extent)
{
    extent = centroids.isEmpty() ? Vec3f() : centroids.max - centroids.min;
    // The chosen extent from registers, not through memory indexed by the axis.
    const bool y = extent.x < extent.y;
    const float chosen = y ? extent.y : extent.x;
    return extent.z > chosen ? 2 : y ? 1 : 0;
}

// In place: entries for the right side are swapped with the last unexamined one.
// Returns the number of entries on the left.
template <typename GoesRight> uint32_t partition(BuildRef* refs, uint32_t count, GoesRight right)
{
    uint32_t i = 0, end = count;
    while (i < end) {
        if (right(centre(refs[i].box))) {
            --end;
            std::swap(refs[i], refs[end]);
        } else {
            ++i;
        }
    }
    return i;
}

inline uint32_t medianCut(BuildRef* refs, uint32_t count, const BBox3f& cb, int axis)
{
    float mid = cb.min[axis] + (cb.max[axis] - cb.min[axis]) * 0.5f;
    BBox3f lower = cb;
    lower.max[axis] = mid;
    return partition(refs, count, [&](const Vec3f& c) {
        bool inside = c.x >= lower.min.x && c.x <= lower.max.x && c.y >= lower.min.y && c.y <= lower.max.y &&
                      c.z >= lower.min.z && c.z <= lower.max.z;
        return !inside;
    });
}

inline float area(const BBox3f& b)
{
    Vec3f d = b.max - b.min;
    return (d.y + d.z) * d.x + d.y * d.z;
}

// Bin of a scaled position; a NaN quotient (zero extent) goes to bin 0 explicitly, since
// converting NaN to an integer is undefined.
inline int binOf(float f)
{
    if (!(f == f))
        return 0;
    f = std::trunc(f);
    if (f < 0.0f)
        return 0;
    if (f > 11.0f)
        return 11;
    return static_cast<int>(f);
}

// Binned surface-area split; wide selects the four-wide builder's arithmetic. Plain runs
// take surfaceAreaPlain: this is the path of runs with empty or non-finite boxes.
inline uint32_t surfaceArea(BuildRef* refs, uint32_t count, const BBox3f& cb, const Vec3f& extent, int axis, bool wide)
{
    constexpr int kBins = 12;
    BBox3f bins[kBins];
    int counts[kBins] = {};
    BBox3f total;
    const float lo = cb.min[axis];
    const float ext = wide ? cb.max[axis] - cb.min[axis] : extent[axis];
    const float r = 1.0f / ext;
    for (uint32_t i = 0; i < count; ++i) {
        const BBox3f& b = refs[i].box;
        float c = centre(b)[axis];
        int bin = wide ? binOf((c - lo) * 12.0f * r) : binOf((c - lo) * 12.0f / ext);
        bins[bin].extend(b);
        ++counts[bin];
    }
    // The total is the union of the bins; unions are per-axis minima and maxima, so sweeping
    // the bins from either end gives the same boxes as joining each side's bins afresh.
    BBox3f rightBoxes[kBins];
    int rightCounts[kBins] = {};
    {
        BBox3f acc;
        int n = 0;
        for (int k = kBins - 1; k > 0; --k) {
            acc.extend(bins[k]);
            n += counts[k];
            rightBoxes[k] = acc;
            rightCounts[k] = n;
        }
        total = acc;
        total.extend(bins[0]);
    }
    const float totalArea = area(total);
    int best = 0;
    float bestCost = 0.0f;
    BBox3f left;
    int nl = 0;
    for (int s = 0; s < kBins - 1; ++s) {
        left.extend(bins[s]);
        nl += counts[s];
        const int nr = rightCounts[s + 1];
        float sum = static_cast<float>(nl) * area(left) + static_cast<float>(nr) * area(rightBoxes[s + 1]);
        float cost = wide ? sum * 2.0f * (1.0f / (totalArea * 2.0f)) : (sum * 2.0f) / (totalArea * 2.0f);
        // Only a strictly smaller cost wins; NaN never does, and a NaN first cost keeps split 0.
        if (s == 0) {
            bestCost = cost;
        } else if (cost < bestCost) {
            best = s;
            bestCost = cost;
        }
    }
    const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
    return partition(refs, count, [&](const Vec3f& c) { return c[axis] > pos; });
}

// The union of a plain run's boxes and of their centres: what a split needs before it
// reads the run, and what it hands on to each side, so that no node reads its run again
// for its own box.
struct RunBounds {
    Union4 box, centres;

    RunBounds() = default;
    explicit RunBounds(Unset u) : box(u), centres(u) {}

    void add(const BuildRef& r)
    {
        box.add(r);
        centres.addPoint(centre4(r));
    }
    void join(const RunBounds& o)
    {
        box.lo = _mm_min_ps(box.lo, o.box.lo);
        box.hi = _mm_max_ps(box.hi, o.box.hi);
        centres.lo = _mm_min_ps(centres.lo, o.centres.lo);
        centres.hi = _mm_max_ps(centres.hi, o.centres.hi);
    }
};

inline RunBounds runBounds(const BuildRef* refs, uint32_t count)
{
    RunBounds b;
    for (uint32_t i = 0; i < count; ++i)
        b.add(refs[i]);
    return b;
}

// f(box, i) for the primitives [begin, end) in order. The set's calls are made a batch at a
// time: the work on the boxes between them keeps its registers.
template <typename F> void eachBox(const IObjQuerry& set, uint32_t begin, uint32_t end, F f)
{
    constexpr uint32_t kBatch = 32;
    const BBox3f* box[kBatch];
    for (uint32_t i = begin; i < end; i += kBatch) {
        const uint32_t m = end - i < kBatch ? end - i : kBatch;
        for (uint32_t j = 0; j < m; ++j)
            box[j] = &set.objectBounds(i + j);
        for (uint32_t j = 0; j < m; ++j)
            f(*box[j], i + j);
    }
}

// Gathers what a build needs of the boxes as they are copied into the refs: whether every
// box is non-empty and finite (plain), where a union is plain minima and maxima from
// infinities and the vector path gives the same boxes as BBox3f::extend; and for a plain set
// the bounds of the whole run.
struct BoxCopy {
    // lo <= hi so far, lane by lane (a NaN fails). With that, every box is finite exactly when
    // the union is: plain() reads it from the bounds.
    __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
    RunBounds bounds;

    // Reads the 24 bytes of b only and writes r's 32. The registers are those two four-float
    // loads of the written ref give (the maxima's lane 3 the index's bits), made without
    // reading it back.
    void take(const BBox3f& b, uint32_t i, BuildRef* r)
    {
        const float* in = &b.min.x;
        const __m128 head = _mm_loadu_ps(in);
        const __m128 tail = _mm_castsi128_ps(_mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4)), _mm_cvtsi32_si128(static_cast<int>(i))));
        float* to = reinterpret_cast<float*>(r);
        _mm_store_ps(to, head);
        _mm_store_ps(to + 4, tail);
        const __m128 t = _mm_shuffle_ps(head, tail, _MM_SHUFFLE(0, 0, 3, 3));
        const __m128 hi = _mm_shuffle_ps(t, tail, _MM_SHUFFLE(2, 1, 2, 0));
        ok = _mm_and_ps(ok, _mm_cmple_ps(head, hi));
        bounds.box.lo = _mm_min_ps(bounds.box.lo, head);
        bounds.box.hi = _mm_max_ps(bounds.box.hi, hi);
        bounds.centres.addPoint(_mm_mul_ps(_mm_add_ps(head, hi), _mm_set1_ps(0.5f)));
    }
    void take(const BBox3f& b, uint32_t i, BuildRef& r) { take(b, i, &r); }
    // Primitives [begin, end) into out, which has room for them. The sums stay in registers
    // through a local copy (the writes to out could alias this).
    void takeRange(const IObjQuerry& set, uint32_t begin, uint32_t end, BuildRef* out)
    {
        BoxCopy c = *this;
        eachBox(set, begin, end, [&](const BBox3f& b, uint32_t i) { c.take(b, i, out + i); });
        *this = c;
    }
    // The same from boxes in one array, box i at boxes[i].
    void takeArray(const BBox3f* boxes, uint32_t begin, uint32_t end, BuildRef* out)
    {
        BoxCopy c = *this;
        for (uint32_t i = begin; i < end; ++i)
            c.take(boxes[i], i, out + i);
        *this = c;
    }
    void join(const BoxCopy& o)
    {
        ok = _mm_and_ps(ok, o.ok);
        bounds.join(o.bounds);
    }
    bool plain() const
    {
        const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
        const __m128 finite = _mm_and_ps(_mm_cmpgt_ps(bounds.box.lo, _mm_sub_ps(_mm_setzero_ps(), inf)),
                                         _mm_cmplt_ps(bounds.box.hi, inf));
        return (_mm_movemask_ps(_mm_and_ps(ok, finite)) & 7) == 7;
    }
};

// Copies every primitive's box into refs, which the build partitions (the same swaps an
// index array would take, on contiguous boxes).
inline BoxCopy copyBoxes(const IObjQuerry& set, LibraryArray<BuildRef>& refs)
{
    const uint32_t n = set.size();
    refs.clear();
    refs.reserve(n);
    preferHugePages(refs);
    BoxCopy c;
    eachBox(set, 0, n, [&](const BBox3f& b, uint32_t i) {
        BuildRef r;
        c.take(b, i, r);
        refs.push_back(r);
    });
    return c;
}

// Reserves the pool and copies the boxes into refs (copyBoxes); finishBuild then gives the
// indices in the refs' order. False for an empty set.
template <typename Node>
bool startBuild(LibraryArray<Node>& pool, const IObjQuerry& set, LibraryArray<uint32_t>& indices,
                LibraryArray<BuildRef>& refs, bool& plain)
{
    const uint32_t n = set.size();
    if (n == 0)
        return false;
    pool.reserve(pool.size() + 2 * static_cast<size_t>(n) - 1);
    preferHugePages(pool);
    indices.clear();
    indices.reserve(n);
    plain = copyBoxes(set, refs).plain();
    return true;
}

// paddedBounds from the run's union.
inline BBox3f paddedBox(const RunBounds& b)
{
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, b.box.lo);
    _mm_store_ps(h, b.box.hi);
    if (!(l[0] <= h[0])) {
        BBox3f box;
        box.pad(Vec3f(1e-5f, 1e-5f, 1e-5f));
        return box;
    }
    // pad's arithmetic, lane by lane.
    const __m128 margin = _mm_set1_ps(1e-5f);
    _mm_store_ps(l, _mm_sub_ps(b.box.lo, margin));
    _mm_store_ps(h, _mm_add_ps(b.box.hi, margin));
    return BBox3f(Vec3f(l[0], l[1], l[2]), Vec3f(h[0], h[1], h[2]));
}

// A union's two registers without a starting value, for arrays that are written before
// they are read (a Union4 array would be filled with infinities first).
struct Box4 {
    __m128 lo, hi;
};

// openNode for a plain run whose bounds are known.
template <typename Node> Node* openPlainNode(LibraryArray<Node>& pool, uint32_t count, const RunBounds& bounds)
{
    if (count == 0)
        return nullptr;
    Node* node = takeNode(pool);
    if (node)
        node->box = paddedBox(bounds);
    return node;
}

// area() of a union; nothing added gives infinity, as area() of the empty box does.
template <typename U> inline float area(const U& u)
{
    const __m128 d = _mm_sub_ps(u.hi, u.lo);
    const float dx = _mm_cvtss_f32(d), dy = _mm_cvtss_f32(_mm_shuffle_ps(d, d, 1)),
                dz = _mm_cvtss_f32(_mm_shuffle_ps(d, d, 2));
    return (dy + dz) * dx + dy * dz;
}

// binOf without branches: maxss gives its second operand for a NaN, so a NaN or negative
// position is bin 0, and clamping before truncating gives the same bins.
inline int binOfClamped(float f)
{
    const __m128 v = _mm_min_ss(_mm_max_ss(_mm_set_ss(f), _mm_setzero_ps()), _mm_set_ss(11.0f));
    return _mm_cvttss_si32(v);
}

// Bit i of the words: entry i goes right. The scans look only inside [from, to).
class SideBits {
public:
    SideBits(const uint64_t* words) : m_w(words) {}

    // First entry in [from, to) whose bit is set (set) or clear (!set); to when none.
    uint32_t next(uint32_t from, uint32_t to, bool set) const
    {
        const uint64_t flip = set ? 0 : ~uint64_t(0);
        uint32_t w = from >> 6;
        uint64_t bits = (m_w[w] ^ flip) & (~uint64_t(0) << (from & 63));
        for (;;) {
            if (bits) {
                const uint32_t at = (w << 6) + static_cast<uint32_t>(__builtin_ctzll(bits));
                return at < to ? at : to;
            }
            if ((++w << 6) >= to)
                return to;
            bits = m_w[w] ^ flip;
        }
    }
    // Last entry in [from, to) whose bit is set (set) or clear (!set); from - 1 when none.
    uint32_t last(uint32_t from, uint32_t to, bool set) const
    {
        if (to <= from)
            return from - 1;
        const uint64_t flip = set ? 0 : ~uint64_t(0);
        uint32_t w = (to - 1) >> 6;
        uint64_t bits = (m_w[w] ^ flip) & (~uint64_t(0) >> (63 - ((to - 1) & 63)));
        for (;;) {
            if (bits) {
                const uint32_t at = (w << 6) + 63 - static_cast<uint32_t>(__builtin_clzll(bits));
                return at >= from ? at : from - 1;
            }
            if (w == 0 || (w << 6) <= from)
                return from - 1;
            bits = m_w[--w] ^ flip;
        }
    }

private:
    const uint64_t* m_w;
};

// Whole entries as values: a struct copy, or one 256-bit register (Moves256, whose
// partitionRunsBy is only compiled inside partitionRunsWide).
struct Moves128 {
    using Value = BuildRef;
    static Value load(const BuildRef* at) { return *at; }
    static void store(BuildRef* at, const Value& v) { *at = v; }
};
struct Moves256 {
    using Value = __m256;
    __attribute__((target("avx2"))) static Value load(const BuildRef* at) { return _mm256_loadu_ps(&at->box.min.x); }
    __attribute__((target("avx2"))) static void store(BuildRef* at, Value v) { _mm256_storeu_ps(&at->box.min.x, v); }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Moves n entries down by one place; short moves inline, as most are.
template <typename Moves> inline void shiftDown(BuildRef* at, uint32_t n)
{
    if (n > 16) {
        std::memmove(at, at + 1, n * sizeof(BuildRef));
        return;
    }
    for (uint32_t j = 0; j < n; ++j)
        Moves::store(at + j, Moves::load(at + j + 1));
}

// partition's exact result (the same entries in the same places) from the entries' sides
// in bits, a run at a time: lefts at the front stay, a front right changes places with
// the last left behind it, and the rights it passes on the way move up by one.
template <typename Moves> inline uint32_t partitionRunsBy(BuildRef* refs, uint32_t count, const SideBits& right)
{
    uint32_t i = 0, end = count;
    for (;;) {
        i = right.next(i, end, true);
        if (i >= end)
            return end;
        const typename Moves::Value x = Moves::load(refs + i);
        const uint32_t q = right.last(i + 1, end, false);
        if (q == i) {
            // Only rights behind it: they move up by one and it goes last.
            shiftDown<Moves>(refs + i, end - 1 - i);
            Moves::store(refs + end - 1, x);
            return i;
        }
        const typename Moves::Value y = Moves::load(refs + q);
        shiftDown<Moves>(refs + q, end - 1 - q);
        Moves::store(refs + end - 1, x);
        Moves::store(refs + i, y);
        end = q;
        ++i;
        // Further front rights facing lefts at the back: plain exchanges.
        const uint32_t frontRights = right.next(i, end, false) - i;
        const uint32_t backLefts = end - 1 - right.last(i, end, true);
        const uint32_t m = frontRights < backLefts ? frontRights : backLefts;
        for (uint32_t j = 0; j < m; ++j) {
            const typename Moves::Value a = Moves::load(refs + i + j), b = Moves::load(refs + end - 1 - j);
            Moves::store(refs + i + j, b);
            Moves::store(refs + end - 1 - j, a);
        }
        i += m;
        end -= m;
    }
}

#pragma GCC diagnostic pop

inline uint32_t partitionRuns(BuildRef* refs, uint32_t count, const SideBits& right)
{
    return partitionRunsBy<Moves128>(refs, count, right);
}

// partitionRuns for processors with 256-bit instructions, an entry moving in one register
// (flattened, so that the moves are compiled here).
__attribute__((target("avx2"), flatten)) inline uint32_t partitionRunsWide(BuildRef* refs, uint32_t count,
                                                                           const SideBits& right)
{
    return partitionRunsBy<Moves256>(refs, count, right);
}

// The bins of four entries, as binOfClamped of their scaled centres.
template <bool Wide> inline __m128i binsOf4(const BuildRef* e, int ax, __m128 lo, __m128 ext, __m128 r)
{
    const __m128 mn = _mm_setr_ps(e[0].box.min[ax], e[1].box.min[ax], e[2].box.min[ax], e[3].box.min[ax]);
    const __m128 mx = _mm_setr_ps(e[0].box.max[ax], e[1].box.max[ax], e[2].box.max[ax], e[3].box.max[ax]);
    const __m128 c = _mm_mul_ps(_mm_add_ps(mn, mx), _mm_set1_ps(0.5f));
    const __m128 scaled = _mm_mul_ps(_mm_sub_ps(c, lo), _mm_set1_ps(12.0f));
    const __m128 f = Wide ? _mm_mul_ps(scaled, r) : _mm_div_ps(scaled, ext);
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(f, _mm_setzero_ps()), _mm_set1_ps(11.0f)));
}

// The bins of surfaceArea over a long plain run, with each bin's union of centres. Sets:
// bins for alternate entries, so that neighbours landing in one bin do not wait on each
// other (minima and maxima of finite values join in any order).
// binOf: each entry's bin, for the sides once the plane is known.
template <bool Wide, int Sets>
void binRun(const BuildRef* refs, uint32_t count, int ax, float lo, float ext, RunBounds* bins, int* counts,
            uint8_t* binOf)
{
    constexpr int kBins = 12;
    const float r = 1.0f / ext;
    RunBounds set[Sets][kBins];
    int n[Sets][kBins] = {};
    const __m128 lo4 = _mm_set1_ps(lo), ext4 = _mm_set1_ps(ext), r4 = _mm_set1_ps(r);
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        alignas(16) int b[4];
        const __m128i four = binsOf4<Wide>(refs + i, ax, lo4, ext4, r4);
        _mm_store_si128(reinterpret_cast<__m128i*>(b), four);
        const __m128i words = _mm_packs_epi32(four, four);
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(binOf + i, &bytes, 4);
        for (int k = 0; k < 4; ++k) {
            set[k % Sets][b[k]].add(refs[i + k]);
            ++n[k % Sets][b[k]];
        }
    }
    for (; i < count; ++i) {
        const float c = (refs[i].box.min[ax] + refs[i].box.max[ax]) * 0.5f;
        const int b = Wide ? binOfClamped((c - lo) * 12.0f * r) : binOfClamped((c - lo) * 12.0f / ext);
        set[0][b].add(refs[i]);
        ++n[0][b];
        binOf[i] = static_cast<uint8_t>(b);
    }
    for (int b = 0; b < kBins; ++b) {
        bins[b] = set[0][b];
        counts[b] = n[0][b];
        for (int k = 1; k < Sets; ++k) {
            bins[b].join(set[k][b]);
            counts[b] += n[k][b];
        }
    }
}

// One entry into a bin of binRunWide.
__attribute__((target("avx2"), always_inline)) inline void addWide(const BuildRef& e, __m256& lo, __m256& hi, int& n)
{
    const __m128 a = _mm_loadu_ps(&e.box.min.x), m = _mm_loadu_ps(&e.box.max.x);
    const __m128 c = _mm_mul_ps(_mm_add_ps(a, m), _mm_set1_ps(0.5f));
    lo = _mm256_min_ps(lo, _mm256_insertf128_ps(_mm256_castps128_ps256(a), c, 1));
    hi = _mm256_max_ps(hi, _mm256_insertf128_ps(_mm256_castps128_ps256(m), c, 1));
    ++n;
}

// The bins of eight entries (binsOf4's arithmetic), also stored as bytes at binOf.
template <bool Wide>
__attribute__((target("avx2"), always_inline)) inline void binsOf8(const BuildRef* e, int ax, float lo, float ext,
                                                                   float r, int* b, uint8_t* binOf)
{
    const __m256 mn = _mm256_setr_ps(e[0].box.min[ax], e[1].box.min[ax], e[2].box.min[ax], e[3].box.min[ax],
                                     e[4].box.min[ax], e[5].box.min[ax], e[6].box.min[ax], e[7].box.min[ax]);
    const __m256 mx = _mm256_setr_ps(e[0].box.max[ax], e[1].box.max[ax], e[2].box.max[ax], e[3].box.max[ax],
                                     e[4].box.max[ax], e[5].box.max[ax], e[6].box.max[ax], e[7].box.max[ax]);
    const __m256 c = _mm256_mul_ps(_mm256_add_ps(mn, mx), _mm256_set1_ps(0.5f));
    const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(c, _mm256_set1_ps(lo)), _mm256_set1_ps(12.0f));
    const __m256 f = Wide ? _mm256_mul_ps(scaled, _mm256_set1_ps(r)) : _mm256_div_ps(scaled, _mm256_set1_ps(ext));
    const __m256i eight =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(11.0f)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), eight);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(binOf), _mm_packus_epi16(words, words));
}

// Bins for processors with 256-bit instructions: a bin's box and centre unions share one
// pair of registers (the box in the low half, the centre in the high), so an entry costs one
// minimum and one maximum, and bins are found eight entries at a time. The sets and the
// last entries' set are binRun's.
template <bool Wide, int Sets>
__attribute__((target("avx2"), always_inline)) inline void
fillBinsWide(const BuildRef* refs, uint32_t count, int ax, float lo, float ext, __m256 (*setLo)[12],
             __m256 (*setHi)[12], int (*n)[12], uint8_t* binOf)
{
    constexpr int kBins = 12;
    const float r = 1.0f / ext;
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (int k = 0; k < Sets; ++k)
        for (int b = 0; b < kBins; ++b) {
            setLo[k][b] = inf;
            setHi[k][b] = _mm256_sub_ps(_mm256_setzero_ps(), inf);
            n[k][b] = 0;
        }
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const BuildRef* e = refs + i;
        alignas(32) int b[8];
        binsOf8<Wide>(e, ax, lo, ext, r, b, binOf + i);
        for (int k = 0; k < 8; ++k)
            addWide(e[k], setLo[k % Sets][b[k]], setHi[k % Sets][b[k]], n[k % Sets][b[k]]);
    }
    if (i + 4 <= count) {
        const __m128i four = binsOf4<Wide>(refs + i, ax, _mm_set1_ps(lo), _mm_set1_ps(ext), _mm_set1_ps(r));
        alignas(16) int b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), four);
        for (int k = 0; k < 4; ++k) {
            binOf[i + k] = static_cast<uint8_t>(b[k]);
            addWide(refs[i + k], setLo[k % Sets][b[k]], setHi[k % Sets][b[k]], n[k % Sets][b[k]]);
        }
        i += 4;
    }
    for (; i < count; ++i) {
        const float c = (refs[i].box.min[ax] + refs[i].box.max[ax]) * 0.5f;
        const int b = Wide ? binOfClamped((c - lo) * 12.0f * r) : binOfClamped((c - lo) * 12.0f / ext);
        binOf[i] = static_cast<uint8_t>(b);
        addWide(refs[i], setLo[0][b], setHi[0][b], n[0][b]);
    }
}

// The blocks of a long run's bins: find(entries, bins, bytes) gives the bins of the block at
// entries, add(entries, bins) adds its entries to them, the adds not waiting on the bins
// just found: every block's bins come first up to 1024 entries, then (Chunks, below 65536
// entries) those of each next 1024, or those of each block while the block before it is
// added. Inlined with the callers' instructions (they flatten).
template <uint32_t Block, bool Chunks, typename Find, typename Add>
__attribute__((always_inline)) inline void binBlocksAhead(const BuildRef* refs, uint32_t whole, uint8_t* binOf,
                                                          Find find, Add add)
{
    // Up to this many entries too few blocks for the overlap with the block before to hide
    // the wait. Chunks are read twice, so they are only for runs in the caches.
    constexpr uint32_t kAllFirst = 1024, kChunksBelow = 65536;
    if (whole <= kAllFirst || (Chunks && whole < kChunksBelow)) {
        alignas(64) int all[kAllFirst / Block][Block];
        for (uint32_t at = 0; at < whole; at += kAllFirst) {
            const uint32_t end = whole - at < kAllFirst ? whole : at + kAllFirst;
            for (uint32_t i = at; i < end; i += Block)
                find(refs + i, all[(i - at) / Block], binOf + i);
            for (uint32_t i = at; i < end; i += Block)
                add(refs + i, all[(i - at) / Block]);
        }
        return;
    }
    // Two blocks a step, so that each block's bins have a fixed place.
    alignas(64) int b[2][Block];
    find(refs, b[0], binOf);
    uint32_t i = 0;
    for (; i + 2 * Block <= whole; i += 2 * Block) {
        find(refs + i + Block, b[1], binOf + i + Block);
        add(refs + i, b[0]);
        if (i + 2 * Block < whole)
            find(refs + i + 2 * Block, b[0], binOf + i + 2 * Block);
        add(refs + i + Block, b[1]);
    }
    if (i < whole)
        add(refs + i, b[0]);
}

// binRun with fillBinsWide's bins, sets and bytes, eight entries a block; the sets are
// joined in binRun's order. Each bin as fillBinsWide keeps one: the box's union in the low
// halves of binLo and binHi, the centres' in the high ones.
template <bool Wide, int Sets>
__attribute__((target("avx2"), flatten)) void binHalvesWide(const BuildRef* refs, uint32_t count, int ax, float lo,
                                                            float ext, __m256* binLo, __m256* binHi, int* counts,
                                                            uint8_t* binOf)
{
    constexpr int kBins = 12;
    const float r = 1.0f / ext;
    __m256 setLo[Sets][kBins], setHi[Sets][kBins];
    int n[Sets][kBins] = {};
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (int k = 0; k < Sets; ++k)
        for (int b = 0; b < kBins; ++b) {
            setLo[k][b] = inf;
            setHi[k][b] = _mm256_sub_ps(_mm256_setzero_ps(), inf);
        }
    const uint32_t whole = count & ~7u;
    // The last entries padded to eight with copies of the last one, which are not added: the
    // first four of them in fillBinsWide's sets, the rest in set 0. Their bins first, the wait
    // for them overlapping the blocks' adds.
    const uint32_t used = count - whole, four = used >= 4 ? 4 : 0;
    BuildRef padded[8];
    alignas(32) int last[8];
    if (used) {
        for (uint32_t k = 0; k < 8; ++k)
            padded[k] = refs[k < used ? whole + k : count - 1];
        alignas(8) uint8_t bytes[8];
        binsOf8<Wide>(padded, ax, lo, ext, r, last, bytes);
        std::memcpy(binOf + whole, bytes, used);
    }
    binBlocksAhead<8, false>(
        refs, whole, binOf,
        [&](const BuildRef* e, int* b, uint8_t* bytes)
            __attribute__((target("avx2"))) { binsOf8<Wide>(e, ax, lo, ext, r, b, bytes); },
        [&](const BuildRef* e, const int* b) __attribute__((target("avx2"))) {
#pragma GCC unroll 8
            for (uint32_t k = 0; k < 8; ++k)
                addWide(e[k], setLo[k % Sets][b[k]], setHi[k % Sets][b[k]], n[k % Sets][b[k]]);
        });
    for (uint32_t k = 0; k < used; ++k) {
        const uint32_t set = k < four ? k % Sets : 0;
        addWide(padded[k], setLo[set][last[k]], setHi[set][last[k]], n[set][last[k]]);
    }
    for (int k = 0; k < kBins; ++k) {
        __m256 l = setLo[0][k], h = setHi[0][k];
        counts[k] = n[0][k];
        for (int s = 1; s < Sets; ++s) {
            l = _mm256_min_ps(l, setLo[s][k]);
            h = _mm256_max_ps(h, setHi[s][k]);
            counts[k] += n[s][k];
        }
        binLo[k] = l;
        binHi[k] = h;
    }
}

// Bins kept as binHalvesWide keeps them, as RunBounds.
__attribute__((target("avx2"), always_inline)) inline void binsOfHalves(const __m256* binLo, const __m256* binHi,
                                                                        RunBounds* bins)
{
    for (int k = 0; k < 12; ++k) {
        bins[k].box.lo = _mm256_castps256_ps128(binLo[k]);
        bins[k].box.hi = _mm256_castps256_ps128(binHi[k]);
        bins[k].centres.lo = _mm256_extractf128_ps(binLo[k], 1);
        bins[k].centres.hi = _mm256_extractf128_ps(binHi[k], 1);
    }
}

// binHalvesWide's bins as RunBounds.
template <bool Wide, int Sets>
__attribute__((target("avx2"))) void binRunWide(const BuildRef* refs, uint32_t count, int ax, float lo, float ext,
                                                RunBounds* bins, int* counts, uint8_t* binOf)
{
    __m256 binLo[12], binHi[12];
    binHalvesWide<Wide, Sets>(refs, count, ax, lo, ext, binLo, binHi, counts, binOf);
    binsOfHalves(binLo, binHi, bins);
}

// GCC 12 takes the intrinsics' undefined pass-through values for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// One entry into a bin of binRun512: the box's corners and its centre in one 512-bit
// register, the maxima negated, so that a single minimum joins them all. Lanes 0-3: the box's
// minimum, 4-7: the centre, 8-11: minus the box's maximum, 12-15: minus the centre (lanes 3,
// 7, 11 and 15 repeat the x lanes and are ignored). Negating is exact, and -min(-a, -b) is
// max(a, b), ties included.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"), always_inline)) inline void add512(const BuildRef& e,
                                                                                                __m512& bin, int& n)
{
    const __m512 z = _mm512_zextps256_ps512(_mm256_loadu_ps(&e.box.min.x));
    const __m512 a = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 1, 2, 0, 0, 1, 2, 0, 3, 4, 5, 3, 0, 1, 2, 0), z);
    const __m512 b = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 3, 4, 5, 3, 0, 0, 0, 0, 3, 4, 5, 3), z);
    // (min + max) * 0.5 in the centre lanes, as centre4.
    const __m512 v =
        _mm512_mul_ps(_mm512_mask_add_ps(a, 0xF0F0, a, b),
                      _mm512_setr_ps(1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, -1, -1, -1, -1, -0.5f, -0.5f, -0.5f, -0.5f));
    bin = _mm512_min_ps(bin, v);
    ++n;
}

// The permutations that take coordinate ax of sixteen entries' minima and maxima out of the
// eight registers holding them: four entries' in each of four, eight entries' in each of
// two, then all sixteen minima in one and the maxima in the other.
struct Pick16 {
    __m512i four, eight, minima, maxima;
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) explicit Pick16(int ax)
    {
        four = _mm512_add_epi32(_mm512_setr_epi32(0, 8, 16, 24, 3, 11, 19, 27, 0, 8, 16, 24, 3, 11, 19, 27),
                                _mm512_set1_epi32(ax));
        eight = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
        minima = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        maxima = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    }
};

// binsOf8's bins of sixteen entries, its arithmetic lane by lane (the coordinates taken out
// of whole entries by permutations), also stored as bytes at binOf. Only the first used
// entries are read and their bytes stored; the other lanes' bins are of no entry.
template <bool Wide>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"), always_inline)) inline void
binsOf16(const BuildRef* e, const Pick16& pick, float lo, float ext, float r, int* b, uint8_t* binOf,
         uint32_t used = 16)
{
    // Two entries a load: sixteen lanes of the first, the second's beside them.
    const auto pair = [&](uint32_t k) __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
    {
        if (used == 16)
            return _mm512_loadu_ps(&e[k].box.min.x);
        const __mmask16 m = static_cast<__mmask16>((k < used ? 0x00FF : 0) | (k + 1 < used ? 0xFF00 : 0));
        return _mm512_maskz_loadu_ps(m, &e[k].box.min.x);
    };
    __m512 four[4];
    for (uint32_t j = 0; j < 4; ++j)
        four[j] = _mm512_permutex2var_ps(pair(4 * j), pick.four, pair(4 * j + 2));
    const __m512 first = _mm512_permutex2var_ps(four[0], pick.eight, four[1]);
    const __m512 second = _mm512_permutex2var_ps(four[2], pick.eight, four[3]);
    const __m512 mn = _mm512_permutex2var_ps(first, pick.minima, second);
    const __m512 mx = _mm512_permutex2var_ps(first, pick.maxima, second);
    __m512 c = _mm512_mul_ps(_mm512_add_ps(mn, mx), _mm512_set1_ps(0.5f));
    // Rounded here, as in binsOf8: the compiler would otherwise fuse the halving with the
    // subtraction that follows, which rounds once where the others round twice.
    __asm__("" : "+v"(c));
    const __m512 scaled = _mm512_mul_ps(_mm512_sub_ps(c, _mm512_set1_ps(lo)), _mm512_set1_ps(12.0f));
    const __m512 f = Wide ? _mm512_mul_ps(scaled, _mm512_set1_ps(r)) : _mm512_div_ps(scaled, _mm512_set1_ps(ext));
    const __m512i sixteen =
        _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(f, _mm512_setzero_ps()), _mm512_set1_ps(11.0f)));
    _mm512_store_si512(b, sixteen);
    if (used == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(binOf), _mm512_cvtepi32_epi8(sixteen));
    else
        _mm_mask_storeu_epi8(binOf, static_cast<__mmask16>((1u << used) - 1), _mm512_cvtepi32_epi8(sixteen));
}

// binHalvesWide with 512-bit bins (add512) on processors that have them: the same bins,
// sets, counts and bytes, sixteen entries a block.
template <bool Wide, int Sets>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"), flatten)) void
binHalves512(const BuildRef* refs, uint32_t count, int ax, float lo, float ext, __m256* binLo, __m256* binHi,
             int* counts, uint8_t* binOf)
{
    constexpr int kBins = 12;
    const float r = 1.0f / ext;
    __m512 set[Sets][kBins];
    int n[Sets][kBins] = {};
    for (auto& bins16 : set)
        for (__m512& v : bins16)
            v = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    const Pick16 pick(ax);
    const uint32_t whole = count & ~15u;
    // The last entries, fewer than sixteen: their bins first, the wait for them overlapping the
    // blocks' adds.
    alignas(64) int last[16];
    if (whole < count)
        binsOf16<Wide>(refs + whole, pick, lo, ext, r, last, binOf + whole, count - whole);
    binBlocksAhead<16, true>(
        refs, whole, binOf,
        [&](const BuildRef* e, int* b, uint8_t* bytes) __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) {
            binsOf16<Wide>(e, pick, lo, ext, r, b, bytes);
        },
        [&](const BuildRef* e, const int* b) __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) {
#pragma GCC unroll 16
            for (uint32_t k = 0; k < 16; ++k)
                add512(e[k], set[k % Sets][b[k]], n[k % Sets][b[k]]);
        });
    for (uint32_t k = 0; k < count - whole; ++k)
        add512(refs[whole + k], set[k % Sets][last[k]], n[k % Sets][last[k]]);
    const __m512 negate = _mm512_setr_ps(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int k = 0; k < kBins; ++k) {
        __m512 v = set[0][k];
        counts[k] = n[0][k];
        for (int s = 1; s < Sets; ++s) {
            v = _mm512_min_ps(v, set[s][k]);
            counts[k] += n[s][k];
        }
        v = _mm512_mul_ps(v, negate);
        binLo[k] = _mm512_castps512_ps256(v);
        binHi[k] = _mm512_extractf32x8_ps(v, 1);
    }
}

// binHalves512's bins as RunBounds.
template <bool Wide, int Sets>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void
binRun512(const BuildRef* refs, uint32_t count, int ax, float lo, float ext, RunBounds* bins, int* counts,
          uint8_t* binOf)
{
    __m256 binLo[12], binHi[12];
    binHalves512<Wide, Sets>(refs, count, ax, lo, ext, binLo, binHi, counts, binOf);
    binsOfHalves(binLo, binHi, bins);
}

#pragma GCC diagnostic pop

// The choice among the surface-area candidates from the extents and counts of their sides
// (left of candidate k in leftD[k], leftN[k], right of it in rightD[k], rightN[k]; candidate
// 11 is a pad, costing NaN) and the whole union's area. An empty bin's candidate repeats the
// cost before it, which never wins again, and a candidate with an empty side costs NaN (none
// to the right, or bin 0 empty), which never wins and keeps split 0 when it comes first. The
// areas and costs are worked out four candidates at a time with the scalar steps' operations
// in the same order (the same values), and the first of the least costs wins, as a scan
// keeping the first strictly lower cost would pick.
template <bool Wide>
inline int cheapestCandidate(const __m128* leftD, const int* leftN, const __m128* rightD, const int* rightN,
                             float totalArea)
{
    const float twice = totalArea * 2.0f, inverse = 1.0f / twice;
    const __m128 two = _mm_set1_ps(2.0f), twice4 = _mm_set1_ps(twice), inverse4 = _mm_set1_ps(inverse);
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 cost[3], least = inf;
    for (int q = 0; q < 3; ++q) {
        __m128 a[2];
        for (int side = 0; side < 2; ++side) {
            const __m128* d = (side ? rightD : leftD) + 4 * q;
            __m128 x = d[0], y = d[1], z = d[2], w = d[3];
            _MM_TRANSPOSE4_PS(x, y, z, w);
            a[side] = _mm_add_ps(_mm_mul_ps(_mm_add_ps(y, z), x), _mm_mul_ps(y, z));
        }
        const __m128 nL = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leftN + 4 * q)));
        const __m128 nR = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rightN + 4 * q)));
        const __m128 sum = _mm_add_ps(_mm_mul_ps(nL, a[0]), _mm_mul_ps(nR, a[1]));
        __m128 c = Wide ? _mm_mul_ps(_mm_mul_ps(sum, two), inverse4) : _mm_div_ps(_mm_mul_ps(sum, two), twice4);
        if (q == 2) {
            const __m128 pad = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
            c = _mm_or_ps(_mm_andnot_ps(pad, c), _mm_and_ps(pad, _mm_set1_ps(std::numeric_limits<float>::quiet_NaN())));
        }
        cost[q] = c;
        // NaN costs never win: they count as infinity for the least.
        const __m128 ordered = _mm_cmpord_ps(c, c);
        least = _mm_min_ps(least, _mm_or_ps(_mm_and_ps(ordered, c), _mm_andnot_ps(ordered, inf)));
    }
    // A NaN first candidate keeps split 0: no cost is below it.
    if (_mm_cvtss_f32(cost[0]) != _mm_cvtss_f32(cost[0]))
        return 0;
    least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
    // The first candidate is ordered and not below the least, so when every ordered cost is
    // infinite it is the first equal to it.
    const int hits = _mm_movemask_ps(_mm_cmpeq_ps(cost[0], least)) |
                     (_mm_movemask_ps(_mm_cmpeq_ps(cost[1], least)) << 4) |
                     (_mm_movemask_ps(_mm_cmpeq_ps(cost[2], least)) << 8);
    return __builtin_ctz(static_cast<unsigned>(hits));
}

// The surface-area split among the twelve bins (empty ones hold the empty union): the best
// candidate, cheapestCandidate's.
template <bool Wide> inline int bestSplit(const Box4* boxes, const int* counts)
{
    constexpr int kBins = 12;
    __m128 leftD[kBins], rightD[kBins];
    int leftN[kBins], rightN[kBins];
    Union4 acc;
    int nr = 0;
    for (int k = kBins - 1; k > 0; --k) {
        acc.lo = _mm_min_ps(acc.lo, boxes[k].lo);
        acc.hi = _mm_max_ps(acc.hi, boxes[k].hi);
        nr += counts[k];
        rightD[k - 1] = _mm_sub_ps(acc.hi, acc.lo);
        rightN[k - 1] = nr;
    }
    acc.lo = _mm_min_ps(acc.lo, boxes[0].lo);
    acc.hi = _mm_max_ps(acc.hi, boxes[0].hi);
    Union4 left;
    int nl = 0;
    for (int k = 0; k + 1 < kBins; ++k) {
        left.lo = _mm_min_ps(left.lo, boxes[k].lo);
        left.hi = _mm_max_ps(left.hi, boxes[k].hi);
        nl += counts[k];
        leftD[k] = _mm_sub_ps(left.hi, left.lo);
        leftN[k] = nl;
    }
    leftD[kBins - 1] = rightD[kBins - 1] = _mm_setzero_ps();
    leftN[kBins - 1] = rightN[kBins - 1] = 0;
    return cheapestCandidate<Wide>(leftD, leftN, rightD, rightN, area(acc));
}

// Runs up to this long are binned without the centres' unions, and the bounds of their
// sides are read again after the partition, which costs less than the bins it saves.
constexpr uint32_t kShortRun = 32;

template <bool Wide> int bestSplitShort(const BuildRef* refs, uint32_t count, int ax, float lo, float ext)
{
    constexpr int kBins = 12;
    const float r = 1.0f / ext;
    Union4 bins[kBins];
    int n[kBins] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const float c = (refs[i].box.min[ax] + refs[i].box.max[ax]) * 0.5f;
        const int b = Wide ? binOfClamped((c - lo) * 12.0f * r) : binOfClamped((c - lo) * 12.0f / ext);
        bins[b].add(refs[i]);
        ++n[b];
    }
    Box4 boxes[kBins];
    for (int k = 0; k < kBins; ++k)
        boxes[k] = {bins[k].lo, bins[k].hi};
    return bestSplit<Wide>(boxes, n);
}

// Bit j for each of 64 bytes from at: the byte equals (Equal) or exceeds the value's.
template <bool Equal> inline uint64_t bytesMask(const uint8_t* at, __m128i value)
{
    uint64_t bits = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * q));
        const __m128i hit = Equal ? _mm_cmpeq_epi8(b, value) : _mm_cmpgt_epi8(b, value);
        bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * q);
    }
    return bits;
}

// Words of scratch surfaceAreaPlain needs: the sides' bits and a byte per entry (the bytes
// are read 64 at a time).
inline size_t scratchWords(uint32_t count) { return count / 64 + 1 + (count + 63) / 8 + 2; }

// surfaceArea of a plain run whose bounds are known; also gives the bounds of both sides.
// A long run's bins keep the union of their centres too: when no bin straddles the plane,
// each side is its bins' (the bounds their unions, the entries' sides their bins'),
// otherwise the sides are found from the centres and the bounds read from the parts.
// Bit i of the words: entry i's centre lies past the plane.
inline void sidesOfCentres(const BuildRef* refs, uint32_t count, int ax, float pos, uint64_t* words)
{
    const __m128 half = _mm_set1_ps(0.5f), plane = _mm_set1_ps(pos);
    for (uint32_t w = 0; w <= (count - 1) >> 6; ++w) {
        const uint32_t first = w << 6, last = count - first < 64 ? count - first : 64;
        const BuildRef* e = refs + first;
        uint64_t bits = 0;
        uint32_t j = 0;
        for (; j + 4 <= last; j += 4) {
            const __m128 mn =
                _mm_setr_ps(e[j].box.min[ax], e[j + 1].box.min[ax], e[j + 2].box.min[ax], e[j + 3].box.min[ax]);
            const __m128 mx =
                _mm_setr_ps(e[j].box.max[ax], e[j + 1].box.max[ax], e[j + 2].box.max[ax], e[j + 3].box.max[ax]);
            const int four = _mm_movemask_ps(_mm_cmpgt_ps(_mm_mul_ps(_mm_add_ps(mn, mx), half), plane));
            bits |= static_cast<uint64_t>(four) << j;
        }
        for (; j < last; ++j)
            bits |= static_cast<uint64_t>((e[j].box.min[ax] + e[j].box.max[ax]) * 0.5f > pos) << j;
        words[w] = bits;
    }
}

// A RunBounds from fillBinsWide's halves.
__attribute__((target("avx2"), always_inline)) inline RunBounds fromWide(__m256 lo, __m256 hi)
{
    RunBounds b;
    b.box.lo = _mm256_castps256_ps128(lo);
    b.box.hi = _mm256_castps256_ps128(hi);
    b.centres.lo = _mm256_extractf128_ps(lo, 1);
    b.centres.hi = _mm256_extractf128_ps(hi, 1);
    return b;
}

// lo + ext * (k + 1) / 12 for k from 0 to 15, lane by lane: the plane of split k; l and e
// hold lo and ext in every lane.
__attribute__((target("avx2"), always_inline)) inline void planesOf(__m256 l, __m256 e, float* plane)
{
    const __m256 twelve = _mm256_set1_ps(12.0f);
    const __m256 k = _mm256_setr_ps(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f);
    _mm256_store_ps(plane, _mm256_add_ps(l, _mm256_div_ps(_mm256_mul_ps(e, k), twelve)));
    _mm256_store_ps(plane + 8,
                    _mm256_add_ps(l, _mm256_div_ps(_mm256_mul_ps(e, _mm256_add_ps(k, _mm256_set1_ps(8.0f))), twelve)));
}
__attribute__((target("avx2"), always_inline)) inline void planesOf(float lo, float ext, float* plane)
{
    planesOf(_mm256_set1_ps(lo), _mm256_set1_ps(ext), plane);
}

// fillBinsWide's bins in one set for a run of at least eight entries, eight at a time
// throughout (binsOf8): the last eight end at the run's end, and those of them already
// binned go to a spare bin, so that no loop's length depends on the count past its eights.
template <bool Wide>
__attribute__((target("avx2"), always_inline)) inline void fillShortBins(const BuildRef* refs, uint32_t count, int ax,
                                                                         float lo, float ext, __m256* binLo,
                                                                         __m256* binHi, int* n, uint8_t* binOf)
{
    constexpr int kBins = 12;
    const float r = 1.0f / ext;
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (int b = 0; b <= kBins; ++b) {
        binLo[b] = inf;
        binHi[b] = _mm256_sub_ps(_mm256_setzero_ps(), inf);
        n[b] = 0;
    }
    for (uint32_t i = 0; i < count; i += 8) {
        const uint32_t at = i + 8 <= count ? i : count - 8, done = i - at;
        alignas(32) int b[8];
        binsOf8<Wide>(refs + at, ax, lo, ext, r, b, binOf + at);
        for (uint32_t k = 0; k < 8; ++k) {
            const int bin = k < done ? kBins : b[k];
            addWide(refs[at + k], binLo[bin], binHi[bin], n[bin]);
        }
    }
}

// cheapestCandidate's choice among twelve costs, four a register: a NaN first cost keeps
// split 0; otherwise the first of the least costs that are not NaN.
__attribute__((target("avx2"), always_inline)) inline int firstOfLeast(const __m128* cost)
{
    if (!(_mm_cvtss_f32(cost[0]) == _mm_cvtss_f32(cost[0])))
        return 0;
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 least = inf;
    for (int q = 0; q < 3; ++q)
        least = _mm_min_ps(least, _mm_blendv_ps(inf, cost[q], _mm_cmpord_ps(cost[q], cost[q])));
    least = _mm_min_ps(least, _mm_permute_ps(least, 0x4E));
    least = _mm_min_ps(least, _mm_permute_ps(least, 0xB1));
    int hits = 0;
    for (int q = 0; q < 3; ++q)
        hits |= _mm_movemask_ps(_mm_cmpeq_ps(cost[q], least)) << (4 * q);
    return __builtin_ctz(static_cast<unsigned>(hits));
}

// bestSplit over fillBinsWide's bins (the box in the low halves, the centres in the high),
// also giving both sides' unions of the best candidate, boxes and centres (the left one
// joined in bin order, the right one from the last bin down) and its left count. The costs
// and the choice are cheapestCandidate's, the same operations lane by lane, with both sides
// of four candidates in one 256-bit register (left in the low half), and the sides' counts
// summed in registers.
template <bool Wide>
__attribute__((target("avx2"), always_inline)) inline int
bestSplitOfBins(const __m256* binLo, const __m256* binHi, const int* counts, __m256* sides, uint32_t& lefts)
{
    constexpr int kBins = 12;
    __m256 leftLo[kBins], leftHi[kBins], rightLo[kBins], rightHi[kBins];
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 lo = inf, hi = _mm256_sub_ps(_mm256_setzero_ps(), inf);
    for (int k = kBins - 1; k > 0; --k) {
        lo = _mm256_min_ps(lo, binLo[k]);
        hi = _mm256_max_ps(hi, binHi[k]);
        rightLo[k - 1] = lo;
        rightHi[k - 1] = hi;
    }
    const Box4 all = {_mm_min_ps(_mm256_castps256_ps128(lo), _mm256_castps256_ps128(binLo[0])),
                      _mm_max_ps(_mm256_castps256_ps128(hi), _mm256_castps256_ps128(binHi[0]))};
    lo = inf;
    hi = _mm256_sub_ps(_mm256_setzero_ps(), inf);
    for (int k = 0; k + 1 < kBins; ++k) {
        lo = _mm256_min_ps(lo, binLo[k]);
        hi = _mm256_max_ps(hi, binHi[k]);
        leftLo[k] = lo;
        leftHi[k] = hi;
    }
    // Left counts: running sums of the bins' counts, four candidates a register; right ones
    // the rest of the whole. Candidate 11 (the pad) has none on either side.
    __m128i leftN[3], rightN[3];
    {
        __m128i carry = _mm_setzero_si128();
        for (int q = 0; q < 3; ++q) {
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 4 * q));
            c = _mm_add_epi32(c, _mm_slli_si128(c, 4));
            c = _mm_add_epi32(c, _mm_slli_si128(c, 8));
            leftN[q] = _mm_add_epi32(c, carry);
            carry = _mm_shuffle_epi32(leftN[q], _MM_SHUFFLE(3, 3, 3, 3));
        }
        const __m128i pad = _mm_setr_epi32(-1, -1, -1, 0);
        for (int q = 0; q < 3; ++q)
            rightN[q] = _mm_sub_epi32(carry, leftN[q]);
        leftN[2] = _mm_and_si128(leftN[2], pad);
        rightN[2] = _mm_and_si128(rightN[2], pad);
    }
    const float totalArea = area(all), twice = totalArea * 2.0f, inverse = 1.0f / twice;
    const __m128 two = _mm_set1_ps(2.0f), twice4 = _mm_set1_ps(twice), inverse4 = _mm_set1_ps(inverse);
    __m128 cost[3];
    for (int q = 0; q < 3; ++q) {
        __m256 d[4];
        for (int j = 0; j < 4; ++j) {
            const int k = 4 * q + j;
            d[j] = k + 1 < kBins ? _mm256_permute2f128_ps(_mm256_sub_ps(leftHi[k], leftLo[k]),
                                                          _mm256_sub_ps(rightHi[k], rightLo[k]), 0x20)
                                 : _mm256_setzero_ps();
        }
        // _MM_TRANSPOSE4_PS in each half; the fourth row is not needed.
        const __m256 t0 = _mm256_unpacklo_ps(d[0], d[1]), t1 = _mm256_unpackhi_ps(d[0], d[1]);
        const __m256 t2 = _mm256_unpacklo_ps(d[2], d[3]), t3 = _mm256_unpackhi_ps(d[2], d[3]);
        const __m256 x = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 y = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 z = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 a = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(y, z), x), _mm256_mul_ps(y, z));
        const __m256 n = _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(leftN[q]), rightN[q], 1));
        const __m256 weighted = _mm256_mul_ps(n, a);
        const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(weighted), _mm256_extractf128_ps(weighted, 1));
        const __m128 c = Wide ? _mm_mul_ps(_mm_mul_ps(sum, two), inverse4) : _mm_div_ps(_mm_mul_ps(sum, two), twice4);
        // Candidate 11 is a pad: NaN.
        cost[q] = q == 2 ? _mm_blend_ps(c, _mm_set1_ps(std::numeric_limits<float>::quiet_NaN()), 8) : c;
    }
    const int best = firstOfLeast(cost);
    alignas(16) int n[12];
    for (int q = 0; q < 3; ++q)
        _mm_store_si128(reinterpret_cast<__m128i*>(n + 4 * q), leftN[q]);
    lefts = static_cast<uint32_t>(n[best]);
    sides[0] = leftLo[best];
    sides[1] = leftHi[best];
    sides[2] = rightLo[best];
    sides[3] = rightHi[best];
    return best;
}

// partition's result on a short run (count <= 32) from its sides (bit j of right: entry j
// goes right) and its number of lefts L. The rights at the front (places below L) pair with
// the lefts at the back taken from the last: each such left takes its right's place; the
// rights at the back move down by one place, and the places left free (before each such
// left, and the last) take the front rights, the last of them first, after a right at L
// when there is one. Only the entries that move are moved.
__attribute__((target("avx2"), always_inline)) inline void partitionShort(BuildRef* refs, uint32_t count,
                                                                          uint32_t right, uint32_t lefts)
{
    const uint32_t all = count >= 32 ? ~0u : (1u << count) - 1;
    const uint32_t front = lefts >= 32 ? ~0u : (1u << lefts) - 1;
    uint32_t frontRights = right & front, backLefts = ~right & all & ~front;
    alignas(32) __m256 saved[kShortRun + 1];
    __m256* last = saved;
    while (frontRights) {
        const uint32_t f = static_cast<uint32_t>(__builtin_ctz(frontRights));
        const uint32_t b = 31 - static_cast<uint32_t>(__builtin_clz(backLefts));
        *last++ = _mm256_loadu_ps(&refs[f].box.min.x);
        _mm256_storeu_ps(&refs[f].box.min.x, _mm256_loadu_ps(&refs[b].box.min.x));
        frontRights &= frontRights - 1;
        backLefts ^= 1u << b;
    }
    // The right at L, when there is one, saved last (without a branch: a copy of the last
    // entry is written and not counted when there is none).
    const uint32_t l = lefts < count ? lefts : count - 1;
    *last = _mm256_loadu_ps(&refs[l].box.min.x);
    last += lefts < count && ((right >> l) & 1);
    // Ascending, so that each right is read before its place is written. Place q takes a
    // saved entry when the place after it holds a left or is past the run (bit q of take),
    // picked without a branch (a conditional move): the sides are not predictable.
    const uint32_t take = ~(right >> 1);
    const __m256* back = last - (last != saved);
    for (uint32_t q = lefts; q < count; ++q) {
        const bool fromSaved = __builtin_expect_with_probability((take >> q) & 1, 1, 0.5);
        const float* from = fromSaved ? reinterpret_cast<const float*>(back) : &refs[q + 1].box.min.x;
        back -= fromSaved;
        _mm256_storeu_ps(&refs[q].box.min.x, _mm256_loadu_ps(from));
    }
}

// surfaceAreaPlain of a short run on processors with 256-bit instructions: its bins keep
// the centres too, so that when no bin straddles the plane the sides come from the bins
// and neither the centres nor the sides' bounds are read again; the partition moves only
// the entries that change places. count: more than kTinyRun, at most kShortRun; lo, ext:
// the split axis's.
template <bool Wide>
__attribute__((target("avx2"))) uint32_t splitShortWide(BuildRef* refs, uint32_t count, int ax, float lo, float ext,
                                                        RunBounds& leftBounds, RunBounds& rightBounds,
                                                        uint64_t* scratch)
{
    // The candidates' planes, worked out while the bins are filled.
    alignas(32) float plane[16];
    planesOf(lo, ext, plane);
    constexpr int kBins = 12;
    // The bins and a spare one.
    __m256 binLo[kBins + 1], binHi[kBins + 1];
    int n[kBins + 1];
    alignas(32) uint8_t binBytes[kShortRun] = {};
    fillShortBins<Wide>(refs, count, ax, lo, ext, binLo, binHi, n, binBytes);
    __m256 sides[4];
    uint32_t lefts = 0;
    const int best = bestSplitOfBins<Wide>(binLo, binHi, n, sides, lefts);
    const float pos = plane[best];
    const __m256 lLo = sides[0], lHi = sides[1], rLo = sides[2], rHi = sides[3];
    alignas(32) float l[8], h[8];
    _mm256_store_ps(h, lHi);
    _mm256_store_ps(l, rLo);
    const bool apart = h[4 + ax] <= pos && l[4 + ax] > pos;
    uint32_t right;
    if (apart) {
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(binBytes));
        right = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(b, _mm256_set1_epi8(static_cast<char>(best)))));
    } else {
        sidesOfCentres(refs, count, ax, pos, scratch);
        right = static_cast<uint32_t>(scratch[0]);
        lefts = count - static_cast<uint32_t>(__builtin_popcount(right));
    }
    partitionShort(refs, count, right, lefts);
    const uint32_t split = lefts;
    if (apart) {
        leftBounds = fromWide(lLo, lHi);
        rightBounds = fromWide(rLo, rHi);
    } else {
        leftBounds = runBounds(refs, split);
        rightBounds = runBounds(refs + split, count - split);
    }
    return split;
}

// area() of the box in a bin's low halves.
__attribute__((target("avx2"), always_inline)) inline float areaOfLow(__m256 lo, __m256 hi)
{
    const Box4 b = {_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi)};
    return area(b);
}

// partition's result on up to eight entries for each pattern of sides: the place each entry
// comes from, and the number of lefts.
struct TinyPartition {
    uint8_t from[8];
    uint32_t lefts;
};

inline const TinyPartition& tinyPartition(uint32_t count, uint32_t right)
{
    struct Table {
        TinyPartition of[9][256];
        Table()
        {
            for (uint32_t n = 0; n <= 8; ++n)
                for (uint32_t m = 0; m < (1u << n); ++m) {
                    TinyPartition& t = of[n][m];
                    for (uint8_t k = 0; k < 8; ++k)
                        t.from[k] = k;
                    uint32_t i = 0, end = n;
                    while (i < end) {
                        if ((m >> t.from[i]) & 1) {
                            --end;
                            std::swap(t.from[i], t.from[end]);
                        } else {
                            ++i;
                        }
                    }
                    t.lefts = i;
                }
        }
    };
    static const Table table;
    return table.of[count][right];
}

// Runs up to this long are split without bins: their entries sorted by bin give every
// candidate's sides as a prefix and a suffix of that order.
constexpr uint32_t kTinyRun = 8;

// splitShortWide for 4 to kTinyRun entries. Unions are per-axis minima and maxima, so a
// side's union over its entries equals the union of its bins; the candidates, their costs
// and the choice among them are bestSplit's, and the partition is partition's exchanges
// worked out on the entries' places before any entry moves.
template <bool Wide>
__attribute__((target("avx2"))) uint32_t splitTinyWide(BuildRef* refs, uint32_t count, int ax, float lo, float ext,
                                                       RunBounds& leftBounds, RunBounds& rightBounds)
{
    const float r = 1.0f / ext;
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256 negInf = _mm256_sub_ps(_mm256_setzero_ps(), inf);
    // Lanes past the run repeat its last entry and are not used.
    alignas(32) float mn[8], mx[8];
    for (uint32_t k = 0; k < 8; ++k) {
        const BuildRef& e = refs[k < count ? k : count - 1];
        mn[k] = e.box.min[ax];
        mx[k] = e.box.max[ax];
    }
    const __m256 c = _mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(mn), _mm256_load_ps(mx)), _mm256_set1_ps(0.5f));
    const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(c, _mm256_set1_ps(lo)), _mm256_set1_ps(12.0f));
    const __m256 f = Wide ? _mm256_mul_ps(scaled, _mm256_set1_ps(r)) : _mm256_div_ps(scaled, _mm256_set1_ps(ext));
    alignas(32) int bin[8];
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(bin),
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, _mm256_setzero_ps()), _mm256_set1_ps(11.0f))));
    // Box in the low half, centre in the high, as addWide keeps a bin. Every loop runs over
    // all eight lanes, so that none branches on the count: lanes past the run hold the empty
    // union (no union changes) and are never stored.
    __m256 eLo[8], eHi[8], whole[8];
    for (uint32_t k = 0; k < 8; ++k) {
        const BuildRef& e = refs[k < count ? k : count - 1];
        const __m128 a = _mm_loadu_ps(&e.box.min.x), m = _mm_loadu_ps(&e.box.max.x);
        const __m128 cc = _mm_mul_ps(_mm_add_ps(a, m), _mm_set1_ps(0.5f));
        const __m256 past = _mm256_castsi256_ps(_mm256_set1_epi32(k < count ? 0 : -1));
        eLo[k] = _mm256_blendv_ps(_mm256_insertf128_ps(_mm256_castps128_ps256(a), cc, 1), inf, past);
        eHi[k] = _mm256_blendv_ps(_mm256_insertf128_ps(_mm256_castps128_ps256(m), cc, 1), negInf, past);
        whole[k] = _mm256_loadu_ps(&e.box.min.x);
    }
    // The entries in ascending bin order, ties in place order: an entry's rank is the number
    // of smaller keys (bin, place); the lanes past the run have keys above every entry's.
    int order[8];
    {
        alignas(32) int key[8];
        const __m256i keys = _mm256_add_epi32(_mm256_slli_epi32(_mm256_load_si256(reinterpret_cast<__m256i*>(bin)), 3),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i past = _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                _mm256_set1_epi32(static_cast<int>(count) - 1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(key),
                           _mm256_or_si256(keys, _mm256_and_si256(past, _mm256_set1_epi32(1 << 20))));
        __m256i rank = _mm256_setzero_si256();
        const __m256i all = _mm256_load_si256(reinterpret_cast<const __m256i*>(key));
        for (int j = 0; j < 8; ++j)
            rank = _mm256_sub_epi32(rank, _mm256_cmpgt_epi32(all, _mm256_set1_epi32(key[j])));
        alignas(32) int at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), rank);
        for (uint32_t k = 0; k < 8; ++k)
            order[at[k]] = static_cast<int>(k);
    }
    __m256 preLo[8], preHi[8], sufLo[8], sufHi[8];
    {
        __m256 l = inf, h = negInf;
        for (uint32_t j = 0; j < 8; ++j) {
            l = _mm256_min_ps(l, eLo[order[j]]);
            h = _mm256_max_ps(h, eHi[order[j]]);
            preLo[j] = l;
            preHi[j] = h;
        }
        l = inf;
        h = negInf;
        for (uint32_t j = 8; j-- > 1;) {
            l = _mm256_min_ps(l, eLo[order[j]]);
            h = _mm256_max_ps(h, eHi[order[j]]);
            sufLo[j] = l;
            sufHi[j] = h;
        }
    }
    // bestSplit: with bin 0 empty split 0 stands; otherwise the first candidate, then any
    // strictly cheaper one.
    int best = 0;
    if (bin[order[0]] == 0) {
        const float totalArea = areaOfLow(preLo[7], preHi[7]), twice = totalArea * 2.0f, inverse = 1.0f / twice;
        float bestCost = 0.0f;
        bool first = true;
        for (uint32_t j = 0; j < 7; ++j) {
            // Only the last entry of a bin ends a candidate.
            const bool edge = j + 1 < count && bin[order[j]] != bin[order[j + 1]];
            const float sum = static_cast<float>(j + 1) * areaOfLow(preLo[j], preHi[j]) +
                              static_cast<float>(count - 1 - j) * areaOfLow(sufLo[j + 1], sufHi[j + 1]);
            const float cost = Wide ? sum * 2.0f * inverse : (sum * 2.0f) / twice;
            const bool wins = edge && (first || cost < bestCost);
            best = wins ? bin[order[j]] : best;
            bestCost = wins ? cost : bestCost;
            first = first && !edge;
        }
    }
    const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
    const unsigned right = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(c, _mm256_set1_ps(pos), _CMP_GT_OQ)));
    const TinyPartition& moves = tinyPartition(count, right & ((1u << count) - 1));
    const uint32_t i = moves.lefts;
    uint8_t at[8];
    std::memcpy(at, moves.from, 8);
    __m256 lLo = inf, lHi = negInf, rLo = inf, rHi = negInf;
    for (uint32_t q = 0; q < 8; ++q) {
        const int k = at[q];
        _mm256_maskstore_ps(&refs[q < count ? q : 0].box.min.x, _mm256_set1_epi32(q < count ? -1 : 0), whole[k]);
        const __m256 toRight = _mm256_castsi256_ps(_mm256_set1_epi32(q < i ? 0 : -1));
        lLo = _mm256_min_ps(lLo, _mm256_blendv_ps(eLo[k], inf, toRight));
        lHi = _mm256_max_ps(lHi, _mm256_blendv_ps(eHi[k], negInf, toRight));
        rLo = _mm256_min_ps(rLo, _mm256_blendv_ps(inf, eLo[k], toRight));
        rHi = _mm256_max_ps(rHi, _mm256_blendv_ps(negInf, eHi[k], toRight));
    }
    leftBounds = fromWide(lLo, lHi);
    rightBounds = fromWide(rLo, rHi);
    return i;
}

// bestSplit's choice among candidates held a lane each, lanes in order: edge marks the lanes
// that end a bin (the candidates), bins the bin each lane ends, costs their costs. The first
// candidate, then any strictly cheaper one: a NaN first cost stands, otherwise the first of
// the least costs that are not NaN. With bin 0 empty or no candidate, split 0. The lanes past
// edge's highest need not be set.
__attribute__((target("avx2"), always_inline)) inline int cheapestLane(__m256i bins, __m256 costs, unsigned edge)
{
    alignas(32) int b[8];
    alignas(32) float c[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), bins);
    _mm256_store_ps(c, costs);
    if (b[0] != 0 || !edge)
        return 0;
    const int first = __builtin_ctz(edge);
    if (!(c[first] == c[first]))
        return b[first];
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256 candidate = _mm256_and_ps(
        _mm256_cmp_ps(costs, costs, _CMP_ORD_Q),
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(edge)), bit), bit)));
    __m256 least = _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::infinity()), costs, candidate);
    least = _mm256_min_ps(least, _mm256_permute2f128_ps(least, least, 1));
    least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
    const unsigned at =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(candidate, _mm256_cmp_ps(costs, least, _CMP_EQ_OQ))));
    return b[__builtin_ctz(at)];
}

// Four 32-bit lanes shifted towards lane 3 (Up) or lane 0 by n, the lanes vacated filled
// from fill.
template <int N> __attribute__((target("avx2"), always_inline)) inline __m128 lanesUp(__m128 x, __m128 fill)
{
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(x), _mm_castps_si128(fill), 16 - 4 * N));
}
template <int N> __attribute__((target("avx2"), always_inline)) inline __m128 lanesDown(__m128 x, __m128 fill)
{
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(fill), _mm_castps_si128(x), 4 * N));
}

// One step of a sorting network on four keys: each lane against the lane of Pattern; the
// lanes in takeMax keep the larger key.
template <int Pattern, int TakeMax> __attribute__((target("avx2"), always_inline)) inline __m128i sortStep4(__m128i v)
{
    const __m128i partner = _mm_shuffle_epi32(v, Pattern);
    return _mm_blend_epi32(_mm_min_epi32(v, partner), _mm_max_epi32(v, partner), TakeMax);
}

// splitTinyWide for exactly four entries, a lane an entry: the entries sorted by bin give
// the candidates' sides as prefixes and suffixes over the lanes, and the three costs come in
// one register with bestSplit's arithmetic and choice.
template <bool Wide>
__attribute__((target("avx2"))) uint32_t splitFourWide(BuildRef* refs, int ax, float lo, float ext,
                                                       RunBounds& leftBounds, RunBounds& rightBounds)
{
    // The candidates' planes, worked out while the bins are filled.
    alignas(32) float plane[16];
    planesOf(lo, ext, plane);
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 negInf = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    const __m128 half = _mm_set1_ps(0.5f);
    __m128 a[4], m[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = _mm_loadu_ps(&refs[k].box.min.x);
        m[k] = _mm_loadu_ps(&refs[k].box.max.x);
    }
    // Lanes: entries; registers: min x, y, z and max x, y, z.
    __m128 f[8] = {a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3]};
    _MM_TRANSPOSE4_PS(f[0], f[1], f[2], f[3]);
    _MM_TRANSPOSE4_PS(f[4], f[5], f[6], f[7]);
    const __m128 mnAx = f[ax], mxAx = f[4 + ax];
    const __m128 c = _mm_mul_ps(_mm_add_ps(mnAx, mxAx), half);
    const __m128 scaled = _mm_mul_ps(_mm_sub_ps(c, _mm_set1_ps(lo)), _mm_set1_ps(12.0f));
    const __m128 q = Wide ? _mm_mul_ps(scaled, _mm_set1_ps(1.0f / ext)) : _mm_div_ps(scaled, _mm_set1_ps(ext));
    const __m128i bin = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(q, _mm_setzero_ps()), _mm_set1_ps(11.0f)));
    // Keys (bin, place) ascending: pairs (0 1) (2 3), then (0 2) (1 3), then (1 2).
    __m128i key = _mm_add_epi32(_mm_slli_epi32(bin, 2), _mm_setr_epi32(0, 1, 2, 3));
    key = sortStep4<_MM_SHUFFLE(2, 3, 0, 1), 0xA>(key);
    key = sortStep4<_MM_SHUFFLE(1, 0, 3, 2), 0xC>(key);
    key = sortStep4<_MM_SHUFFLE(3, 1, 2, 0), 0x4>(key);
    const __m128i order = _mm_and_si128(key, _mm_set1_epi32(3));
    // Prefix unions (lane j: the first j + 1 sorted entries) and suffix ones (from the j-th);
    // maxima as their negations' minima.
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 pre[6], suf[6];
    for (int k = 0; k < 6; ++k) {
        __m128 v = _mm_permutevar_ps(f[k < 3 ? k : k + 1], order);
        if (k >= 3)
            v = _mm_xor_ps(v, sign);
        __m128 p = _mm_min_ps(v, lanesUp<1>(v, inf));
        pre[k] = _mm_min_ps(p, lanesUp<2>(p, inf));
        __m128 s = _mm_min_ps(v, lanesDown<1>(v, inf));
        suf[k] = _mm_min_ps(s, lanesDown<2>(s, inf));
    }
    const auto areas = [&](const __m128* u) {
        const __m128 dx = _mm_sub_ps(_mm_xor_ps(u[3], sign), u[0]);
        const __m128 dy = _mm_sub_ps(_mm_xor_ps(u[4], sign), u[1]);
        const __m128 dz = _mm_sub_ps(_mm_xor_ps(u[5], sign), u[2]);
        return _mm_add_ps(_mm_mul_ps(_mm_add_ps(dy, dz), dx), _mm_mul_ps(dy, dz));
    };
    const __m128 leftArea = areas(pre), rightArea = lanesDown<1>(areas(suf), inf);
    const float totalArea = _mm_cvtss_f32(_mm_shuffle_ps(leftArea, leftArea, 3)), twice = totalArea * 2.0f,
                inverse = 1.0f / twice;
    const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f), leftArea),
                                  _mm_mul_ps(_mm_setr_ps(3.0f, 2.0f, 1.0f, 0.0f), rightArea));
    const __m128 cost = Wide ? _mm_mul_ps(_mm_mul_ps(sum, _mm_set1_ps(2.0f)), _mm_set1_ps(inverse))
                             : _mm_div_ps(_mm_mul_ps(sum, _mm_set1_ps(2.0f)), _mm_set1_ps(twice));
    // Only the last entry of a bin ends a candidate; with bin 0 empty split 0 stands.
    const __m128i sortedBin = _mm_srli_epi32(key, 2);
    const unsigned same = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(
        _mm_cmpeq_epi32(sortedBin, _mm_castps_si128(lanesDown<1>(_mm_castsi128_ps(sortedBin), inf))))));
    const unsigned edge = ~same & 7;
    const int best = cheapestLane(_mm256_castsi128_si256(sortedBin), _mm256_castps128_ps256(cost), edge);
    const float pos = plane[best];
    const unsigned right = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(c, _mm_set1_ps(pos))));
    const TinyPartition& moves = tinyPartition(4, right);
    __m256 whole[4];
    for (int k = 0; k < 4; ++k)
        whole[k] = _mm256_loadu_ps(&refs[k].box.min.x);
    for (int k = 0; k < 4; ++k)
        _mm256_storeu_ps(&refs[k].box.min.x, whole[moves.from[k]]);
    // The sides' unions of boxes and centres, entry by entry.
    __m128 lLo = inf, lHi = negInf, lcLo = inf, lcHi = negInf, rLo = inf, rHi = negInf, rcLo = inf, rcHi = negInf;
    for (int k = 0; k < 4; ++k) {
        const __m128 toRight = _mm_castsi128_ps(_mm_set1_epi32(-static_cast<int>((right >> k) & 1)));
        const __m128 cc = _mm_mul_ps(_mm_add_ps(a[k], m[k]), half);
        lLo = _mm_min_ps(lLo, _mm_blendv_ps(a[k], inf, toRight));
        lHi = _mm_max_ps(lHi, _mm_blendv_ps(m[k], negInf, toRight));
        lcLo = _mm_min_ps(lcLo, _mm_blendv_ps(cc, inf, toRight));
        lcHi = _mm_max_ps(lcHi, _mm_blendv_ps(cc, negInf, toRight));
        rLo = _mm_min_ps(rLo, _mm_blendv_ps(inf, a[k], toRight));
        rHi = _mm_max_ps(rHi, _mm_blendv_ps(negInf, m[k], toRight));
        rcLo = _mm_min_ps(rcLo, _mm_blendv_ps(inf, cc, toRight));
        rcHi = _mm_max_ps(rcHi, _mm_blendv_ps(negInf, cc, toRight));
    }
    leftBounds.box.lo = lLo;
    leftBounds.box.hi = lHi;
    leftBounds.centres.lo = lcLo;
    leftBounds.centres.hi = lcHi;
    rightBounds.box.lo = rLo;
    rightBounds.box.hi = rHi;
    rightBounds.centres.lo = rcLo;
    rightBounds.centres.hi = rcHi;
    return moves.lefts;
}

// The box fields of up to eight entries, one lane an entry (min x, y, z, max x, y, z), and
// the entries whole in r; lanes and entries past n repeat entry 0 and are not the run's.
__attribute__((target("avx2"), always_inline)) inline void fieldsOf8(const BuildRef* e, uint32_t n, __m256* field,
                                                                     __m256* r)
{
    for (uint32_t k = 0; k < 8; ++k)
        r[k] = _mm256_loadu_ps(&e[k < n ? k : 0].box.min.x);
    __m256 t[8], q[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        q[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
        q[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
        q[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        q[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
    for (int f = 0; f < 4; ++f)
        field[f] = _mm256_permute2f128_ps(q[f], q[4 + f], 0x20);
    for (int f = 4; f < 6; ++f)
        field[f] = _mm256_permute2f128_ps(q[f - 4], q[f], 0x31);
}

// Eight lanes moved by from, the lanes in Fill taken from fill.
template <int Fill>
__attribute__((target("avx2"), always_inline)) inline __m256 moveLanes(__m256 x, __m256i from, __m256 fill)
{
    return _mm256_blend_ps(_mm256_permutevar8x32_ps(x, from), fill, Fill);
}

// A step of the sorting network on eight keys: each lane against lane i ^ Distance; the
// lanes in TakeMax keep the larger key.
template <int Distance, int TakeMax> __attribute__((target("avx2"), always_inline)) inline __m256i sortStep8(__m256i v)
{
    const __m256i partner = Distance == 4   ? _mm256_permute2x128_si256(v, v, 1)
                            : Distance == 2 ? _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))
                                            : _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_blend_epi32(_mm256_min_epi32(v, partner), _mm256_max_epi32(v, partner), TakeMax);
}

// Eight keys in ascending order (a bitonic network).
__attribute__((target("avx2"), always_inline)) inline __m256i sortKeys8(__m256i key)
{
    key = sortStep8<1, 0x66>(key);
    key = sortStep8<2, 0x3C>(key);
    key = sortStep8<1, 0x5A>(key);
    key = sortStep8<4, 0xF0>(key);
    key = sortStep8<2, 0xCC>(key);
    return sortStep8<1, 0xAA>(key);
}

// Lane j of pre: the least of v's lanes 0 to j; of suf: of lanes j to 7.
__attribute__((target("avx2"), always_inline)) inline void leastScans8(__m256 v, __m256& pre, __m256& suf)
{
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256i up1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6), up2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5),
                  up4 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3);
    const __m256i down1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7), down2 = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 7, 7),
                  down4 = _mm256_setr_epi32(4, 5, 6, 7, 7, 7, 7, 7);
    __m256 p = _mm256_min_ps(v, moveLanes<0x01>(v, up1, inf));
    p = _mm256_min_ps(p, moveLanes<0x03>(p, up2, inf));
    pre = _mm256_min_ps(p, moveLanes<0x0F>(p, up4, inf));
    __m256 r = _mm256_min_ps(v, moveLanes<0x80>(v, down1, inf));
    r = _mm256_min_ps(r, moveLanes<0xC0>(r, down2, inf));
    suf = _mm256_min_ps(r, moveLanes<0xF0>(r, down4, inf));
}

// area() lane by lane of unions kept as minima and negated maxima: (dy + dz) * dx + dy * dz.
__attribute__((target("avx2"), always_inline)) inline __m256 areaLanes8(const __m256* u)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 dx = _mm256_sub_ps(_mm256_xor_ps(u[3], sign), u[0]);
    const __m256 dy = _mm256_sub_ps(_mm256_xor_ps(u[4], sign), u[1]);
    const __m256 dz = _mm256_sub_ps(_mm256_xor_ps(u[5], sign), u[2]);
    return _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(dy, dz), dx), _mm256_mul_ps(dy, dz));
}

// splitFourWide for up to eight entries (the builders give it five to eight): a lane an
// entry, the sorted entries' prefix and suffix unions over the lanes, all costs in one
// register.
template <bool Wide>
__attribute__((target("avx2"))) uint32_t splitEightWide(BuildRef* refs, uint32_t count, int ax, float lo, float ext,
                                                        RunBounds& leftBounds, RunBounds& rightBounds)
{
    // The candidates' planes, worked out while the bins are filled.
    alignas(32) float plane[16];
    planesOf(lo, ext, plane);
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256 negInf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const __m256 sign = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 inRun = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lane));
    __m256 field[6], whole[8];
    fieldsOf8(refs, count, field, whole);
    const __m256 c = _mm256_mul_ps(_mm256_add_ps(field[ax], field[3 + ax]), half);
    const __m256 scaled = _mm256_mul_ps(_mm256_sub_ps(c, _mm256_set1_ps(lo)), _mm256_set1_ps(12.0f));
    const __m256 q =
        Wide ? _mm256_mul_ps(scaled, _mm256_set1_ps(1.0f / ext)) : _mm256_div_ps(scaled, _mm256_set1_ps(ext));
    const __m256i bin =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(11.0f)));
    // Keys (bin, place) ascending, the lanes past the run last (a bitonic network).
    __m256i key = _mm256_add_epi32(
        lane, _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(1 << 20)),
                                                   _mm256_castsi256_ps(_mm256_slli_epi32(bin, 3)), inRun)));
    key = sortKeys8(key);
    const __m256i order = _mm256_and_si256(key, _mm256_set1_epi32(7));
    const __m256i down1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    // Prefix and suffix unions of the sorted entries; maxima as their negations' minima, and
    // the lanes past the run the empty box.
    __m256 pre[6], suf[6];
    for (int k = 0; k < 6; ++k) {
        const __m256 in = k < 3 ? _mm256_blendv_ps(inf, field[k], inRun)
                                : _mm256_xor_ps(_mm256_blendv_ps(negInf, field[k], inRun), sign);
        leastScans8(_mm256_permutevar8x32_ps(in, order), pre[k], suf[k]);
    }
    const __m256 leftArea = areaLanes8(pre), rightArea = moveLanes<0x80>(areaLanes8(suf), down1, inf);
    alignas(32) float leftAreas[8];
    _mm256_store_ps(leftAreas, leftArea);
    const float totalArea = leftAreas[count - 1], twice = totalArea * 2.0f, inverse = 1.0f / twice;
    const __m256 nl = _mm256_cvtepi32_ps(_mm256_add_epi32(lane, _mm256_set1_epi32(1)));
    const __m256 nr = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(count) - 1), lane));
    const __m256 sum = _mm256_add_ps(_mm256_mul_ps(nl, leftArea), _mm256_mul_ps(nr, rightArea));
    const __m256 cost = Wide ? _mm256_mul_ps(_mm256_mul_ps(sum, _mm256_set1_ps(2.0f)), _mm256_set1_ps(inverse))
                             : _mm256_div_ps(_mm256_mul_ps(sum, _mm256_set1_ps(2.0f)), _mm256_set1_ps(twice));
    // Only the last entry of a bin ends a candidate; with bin 0 empty split 0 stands.
    const __m256i sortedBin = _mm256_srli_epi32(key, 3);
    const unsigned same = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(sortedBin, _mm256_permutevar8x32_epi32(sortedBin, down1)))));
    const unsigned edge = ~same & ((1u << (count - 1)) - 1);
    const int best = cheapestLane(sortedBin, cost, edge);
    const float pos = plane[best];
    const unsigned right =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(c, _mm256_set1_ps(pos), _CMP_GT_OQ))) &
        ((1u << count) - 1);
    const TinyPartition& moves = tinyPartition(count, right);
    // The sides' unions of boxes (low halves) and centres (high halves), entry by entry.
    __m256 lLo = inf, lHi = negInf, rLo = inf, rHi = negInf;
    for (uint32_t k = 0; k < count; ++k) {
        const __m128 a = _mm_loadu_ps(&refs[k].box.min.x), m = _mm_loadu_ps(&refs[k].box.max.x);
        const __m128 cc = _mm_mul_ps(_mm_add_ps(a, m), _mm_set1_ps(0.5f));
        const __m256 eLo = _mm256_insertf128_ps(_mm256_castps128_ps256(a), cc, 1);
        const __m256 eHi = _mm256_insertf128_ps(_mm256_castps128_ps256(m), cc, 1);
        const __m256 toRight = _mm256_castsi256_ps(_mm256_set1_epi32(-static_cast<int>((right >> k) & 1)));
        lLo = _mm256_min_ps(lLo, _mm256_blendv_ps(eLo, inf, toRight));
        lHi = _mm256_max_ps(lHi, _mm256_blendv_ps(eHi, negInf, toRight));
        rLo = _mm256_min_ps(rLo, _mm256_blendv_ps(inf, eLo, toRight));
        rHi = _mm256_max_ps(rHi, _mm256_blendv_ps(negInf, eHi, toRight));
    }
    for (uint32_t k = 0; k < count; ++k)
        _mm256_storeu_ps(&refs[k].box.min.x, whole[moves.from[k]]);
    leftBounds = fromWide(lLo, lHi);
    rightBounds = fromWide(rLo, rHi);
    return moves.lefts;
}

// splitAxis on a short plain run's centres, with the lowest centre and the extent along the
// axis, straight from the registers; false when the centres' box is not ordered on every
// axis (an empty run), which takes the general steps.
inline bool shortRunAxis(const RunBounds& run, int& axis, float& lo, float& ext)
{
    const __m128 l = run.centres.lo, h = run.centres.hi;
    if ((_mm_movemask_ps(_mm_cmple_ps(l, h)) & 7) != 7)
        return false;
    const __m128 d = _mm_sub_ps(h, l);
    const float dx = _mm_cvtss_f32(d), dy = _mm_cvtss_f32(_mm_shuffle_ps(d, d, 1)),
                dz = _mm_cvtss_f32(_mm_shuffle_ps(d, d, 2));
    const float lx = _mm_cvtss_f32(l), ly = _mm_cvtss_f32(_mm_shuffle_ps(l, l, 1)),
                lz = _mm_cvtss_f32(_mm_shuffle_ps(l, l, 2));
    const bool y = dx<dy, z = dz>(y ? dy : dx);
    axis = z ? 2 : y ? 1 : 0;
    ext = z ? dz : y ? dy : dx;
    lo = z ? lz : y ? ly : lx;
    return true;
}

// The long-run split on processors with 256-bit instructions: bins as binHalvesWide keeps
// them (512-bit ones where buildBins512), bestSplitOfBins's choice, which is bestSplit's, and
// when no bin straddles the plane the sides from the bins, the left union joined in bin order
// by bestSplitOfBins, the right one joined here in bin order too, as surfaceAreaPlain joins
// them; the sides' bits from the bytes. True when done; otherwise the bins, counts and best
// candidate for surfaceAreaPlain to go on from.
template <bool Wide>
__attribute__((target("avx2"))) bool splitLongWide(BuildRef* refs, uint32_t count, int ax, float lo, float ext,
                                                   RunBounds* bin, int* counts, int& best, uint64_t* scratch,
                                                   uint32_t& split, RunBounds& leftBounds, RunBounds& rightBounds)
{
    constexpr int kBins = 12;
    uint8_t* binBytes = reinterpret_cast<uint8_t*>(scratch + count / 64 + 1);
    __m256 binLo[kBins], binHi[kBins];
    if (buildBins512()) {
        if (count < 1024)
            binHalves512<Wide, 2>(refs, count, ax, lo, ext, binLo, binHi, counts, binBytes);
        else
            binHalves512<Wide, 4>(refs, count, ax, lo, ext, binLo, binHi, counts, binBytes);
    } else if (count < 1024) {
        binHalvesWide<Wide, 2>(refs, count, ax, lo, ext, binLo, binHi, counts, binBytes);
    } else {
        binHalvesWide<Wide, 4>(refs, count, ax, lo, ext, binLo, binHi, counts, binBytes);
    }
    __m256 sides[4];
    uint32_t lefts = 0;
    best = bestSplitOfBins<Wide>(binLo, binHi, counts, sides, lefts);
    const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
    alignas(32) float leftHi[8], rightLo[8];
    _mm256_store_ps(leftHi, sides[1]);
    _mm256_store_ps(rightLo, sides[2]);
    if (!(leftHi[4 + ax] <= pos && rightLo[4 + ax] > pos)) {
        binsOfHalves(binLo, binHi, bin);
        return false;
    }
    const uint32_t words = ((count - 1) >> 6) + 1;
    const __m128i bestBin = _mm_set1_epi8(static_cast<char>(best));
    for (uint32_t w = 0; w < words; ++w)
        scratch[w] = bytesMask<false>(binBytes + 64 * w, bestBin);
    split = partitionRunsWide(refs, count, SideBits(scratch));
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 rLo = inf, rHi = _mm256_sub_ps(_mm256_setzero_ps(), inf);
    for (int k = best + 1; k < kBins; ++k) {
        rLo = _mm256_min_ps(rLo, binLo[k]);
        rHi = _mm256_max_ps(rHi, binHi[k]);
    }
    leftBounds = fromWide(sides[0], sides[1]);
    rightBounds = fromWide(rLo, rHi);
    return true;
}

template <bool Wide>
uint32_t surfaceAreaPlain(BuildRef* refs, uint32_t count, const RunBounds& run, int& axis, RunBounds& leftBounds,
                          RunBounds& rightBounds, uint64_t* scratch)
{
    constexpr int kBins = 12;
    if (count <= kShortRun && wideBuildBins()) {
        int ax = 0;
        float lo = 0.0f, ext = 0.0f;
        if (shortRunAxis(run, ax, lo, ext)) {
            axis = ax;
            if (count == 4)
                return splitFourWide<Wide>(refs, ax, lo, ext, leftBounds, rightBounds);
            if (count <= kTinyRun)
                return splitEightWide<Wide>(refs, count, ax, lo, ext, leftBounds, rightBounds);
            return splitShortWide<Wide>(refs, count, ax, lo, ext, leftBounds, rightBounds, scratch);
        }
    }
    const BBox3f cb = run.centres.box();
    Vec3f extent;
    axis = splitAxis(cb, extent);
    const int ax = axis;
    const float lo = cb.min[ax];
    const float ext = Wide ? cb.max[ax] - cb.min[ax] : extent[ax];

    if (count <= kTinyRun && wideBuildBins())
        return splitTinyWide<Wide>(refs, count, ax, lo, ext, leftBounds, rightBounds);
    if (count <= kShortRun && wideBuildBins())
        return splitShortWide<Wide>(refs, count, ax, lo, ext, leftBounds, rightBounds, scratch);
    if (count <= kShortRun) {
        const int best = bestSplitShort<Wide>(refs, count, ax, lo, ext);
        const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
        sidesOfCentres(refs, count, ax, pos, scratch);
        const uint32_t split = partitionRuns(refs, count, SideBits(scratch));
        leftBounds = runBounds(refs, split);
        rightBounds = runBounds(refs + split, count - split);
        return split;
    }

    // Every bin is written by the binning.
    const Unset unset;
    RunBounds bin[kBins] = {RunBounds(unset), RunBounds(unset), RunBounds(unset), RunBounds(unset),
                            RunBounds(unset), RunBounds(unset), RunBounds(unset), RunBounds(unset),
                            RunBounds(unset), RunBounds(unset), RunBounds(unset), RunBounds(unset)};
    int counts[kBins];
    uint8_t* binBytes = reinterpret_cast<uint8_t*>(scratch + count / 64 + 1);
    const bool wideBins = wideBuildBins();
    int best = 0;
    if (wideBins) {
        uint32_t split = 0;
        if (splitLongWide<Wide>(refs, count, ax, lo, ext, bin, counts, best, scratch, split, leftBounds, rightBounds))
            return split;
    } else {
        if (count < 1024)
            binRun<Wide, 2>(refs, count, ax, lo, ext, bin, counts, binBytes);
        else
            binRun<Wide, 4>(refs, count, ax, lo, ext, bin, counts, binBytes);
        Box4 boxes[kBins];
        for (int k = 0; k < kBins; ++k)
            boxes[k] = {bin[k].box.lo, bin[k].box.hi};
        best = bestSplit<Wide>(boxes, counts);
    }
    const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;

    // A bin whose centres all lie on one side of the plane goes there whole, its bounds its
    // union's; only the entries of a bin straddling the plane are read again, for their
    // centres. An empty bin holds the empty union: it changes no side, and a rescan of it (with
    // the plane at infinity) finds no entries.
    int straddling = 0;
    for (int k = 0; k < kBins; ++k) {
        alignas(16) float cLo[4], cHi[4];
        _mm_store_ps(cLo, bin[k].centres.lo);
        _mm_store_ps(cHi, bin[k].centres.hi);
        straddling |= static_cast<int>(k <= best ? cHi[ax] > pos : cLo[ax] <= pos) << k;
    }
    RunBounds l, rt;
    for (int k = 0; k <= best; ++k)
        if (!(straddling & (1 << k)))
            l.join(bin[k]);
    for (int k = best + 1; k < kBins; ++k)
        if (!(straddling & (1 << k)))
            rt.join(bin[k]);
    const uint32_t words = ((count - 1) >> 6) + 1;
    const __m128i bestBin = _mm_set1_epi8(static_cast<char>(best));
    for (uint32_t w = 0; w < words; ++w) {
        scratch[w] = bytesMask<false>(binBytes + 64 * w, bestBin);
    }
    for (int k = 0; k < kBins; ++k) {
        if (!(straddling & (1 << k)))
            continue;
        const __m128i own = _mm_set1_epi8(static_cast<char>(k));
        for (uint32_t w = 0; w < words; ++w) {
            uint64_t in = bytesMask<true>(binBytes + 64 * w, own);
            // Bytes past the run are not its entries.
            if (count - (w << 6) < 64)
                in &= (uint64_t(1) << (count - (w << 6))) - 1;
            for (; in; in &= in - 1) {
                const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(in));
                const BuildRef& e = refs[(w << 6) + j];
                const bool right = (e.box.min[ax] + e.box.max[ax]) * 0.5f > pos;
                scratch[w] = right ? scratch[w] | (uint64_t(1) << j) : scratch[w] & ~(uint64_t(1) << j);
                (right ? rt : l).add(e);
            }
        }
    }
    const uint32_t split =
        wideBins ? partitionRunsWide(refs, count, SideBits(scratch)) : partitionRuns(refs, count, SideBits(scratch));
    leftBounds = l;
    rightBounds = rt;
    return split;
}

// One split of a run by the chosen method: the entries left of it come first. Returns
// their number and the axis.
inline uint32_t splitRun(BuildRef* refs, uint32_t count, bool sah, bool wide, bool plain, int& axis)
{
    BBox3f centroids = centroidBounds(refs, count, plain);
    Vec3f extent;
    axis = splitAxis(centroids, extent);
    return sah ? surfaceArea(refs, count, centroids, extent, axis, wide) : medianCut(refs, count, centroids, axis);
}

} // namespace Split
} // namespace Ray
} // namespace Quennel
