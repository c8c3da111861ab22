// The hierarchy builders against a build written straight from the split rules, one
// primitive index at a time with boxes joined by BBox3f::extend: node for node and index
// for index the same trees, whatever shortcuts the builders take.

#include "RayTestSets.h"

#include <Ray/qnRayBvh.h>
#include <Ray/qnRayMBvh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace RayTest;

namespace {

// One node of the reference tree, in a form that serves both widths. A leaf names a range of the
// index array by first and count; an interior node lists its children by node number, with -1 for
// an unused slot.
struct RefNode {
    BBox3f box;
    bool leaf = false;
    int children[4] = {-1, -1, -1, -1};
    uint32_t first = 0, count = 0, axis = 0;
};

// Builds the whole tree in its constructor, by recursion from the root; afterwards indices and
// nodes are the result to compare. Nodes are numbered parent first, then each child's subtree in
// turn, and the builders have to produce that same numbering.
class ReferenceBuild {
public:
    ReferenceBuild(const IObjQuerry& set, bool sah, bool wide, int maxDepth)
        : m_set(set), m_sah(sah), m_wide(wide), m_maxDepth(maxDepth)
    {
        // The primitives start in set order and are permuted in place by the splits. An empty set
        // gets no node at all, not an empty leaf.
        for (uint32_t i = 0; i < set.size(); ++i)
            indices.push_back(i);
        if (set.size() > 0)
            node(0, set.size(), 0);
    }

    std::vector<uint32_t> indices;
    std::vector<RefNode> nodes;

private:
    Vec3f centre(uint32_t p) const
    {
        // The sum comes before the halving, so coordinates near the float limit overflow to an
        // infinite centre. Halving first would avoid that and give other trees than the builders'.
        const BBox3f& b = m_set.objectBounds(p);
        return (b.min + b.max) * 0.5f;
    }

    static float area(const BBox3f& b)
    {
        // Half the surface area; the cost below doubles it.
        Vec3f d = b.max - b.min;
        return (d.y + d.z) * d.x + d.y * d.z;
    }

