/*
 * Checks triangle meshes, static and motion-blurred, from primitive hashes through intersection,
 * surface interpolation and streaming to the hierarchy built over their boxes. Most tests start
 * from one small mesh, then either shoot a segment made by ray() at it or hand interpolate() a hit
 * made by hitAt(). Results are held against hand-computed values, or byte for byte against a
 * second mesh or tree that reaches the same answer another way. The order of calls matters:
 * intersect() finds nothing before build(), while intersectObject() and interpolate() also work on
 * an unbuilt mesh. The thread counts are set through global calls, so the tests that change them
 * put them back to 0 at the end.
 */
#include <Ray/qnRayHash.h>
#include <Ray/qnRayMBvh.h>
#include <Ray/qnRayMesh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace Quennel::Ray;

namespace {

// lookup3's hashword as published, written out independently of the library's copy.
#define REF_ROT(x, k) (((x) << (k)) | ((x) >> (32 - (k))))
// Updates its three arguments in place and evaluates each many times, so pass plain uint32_t
// variables, never expressions with side effects. The rotation also relies on 32-bit unsigned
// operands, whose sums and differences wrap.
#define REF_MIX(a, b, c)                                                                                               \
    {                                                                                                                  \
        a -= c;                                                                                                        \
        a ^= REF_ROT(c, 4);                                                                                            \
        c += b;                                                                                                        \
        b -= a;                                                                                                        \
        b ^= REF_ROT(a, 6);                                                                                            \
        a += c;                                                                                                        \
        c -= b;                                                                                                        \
        c ^= REF_ROT(b, 8);                                                                                            \
        b += a;                                                                                                        \
        a -= c;                                                                                                        \
        a ^= REF_ROT(c, 16);                                                                                           \
        c += b;                                                                                                        \
        b -= a;                                                                                                        \
        b ^= REF_ROT(a, 19);                                                                                           \
        a += c;                                                                                                        \
        c -= b;                                                                                                        \
        c ^= REF_ROT(b, 4);                                                                                            \
        b += a;                                                                                                        \
    }
// Closing scramble after the last words are added. The order of the steps is part of the result,
// since each one uses the value just changed by the one before.
#define REF_FINAL(a, b, c)                                                                                             \
    {                                                                                                                  \
        c ^= b;                                                                                                        \
        c -= REF_ROT(b, 14);                                                                                           \
        a ^= c;                                                                                                        \
        a -= REF_ROT(c, 11);                                                                                           \
        b ^= a;                                                                                                        \
        b -= REF_ROT(a, 25);                                                                                           \
        c ^= b;                                                                                                        \
        c -= REF_ROT(b, 16);                                                                                           \
        a ^= c;                                                                                                        \
        a -= REF_ROT(c, 4);                                                                                            \
        b ^= a;                                                                                                        \
        b -= REF_ROT(a, 14);                                                                                           \
        c ^= b;                                                                                                        \
        c -= REF_ROT(b, 24);                                                                                           \
    }

// length counts 32-bit words, not bytes. The loop eats three words a round and leaves one to three
// for the switch: with 5 words, k[0..2] go through REF_MIX, then k points at the fourth word, case
// 2 adds the fifth to b and case 1 adds the fourth to a. With length 0, k is never read and may be
// null.
uint32_t referenceHashword(const uint32_t* k, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    // The length enters the seed in bytes, hence the shift by 2. For 3 words and initval 13 the
    // seed is 0xdeadbeef + 12 + 13 = 0xdeadbf08; sums past 32 bits wrap.
    a = b = c = 0xdeadbeef + ((uint32_t)length << 2) + initval;
    // Strictly more than 3: exactly three remaining words must reach case 3 and REF_FINAL. With >=
    // they would be mixed here and the result would differ.
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        REF_MIX(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3:
        c += k[2]; // fall through
    case 2:
        b += k[1]; // fall through
    case 1:
        a += k[0];
        REF_FINAL(a, b, c); // fall through
    // No words means no final scramble either, so the bare seed is returned.
    case 0:
        break;
    }
    return c;
}

const float kNaNBits = [] {
    uint32_t bits = 0x7fc00000u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}();

// Gives the bit pattern, which can be compared where the value can't: a NaN is unequal even to
// itself.
uint32_t bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// p0 = (0, 0, 0), p1 = (1, 0, 0), p2 = (0, 1, 0): u follows x, v follows y.
MeshTriangle* unitTriangle()
{
    // The mesh comes back unbuilt and with positions only. Callers put the raw pointer straight
    // into a ref_ptr, which takes over its lifetime.
    auto* m = new MeshTriangle;
    m->positions().addTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0));
    return m;
}

// The direction is stored as given, not normalised, so t counts in multiples of d and equals a
// distance only when d has length 1.
RaySegment ray(const Vec3f& o, const Vec3f& d, float tMin = 0.0f, float tMax = 100.0f)
{
    RaySegment r;
    r.origin = o;
    r.direction = d;
    r.tMin = tMin;
    r.tMax = tMax;
    return r;
}

// Hit record of a point with weights b on triangle 0, identity transforms.
Intersection hitAt(const Vec3f& b, const Vec3f& position)
{
    // b.x weighs the first corner, b.y the second and b.z the third. Nothing here ties position to
    // b, so a caller that checks positions has to pass a matching pair.
    Intersection hit;
    hit.primitive = 0;
    hit.barycentric = b;
    hit.position = position;
    return hit;
}

// The tolerance is absolute and applied to each component by itself.
void expectNear(const Vec3f& a, const Vec3f& b, float tol)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

// A null pointer is fine here because a length of 0 means that no word is read, and with initval 0
// nothing is added to the constant.
TEST(Mesh, HashwordOfNoWordsIsItsSeed) { EXPECT_EQ(hashword(nullptr, 0, 0), 0xdeadbeefu); }

