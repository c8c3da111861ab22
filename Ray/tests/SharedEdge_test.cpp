// Rays aimed at the edges and corners that the triangles of a mesh share, from grazing to steep
// angles: every one meets the front surface, in every hierarchy, for static and moving meshes,
// at the tolerances the renderer allows. A ray that slips between two triangles would hit the
// floor below instead, or nothing.
#include <Ray/qnRayMesh.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Quennel::Ray;

namespace {

constexpr int kQuads = 12;
constexpr float kFloor = -3.0f;

// Column and row lines at uneven steps, so neighbours differ in size as a sphere's rows do.
float line(int i) { return -6.0f + 12.0f * std::pow(static_cast<float>(i) / kQuads, 1.3f); }

Vec3f corner(int i, int j) { return Vec3f(line(i), 0.0f, line(j) * 0.7f); }

// The grid's triangles at y = 0 (diagonals alternating), then a large floor beneath it.
std::vector<Vec3f> gridTriangles()
{
    std::vector<Vec3f> t;
    for (int j = 0; j < kQuads; ++j)
        for (int i = 0; i < kQuads; ++i) {
            const Vec3f a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1), d = corner(i, j + 1);
            if ((i + j) % 2 == 0)
                t.insert(t.end(), {a, b, c, a, c, d});
            else
                t.insert(t.end(), {a, b, d, b, c, d});
        }
    t.insert(t.end(), {Vec3f(-100, kFloor, -100), Vec3f(100, kFloor, -100), Vec3f(0, kFloor, 100)});
    return t;
}

struct Aim {
    Vec3f at;   // a point of the grid
    Vec3f away; // unit direction from it towards the eye
};

Vec3f towards(float elevationDegrees, float azimuth)
{
    const float e = elevationDegrees * 3.14159265f / 180.0f;
    return Vec3f(std::cos(e) * std::cos(azimuth), std::sin(e), std::cos(e) * std::sin(azimuth));
}

// Points on the shared edges (ends, middles and thirds) and the shared corners, seen from
// grazing to steep; and, for a tolerance above 0, points across each edge near the edges of
// the strips (eps times the edge's length), where the two neighbours' strips must overlap.
std::vector<Aim> aims(float eps)
{
    std::vector<Aim> aims;
    std::vector<Vec3f> away;
    for (float elevation : {0.5f, 2.0f, 10.0f, 35.0f, 60.0f})
        for (float azimuth : {0.1f, 1.3f, 2.9f, 4.4f})
            away.push_back(towards(elevation, azimuth));
    for (int j = 1; j < kQuads; ++j)
        for (int i = 1; i < kQuads; ++i) {
            const Vec3f c = corner(i, j);
            for (const Vec3f& a : away)
                aims.push_back({c, a});
            for (const Vec3f& n : {corner(i + 1, j), corner(i, j + 1), corner(i + 1, j + 1), corner(i - 1, j + 1)}) {
                const Vec3f edge = n - c;
                for (float s : {0.5f, 1.0f / 3.0f, 0.7071f})
                    for (const Vec3f& a : away)
                        aims.push_back({c + edge * s, a});
                if (eps == 0.0f)
                    continue;
                const float length = std::sqrt(dot(edge, edge));
                const Vec3f across = normalize(cross(edge, Vec3f(0, 1, 0)));
                for (int k = -20; k <= 20; ++k)
                    for (float side : {-1.0f, 1.0f}) {
                        const float m = side * (1.0f + 0.005f * static_cast<float>(k));
                        for (const Vec3f& a : {towards(2.0f, 0.7f), towards(35.0f, 3.7f)})
                            aims.push_back({c + edge * 0.5f + across * (m * eps * length), a});
                    }
            }
        }
    return aims;
}