    // One split of [begin, begin + count): the number of entries left of it.
    uint32_t split(uint32_t begin, uint32_t count, uint32_t& axisOut)
    {
        // The split axis comes from the bounds of the centres, not of the boxes, since the centres
        // decide the side an entry goes to.
        BBox3f cb;
        for (uint32_t i = 0; i < count; ++i)
            cb.extend(centre(indices[begin + i]));
        const Vec3f extent = cb.isEmpty() ? Vec3f() : cb.max - cb.min;
        // Strict comparisons settle ties in favour of the earlier axis: extents (2, 2, 2) choose
        // x, (1, 2, 2) choose y and (2, 2, 3) choose z.
        int axis = extent.x < extent.y ? 1 : 0;
        if (extent.z > extent[axis])
            axis = 2;
        axisOut = static_cast<uint32_t>(axis);
        float pos = 0.0f;
        BBox3f lower = cb;
        if (m_sah) {
            BBox3f bins[12], total;
            int counts[12] = {};
            const float lo = cb.min[axis];
            // The two forms differ when the centre bounds are empty: the binary build then works
            // with a zero extent, the wide one with the raw difference of the corners.
            const float ext = m_wide ? cb.max[axis] - cb.min[axis] : extent[axis];
            const float r = 1.0f / ext;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t p = indices[begin + i];
                const float c = centre(p)[axis];
                // Multiplying by a reciprocal and dividing can round differently and so pick
                // another bin, hence one formula per builder. With lo = 0 and ext = 8, a centre at
                // 3 gives 36 / 8 = 4.5 and falls in bin 4.
                float f = m_wide ? (c - lo) * 12.0f * r : (c - lo) * 12.0f / ext;
                int b = 0;
                // The test fails for NaN, as from 0 / 0 when the centres coincide, and the entry
                // stays in bin 0. Clamping precedes the cast because converting an out-of-range
                // float to int is undefined; the largest centre gives 12 and lands in bin 11.
                if (f == f) {
                    f = std::trunc(f);
                    b = f < 0.0f ? 0 : (f > 11.0f ? 11 : static_cast<int>(f));
                }
                // Entries are binned by centre, but a bin grows by the full box, so the boxes of
                // two bins may overlap.
                bins[b].extend(m_set.objectBounds(p));
                ++counts[b];
                total.extend(m_set.objectBounds(p));
            }
            int best = 0;
            float bestCost = 0.0f;
            for (int s = 0; s < 11; ++s) {
                // Split s puts bins 0 to s on the left and the others on the right, which makes 11
                // candidates for 12 bins. Both sides are joined anew for each candidate instead of
                // being swept.
                BBox3f left, right;
                int nl = 0, nr = 0;
                for (int k = 0; k <= s; ++k) {
                    left.extend(bins[k]);
                    nl += counts[k];
                }
                for (int k = s + 1; k < 12; ++k) {
                    right.extend(bins[k]);
                    nr += counts[k];
                }
                // Each side costs its entry count times its area. Dividing by the total area is
                // the same for each candidate, yet it matters when that area is 0: the cost turns
                // into NaN.
                const float sum = static_cast<float>(nl) * area(left) + static_cast<float>(nr) * area(right);
                const float cost =
                    m_wide ? sum * 2.0f * (1.0f / (area(total) * 2.0f)) : (sum * 2.0f) / (area(total) * 2.0f);
                // Only a strictly smaller cost wins; NaN never does.
                if (s == 0 || cost < bestCost) {
                    // Equal costs keep the lowest split. A NaN cost at split 0 also stays to the
                    // end, since no comparison with NaN is true.
                    best = s;
                    bestCost = cost;
                }
            }
            // The upper edge of the best bin: with lo = 0, ext = 8 and best = 4 it is 8 * 5 / 12,
            // about 3.33. The entries are divided by this position, not by their bin numbers, so
            // rounding at an edge can send one to the other side.
            pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
        } else {
            // Median cut halves the extent of the centres, not their number: the lower box ends
            // midway, and the two sides can hold very different counts.
            lower.max[axis] = cb.min[axis] + (cb.max[axis] - cb.min[axis]) * 0.5f;
        }
        auto right = [&](uint32_t p) {
            const Vec3f c = centre(p);
            if (m_sah)
                return c[axis] > pos;
            // An entry goes right when its centre is outside the lower box on any axis. A NaN
            // centre fails these comparisons and goes right, whereas the comparison with pos above
            // sends it left.
            return !(c.x >= lower.min.x && c.x <= lower.max.x && c.y >= lower.min.y && c.y <= lower.max.y &&
                     c.z >= lower.min.z && c.z <= lower.max.z);
        };
        // The order within the sides is part of the result. An entry for the right is swapped with
        // the last undecided one, and i stays put because the newcomer is still untested. With p0
        // right, p1 left and p2 right, the order becomes p1, p2, p0 and 1 is returned.
        uint32_t i = 0, end = count;
        while (i < end) {
            if (right(indices[begin + i]))
                std::swap(indices[begin + i], indices[begin + --end]);
            else
                ++i;
        }
        return i;
    }

    int node(uint32_t begin, uint32_t count, int depth)
    {
        // The node is kept by index, not by reference: the recursion below appends to nodes and
        // may move them.
        const int at = static_cast<int>(nodes.size());
        nodes.emplace_back();
        // The box is joined from the primitives and padded once. Joining the children's boxes
        // instead would add their padding again at each level.
        BBox3f box;
        for (uint32_t i = 0; i < count; ++i)
            box.extend(m_set.objectBounds(indices[begin + i]));
        box.pad(Vec3f(1e-5f, 1e-5f, 1e-5f));
        nodes[at].box = box;
        // Groups are consecutive runs of the index array, beginning with the node's whole range.
        uint32_t start[4] = {begin}, size[4] = {count};
        int groups = 1;
        // Runs of up to three entries become leaves, and at the depth limit a run of any length
        // does.
        if (count > 3 && depth < m_maxDepth) {
            // The binary step is one pass of one group.
            for (bool split = true; split && groups < (m_wide ? 4 : 2);) {
                split = false;
                // The count is fixed for the pass, so groups created during it wait for the next
                // one. A further pass takes place only if this one split something.
                const int passGroups = groups;
                for (int j = 0; j < passGroups && groups < 4; ++j) {
                    if (size[j] < 4)
                        continue;
                    uint32_t axis = 0;
                    const uint32_t left = this->split(start[j], size[j], axis);
                    // Nothing was separated, so the group stays whole. Its entries may have been
                    // reordered all the same, which the comparison of the index arrays takes into
                    // account.
                    if (left == 0 || left == size[j])
                        continue;
                    // The left part stays in slot j and the right part takes the next free slot,
                    // so slots need not follow index order. Sixteen entries halved evenly give
                    // starts 0, 8, then 0, 8, 4 and finally 0, 8, 4, 12.
                    start[groups] = start[j] + left;
                    size[groups++] = size[j] - left;
                    size[j] = left;
                    // In a wide node a later split overwrites the axis; only the binary comparison
                    // reads it.
                    nodes[at].axis = axis;
                    split = true;
                }
            }
        }
        if (groups == 1) {
            nodes[at].leaf = true;
            nodes[at].first = begin;
            nodes[at].count = count;
            return at;
        }
        for (int k = 0; k < groups; ++k) {
            // The child is built before nodes[at] is looked up for the store, since the call can
            // reallocate the vector.
            const int child = node(start[k], size[k], depth + 1);
            nodes[at].children[k] = child;
        }
        return at;
    }

