#include "RayTestSets.h"

#include <Ray/qnRayBvh.h>
#include <Ray/qnRayMBvh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

using namespace RayTest;

namespace {

const char* const kStructures[] = {"NoAccel", "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"};

struct Answer {
    bool hit = false;
    float t = 0.0f;
    uint32_t primitive = 0;
};

Answer ask(const IAcceleration& a, RaySegment r, int kind)
{
    r.kind = kind;
    Intersection rec;
    rec.epsilon = 0.0f;
    Answer out;
    out.t = r.tMax;
    out.hit = a.intersect(r, &out.t, &rec);
    out.primitive = rec.primitive;
    return out;
}

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// One triangle against a ray in double precision. nearEdge marks hits and misses that lie
// within 1e-5 of the triangle's border (or of the segment's ends), grazing marks distances
// that a float computation cannot hold to 1e-5.
struct Exact {
    bool hit = false, nearEdge = false, grazing = false;
    double t = 0.0;
};

struct D3 {
    double x, y, z;
};
D3 d3(const Vec3f& v) { return {v.x, v.y, v.z}; }
D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 operator*(D3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dotd(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 crossd(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double len(D3 a) { return std::sqrt(dotd(a, a)); }

// Distance from p to the segment a-b.
double segmentDistance(D3 p, D3 a, D3 b)
{
    D3 ab = b - a;
    double l2 = dotd(ab, ab);
    double s = l2 > 0 ? std::min(1.0, std::max(0.0, dotd(p - a, ab) / l2)) : 0.0;
    return len(p - (a + ab * s));
}

Exact exactTriangle(const Vec3f* c, const RaySegment& r)
{
    Exact e;
    D3 p0 = d3(c[0]), p1 = d3(c[1]), p2 = d3(c[2]), o = d3(r.origin), d = d3(r.direction);
    D3 n = crossd(p1 - p0, p2 - p0);
    double nl = len(n), dl = len(d);
    double denom = dotd(n, d);
    if (nl == 0.0 || std::fabs(denom) < 1e-9 * nl * dl) {
        // Degenerate or parallel: every point of it is at its border.
        e.nearEdge = true;
        return e;
    }
    double t = dotd(p0 - o, n) / denom;
    D3 x = o + d * t;
    double w0 = dotd(crossd(p1 - x, p2 - x), n) / (nl * nl);
    double w1 = dotd(crossd(p2 - x, p0 - x), n) / (nl * nl);
    double w2 = 1.0 - w0 - w1;
    double border = std::min({segmentDistance(x, p0, p1), segmentDistance(x, p1, p2), segmentDistance(x, p2, p0)});
    const double tol = 1e-5;
    bool inside = w0 >= 0 && w1 >= 0 && w2 >= 0;
    e.hit = inside && t >= r.tMin && t < r.tMax;
    e.t = t;
    e.nearEdge = border <= tol || std::fabs(t - r.tMin) <= tol * dl * std::max(1.0, std::fabs(t)) ||
                 std::fabs(t - r.tMax) <= tol * std::max(1.0, std::fabs(t));
    e.grazing = std::fabs(denom) < 1e-2 * nl * dl;
    return e;
}

float coordinate(std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float v = u(rng);
    // Every third coordinate on a coarse grid, so that planes, faces and corners coincide.
    return rng() % 3 == 0 ? std::round(v * 4.0f) / 4.0f : v;
}

void makeSoup(TriangleSet& set, std::mt19937& rng)
{
    const int n = 1 + rng() % 40;
    for (int i = 0; i < n; ++i) {
        Vec3f a(coordinate(rng), coordinate(rng), coordinate(rng));
        Vec3f b(coordinate(rng), coordinate(rng), coordinate(rng));
        Vec3f c(coordinate(rng), coordinate(rng), coordinate(rng));
        switch (rng() % 6) {
        case 0: // collinear
            c = a + (b - a) * 2.0f;
            break;
        case 1: // two equal corners
            c = a;
            break;
        case 2: { // axis-aligned: all corners in one plane of constant coordinate
            int axis = rng() % 3;
            b[axis] = c[axis] = a[axis];
            break;
        }
        default:
            break;
        }
        set.add(a, b, c);
    }
}

RaySegment makeRay(const TriangleSet& set, std::mt19937& rng)
{
    BBox3f bounds;
    for (const BBox3f& b : set.bounds)
        bounds.extend(b);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    RaySegment r;
    r.tMin = 0.0f;
    r.tMax = 1e30f;
    Vec3f target(coordinate(rng), coordinate(rng), coordinate(rng));
    switch (rng() % 4) {
    case 0: { // axis-parallel
        int axis = rng() % 3;
        r.origin = target;
        r.origin[axis] = bounds.min[axis] - 0.5f;
        r.direction = Vec3f();
        r.direction[axis] = 1.0f;
        break;
    }
    case 1: { // origin on a face of the set's box
        int axis = rng() % 3;
        r.origin = target;
        r.origin[axis] = rng() % 2 ? bounds.min[axis] : bounds.max[axis];
        r.direction = Vec3f(u(rng), u(rng), u(rng));
        break;
    }
    case 2: { // axis-parallel from a face plane, on the grid
        int axis = rng() % 3;
        r.origin = target;
        r.origin[axis] = bounds.max[axis];
        r.direction = Vec3f();
        r.direction[axis] = -2.0f;
        break;
    }
    default:
        r.origin = Vec3f(3 * u(rng), 3 * u(rng), 3 * u(rng));
        r.direction = target - r.origin;
        if (rng() % 4 == 0)
            r.tMax = 0.5f + u(rng) * 0.25f;
        break;
    }
    return r;
}

// Depth of the deepest interior node below the root (depth 0).
template <typename Nodes, typename Children> int deepestInterior(const Nodes& nodes, Children children)
{
    std::vector<std::pair<uint32_t, int>> todo{{0, 0}};
    int deepest = -1;
    while (!todo.empty()) {
        auto [i, depth] = todo.back();
        todo.pop_back();
        if (nodes[i].isLeaf())
            continue;
        deepest = std::max(deepest, depth);
        for (uint32_t c : children(nodes[i]))
            todo.push_back({c, depth + 1});
    }
    return deepest;
}

} // namespace

TEST(RayAgreement, HierarchiesMatchTheScanAndDoublePrecision)
{
    std::mt19937 rng(20261227);
    int compared = 0, skipped = 0, hits = 0;
    for (int soup = 0; soup < 1000; ++soup) {
        ref_ptr<TriangleSet> set(new TriangleSet);
        makeSoup(*set, rng);
        ref_ptr<IAcceleration> structures[5];
        for (int s = 0; s < 5; ++s)
            structures[s] = createAcceleration(kStructures[s], set.get());
        for (int ray = 0; ray < 24; ++ray) {
            RaySegment r = makeRay(*set, rng);
            Answer nearest = ask(*structures[0], r, 0);
            Answer any = ask(*structures[0], r, kShadowRay);
            ASSERT_EQ(any.hit, nearest.hit) << "soup " << soup << " ray " << ray;
            for (int s = 1; s < 5; ++s) {
                Answer n = ask(*structures[s], r, 0);
                ASSERT_EQ(n.hit, nearest.hit) << kStructures[s] << " soup " << soup << " ray " << ray;
                if (n.hit) {
                    ASSERT_EQ(bits(n.t), bits(nearest.t)) << kStructures[s] << " soup " << soup << " ray " << ray;
                }
                ASSERT_EQ(ask(*structures[s], r, kShadowRay).hit, nearest.hit)
                    << kStructures[s] << " any hit, soup " << soup << " ray " << ray;
            }

            // The double-precision loop: only triangles away from their border decide.
            bool ambiguous = false, exactHit = false, grazing = false;
            double exactT = 0.0;
            for (uint32_t i = 0; i < set->size(); ++i) {
                Exact e = exactTriangle(&set->corners[3 * i], r);
                if (e.nearEdge) {
                    if (nearest.hit && nearest.primitive == i)
                        ambiguous = true;
                    continue;
                }
                if (e.hit && (!exactHit || e.t < exactT)) {
                    exactHit = true;
                    exactT = e.t;
                    grazing = e.grazing;
                }
            }
            if (ambiguous) {
                // The float hit is on a border triangle.
                ++skipped;
                continue;
            }
            ++compared;
            // A float hit away from every border is a double-precision hit too, and back.
            ASSERT_EQ(nearest.hit, exactHit) << "soup " << soup << " ray " << ray;
            if (exactHit) {
                ++hits;
                if (!grazing) {
                    EXPECT_NEAR(nearest.t, exactT, 1e-5 * std::max(1.0, std::fabs(exactT)))
                        << "soup " << soup << " ray " << ray;
                } else {
                    EXPECT_LE(nearest.t, exactT * (1 + 1e-3) + 1e-6) << "soup " << soup << " ray " << ray;
                }
            }
        }
    }
    std::printf("compared %d (hits %d), skipped %d\n", compared, hits, skipped);
    // The random cases must really exercise both answers.
    EXPECT_GT(compared, 20000);
    EXPECT_GT(hits, 5000);
    EXPECT_LT(skipped, compared / 10);
}

TEST(RayAgreement, DeepPeelingTreesStayWithinTheirStacks)
{
    // Boxes at x = 2^i: every median cut peels off one box, far past the depth the
    // query stacks hold.
    ref_ptr<BoxSet> set(new BoxSet);
    for (int i = 0; i < 120; ++i) {
        float x = std::ldexp(1.0f, i);
        set->boxes.push_back(box(x, -1, -1, 1.5f * x, 1, 1));
    }
    NoAccel brute(set.get());

    ref_ptr<Bvh> binary;
    {
        LibraryArray<BvhBuildNode> pool;
        binary = Bvh::build(pool, set.get(), kSplitMedianCut);
    }
    EXPECT_EQ(deepestInterior(binary->nodes(),
                              [](const BvhNode& n) {
                                  return std::vector<uint32_t>{n.word0 & 0x1FFFFFFFu, n.word1 & 0x1FFFFFFFu};
                              }),
              Bvh::kMaxDepth - 1);
    ref_ptr<MBvh_t<Simd4f>> wide;
    {
        LibraryArray<MBvhBuildNode> pool;
        wide = MBvh_t<Simd4f>::build(pool, set.get(), kSplitMedianCut);
    }
    EXPECT_EQ(deepestInterior(wide->nodes(),
                              [](const MBvhNode& n) {
                                  std::vector<uint32_t> out;
                                  for (uint32_t c : n.child)
                                      if (c != 0xFFFFFFFFu)
                                          out.push_back(c & 0x3FFFFFFFu);
                                  return out;
                              }),
              MBvh_t<Simd4f>::kMaxDepth - 1);

    // The boxes reach 1.5 * 2^119, far beyond 1e30: only rays over the whole float range
    // enter every lane of the peeled levels, and so fill the four-wide stack to all its
    // 100 entries (three deferred per level, four pushed at the deepest).
    const float far = std::numeric_limits<float>::max();
    std::vector<RaySegment> rays;
    rays.push_back(segment({0, 0, 0}, {1, 0, 0}, 0.0f, far));
    rays.push_back(segment({std::ldexp(1.0f, 122), 0.5f, 0}, {-1, 0, 0}, 0.0f, far));
    rays.push_back(segment({std::ldexp(1.0f, 122), 0.5f, 0}, {-1, 0, 0}, 0.0f, far, kShadowRay));
    for (int i = 0; i < 120; i += 7)
        rays.push_back(segment({1.25f * std::ldexp(1.0f, i), -5, 0}, {0, 1, 0}, 0.0f, far));
    for (const char* name : kStructures) {
        ref_ptr<IAcceleration> a = createAcceleration(name, set.get());
        for (const RaySegment& r : rays) {
            Intersection h1, h2;
            float t1 = r.tMax, t2 = r.tMax;
            bool f1 = a->intersect(r, &t1, &h1), f2 = brute.intersect(r, &t2, &h2);
            EXPECT_TRUE(f2) << "every ray meets a box";
            EXPECT_EQ(f1, f2) << name;
            // Any hit ends at whichever box a structure meets first: only the answer counts.
            if (r.kind != kShadowRay) {
                EXPECT_EQ(t1, t2) << name;
                EXPECT_EQ(h1.primitive, h2.primitive) << name;
            }
        }
    }
}