ref_ptr<MeshTriangle> staticMesh(const std::vector<Vec3f>& t)
{
    ref_ptr<MeshTriangle> m(new MeshTriangle);
    for (size_t k = 0; k < t.size(); k += 3)
        m->positions().addTriangle(t[k], t[k + 1], t[k + 2]);
    m->build();
    return m;
}

// Keys at times 0 and 1, lifted by 2 at time 1: at time 0.5 the grid is at y = 1.
ref_ptr<MeshTriangleMotionBlur> movingMesh(const std::vector<Vec3f>& t)
{
    ref_ptr<MeshTriangleMotionBlur> m(new MeshTriangleMotionBlur);
    m->positions().resize(static_cast<uint32_t>(t.size() / 3));
    for (size_t k = 0; k < t.size(); ++k) {
        m->positions().values()[k].addKey(t[k], 0.0f);
        m->positions().values()[k].addKey(t[k] + Vec3f(0, 2, 0), 1.0f);
    }
    m->build();
    return m;
}

struct Leaks {
    int misses = 0, behind = 0, rays = 0;
};

// A ray along direction over [0, tMax) at time 0.5, and a record of that time and tolerance.
RaySegment segment(const Vec3f& origin, const Vec3f& direction, float tMax)
{
    RaySegment r;
    r.origin = origin;
    r.direction = direction;
    r.tMin = 0.0f;
    r.tMax = tMax;
    r.time = 0.5f;
    return r;
}

Intersection record(float eps)
{
    Intersection hit;
    hit.epsilon = eps;
    hit.time = 0.5f;
    return hit;
}

// Rays from 20 units away towards every aim.
Leaks shoot(const IObjQuerry& set, const IAcceleration& accel, float lift, float eps)
{
    Leaks leaks;
    for (const Aim& aim : aims(eps)) {
        const Vec3f p = aim.at + Vec3f(0, lift, 0);
        const Vec3f origin = p + aim.away * 20.0f;
        const RaySegment r = segment(origin, normalize(p - origin), 1e30f);
        Intersection hit = record(eps);
        float t = r.tMax;
        ++leaks.rays;
        if (!accel.intersect(r, &t, &hit))
            ++leaks.misses;
        else if (hit.primitive == set.size() - 1 || t > 20.0f * 1.001f)
            ++leaks.behind;
    }
    return leaks;
}

} // namespace

TEST(SharedEdge, NoRayPassesBetweenNeighboursInAnyHierarchy)
{
    const std::vector<Vec3f> tris = gridTriangles();
    ref_ptr<MeshTriangle> still = staticMesh(tris);
    ref_ptr<MeshTriangleMotionBlur> moving = movingMesh(tris);
    const float epsilons[] = {0.0f, Intersection().epsilon, 0.001f};
    for (const char* name : {"NoAccel", "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"})
        for (float eps : epsilons)
            for (int blurred = 0; blurred < 2; ++blurred) {
                SCOPED_TRACE(std::string(name) + " eps " + std::to_string(eps) + (blurred ? " moving" : " static"));
                const IObjQuerry& set = blurred ? static_cast<const IObjQuerry&>(*moving) : *still;
                ref_ptr<IAcceleration> accel = createAcceleration(name, const_cast<IObjQuerry*>(&set));
                ASSERT_TRUE(accel);
                const Leaks l = shoot(set, *accel, blurred ? 1.0f : 0.0f, eps);
                EXPECT_GT(l.rays, 10000);
                EXPECT_EQ(l.misses, 0);
                EXPECT_EQ(l.behind, 0);
            }
    // The mesh's own query goes through its four-wide hierarchy.
    for (float eps : epsilons) {
        const Leaks l = shoot(*still, *still->acceleration(), 0.0f, eps);
        EXPECT_EQ(l.misses + l.behind, 0) << eps;
    }
}