    const IObjQuerry& m_set;
    bool m_sah, m_wide;
    int m_maxDepth;
};

bool sameBox(const BBox3f& a, const Vec3f& lo, const Vec3f& hi)
{
    // Bytes are compared, not values: identical NaNs count as equal, while 0 and -0 do not.
    return std::memcmp(&a.min, &lo, sizeof(Vec3f)) == 0 && std::memcmp(&a.max, &hi, sizeof(Vec3f)) == 0;
}

// Builds the set both ways and compares the index arrays and then the packed nodes. A failed
// assertion leaves this function only, so the test goes on with its other cases.
void expectSameBinary(const IObjQuerry& set, SplitMethod method, const std::string& what)
{
    LibraryArray<BvhBuildNode> pool;
    ref_ptr<Bvh> bvh = Bvh::build(pool, const_cast<IObjQuerry*>(&set), method);
    const ReferenceBuild ref(set, method == kSplitSAH, false, Bvh::kMaxDepth);
    // The sizes have to agree before the loop, which indexes the built nodes by the reference's
    // count.
    ASSERT_EQ(bvh->nodes().size(), ref.nodes.size()) << what;
    ASSERT_EQ(std::vector<uint32_t>(bvh->primitiveIndices().begin(), bvh->primitiveIndices().end()), ref.indices)
        << what;
    for (size_t i = 0; i < ref.nodes.size(); ++i) {
        const BvhNode& n = bvh->nodes()[i];
        const RefNode& r = ref.nodes[i];
        ASSERT_TRUE(sameBox(r.box, n.boxMin, n.boxMax)) << what << ", node " << i;
        if (r.leaf) {
            // A leaf has the top bit set in word0 along with its first index, and its count in
            // word1.
            ASSERT_EQ(n.word0, 0x80000000u | r.first) << what << ", node " << i;
            ASSERT_EQ(n.word1, r.count) << what << ", node " << i;
        } else {
            ASSERT_EQ(n.word0, static_cast<uint32_t>(r.children[0])) << what << ", node " << i;
            // The second child shares word1 with the split axis in the top two bits: child 9 and
            // axis 2 give 0x80000009.
            ASSERT_EQ(n.word1, static_cast<uint32_t>(r.children[1]) | r.axis << 30) << what << ", node " << i;
        }
    }
}