TEST(Mesh, PrimitiveHashIsHashwordOfAddressAndIndex)
{
    // One address that fits in 32 bits, one that needs the high word on a 64-bit platform, and
    // null. They are made-up numbers, so hashing must not follow the pointer.
    const uintptr_t addresses[] = {0x12345678u, uintptr_t(0x00007ffd12345678ull), 0};
    for (uintptr_t address : addresses)
        for (uint32_t index : {0u, 1u, 77u}) {
            // The address is widened to 64 bits before the shift, as shifting a 32-bit uintptr_t
            // by 32 would be undefined. The low word comes first, then the high word, then the
            // index.
            const uint32_t words[3] = {uint32_t(uint64_t(address)), uint32_t(uint64_t(address) >> 32), index};
            EXPECT_EQ(primitiveHash(reinterpret_cast<const IInstance*>(address), index),
                      referenceHashword(words, 3, 13));
        }
    const uint32_t words[5] = {1, 2, 3, 4, 5};
    // Lengths 0 to 5 reach every branch: the bare seed at 0, each case of the switch at 1 to 3,
    // and a mixing round before the switch at 4 and 5.
    for (size_t n = 0; n <= 5; ++n)
        EXPECT_EQ(hashword(words, n, 7), referenceHashword(words, n, 7));
}