// Both triangles of a quad take the same strip along their shared diagonal: a ray just outside
// either one, within the tolerance, still hits it.
TEST(SharedEdge, TheToleranceIsTheSameOnEveryEdge)
{
    ref_ptr<MeshTriangle> mesh(new MeshTriangle);
    // Corner 0 at the origin: the edges of u = 0, v = 0 and u + v = 1 all lie on the unit square.
    mesh->positions().addTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0));
    mesh->build();
    const float eps = 0.001f;
    struct Case {
        const char* what;
        Vec3f at;
        bool hits;
    };
    const Case cases[] = {
        {"half eps outside the edge v = 0", {0.3f, -eps * 0.5f, -1}, true},
        {"half eps outside the edge u = 0", {-eps * 0.5f, 0.3f, -1}, true},
        {"half eps outside the long edge", {0.5f + eps * 0.35f, 0.5f + eps * 0.35f, -1}, true},
        {"two eps outside the edge v = 0", {0.3f, -eps * 2.0f, -1}, false},
        {"two eps outside the edge u = 0", {-eps * 2.0f, 0.3f, -1}, false},
        {"two eps outside the long edge", {0.5f + eps * 1.5f, 0.5f + eps * 1.5f, -1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RaySegment r;
        r.origin = c.at;
        r.direction = Vec3f(0, 0, 1);
        r.tMin = 0.0f;
        r.tMax = 10.0f;
        Intersection hit;
        hit.epsilon = eps;
        float t = r.tMax;
        EXPECT_EQ(mesh->intersectObject(0, r, &t, &hit), c.hits);
        if (c.hits) {
            EXPECT_GE(hit.barycentric.y, 0.0f);
            EXPECT_GE(hit.barycentric.z, 0.0f);
        }
    }
}

namespace {

// Weights of the point (x, y) of the plane z = 0 in the triangle a b c of that plane.
Vec3f weightsOf(const Vec3f& a, const Vec3f& b, const Vec3f& c, double x, double y)
{
    const double area = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y);
    auto side = [&](const Vec3f& p, const Vec3f& q) {
        return ((double(q.x) - p.x) * (y - p.y) - (x - p.x) * (double(q.y) - p.y)) / area;
    };
    return Vec3f(float(side(b, c)), float(side(c, a)), float(side(a, b)));
}

} // namespace

// The tolerance is how far outside a triangle a ray still hits it, in the triangle's own
// weights: each of the three may go down to -eps and no further, for a sliver as for a fat
// triangle. A point half a sliver's length past its sharp corner is far outside it.
TEST(SharedEdge, ToleranceIsOnTheWeightsForEveryShape)
{
    struct Shape {
        const char* what;
        Vec3f p[3];
    };
    const Shape shapes[] = {
        {"right triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
        {"sliver, sharp corner first", {{0, 0, 0}, {1, 0, 0}, {1, 0.001f, 0}}},
        {"sliver, sharp corner last", {{1, 0, 0}, {1, 0.001f, 0}, {-1, 0, 0}}},
        {"obtuse needle", {{0, 0, 0}, {2, 0, 0}, {1, 0.0005f, 0}}},
    };
    const float epsilons[] = {0.0f, Intersection().epsilon, 0.001f};
    for (const Shape& s : shapes)
        for (float eps : epsilons) {
            SCOPED_TRACE(std::string(s.what) + " eps " + std::to_string(eps));
            ref_ptr<MeshTriangle> mesh(new MeshTriangle);
            mesh->positions().addTriangle(s.p[0], s.p[1], s.p[2]);
            mesh->build();
            int inside = 0, outside = 0;
            for (int i = -60; i <= 60; ++i)
                for (int j = -60; j <= 60; ++j) {
                    // Over the triangle and around it, finest near the line y = 0 of the slivers.
                    const double x = -1.5 + 4.0 * (i + 60) / 120.0;
                    const double y = 0.02 * j * std::fabs(j) / 3600.0 + (j % 7) * 1e-5;
                    const Vec3f w = weightsOf(s.p[0], s.p[1], s.p[2], x, y);
                    const float lowest = std::min(w.x, std::min(w.y, w.z));
                    const bool hits = lowest >= -eps;
                    if (std::fabs(lowest + eps) < 1e-5f * (1.0f + std::fabs(w.x) + std::fabs(w.y)))
                        continue; // on the border of the tolerance
                    RaySegment r;
                    r.origin = Vec3f(float(x), float(y), 0.0f) + Vec3f(0.3f, -0.2f, 1.0f) * 4.0f;
                    r.direction = Vec3f(-0.3f, 0.2f, -1.0f);
                    r.tMin = 0.0f;
                    r.tMax = 100.0f;
                    Intersection hit;
                    hit.epsilon = eps;
                    float t = r.tMax;
                    ASSERT_EQ(mesh->acceleration()->intersect(r, &t, &hit), hits)
                        << "at " << x << ", " << y << " weights " << w.x << " " << w.y << " " << w.z;
                    (hits ? inside : outside)++;
                }
            EXPECT_GT(inside, 100);
            EXPECT_GT(outside, 100);
        }
    // Past a sliver's sharp corner, half its length away, close to both long edges.
    ref_ptr<MeshTriangle> sliver(new MeshTriangle);
    sliver->positions().addTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(1, 0.001f, 0));
    sliver->build();
    RaySegment r;
    r.origin = Vec3f(-0.5f, -0.00025f, 1.0f);
    r.direction = Vec3f(0, 0, -1);
    r.tMin = 0.0f;
    r.tMax = 100.0f;
    Intersection hit;
    hit.epsilon = 0.001f;
    float t = r.tMax;
    EXPECT_FALSE(sliver->intersectObject(0, r, &t, &hit));
}