// A wide node holds the boxes of its children rather than its own, one per lane, so each reference
// child's box is looked up and compared with the lane in its parent.
void expectSameWide(const IObjQuerry& set, SplitMethod method, const std::string& what)
{
    LibraryArray<MBvhBuildNode> pool;
    ref_ptr<MBvh_t<Simd4f>> bvh = MBvh_t<Simd4f>::build(pool, const_cast<IObjQuerry*>(&set), method);
    const ReferenceBuild ref(set, method == kSplitSAH, true, MBvh_t<Simd4f>::kMaxDepth);
    ASSERT_EQ(bvh->nodes().size(), ref.nodes.size()) << what;
    ASSERT_EQ(std::vector<uint32_t>(bvh->primitiveIndices().begin(), bvh->primitiveIndices().end()), ref.indices)
        << what;
    const float inf = std::numeric_limits<float>::infinity();
    // An unused lane holds an inverted infinite box, minimum above maximum. In a leaf this applies
    // to all four lanes.
    const BBox3f emptyLane(Vec3f(inf, inf, inf), Vec3f(-inf, -inf, -inf));
    for (size_t i = 0; i < ref.nodes.size(); ++i) {
        const MBvhNode& n = bvh->nodes()[i];
        const RefNode& r = ref.nodes[i];
        for (int k = 0; k < 4; ++k) {
            const int c = r.leaf ? -1 : r.children[k];
            const BBox3f& lane = c < 0 ? emptyLane : ref.nodes[c].box;
            ASSERT_TRUE(sameBox(lane, Vec3f(n.minX[k], n.minY[k], n.minZ[k]), Vec3f(n.maxX[k], n.maxY[k], n.maxZ[k])))
                << what << ", node " << i << " lane " << k;
            // In a leaf the child words hold a range instead of node numbers; they are checked
            // after the lanes.
            if (!r.leaf) {
                ASSERT_EQ(n.child[k], c < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(c)) << what << ", node " << i;
            }
        }
        if (r.leaf) {
            ASSERT_EQ(n.child[0], 0x80000000u | r.first) << what << ", node " << i;
            ASSERT_EQ(n.child[1], r.count) << what << ", node " << i;
            ASSERT_EQ(n.child[2], 0u) << what << ", node " << i;
            ASSERT_EQ(n.child[3], 0u) << what << ", node " << i;
        }
    }
}

// Hands out blocks filled with a pattern that is neither a number a tree holds nor an empty
// slot's word, so that a field the builders leave unwritten shows.
class FillingManager : public MemoryManager {
public:
    void* allocate(uint64_t size) override
    {
        void* p = nullptr;
        // A request for zero bytes is raised to one because posix_memalign may otherwise return
        // null, which would look like a failure.
        if (posix_memalign(&p, 32, size ? size : 1) != 0)
            return nullptr;
        std::memset(p, 0xA5, size);
        return p;
    }
    void deallocate(void* p) override { std::free(p); }
};

struct ManagerScope {
    explicit ManagerScope(MemoryManager* m) { setMemoryManager(m); }
    ~ManagerScope() { setMemoryManager(nullptr); }
};

struct SetCase {
    const char* name;
    BoxSet set;
};