TEST(Mesh, TriangleTest)
{
    // No build() is needed, since intersectObject() tests one triangle directly without going
    // through the hierarchy.
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    // The tolerance is read from a default hit, so the cases below move along if its default
    // changes.
    const float eps = Intersection().epsilon;
    struct Case {
        const char* what;
        RaySegment r;
        bool hits;
    };
    // The segment is half open: a hit at exactly tMin counts, one at exactly tMax doesn't. Edges
    // are widened by a tolerance on the weights: half an eps outside still hits, while 1.5 or 2
    // eps outside misses. Each hitting ray starts one unit from the plane z = 0 with a unit
    // direction, so t is 1 in all of them.
    const Case cases[] = {
        {"parallel to the plane", ray({0.2f, 0.2f, 1}, {1, 0, 0}), false},
        {"front face", ray({0.2f, 0.2f, -1}, {0, 0, 1}), true},
        {"back face", ray({0.2f, 0.2f, 1}, {0, 0, -1}), true},
        {"at exactly tMin", ray({0.2f, 0.2f, -1}, {0, 0, 1}, 1.0f, 5.0f), true},
        {"at exactly tMax", ray({0.2f, 0.2f, -1}, {0, 0, 1}, 0.0f, 1.0f), false},
        {"before tMin", ray({0.2f, 0.2f, -1}, {0, 0, 1}, 1.5f, 5.0f), false},
        {"u just below 0", ray({-eps * 0.5f, 0.3f, -1}, {0, 0, 1}), true},
        {"u below -eps", ray({-eps * 2.0f, 0.3f, -1}, {0, 0, 1}), false},
        {"v just below 0", ray({0.3f, -eps * 0.5f, -1}, {0, 0, 1}), true},
        {"v below -eps", ray({0.3f, -eps * 2.0f, -1}, {0, 0, 1}), false},
        {"v just above 0", ray({0.3f, eps * 0.5f, -1}, {0, 0, 1}), true},
        {"u + v just above 1", ray({0.5f + eps * 0.5f, 0.5f, -1}, {0, 0, 1}), true},
        {"u + v beyond 1 + eps", ray({0.5f + eps * 1.5f, 0.5f, -1}, {0, 0, 1}), false},
        {"outside", ray({2, 2, -1}, {0, 0, 1}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Intersection hit;
        // An index that no triangle here has, so that a miss which writes to the record shows up.
        hit.primitive = 99;
        float t = c.r.tMax;
        EXPECT_EQ(mesh->intersectObject(0, c.r, &t, &hit), c.hits);
        if (!c.hits) {
            // A miss must leave both the distance and the record alone, because a caller may
            // already hold a nearer hit in them.
            EXPECT_EQ(t, c.r.tMax);
            EXPECT_EQ(hit.primitive, 99u);
            continue;
        }
        // Exact comparison is possible because the origins lie at z = 1 or -1 and the directions
        // are whole numbers.
        EXPECT_EQ(t, 1.0f);
        EXPECT_EQ(hit.primitive, 0u);
        // No instance was set in the record, so the hash is the one of a null instance and index
        // 0.
        EXPECT_EQ(hit.primitiveHash, primitiveHash(nullptr, 0));
        const Vec3f& b = hit.barycentric;
        // The second and third weights are clamped to [0, 1]. The first one is only derived from
        // them and may fall as low as -eps.
        EXPECT_GE(b.y, 0.0f);
        EXPECT_LE(b.y, 1.0f);
        EXPECT_GE(b.z, 0.0f);
        EXPECT_LE(b.z, 1.0f);
        EXPECT_GE(b.x, -eps);
        // The weights sum to 1 by construction: x is neither clamped nor rescaled after y and z
        // are fixed.
        EXPECT_EQ(b.x, 1.0f - b.y - b.z);
    }
    // The first weight goes below zero next to the far edge; U is clamped at 0 on the near one.
    Intersection hit;
    float t = 100.0f;
    // Here u = 0.5 + eps / 2 and v = 0.5, which makes the first weight about -eps / 2.
    ASSERT_TRUE(mesh->intersectObject(0, ray({0.5f + eps * 0.5f, 0.5f, -1}, {0, 0, 1}), &t, &hit));
    EXPECT_LT(hit.barycentric.x, 0.0f);
    // The previous hit lowered t to 1, so it is set back to give this call the same start.
    t = 100.0f;
    ASSERT_TRUE(mesh->intersectObject(0, ray({-eps * 0.5f, 0.3f, -1}, {0, 0, 1}), &t, &hit));
    EXPECT_EQ(hit.barycentric.y, 0.0f);
}

// A quad split along its diagonal into a short and a tall triangle (a trapezoid, as the rows
// of a sphere make): rays across the diagonal, at steps far finer than the tolerance, meet the
// surface every time; where both strips overlap the first triangle, tested first, wins.
TEST(Mesh, SplitQuadDiagonalLeavesNoCrack)
{
    // Triangle 0 lies on the side x > y of the shared edge c0-c2, triangle 1 on the side x < y.
    ref_ptr<MeshTriangle> mesh(new MeshTriangle);
    const Vec3f c0(0, 0, 0), c1(1, 0, 0), c2(1, 1, 0), c3(-3, 1, 0);
    mesh->positions().addTriangle(c0, c1, c2);
    mesh->positions().addTriangle(c0, c2, c3);
    // intersect() goes through the hierarchy, which exists only after build().
    mesh->build();
    const float eps = Intersection().epsilon;
    int first = 0, second = 0;
    // The offset s runs from -8 eps to 8 eps in steps of a tenth of eps. In triangle 0 the weight
    // of c1 is x - y = 2s; in triangle 1 the weight of c3 is (y - x) / 4 = -s / 2. With a
    // tolerance of eps on the weights, triangle 0 reaches to about s = -0.5 eps and triangle 1 to
    // about s = 2 eps, so the strips overlap and no ray falls between them.
    for (int k = -80; k <= 80; ++k) {
        // Points across the diagonal x = y, around (0.5, 0.5).
        const float s = static_cast<float>(k) * eps * 0.1f;
        SCOPED_TRACE(s);
        Intersection hit;
        const RaySegment r = ray({0.5f + s, 0.5f - s, -1}, {0, 0, 1});
        float t = r.tMax;
        ASSERT_TRUE(mesh->intersect(r, &t, &hit));
        EXPECT_EQ(t, 1.0f);
        (hit.primitive == 0 ? first : second)++;
        // From s = 0 on, the point is inside triangle 0 or on its edge, so triangle 1 may not take
        // the hit even where its own strip reaches.
        if (k >= 0) {
            EXPECT_EQ(hit.primitive, 0u);
        }
    }
    // Makes sure the sweep got past the strip of triangle 0; otherwise the loop would say nothing
    // about the edge between the two.
    EXPECT_GT(second, 0);
}

TEST(Mesh, IgnoreListSkipsListedTriangles)
{
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    mesh->build();
    // Only the address of this variable is used: the hash takes the instance pointer as a number,
    // and there is no IInstance behind it.
    int instanceTag = 0;
    const IInstance* instance = reinterpret_cast<const IInstance*>(&instanceTag);
    IgnoreList list;
    list.hashes[0] = 3;
    list.hashes[1] = primitiveHash(instance, 0);
    list.hashes[2] = 0xFFFFFFFFu;
    // The hashes are put in ascending order before the list is used. The two extra values, 3 and
    // 0xFFFFFFFF, surround the triangle's hash, so it has to be found among others.
    std::sort(list.hashes, list.hashes + 3);
    list.count = 3;

    const RaySegment r = ray({0.2f, 0.2f, -1}, {0, 0, 1});
    Intersection hit;
    // The hash depends on the instance, so the record must carry the same pointer that went into
    // the list, or the triangle would not be recognised.
    hit.instance = const_cast<IInstance*>(instance);
    hit.ignoreList = &list;
    float t = r.tMax;
    // Both ways in must respect the list: the walk through the hierarchy and the direct test of
    // one triangle.
    EXPECT_FALSE(mesh->intersect(r, &t, &hit));
    EXPECT_FALSE(mesh->intersectObject(0, r, &t, &hit));
    // Beyond count nothing is listed.
    list.count = 1;
    // After sorting, the triangle's hash sits behind the 3, so a count of 1 cuts it off and the
    // triangle is hit again. t still holds r.tMax, as the two misses did not touch it.
    EXPECT_TRUE(mesh->intersect(r, &t, &hit));
    hit.ignoreList = nullptr;
    t = r.tMax;
    EXPECT_TRUE(mesh->intersect(r, &t, &hit));
    EXPECT_EQ(t, 1.0f);
}

// empty() and size() follow the stored triangles and not the hierarchy, so they are right before
// build(). The ray is one that intersectObject() would report as a hit; without a hierarchy,
// intersect() answers false instead of failing.
TEST(Mesh, UnbuiltMeshMissesAndEmptyMeshIsEmpty)
{
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    EXPECT_FALSE(mesh->empty());
    EXPECT_EQ(mesh->size(), 1u);
    Intersection hit;
    float t = 100.0f;
    EXPECT_FALSE(mesh->intersect(ray({0.2f, 0.2f, -1}, {0, 0, 1}), &t, &hit));
    EXPECT_TRUE(MeshTriangle().empty());
}

TEST(Mesh, InterpolateWithoutOptionalStores)
{
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    Intersection hit = hitAt(Vec3f(0.5f, 0.25f, 0.25f), Vec3f(0.25f, 0.25f, 0));
    // All low flag bits are set beforehand, so that interpolate() has to clear the texture bit
    // itself. The odd values below serve the same end: whatever still holds them afterwards was
    // not written.
    hit.flags = 0xFF;
    hit.textureCoordinatesDx = Vec4f(1, 2, 3, 4);
    hit.textureCoordinatesDy = Vec4f(5, 6, 7, 8);
    hit.normalDx = Vec3f(9, 9, 9);
    hit.normalDy = Vec3f(8, 8, 8);
    // The neighbouring rays run parallel to z, shifted by 0.01 in x or y. They meet the plane z =
    // 0 at (0.26, 0.25) and (0.25, 0.26), which gives position differentials of 0.01 along one
    // axis.
    const RaySegment dx = ray({0.26f, 0.25f, -1}, {0, 0, 1}), dy = ray({0.25f, 0.26f, -1}, {0, 0, 1});
    mesh->interpolate(RaySegment(), dx, dy, hit);

    // Without a store the coordinates become NaN with exactly this bit pattern, and the flag tells
    // readers not to use them. Their differentials are left as they were.
    EXPECT_EQ(hit.flags & Intersection::hasTextureCoordinates, 0u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(bitsOf(hit.textureCoordinates[k]), 0x7fc00000u);
    (void)kNaNBits;
    EXPECT_EQ(hit.textureCoordinatesDx, Vec4f(1, 2, 3, 4));
    EXPECT_EQ(hit.textureCoordinatesDy, Vec4f(5, 6, 7, 8));
    // The colour that a mesh without vertex colours gives to each hit.
    EXPECT_EQ(hit.vertexColor, Vec4f(0.18f, 0.18f, 0.18f, 1.0f));
    // Without corner normals the shading normal is the geometric one, here the cross product of
    // the edges (1, 0, 0) and (0, 1, 0), and the normal differentials are not written.
    EXPECT_EQ(hit.normal, hit.geometricNormal);
    expectNear(hit.geometricNormal, Vec3f(0, 0, 1), 1e-6f);
    EXPECT_EQ(hit.normalDx, Vec3f(9, 9, 9));
    EXPECT_EQ(hit.normalDy, Vec3f(8, 8, 8));
    expectNear(hit.objectPosition, Vec3f(0.25f, 0.25f, 0), 1e-7f);
    expectNear(hit.objectPositionDx, Vec3f(0.01f, 0, 0), 1e-6f);
    expectNear(hit.positionDy, Vec3f(0, 0.01f, 0), 1e-6f);
}

TEST(Mesh, InterpolateStoresAndTheirDifferentials)
{
    // A flat quad of two triangles, equal corner normals, uv = (x, y, 0, 1), colours by corner.
    ref_ptr<MeshTriangle> mesh(new MeshTriangle);
    const Vec3f q[4] = {Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(1, 1, 0), Vec3f(0, 1, 0)};
    const int tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (auto& t : tri) {
        mesh->positions().addTriangle(q[t[0]], q[t[1]], q[t[2]]);
        // The corner normals have length 2, while the test expects length 1 in the hit:
        // interpolate() has to normalise.
        mesh->normals().addTriangle(Vec3f(0, 0, 2), Vec3f(0, 0, 2), Vec3f(0, 0, 2));
        auto uv = [&](int k) { return Vec4f(q[t[k]].x, q[t[k]].y, 0, 1); };
        mesh->textureCoordinates().addTriangle(uv(0), uv(1), uv(2));
        mesh->vertexColors().addTriangle(Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1), Vec4f(0, 0, 1, 0));
    }
    // On triangle 0 these weights give x = 0.25 + 0.25 = 0.5 and y = 0.25, which matches the
    // position passed in.
    Intersection hit = hitAt(Vec3f(0.5f, 0.25f, 0.25f), Vec3f(0.5f, 0.25f, 0));
    hit.primitive = 0;
    // Shifts of 0.02 in x and 0.03 in y. As uv equals (x, y), the texture differentials must come
    // out as the same two numbers.
    const RaySegment dx = ray({0.52f, 0.25f, 1}, {0, 0, -1}), dy = ray({0.5f, 0.28f, 1}, {0, 0, -1});
    mesh->interpolate(RaySegment(), dx, dy, hit);
    EXPECT_EQ(hit.flags & Intersection::hasTextureCoordinates, Intersection::hasTextureCoordinates);
    expectNear(hit.normal, Vec3f(0, 0, 1), 1e-6f);
    EXPECT_NEAR(hit.textureCoordinates.x, 0.5f, 1e-6f);
    EXPECT_NEAR(hit.textureCoordinates.y, 0.25f, 1e-6f);
    // Only the first corner has red, so red is 0.5. Alpha is 0.5 + 0.25 + 0.25 * 0 = 0.75. The
    // weights are powers of two, so both are exact.
    EXPECT_EQ(hit.vertexColor.x, 0.5f);
    EXPECT_EQ(hit.vertexColor.w, 0.75f);
    EXPECT_NEAR(hit.textureCoordinatesDx.x, 0.02f, 1e-6f);
    EXPECT_NEAR(hit.textureCoordinatesDx.y, 0.0f, 1e-6f);
    EXPECT_NEAR(hit.textureCoordinatesDy.y, 0.03f, 1e-6f);
    EXPECT_EQ(hit.textureCoordinatesDy.z, 0.0f);
    // Equal corner normals don't turn across the triangle. The zeros must be written, unlike in a
    // mesh without normals, where the fields are left alone.
    EXPECT_EQ(hit.normalDx, Vec3f(0, 0, 0));
    EXPECT_EQ(hit.normalDy, Vec3f(0, 0, 0));
}

TEST(Mesh, CurvedNormalsHaveDifferentials)
{
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    // Unit corner normals: the derivative is then that of the interpolated normal.
    mesh->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0.6f, 0, 0.8f), Vec3f(0, 0, 1));
    Intersection hit = hitAt(Vec3f(0.5f, 0.25f, 0.25f), Vec3f(0.25f, 0.25f, 0));
    // The step has to be small, because the differential is linear and the finite difference below
    // departs from it by terms of order h squared, about 1e-6 here, well under the 5e-5 allowed.
    const float h = 1e-3f;
    mesh->interpolate(RaySegment(), ray({0.25f + h, 0.25f, -1}, {0, 0, 1}), ray({0.25f, 0.25f + h, -1}, {0, 0, 1}),
                      hit);
    const Vec3f n0 = hit.normal, dndx = hit.normalDx;
    // Finite difference of the normal at a neighbouring point.
    Intersection next = hitAt(Vec3f(0.5f - h, 0.25f + h, 0.25f), Vec3f(0.25f + h, 0.25f, 0));
    // Only the normal of this second hit is read, so its neighbouring rays can be arbitrary.
    mesh->interpolate(RaySegment(), ray({0, 0, -1}, {0, 0, 1}), ray({0, 0, -1}, {0, 0, 1}), next);
    const Vec3f fd = next.normal - n0;
    expectNear(dndx, fd, 5e-5f);
    // Guards against a pass with both sides near zero. The unnormalised normal is (0.15, 0, 0.95),
    // and its direction changes by about 6.4e-4 in x for this step.
    EXPECT_GT(std::fabs(dndx.x), 1e-4f);
}