// Rays exactly through a corner that six triangles share (a fan around it, not flat, the
// angles uneven) meet the fan at that corner from every side, at tolerance 0 too.
TEST(SharedEdge, RaysThroughACornerOfSixTrianglesHitIt)
{
    const Vec3f centre(0.25f, 0.5f, 0.125f);
    const float angles[6] = {0.0f, 0.7f, 1.9f, 2.6f, 3.9f, 5.1f};
    const float rises[6] = {0.0f, 0.25f, -0.125f, 0.375f, 0.0625f, -0.25f};
    std::vector<Vec3f> tris;
    for (int k = 0; k < 6; ++k) {
        const int n = (k + 1) % 6;
        const Vec3f a = centre + Vec3f(std::cos(angles[k]), std::sin(angles[k]), rises[k]);
        const Vec3f b = centre + Vec3f(std::cos(angles[n]), std::sin(angles[n]), rises[n]);
        tris.insert(tris.end(), {centre, a, b});
    }
    tris.insert(tris.end(), {Vec3f(-100, -100, -20), Vec3f(100, -100, -20), Vec3f(0, 100, -20)});
    ref_ptr<MeshTriangle> mesh = staticMesh(tris);
    for (float eps : {0.0f, Intersection().epsilon, 0.001f})
        for (const char* name : {"NoAccel", "Bvh4SAH"}) {
            SCOPED_TRACE(std::string(name) + " eps " + std::to_string(eps));
            ref_ptr<IAcceleration> accel = createAcceleration(name, mesh.get());
            int misses = 0, rays = 0;
            // Directions of small whole numbers: origin + direction is exactly the corner.
            for (int dx = -9; dx <= 9; ++dx)
                for (int dy = -9; dy <= 9; ++dy)
                    for (int dz : {-7, -3, -1, 1, 2, 5}) {
                        RaySegment r;
                        r.direction = Vec3f(float(dx), float(dy), float(dz)) * 0.125f;
                        r.origin = centre - r.direction;
                        const Vec3f back = r.origin + r.direction;
                        ASSERT_TRUE(back.x == centre.x && back.y == centre.y && back.z == centre.z);
                        r.tMin = 0.0f;
                        r.tMax = 1000.0f;
                        Intersection hit;
                        hit.epsilon = eps;
                        float t = r.tMax;
                        ++rays;
                        if (!accel->intersect(r, &t, &hit) || hit.primitive >= 6 || std::fabs(t - 1.0f) > 1e-5f)
                            ++misses;
                    }
            EXPECT_GT(rays, 2000);
            EXPECT_EQ(misses, 0);
        }
}