// Makes the sets from a fixed seed, so a repeated call in the same program yields the same boxes.
// They range from single leaves to inputs whose centres, areas or costs overflow or become NaN.
std::vector<SetCase> cases()
{
    std::vector<SetCase> out;
    uint32_t state = 2024;
    // The state wraps modulo 2^32 and is scaled to 0 to 1; the top values round up to exactly 1.
    // Several calls within one argument list run in an unspecified order, so compilers may produce
    // different boxes, but both builds see the same set.
    auto next = [&] { return (state = state * 1664525u + 1013904223u) / 4294967296.0f; };
    // The reference is good until the next add(), which may move the vector's elements, so each
    // set is filled before another is begun.
    auto add = [&](const char* name) -> BoxSet& {
        out.push_back({name, BoxSet()});
        return out.back().set;
    };
    // Sizes one to three stay a single leaf; from four on a split is tried.
    for (int n = 1; n <= 9; ++n) {
        BoxSet& s = add("a few boxes");
        for (int i = 0; i < n; ++i) {
            const float x = 10 * next(), y = 10 * next(), z = 10 * next();
            s.boxes.push_back(box(x, y, z, x + next(), y + next(), z + next()));
        }
    }
    for (int n = 4; n <= 17; ++n) {
        // Segments along x: every side's area is 0 and so every cost NaN (split 0 stands), at
        // the run lengths split with the entries in lanes.
        BoxSet& s = add("a few segments");
        for (int i = 0; i < n; ++i) {
            const float x = static_cast<float>(i % 3) + next();
            s.boxes.push_back(box(x, 1, 2, x + next(), 1, 2));
        }
    }
    for (int n = 4; n <= 17; ++n) {
        // Coincident pairs: bins holding several entries, ties in place order.
        BoxSet& s = add("a few coincident boxes");
        for (int i = 0; i < n; ++i) {
            const float x = static_cast<float>(i / 2 % 4), y = static_cast<float>(i / 2 % 3);
            s.boxes.push_back(box(x, y, 0, x + 0.5f, y + 0.5f, 0.5f));
        }
    }
    {
        BoxSet& s = add("random boxes");
        for (int i = 0; i < 5000; ++i) {
            const float x = 200 * next() - 100, y = 200 * next() - 100, z = 20 * next();
            s.boxes.push_back(box(x, y, z, x + 3 * next(), y + 3 * next(), z + 3 * next()));
        }
    }
    {
        // Triangles of a sphere in ring order: long runs on either side of most planes.
        BoxSet& s = add("sphere strips");
        const int rings = 60, segments = 150;
        auto at = [&](int r, int k) {
            const float t = 3.14159265f * r / rings, p = 6.2831853f * k / segments;
            return Vec3f(std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t));
        };
        for (int r = 0; r < rings; ++r)
            for (int k = 0; k < segments; ++k) {
                // Two triangles per cell share the edge b-c, 18000 boxes in all. At the first ring
                // a and b coincide, which gives degenerate triangles.
                const Vec3f a = at(r, k), b = at(r, k + 1), c = at(r + 1, k), d = at(r + 1, k + 1);
                BBox3f t0, t1;
                t0.extend(a);
                t0.extend(c);
                t0.extend(b);
                t1.extend(b);
                t1.extend(c);
                t1.extend(d);
                s.boxes.push_back(t0);
                s.boxes.push_back(t1);
            }
    }
    {
        // Coincident centres three deep on a lattice, and flat boxes.
        BoxSet& s = add("lattice with coincident centres");
        for (int copy = 0; copy < 3; ++copy)
            for (int i = 0; i < 512; ++i) {
                const float x = static_cast<float>(i % 8), y = static_cast<float>(i / 8 % 8),
                            z = static_cast<float>(i / 64);
                // The copies widen x by 0, 0.5 and 1 to either side of one centre. z has no
                // extent, and the first copy is flat in x too.
                s.boxes.push_back(box(x - 0.5f * copy, y, z, x + 0.5f * copy, y + 0.25f, z));
            }
    }
    {
        // Extents so small that 1 / extent overflows, and coordinates near the float limit.
        BoxSet& s = add("tiny and huge");
        for (int i = 0; i < 700; ++i) {
            const float x = static_cast<float>(i % 5) * 1e-44f;
            s.boxes.push_back(box(x, 0, 0, x, 1e37f * static_cast<float>(i % 3), 1e-30f * static_cast<float>(i % 7)));
        }
        // Widths of up to 6e38 exceed the largest float, about 3.4e38, so areas become infinite.
        for (int i = 0; i < 300; ++i)
            s.boxes.push_back(box(-3e38f, -1, -1, 3e38f * next(), 1, static_cast<float>(i)));
    }
    {
        // Finite boxes near the float limit whose centres overflow to infinity, among plain
        // ones: runs of every length with infinite centres.
        BoxSet& s = add("centres past the float limit");
        for (int i = 0; i < 900; ++i) {
            const float x = 10 * next(), y = 10 * next(), z = 10 * next();
            // 3e38 + 3.2e38 overflows to an infinite x centre; the next branch does the same
            // towards minus infinity in y.
            if (i % 3 == 0)
                s.boxes.push_back(box(3e38f, y, z, 3.2e38f, y + next(), z + next()));
            else if (i % 7 == 1)
                s.boxes.push_back(box(x, -3.3e38f, z, x + next(), -1e38f * next() - 2e38f, z + 1));
            else
                s.boxes.push_back(box(x, y, z, x + next(), y + next(), z + next()));
        }
    }
    {
        // One empty box: the builders' general path.
        BoxSet& s = add("random boxes and an empty one");
        for (int i = 0; i < 2000; ++i) {
            const float x = 50 * next(), y = 50 * next(), z = 50 * next();
            s.boxes.push_back(box(x, y, z, x + next(), y + next(), z + next()));
        }
        s.boxes.insert(s.boxes.begin() + 1000, BBox3f());
    }
    {
        // Clusters of 4 to 12 and of 33 boxes sharing a centre, far apart: runs of those
        // lengths that no split separates, which become leaves whole.
        BoxSet& s = add("clusters of coincident centres");
        for (int c = 0; c < 40; ++c) {
            const int n = c == 39 ? 33 : 4 + c % 9;
            const float x = static_cast<float>(c % 7) * 100, y = static_cast<float>(c / 7) * 100;
            for (int i = 0; i < n; ++i) {
                // Radii in quarter steps keep the corners exact, so the centres agree to the bit.
                // The largest, 8.5, is far below the spacing of 100, and clusters do not touch.
                const float r = 0.5f + 0.25f * static_cast<float>(i);
                s.boxes.push_back(box(x - r, y - r, 5 - r, x + r, y + r, 5 + r));
            }
        }
    }
    {
        // Every centre the same: no axis separates them.
        BoxSet& s = add("all centres coincident");
        for (int i = 0; i < 300; ++i) {
            const float r = 0.001f * static_cast<float>(i % 17);
            s.boxes.push_back(box(1 - r, 2 - r, 3 - r, 1 + r, 2 + r, 3 + r));
        }
    }
    {
        // Boxes with NaN or infinite corners beside plain ones: the general path.
        const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
        BoxSet& s = add("random boxes and non-finite ones");
        for (int i = 0; i < 1500; ++i) {
            const float x = 50 * next(), y = 50 * next(), z = 50 * next();
            s.boxes.push_back(box(x, y, z, x + next(), y + next(), z + next()));
        }
        s.boxes[200] = box(nan, 0, 0, nan, 1, 1);
        // Here -inf + inf makes the y centre NaN, while the box below has an infinite x centre.
        s.boxes[700] = box(0, -inf, 0, 1, inf, 1);
        s.boxes[1100] = box(3, 3, 3, inf, 4, 4);
    }
    {
        // Points at every power of two from the least subnormal up: flat, so every cost is
        // NaN and split 0 peels a few off each time, down to the depth limit with short runs
        // still above it (leaves of more than three there).
        BoxSet& s = add("points at powers of two");
        // The range stops at 126 because a centre adds the point to itself: 2^126 gives 2^127, but
        // 2^127 would overflow. A median cut near 2^125 peels off the top point alone.
        for (int e = -149; e <= 126; ++e) {
            const float x = std::ldexp(1.0f, e);
            s.boxes.push_back(box(x, 0, 0, x, 0, 0));
        }
    }
    {
        // Enough for the four-wide build's tasks on other threads.
        BoxSet& s = add("jittered lattice");
        for (int i = 0; i < 70000; ++i) {
            const float x = static_cast<float>(i % 41) + next(), y = static_cast<float>((i / 41) % 43) + next(),
                        z = static_cast<float>(i / (41 * 43)) + next();
            s.boxes.push_back(box(x, y, z, x + 0.1f + next(), y + 0.1f, z + 0.1f + next()));
        }
    }
    return out;
}