// With the normals' differentials off, both stay as they were and every other field comes out
// bit for bit as with them on; on is the default. With and without texture coordinates.
TEST(Mesh, NormalDifferentialsOffLeaveThemAndNothingElse)
{
    for (bool withUv : {false, true}) {
        SCOPED_TRACE(withUv ? "texture coordinates" : "normals alone");
        ref_ptr<MeshTriangle> mesh(unitTriangle());
        mesh->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0.6f, 0, 0.8f), Vec3f(0, 0.28f, 0.96f));
        if (withUv)
            mesh->textureCoordinates().addTriangle(Vec4f(0, 0, 0, 1), Vec4f(2, 0, 0, 1), Vec4f(0, 3, 0, 2));
        EXPECT_TRUE(mesh->normalDifferentials());
        Intersection start = hitAt(Vec3f(0.5f, 0.25f, 0.25f), Vec3f(0.25f, 0.25f, 0));
        start.normalDx = Vec3f(9, 9, 9);
        start.normalDy = Vec3f(8, 8, 8);
        // The neighbouring rays are tilted, so where they start is not where they land: dx starts
        // at x = 0.27 and reaches the plane at x = 0.28, 0.03 from the hit.
        const RaySegment dx = ray({0.27f, 0.25f, -1}, {0.01f, 0, 1}), dy = ray({0.25f, 0.23f, -1}, {0, 0.02f, 1});
        // Both records are copies of one start, because the final comparison covers whole records,
        // including fields that interpolate() never writes.
        Intersection on = start, off = start;
        mesh->interpolate(RaySegment(), dx, dy, on);
        mesh->setNormalDifferentials(false);
        mesh->interpolate(RaySegment(), dx, dy, off);
        EXPECT_EQ(off.normalDx, Vec3f(9, 9, 9));
        EXPECT_EQ(off.normalDy, Vec3f(8, 8, 8));
        EXPECT_NE(on.normalDx, Vec3f(9, 9, 9));
        // With the setting on, the normal really varies here, so leaving the fields alone is a
        // visible difference.
        EXPECT_GT(std::fabs(on.normalDx.x) + std::fabs(on.normalDy.y), 1e-4f);
        // The two fields that are meant to differ are made equal, which leaves memcmp to judge all
        // the others.
        off.normalDx = on.normalDx;
        off.normalDy = on.normalDy;
        EXPECT_EQ(std::memcmp(&on, &off, sizeof on), 0);
    }
}

