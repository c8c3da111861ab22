#pragma once

// Split steps shared by the binary and the four-wide builders.

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayMemory.h>

#include <cmath>
#include <limits>
#include <utility>

namespace Quennel {
namespace Ray {
namespace Split {

// The pool is reserved up front (2n - 1 nodes suffice): growing it would move the nodes
// already linked, so a full pool yields null.
template <typename Node> Node* takeNode(LibraryArray<Node>& pool)
{
    if (pool.size() == pool.capacity())
        return nullptr;
    pool.emplace_back();
    return &pool.back();
}

// Reserves the pool, fills the indices with 0 ... n - 1 and copies every primitive's box into
// refs, which the build partitions in place of the indices (the same swaps, on contiguous
// boxes); false for an empty set.
// plain tells whether every box is non-empty and finite, where a union is plain minima and
// maxima from infinities and the vector path gives the same boxes as BBox3f::extend.
template <typename Node>
bool startBuild(LibraryArray<Node>& pool, const IObjQuerry& set, LibraryArray<uint32_t>& indices,
                LibraryArray<BuildRef>& refs, bool& plain)
{
    const uint32_t n = set.size();
    if (n == 0)
        return false;
    pool.reserve(pool.size() + 2 * static_cast<size_t>(n) - 1);
    indices.resize(n);
    refs.resize(n);
    plain = true;
    for (uint32_t i = 0; i < n; ++i) {
        indices[i] = i;
        const BBox3f& b = set.objectBounds(i);
        refs[i].box = b;
        refs[i].index = i;
        refs[i].unused = 0;
        for (int a = 0; a < 3; ++a)
            plain = plain && std::isfinite(b.min[a]) && std::isfinite(b.max[a]) && b.min[a] <= b.max[a];
    }
    return true;
}

// Unions of plain boxes in two four-float registers (lane 3 is ignored).
struct Union4 {
    __m128 lo = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 hi = _mm_set1_ps(-std::numeric_limits<float>::infinity());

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
    for (size_t i = 0; i < refs.size(); ++i)
        indices[i] = refs[i].index;
}

// Flattens the build nodes from base on: build node i becomes node i (creation order, a
// parent before its children); fill(build, flat, first build node) writes one node.
template <typename Build, typename Flat, typename Fill>
void flatten(const LibraryArray<Build>& pool, size_t base, LibraryArray<Flat>& out, Fill fill)
{
    const Build* first = pool.data() + base;
    const size_t used = pool.size() - base;
    out.resize(used);
    for (size_t i = 0; i < used; ++i)
        fill(first[i], out[i], first);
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
    int axis = extent.x < extent.y ? 1 : 0;
    if (extent.z > extent[axis])
        axis = 2;
    return axis;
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

// Binned surface-area split; wide selects the four-wide builder's arithmetic.
inline uint32_t surfaceArea(BuildRef* refs, uint32_t count, const BBox3f& cb, const Vec3f& extent, int axis, bool wide,
                            bool plain)
{
    constexpr int kBins = 12;
    BBox3f bins[kBins];
    int counts[kBins] = {};
    BBox3f total;
    const float lo = cb.min[axis];
    const float ext = wide ? cb.max[axis] - cb.min[axis] : extent[axis];
    const float r = 1.0f / ext;
    if (plain) {
        // Two sets of bins for alternate entries, so that neighbours landing in one bin do not
        // wait on each other; minima and maxima of finite values join in any order.
        Union4 u[2][kBins];
        int n[2][kBins] = {};
        auto binOfRef = [&](const BuildRef& ref) {
            const float c = centre(ref.box)[axis];
            return wide ? binOf((c - lo) * 12.0f * r) : binOf((c - lo) * 12.0f / ext);
        };
        uint32_t i = 0;
        for (; i + 1 < count; i += 2) {
            const int b0 = binOfRef(refs[i]), b1 = binOfRef(refs[i + 1]);
            u[0][b0].add(refs[i]);
            ++n[0][b0];
            u[1][b1].add(refs[i + 1]);
            ++n[1][b1];
        }
        if (i < count) {
            const int b0 = binOfRef(refs[i]);
            u[0][b0].add(refs[i]);
            ++n[0][b0];
        }
        for (int k = 0; k < kBins; ++k) {
            u[0][k].lo = _mm_min_ps(u[0][k].lo, u[1][k].lo);
            u[0][k].hi = _mm_max_ps(u[0][k].hi, u[1][k].hi);
            bins[k] = u[0][k].box();
            counts[k] = n[0][k] + n[1][k];
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const BBox3f& b = refs[i].box;
            float c = centre(b)[axis];
            int bin = wide ? binOf((c - lo) * 12.0f * r) : binOf((c - lo) * 12.0f / ext);
            bins[bin].extend(b);
            ++counts[bin];
        }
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

// One split of a run by the chosen method: the entries left of it come first. Returns
// their number and the axis.
inline uint32_t splitRun(BuildRef* refs, uint32_t count, bool sah, bool wide, bool plain, int& axis)
{
    BBox3f centroids = centroidBounds(refs, count, plain);
    Vec3f extent;
    axis = splitAxis(centroids, extent);
    return sah ? surfaceArea(refs, count, centroids, extent, axis, wide, plain)
               : medianCut(refs, count, centroids, axis);
}

} // namespace Split
} // namespace Ray
} // namespace Quennel