// Runs each set through both split methods and each choice of bins, and the wide build with one
// thread and with eight. Neither the bins nor the thread count may change a node or an index.
TEST(RayBvhReference, BuildsEqualTheRuleByRuleBuild)
{
    // The 512-bit and the 256-bit bins where the processor has them, and the baseline ones.
    struct Bins {
        bool wide, of512;
        const char* name;
    };
    FillingManager filling;
    // Declared after filling, so it is destroyed first and unsets the manager while that object
    // still exists.
    const ManagerScope scope(&filling);
    for (const Bins& bins :
         {Bins{true, true, "512-bit bins"}, Bins{true, false, "wide bins"}, Bins{false, false, "baseline bins"}}) {
        // These switches outlast the call, so both are set on each round and turned on again after
        // the loop.
        setWideBuildBins(bins.wide);
        setBuildBins512(bins.of512);
        for (const SetCase& c : cases())
            for (SplitMethod method : {kSplitSAH, kSplitMedianCut}) {
                // Several sets share a name, so the label adds the box count, the split method and
                // the bins to tell failures apart.
                const std::string what = std::string(c.name) + " (" + std::to_string(c.set.boxes.size()) + ", " +
                                         (method == kSplitSAH ? "SAH" : "median cut") + ", " + bins.name + ")";
                expectSameBinary(c.set, method, what);
                for (int threads : {1, 8}) {
                    MBvh_t<Simd4f>::setBuildThreads(threads);
                    expectSameWide(c.set, method, what + ", " + std::to_string(threads) + " threads");
                }
                // Clears the count so that eight threads do not stay in force for later builds.
                MBvh_t<Simd4f>::setBuildThreads(0);
            }
    }
    setWideBuildBins(true);
    setBuildBins512(true);
}

} // namespace