// A built mesh remembers its last interpolated triangle per thread: every hit, of the same
// triangle again, of another, at another time (motion-blurred), comes out bit for bit as from an
// unbuilt twin, which remembers nothing; refilled stores are not mistaken for the old ones.
TEST(Mesh, RememberedTrianglesGiveTheSameSurfaceData)
{
    // lift raises only the corner that both triangles share, so another lift changes the shape of
    // both. The function appends, so the stores must be empty if triangle 0 is to be a new one.
    auto fill = [](MeshTriangle& m, float lift) {
        const Vec3f q[4] = {Vec3f(0, 0, lift), Vec3f(1.3f, 0.1f, 0), Vec3f(1, 1.7f, 0.2f), Vec3f(-0.2f, 1, 0.4f)};
        const int tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
        for (auto& t : tri) {
            m.positions().addTriangle(q[t[0]], q[t[1]], q[t[2]]);
            m.normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0.6f, 0, 0.8f), Vec3f(0, 0.28f, 0.96f));
            auto uv = [&](int k) { return Vec4f(q[t[k]].x, q[t[k]].y * 2, 0, 1.5f); };
            m.textureCoordinates().addTriangle(uv(0), uv(1), uv(2));
        }
    };
    ref_ptr<MeshTriangle> built(new MeshTriangle), twin(new MeshTriangle);
    fill(*built, 0.0f);
    fill(*twin, 0.0f);
    // Only this mesh is built. The twin stays unbuilt on purpose, as that is what keeps it
    // computing each hit afresh.
    built->build();
    const RaySegment dx = ray({0.27f, 0.25f, -1}, {0.01f, 0, 1}), dy = ray({0.25f, 0.23f, -1}, {0, 0.02f, 1});
    // Runs one and the same hit through both meshes and compares the whole records. The position
    // need not lie on the triangle, since both sides get the same one.
    auto same = [&](const MeshTriangle& a, const MeshTriangle& b, uint32_t primitive, const Vec3f& bary) {
        Intersection x = hitAt(bary, Vec3f(0.3f, 0.4f, 0.1f));
        x.primitive = primitive;
        Intersection y = x;
        a.interpolate(RaySegment(), dx, dy, x);
        b.interpolate(RaySegment(), dx, dy, y);
        return std::memcmp(&x, &y, sizeof x) == 0;
    };
    // Covers a repeat of the same triangle, a switch to the other one, and a return to one that
    // was replaced in between.
    const uint32_t order[] = {0, 0, 1, 1, 0, 1, 0, 0};
    for (size_t k = 0; k < sizeof order / sizeof order[0]; ++k) {
        // The weights differ on each pass and sum to 1, so a mesh that remembered a finished hit
        // instead of the triangle's own data would fail.
        const float w = 0.1f * static_cast<float>(k + 1);
        EXPECT_TRUE(same(*built, *twin, order[k], Vec3f(1.0f - w - 0.05f, w, 0.05f))) << k;
    }
    // Refilled with other corners and built again: the new corners, not the remembered ones.
    built->positions().clear();
    built->normals().clear();
    built->textureCoordinates().clear();
    // Triangle 0 was the last one interpolated, and it is the one asked for next: its index is the
    // same, only its corners are new.
    fill(*built, 0.5f);
    built->build();
    ref_ptr<MeshTriangle> lifted(new MeshTriangle);
    fill(*lifted, 0.5f);
    EXPECT_TRUE(same(*built, *lifted, 0, Vec3f(0.2f, 0.3f, 0.5f)));
    // Shows that the lift does change the result, so the line above could not have passed with the
    // old corners.
    EXPECT_FALSE(same(*built, *twin, 0, Vec3f(0.2f, 0.3f, 0.5f)));

    // Motion-blurred: the same triangle at two times is two sets of corners.
    ref_ptr<MeshTriangleMotionBlur> moving(new MeshTriangleMotionBlur), still(new MeshTriangleMotionBlur);
    for (MeshTriangleMotionBlur* m : {moving.get(), still.get()}) {
        m->positions().resize(1);
        const Vec3f p[3] = {Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0)};
        for (int k = 0; k < 3; ++k) {
            // At time 1 the triangle is twice as large and 4 higher. At 0.75 the corner (1, 0, 0)
            // is at (1.75, 0, 3), so corners kept from another time give a visibly different hit.
            m->positions().values()[k].addKey(p[k], 0.0f);
            m->positions().values()[k].addKey(p[k] * 2.0f + Vec3f(0, 0, 4), 1.0f);
        }
    }
    moving->build();
    // Repeated times allow reuse, changed ones forbid it although the triangle index stays 0.
    for (float time : {0.0f, 0.0f, 0.75f, 0.75f, 0.25f}) {
        Intersection x = hitAt(Vec3f(0.2f, 0.3f, 0.5f), Vec3f(0.3f, 0.4f, 0.1f));
        x.time = time;
        Intersection y = x;
        moving->interpolate(RaySegment(), dx, dy, x);
        still->interpolate(RaySegment(), dx, dy, y);
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << time;
    }
}

