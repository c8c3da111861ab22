#pragma once

// Split steps shared by the binary and the four-wide builders.

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayMemory.h>

#include <cmath>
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

// Reserves the pool and fills the indices with 0 ... n - 1; false for an empty set.
template <typename Node>
bool startBuild(LibraryArray<Node>& pool, const IObjQuerry& set, LibraryArray<uint32_t>& indices)
{
    const uint32_t n = set.size();
    if (n == 0)
        return false;
    pool.reserve(pool.size() + 2 * static_cast<size_t>(n) - 1);
    indices.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        indices[i] = i;
    return true;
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
inline BBox3f paddedBounds(const IObjQuerry& set, const uint32_t* idx, uint32_t count)
{
    BBox3f box;
    for (uint32_t i = 0; i < count; ++i)
        box.extend(set.objectBounds(idx[i]));
    box.pad(Vec3f(1e-5f, 1e-5f, 1e-5f));
    return box;
}

inline Vec3f centre(const BBox3f& b) { return (b.min + b.max) * 0.5f; }

// A new build node over count entries from idx with its padded box; null for no entries.
template <typename Node>
Node* openNode(LibraryArray<Node>& pool, const IObjQuerry& set, const uint32_t* idx, uint32_t count)
{
    if (count == 0)
        return nullptr;
    Node* node = takeNode(pool);
    if (node)
        node->box = paddedBounds(set, idx, count);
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

inline BBox3f centroidBounds(const IObjQuerry& set, const uint32_t* idx, uint32_t count)
{
    BBox3f box;
    for (uint32_t i = 0; i < count; ++i)
        box.extend(centre(set.objectBounds(idx[i])));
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
template <typename GoesRight> uint32_t partition(const IObjQuerry& set, uint32_t* idx, uint32_t count, GoesRight right)
{
    uint32_t i = 0, end = count;
    while (i < end) {
        if (right(centre(set.objectBounds(idx[i])))) {
            --end;
            std::swap(idx[i], idx[end]);
        } else {
            ++i;
        }
    }
    return i;
}

inline uint32_t medianCut(const IObjQuerry& set, uint32_t* idx, uint32_t count, const BBox3f& cb, int axis)
{
    float mid = cb.min[axis] + (cb.max[axis] - cb.min[axis]) * 0.5f;
    BBox3f lower = cb;
    lower.max[axis] = mid;
    return partition(set, idx, count, [&](const Vec3f& c) {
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
inline uint32_t surfaceArea(const IObjQuerry& set, uint32_t* idx, uint32_t count, const BBox3f& cb, const Vec3f& extent,
                            int axis, bool wide)
{
    constexpr int kBins = 12;
    BBox3f bins[kBins];
    int counts[kBins] = {};
    BBox3f total;
    const float lo = cb.min[axis];
    const float ext = wide ? cb.max[axis] - cb.min[axis] : extent[axis];
    const float r = 1.0f / ext;
    for (uint32_t i = 0; i < count; ++i) {
        const BBox3f& b = set.objectBounds(idx[i]);
        float c = centre(b)[axis];
        int bin = wide ? binOf((c - lo) * 12.0f * r) : binOf((c - lo) * 12.0f / ext);
        bins[bin].extend(b);
        ++counts[bin];
        total.extend(b);
    }
    const float totalArea = area(total);
    int best = 0;
    float bestCost = 0.0f;
    for (int s = 0; s < kBins - 1; ++s) {
        BBox3f left, right;
        int nl = 0, nr = 0;
        for (int k = 0; k <= s; ++k) {
            left.extend(bins[k]);
            nl += counts[k];
        }
        for (int k = s + 1; k < kBins; ++k) {
            right.extend(bins[k]);
            nr += counts[k];
        }
        float sum = static_cast<float>(nl) * area(left) + static_cast<float>(nr) * area(right);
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
    return partition(set, idx, count, [&](const Vec3f& c) { return c[axis] > pos; });
}

// One split of a run by the chosen method: the entries left of it come first. Returns
// their number and the axis.
inline uint32_t splitRun(const IObjQuerry& set, uint32_t* idx, uint32_t count, bool sah, bool wide, int& axis)
{
    BBox3f centroids = centroidBounds(set, idx, count);
    Vec3f extent;
    axis = splitAxis(centroids, extent);
    return sah ? surfaceArea(set, idx, count, centroids, extent, axis, wide)
               : medianCut(set, idx, count, centroids, axis);
}

} // namespace Split
} // namespace Ray
} // namespace Quennel