// A ray that is not a number, or starts at infinity, hits nothing and writes nothing (a NaN
// shading normal gives such a reflection).
TEST(SharedEdge, RaysOfNaNHitNothing)
{
    ref_ptr<MeshTriangle> mesh = staticMesh(gridTriangles());
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const Vec3f origins[] = {{0.1f, 5, 0.2f}, {nan, 5, 0.2f}, {0.1f, 5, 0.2f}, {nan, nan, nan}, {inf, inf, -inf}};
    const Vec3f directions[] = {{0, nan, 0}, {0, -1, 0}, {nan, nan, nan}, {0, -1, 0}, {0.1f, -1, 0}};
    for (int k = 0; k < 5; ++k)
        for (const char* name : {"NoAccel", "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"}) {
            SCOPED_TRACE(std::string(name) + " case " + std::to_string(k));
            ref_ptr<IAcceleration> accel = createAcceleration(name, mesh.get());
            RaySegment r;
            r.origin = origins[k];
            r.direction = directions[k];
            r.tMin = 0.0f;
            r.tMax = 100.0f;
            Intersection hit;
            hit.primitive = 12345;
            float t = r.tMax;
            EXPECT_FALSE(accel->intersect(r, &t, &hit));
            EXPECT_EQ(t, 100.0f);
            EXPECT_EQ(hit.primitive, 12345u);
        }
}

// Triangles without area (a repeated corner, corners on a line, a moving triangle flat at the
// ray's time) are hit by no ray, at any tolerance: their weights and distance are undefined.
TEST(SharedEdge, TrianglesWithoutAreaAreNeverHit)
{
    const Vec3f a(0.25f, 0.5f, 0.0f), b(1.25f, 0.5f, 0.0f), c(2.25f, 0.5f, 0.0f);
    ref_ptr<MeshTriangle> still = staticMesh({a, b, a, a, b, c, a, a, a});
    // Corner 2 moves from 1 above to 1 below the line a b: on it at time 0.5.
    ref_ptr<MeshTriangleMotionBlur> moving(new MeshTriangleMotionBlur);
    moving->positions().resize(1);
    const Vec3f from[3] = {a, b, Vec3f(0.75f, 1.5f, 0.0f)}, to[3] = {a, b, Vec3f(0.75f, -0.5f, 0.0f)};
    for (int k = 0; k < 3; ++k) {
        moving->positions().values()[k].addKey(from[k], 0.0f);
        moving->positions().values()[k].addKey(to[k], 1.0f);
    }
    moving->build();
    for (float eps : {0.0f, Intersection().epsilon, 0.001f})
        for (int blurred = 0; blurred < 2; ++blurred) {
            SCOPED_TRACE("eps " + std::to_string(eps) + (blurred ? " moving" : " static"));
            const IAcceleration& accel = blurred ? *moving->acceleration() : *still->acceleration();
            int hits = 0;
            for (int i = 0; i <= 40; ++i)
                for (const Vec3f& dir : {Vec3f(0, 0, -1), Vec3f(0.25f, -0.5f, -1), Vec3f(-1, 0.125f, -0.5f)}) {
                    const Vec3f at = a + (c - a) * (static_cast<float>(i) / 40.0f);
                    const RaySegment r = segment(at - dir * 2.0f, dir, 100.0f);
                    Intersection hit = record(eps);
                    float t = r.tMax;
                    if (accel.intersect(r, &t, &hit))
                        ++hits;
                    EXPECT_EQ(t, 100.0f);
                }
            EXPECT_EQ(hits, 0);
        }
}