// A store filled through a reference kept from before the last build: the next build's
// triangles, not the ones remembered from before it.
TEST(Mesh, RebuiltThroughAKeptStoreGivesTheNewCorners)
{
    ref_ptr<MeshTriangle> mesh(new MeshTriangle), fresh(new MeshTriangle);
    // The reference is taken once, before the first build. positions() is not called on this mesh
    // again, so the second build() alone has to invalidate what was remembered.
    auto& store = mesh->positions();
    store.addTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0));
    mesh->build();
    const RaySegment dx = ray({0.27f, 0.25f, -1}, {0.01f, 0, 1}), dy = ray({0.25f, 0.23f, -1}, {0, 0.02f, 1});
    Intersection before = hitAt(Vec3f(0.2f, 0.3f, 0.5f), Vec3f(0.3f, 0.4f, 0.1f));
    // Makes the mesh remember triangle 0 with its first corners; without this call there would be
    // nothing stale to find.
    mesh->interpolate(RaySegment(), dx, dy, before);
    store.clear();
    store.addTriangle(Vec3f(0, 0, 2), Vec3f(3, 0, 0), Vec3f(0, 1, 1));
    mesh->build();
    fresh->positions().addTriangle(Vec3f(0, 0, 2), Vec3f(3, 0, 0), Vec3f(0, 1, 1));
    fresh->build();
    Intersection x = hitAt(Vec3f(0.2f, 0.3f, 0.5f), Vec3f(0.3f, 0.4f, 0.1f)), y = x;
    mesh->interpolate(RaySegment(), dx, dy, x);
    fresh->interpolate(RaySegment(), dx, dy, y);
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
    // The old and new corners give different records, so equality with the fresh mesh means the
    // new corners were used.
    EXPECT_NE(std::memcmp(&x, &before, sizeof x), 0);
}

TEST(Mesh, StaticObjectPositionIgnoresTime)
{
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    Intersection hit;
    // A value far off the triangle: a static mesh must hand back what the record holds, without
    // computing it again from the weights.
    hit.objectPosition = Vec3f(7, 8, 9);
    EXPECT_EQ(mesh->objectPosition(hit, 0.0f), Vec3f(7, 8, 9));
    EXPECT_EQ(mesh->objectPosition(hit, 0.7f), Vec3f(7, 8, 9));
}

TEST(Mesh, MotionBlurredCornersFollowTime)
{
    ref_ptr<MeshTriangleMotionBlur> mesh(new MeshTriangleMotionBlur);
    mesh->positions().resize(1);
    const Vec3f p[3] = {Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0)};
    for (int k = 0; k < 3; ++k) {
        mesh->positions().values()[k].addKey(p[k], 0.0f);
        // The middle key is the highest, at z = 4, so the box has to cover all keys; one made from
        // the first and last alone would end at z = 2.
        mesh->positions().values()[k].addKey(p[k] + Vec3f(0, 0, 4), 0.5f);
        mesh->positions().values()[k].addKey(p[k] + Vec3f(0, 0, 2), 1.0f);
    }
    mesh->build();
    const BBox3f& box = mesh->triangleBounds()[0];
    EXPECT_EQ(box.min, Vec3f(0, 0, 0));
    EXPECT_EQ(box.max, Vec3f(1, 1, 4));

    Intersection hit;
    // Halfway between the keys at 0 and 0.5 the triangle is at z = 2, and a ray starting at z = -1
    // meets it at t = 3.
    hit.time = 0.25f;
    float t = 100.0f;
    ASSERT_TRUE(mesh->intersect(ray({0.2f, 0.2f, -1}, {0, 0, 1}), &t, &hit));
    EXPECT_FLOAT_EQ(t, 3.0f);
    // A wrong value on purpose: for a moving mesh the position must come from the hit's weights
    // and the corners at the time asked for, here z = 2 at time 1.
    hit.objectPosition = Vec3f(-1, -1, -1);
    const Vec3f at = mesh->objectPosition(hit, 1.0f);
    EXPECT_NEAR(at.x, 0.2f, 1e-6f);
    EXPECT_NEAR(at.y, 0.2f, 1e-6f);
    EXPECT_NEAR(at.z, 2.0f, 1e-6f);

    hit.position = Vec3f(0.2f, 0.2f, 2.0f);
    mesh->interpolate(RaySegment(), ray({0.3f, 0.2f, -1}, {0, 0, 1}), ray({0.2f, 0.3f, -1}, {0, 0, 1}), hit);
    EXPECT_NEAR(hit.objectPosition.z, 2.0f, 1e-6f);
}

// The boxes of a large mesh are made in shares on several threads: every box is the one
// thread's, whatever the count and wherever the shares end.
TEST(Mesh, TriangleBoxesAreTheSameOnAnyNumberOfThreads)
{
    ref_ptr<MeshTriangle> mesh(new MeshTriangle);
    // Makes 196613 triangles, a number that 2, 3 and 7 don't divide, so the shares can't all be
    // the same size.
    const uint32_t triangles = 3 * 65536 + 5;
    for (uint32_t i = 0; i < triangles; ++i) {
        const float x = static_cast<float>(i % 1000), y = static_cast<float>(i / 1000);
        mesh->positions().addTriangle(Vec3f(x, y, std::sin(x)), Vec3f(x + 1, y, std::cos(y)),
                                      Vec3f(x, y + 1, std::sin(x + y)));
    }
    // The result of a single thread is the reference for the other counts.
    setTriangleBoxThreads(1);
    mesh->build();
    // Copied out, because the later builds of the same mesh make its box array anew.
    const std::vector<BBox3f> one(mesh->triangleBounds().begin(), mesh->triangleBounds().end());
    ASSERT_EQ(one.size(), triangles);
    for (int threads : {2, 3, 7, 0}) {
        SCOPED_TRACE(threads);
        setTriangleBoxThreads(threads);
        mesh->build();
        ASSERT_EQ(mesh->triangleBounds().size(), triangles);
        EXPECT_EQ(std::memcmp(mesh->triangleBounds().data(), one.data(), triangles * sizeof(BBox3f)), 0);
    }
    // The setting belongs to the library and not to this mesh, so it would carry over into later
    // tests.
    setTriangleBoxThreads(0);
}

TEST(Mesh, StreamSizesAndRoundTrip)
{
    // Pins the length of an empty mesh in the stream; another number means that the stream layout
    // has changed.
    EXPECT_EQ(
        [] {
            std::ostringstream out;
            MeshTriangle().write(out);
            return out.str().size();
        }(),
        88u);

    ref_ptr<MeshTriangle> mesh(unitTriangle());
    mesh->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 1, 1));
    mesh->textureCoordinates().addTriangle(Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1));
    // The mesh is not built here, so the bounds are set by hand to have something in the stream to
    // compare.
    mesh->setBounds(BBox3f(Vec3f(0, 0, 0), Vec3f(1, 1, 0)));
    std::ostringstream out;
    mesh->write(out);
    ref_ptr<MeshTriangle> back(new MeshTriangle);
    std::istringstream in(out.str());
    back->read(in);
    std::ostringstream again;
    back->write(again);
    // Writing the copy again and comparing the bytes covers all that the stream holds without
    // comparing store by store.
    EXPECT_EQ(again.str(), out.str());
    EXPECT_EQ(back->bounds().max, Vec3f(1, 1, 0));
    EXPECT_TRUE(back->vertexColors().empty());

    ref_ptr<MeshTriangleMotionBlur> mb(new MeshTriangleMotionBlur);
    mb->positions().resize(1);
    mb->vertexColors().resize(1);
    // Positions get two keys per corner and colours one, so key counts have to be kept per store
    // and not once for the mesh.
    for (int k = 0; k < 3; ++k) {
        mb->positions().values()[k].addKey(Vec3f(float(k), 1, 2), 0.0f);
        mb->positions().values()[k].addKey(Vec3f(float(k), 1, 3), 1.0f);
        mb->vertexColors().values()[k].addKey(Vec4f(1, 0, 0, 1), 0.5f);
    }
    std::ostringstream mout;
    mb->write(mout);
    ref_ptr<MeshTriangleMotionBlur> mback(new MeshTriangleMotionBlur);
    std::istringstream min(mout.str());
    mback->read(min);
    std::ostringstream magain;
    mback->write(magain);
    EXPECT_EQ(magain.str(), mout.str());
    EXPECT_EQ(mback->positions().values()[2].key(1).value, Vec3f(2, 1, 3));
}

TEST(Mesh, CutStreamsReadBackEmpty)
{
    ref_ptr<MeshTriangle> mesh(unitTriangle());
    mesh->positions().addTriangle(Vec3f(0, 0, 1), Vec3f(1, 0, 1), Vec3f(0, 1, 1));
    mesh->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 0, 1));
    mesh->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 0, 1));
    mesh->setBounds(BBox3f(Vec3f(0, 0, 0), Vec3f(1, 1, 1)));
    std::ostringstream out;
    mesh->write(out);
    const std::string bytes = out.str();
    // Takes each proper prefix, from no bytes at all to one byte short of the full stream.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The target already holds a triangle and a hierarchy, so a failed read has to throw away
        // the old content too, not merely refuse the new.
        ref_ptr<MeshTriangle> back(unitTriangle());
        back->build();
        std::istringstream in(bytes.substr(0, cut));
        back->read(in);
        EXPECT_TRUE(back->empty());
        EXPECT_TRUE(back->normals().empty());
        EXPECT_TRUE(back->bounds().isEmpty());
        // A hierarchy left behind would refer to triangles that are gone.
        EXPECT_EQ(back->acceleration(), nullptr);
        EXPECT_EQ(back->size(), 0u);
    }
    // Motion-blurred: cut inside key counts, keys and times alike.
    ref_ptr<MeshTriangleMotionBlur> mb(new MeshTriangleMotionBlur);
    mb->positions().resize(1);
    mb->normals().resize(1);
    for (int k = 0; k < 3; ++k) {
        mb->positions().values()[k].addKey(Vec3f(float(k), 0, 0), 0.0f);
        mb->positions().values()[k].addKey(Vec3f(float(k), 1, 0), 1.0f);
        mb->normals().values()[k].addKey(Vec3f(0, 0, 1), 0.5f);
    }
    std::ostringstream mout;
    mb->write(mout);
    const std::string mbytes = mout.str();
    for (size_t cut = 0; cut < mbytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        ref_ptr<MeshTriangleMotionBlur> back(new MeshTriangleMotionBlur);
        std::istringstream in(mbytes.substr(0, cut));
        back->read(in);
        EXPECT_TRUE(back->empty());
        EXPECT_TRUE(back->normals().empty());
        EXPECT_EQ(back->size(), 0u);
    }
    // Normals of another triangle count than the positions are refused.
    ref_ptr<MeshTriangle> odd(unitTriangle());
    // One triangle of positions against two of normals. write() puts this out in full; the refusal
    // comes from read(), which leaves the mesh empty as for a cut stream.
    odd->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 0, 1));
    odd->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 0, 1));
    std::ostringstream oddOut;
    odd->write(oddOut);
    ref_ptr<MeshTriangle> back(new MeshTriangle);
    std::istringstream in(oddOut.str());
    back->read(in);
    EXPECT_TRUE(back->empty());
    EXPECT_TRUE(back->normals().empty());
}

namespace {

// Boxes answered one call at a time, as any set outside the library does.
class CalledBoxes : public IObjQuerry {
public:
    // One box per primitive, in index order. objectBounds() returns references into this vector,
    // so it must not change while a tree is being built from it.
    std::vector<BBox3f> boxes;
    uint32_t size() const override { return static_cast<uint32_t>(boxes.size()); }
    const BBox3f& objectBounds(uint32_t i) const override { return boxes[i]; }
    bool intersectObject(uint32_t, const RaySegment&, float*, Intersection*) const override { return false; }
};

// The mesh's four-wide hierarchy against one built from the boxes set answers.
void expectTreeOfBoxes(IAcceleration* acceleration, const std::vector<BBox3f>& boxes)
{
    // The cast also checks that the mesh built this kind of tree. The ASSERT lines leave only this
    // helper; the calling test carries on.
    const auto* built = dynamic_cast<const MBvh_t<Simd4f>*>(acceleration);
    ASSERT_NE(built, nullptr);
    CalledBoxes called;
    called.boxes = boxes;
    LibraryArray<MBvhBuildNode> pool;
    // The split method has to be the one the mesh uses, as another could give a different tree
    // from the same boxes.
    const ref_ptr<MBvh_t<Simd4f>> expected = MBvh_t<Simd4f>::build(pool, &called, kSplitSAH);
    // Checked first, since the memcmp below reads the built tree's node count from both arrays.
    ASSERT_EQ(built->nodes().size(), expected->nodes().size());
    EXPECT_EQ(std::memcmp(built->nodes().data(), expected->nodes().data(), built->nodes().size() * sizeof(MBvhNode)),
              0);
    ASSERT_EQ(built->primitiveIndices().size(), boxes.size());
    // The order of the indices counts as well, because the leaves refer to positions in this
    // array.
    EXPECT_TRUE(std::equal(built->primitiveIndices().begin(), built->primitiveIndices().end(),
                           expected->primitiveIndices().begin()));
}

// Answers other boxes than the mesh's own: its hierarchy must be built from these.
class ShiftedMesh : public MeshTriangle {
public:
    // Needs one box per triangle before build(), as objectBounds() indexes it without a check.
    std::vector<BBox3f> shifted;
    const BBox3f& objectBounds(uint32_t i) const override { return shifted[i]; }
};

} // namespace

// The library's meshes hand the hierarchy their box array straight: the tree is the one the
// boxes give one call at a time, on one thread and in parts on several, static or moving;
// a class derived from a mesh is asked box by box.
TEST(Mesh, HierarchyIsTheOneOfItsBoxesAnswered)
{
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        // A setting shared by all trees of this type, so it also governs the reference tree built
        // in expectTreeOfBoxes().
        MBvh_t<Simd4f>::setBuildThreads(threads);
        ref_ptr<MeshTriangle> mesh(new MeshTriangle);
        const uint32_t triangles = 2 * 65536 + 77;
        for (uint32_t i = 0; i < triangles; ++i) {
            const float x = static_cast<float>(i % 500), y = static_cast<float>(i / 500);
            mesh->positions().addTriangle(Vec3f(x, y, std::sin(x + y)), Vec3f(x + 1, y, std::cos(y)),
                                          Vec3f(x, y + 1, std::sin(x)));
        }
        mesh->build();
        expectTreeOfBoxes(mesh->acceleration(),
                          std::vector<BBox3f>(mesh->triangleBounds().begin(), mesh->triangleBounds().end()));

        // A corner at NaN and one at infinity: not every box plain.
        mesh->positions().addTriangle(Vec3f(std::nanf(""), 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0));
        // Both triangles are appended to the mesh already built, so the next build covers the old
        // ones and these. The expected tree is made from the mesh's own boxes, whatever they hold
        // for such corners.
        mesh->positions().addTriangle(Vec3f(0, 0, 0), Vec3f(INFINITY, 0, 0), Vec3f(0, 1, 0));
        mesh->build();
        expectTreeOfBoxes(mesh->acceleration(),
                          std::vector<BBox3f>(mesh->triangleBounds().begin(), mesh->triangleBounds().end()));

        ref_ptr<MeshTriangleMotionBlur> moving(new MeshTriangleMotionBlur);
        // Sized in triangles, while values() holds three corners for each, hence the 9000 below.
        moving->positions().resize(3000);
        for (uint32_t v = 0; v < 9000; ++v) {
            // v / 3 is the triangle, so its three corners share a column, 60 to a row; the terms
            // in v % 3 and v % 2 spread them so that the box has some area.
            const float x = static_cast<float>(v / 3 % 60) + 0.3f * static_cast<float>(v % 3),
                        y = static_cast<float>(v / 180) + 0.2f * static_cast<float>(v % 2);
            moving->positions().values()[v].addKey(Vec3f(x, y, 0), 0.0f);
            moving->positions().values()[v].addKey(Vec3f(x + 0.5f, y, 1), 1.0f);
        }
        moving->build();
        expectTreeOfBoxes(moving->acceleration(),
                          std::vector<BBox3f>(moving->triangleBounds().begin(), moving->triangleBounds().end()));

        ref_ptr<ShiftedMesh> derived(new ShiftedMesh);
        for (uint32_t i = 0; i < 5000; ++i) {
            const float x = static_cast<float>(i % 70), y = static_cast<float>(i / 70);
            derived->positions().addTriangle(Vec3f(x, y, 0), Vec3f(x + 1, y, 0), Vec3f(x, y + 1, 0));
            BBox3f b;
            // Mirrors x and doubles y, so the boxes lie elsewhere than the triangles. For i = 71
            // the triangle spans (1, 1) to (2, 2), but its box runs from (-1, 2, 0) to (-0.5, 5,
            // 1). A tree built from the mesh's own box array would not match.
            b.extend(Vec3f(-x, 2 * y, 0));
            b.extend(Vec3f(-x + 0.5f, 2 * y + 3, 1));
            derived->shifted.push_back(b);
        }
        derived->build();
        // Compared with the shifted boxes and not with triangleBounds(), which is the point of
        // deriving the class.
        expectTreeOfBoxes(derived->acceleration(), derived->shifted);
    }
    // Put back for the tests that follow, as the setting outlives the meshes.
    MBvh_t<Simd4f>::setBuildThreads(0);
}
