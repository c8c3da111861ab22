/*
 * Builds small polygon records by hand and checks the triangle stores made from them: how faces
 * are cut, which attribute element a corner reads, which triangles are dropped, and when a motion
 * key is added. Geometry collects points, primitives and attributes, and done() must run before a
 * mesh reads its info. Samples lines up several such records at shutter times for
 * RayMeshMotionBlur. The stores hold three values per triangle, one per corner, so expected counts
 * are multiples of three. The last test compares fills on different thread counts byte for byte
 * and puts the shared thread setting back.
 */
#include <RayRender/RayMesh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace Ambrel::Ray;
using Norv::Image::AttribContext;
using Norv::Image::Attribute;
using Norv::Image::GeoInfo;
using Norv::Image::GeometryData;
using Norv::Image::PolyMesh;
using Norv::Image::Vector3;

namespace {

// A polygon mesh whose vertex v stands on point v.
std::unique_ptr<PolyMesh> polygons(const std::vector<std::vector<unsigned>>& faces, unsigned vertices)
{
    auto mesh = std::make_unique<PolyMesh>();
    for (const auto& f : faces)
        mesh->addFace(f.data(), static_cast<unsigned>(f.size()));
    for (unsigned v = 0; v < vertices; ++v)
        mesh->vertexToPoint.push_back(v);
    // Called once the faces and the vertex map are both in place. Tests that need a broken record
    // alter the mesh after this point.
    mesh->finish();
    return mesh;
}

// One host record under construction. The info member has no data until done() runs, so a mesh
// must not be built from it earlier.
struct Geometry {
    std::shared_ptr<GeometryData> data = std::make_shared<GeometryData>();
    GeoInfo info;

    explicit Geometry(const std::vector<Vector3>& points)
    {
        data->points = std::make_shared<Norv::Image::PointList>(points);
    }
    // Returns the stored mesh itself, which lives on the heap, so the reference stays good when
    // more primitives are added. Tests use it to damage indices after the mesh was finished.
    PolyMesh& add(const std::vector<std::vector<unsigned>>& faces, unsigned vertices)
    {
        data->primitives.push_back(polygons(faces, vertices));
        return static_cast<PolyMesh&>(*data->primitives.back());
    }
    // The context and its Attribute get the same type here. A record whose two types disagree has
    // to be put together by hand, as variant 3 of the face normal test does. The returned
    // reference survives later calls, because the vector holds only a shared pointer to the
    // attribute.
    Attribute& attribute(int group, const char* name, int type, std::size_t size)
    {
        AttribContext c;
        c.group = group;
        c.name = name;
        c.type = type;
        c.attribute = std::make_shared<Attribute>(type, size);
        data->attributes.push_back(c);
        return *data->attributes.back().attribute;
    }
    // Finishes the data after points, primitives and attributes are in, then links it to info. The
    // result refers to a member, so the Geometry must outlive its use.
    const GeoInfo& done()
    {
        data->finish();
        info.data = data;
        return info;
    }
};

// Unit square, counterclockwise seen from +z, so its face normal is (0, 0, 1).
std::vector<Vector3> square() { return {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}; }

// Runs triangulateFace on a mesh of one face whose corner k is vertex k and point k, so the
// indices returned can be read directly as corner numbers.
std::vector<uint32_t> triangulate(const std::vector<Vector3>& corners)
{
    const unsigned n = static_cast<unsigned>(corners.size());
    std::vector<unsigned> face(n);
    for (unsigned k = 0; k < n; ++k)
        face[k] = k;
    auto mesh = polygons({face}, n);
    const Norv::Image::PointList points(corners.begin(), corners.end());
    // The stale 99 shows that triangulateFace replaces the content of its output: with one or two
    // corners the result must be empty, and a leftover 99 would fail the comparison.
    std::vector<uint32_t> out = {99};
    triangulateFace(*mesh, 0, &points, out);
    return out;
}

// Sums absolute triangle areas in the xy plane; z is ignored. Since signs are dropped, triangles
// that overlap or reach outside the face raise the sum instead of cancelling. The unit square cut
// as 0 1 2 and 0 2 3 gives 0.5 + 0.5 = 1.
float area2d(const std::vector<Vector3>& p, const std::vector<uint32_t>& tris)
{
    float a = 0;
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        const Vector3 &A = p[tris[t]], &B = p[tris[t + 1]], &C = p[tris[t + 2]];
        a += 0.5f * std::fabs((B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y));
    }
    return a;
}

} // namespace

TEST(RayMesh, FaceTriangulation)
{
    // The exact index order is expected, not just a valid cut. The quads share the cut from corner
    // 0 to corner 2. The pentagon loses corner 0 first, between its neighbours 4 and 1, then
    // corner 1 between 4 and 2, which leaves 4 2 3. Five corners on a line follow the same order,
    // as a straight corner counts as convex.
    struct Case {
        const char* what;
        std::vector<Vector3> corners;
        std::vector<uint32_t> triangles;
    } cases[] = {
        {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}},
        {"quad", square(), {0, 1, 2, 0, 2, 3}},
        {"quad concave at corner 1", {{0, 0, 0}, {0.4f, 0.4f, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}},
        {"quad concave at corner 3", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.6f, 0.6f, 0}}, {0, 1, 2, 0, 2, 3}},
        {"convex pentagon",
         {{1, 0, 0}, {0.31f, 0.95f, 0}, {-0.81f, 0.59f, 0}, {-0.81f, -0.59f, 0}, {0.31f, -0.95f, 0}},
         {4, 0, 1, 4, 1, 2, 4, 2, 3}},
        {"one corner", {{0, 0, 0}}, {}},
        {"two corners", {{0, 0, 0}, {1, 0, 0}}, {}},
        {"five corners on a line",
         {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}},
         {4, 0, 1, 4, 1, 2, 4, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(triangulate(c.corners), c.triangles);
    }
}

TEST(RayMesh, EarClippingCutsAConcaveFaceIntoItsArea)
{
    // An L of six corners, clockwise, and a comb of eight: reflex corners must not be cut off.
    const std::vector<std::vector<Vector3>> faces = {
        {{0, 0, 0}, {0, 2, 0}, {1, 2, 0}, {1, 1.2f, 0}, {2, 1.2f, 0}, {2, 0, 0}},
        {{0, 0, 0}, {3, 0, 0}, {3, 2, 0}, {2, 2, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}},
    };
    // The L is a 2 by 1.2 block plus a 1 by 0.8 block: 2.4 + 0.8 = 3.2. The comb is 3 by 2 with a
    // 1 by 1 notch: 6 - 1 = 5.
    const float areas[] = {3.2f, 5.0f};
    for (size_t i = 0; i < faces.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint32_t> t = triangulate(faces[i]);
        // A simple face of n corners takes n - 2 triangles: 12 indices for the L, 18 for the comb.
        EXPECT_EQ(t.size(), 3 * (faces[i].size() - 2));
        // A triangle laid across the notch would keep the count right but push the sum of absolute
        // areas above the face's own area.
        EXPECT_NEAR(area2d(faces[i], t), areas[i], 1e-5f);
    }
}

// Only edge lengths are compared, so the test does not depend on which axes projectFace chooses
// within the face's plane.
TEST(RayMesh, ProjectFaceKeepsLengthsOfATiltedFace)
{
    // A planar hexagon turned out of every axis plane.
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    std::vector<Vector3> corners;
    for (int k = 0; k < 6; ++k) {
        // Steps of a sixth of a turn around an ellipse with half axes 2 and 1, so the edges differ
        // in length and a swapped or scaled axis shows up.
        const float a = static_cast<float>(k) * 1.0471976f;
        const float x = 2.0f * std::cos(a), y = std::sin(a);
        // The coordinates are linear in x and y apart from the constant 3, which keeps the six
        // corners in one plane while tilting it about two axes.
        corners.push_back({x, c * y, s * y + 0.5f * x + 3.0f});
    }
    auto mesh = polygons({{0, 1, 2, 3, 4, 5}}, 6);
    const Norv::Image::PointList points(corners.begin(), corners.end());
    Vec2f q[6];
    projectFace(&points, q, *mesh, 0);
    for (int k = 0; k < 6; ++k) {
        // The modulo closes the loop: for k = 5 the edge runs from corner 5 back to corner 0.
        const Vector3 d = corners[(k + 1) % 6] - corners[k];
        const Vec2f e = q[(k + 1) % 6] - q[k];
        EXPECT_NEAR(std::sqrt(e.x * e.x + e.y * e.y), std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), 1e-5f) << k;
    }
}

TEST(RayMesh, EarClippingHelpers)
{
    EXPECT_TRUE(isConvexCorner(Vec2f(0, 0), Vec2f(1, 0), Vec2f(2, 0), 1.0f)); // straight
    // The same left turn is convex with sign 1 and reflex with sign -1: the last argument carries
    // the face's winding, which lets a clockwise face use the same test.
    EXPECT_TRUE(isConvexCorner(Vec2f(0, 0), Vec2f(1, 0), Vec2f(1, 1), 1.0f));
    EXPECT_FALSE(isConvexCorner(Vec2f(0, 0), Vec2f(1, 0), Vec2f(1, 1), -1.0f));
    EXPECT_TRUE(sameSide(Vec2f(0, 1), Vec2f(5, 2), Vec2f(0, 0), Vec2f(1, 0)));
    EXPECT_FALSE(sameSide(Vec2f(0, 1), Vec2f(5, -2), Vec2f(0, 0), Vec2f(1, 0)));
    // Both points lie above the line, yet the first is only 0.00001 away from it, and sameSide
    // refuses points that close. The edge case of pointInTriangle below is likewise not inside:
    // (0.5, 0.5) lies on x + y = 1.
    EXPECT_FALSE(sameSide(Vec2f(0, 1e-5f), Vec2f(0, 1), Vec2f(0, 0), Vec2f(1, 0))); // within the margin
    EXPECT_TRUE(pointInTriangle(Vec2f(0.25f, 0.25f), Vec2f(0, 0), Vec2f(1, 0), Vec2f(0, 1)));
    EXPECT_FALSE(pointInTriangle(Vec2f(0.5f, 0.5f), Vec2f(0, 0), Vec2f(1, 0), Vec2f(0, 1))); // on an edge
    const Vec2f ccw[] = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
    const Vec2f cw[] = {{0, 0}, {0, 1}, {2, 1}, {2, 0}};
    // The same 2 by 1 rectangle in both directions: counterclockwise gives +2, clockwise -2.
    EXPECT_FLOAT_EQ(signedArea(ccw, 4), 2.0f);
    EXPECT_FLOAT_EQ(signedArea(cw, 4), -2.0f);
}

TEST(RayMesh, WithoutNormalsEveryCornerHasTheFaceNormal)
{
    // Variant 0 has no attributes at all; the other three add ones that must be passed over, so
    // the four share the same expectations.
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        Geometry g(square());
        g.add({{0, 1, 2, 3}}, 4);
        // An "N" of another type code, or of size 0, is ignored.
        if (variant == 1)
            g.attribute(Norv::Image::Group_Points, "N", Norv::Image::VECTOR3_ATTRIB, 4);
        if (variant == 2)
            g.attribute(Norv::Image::Group_Points, "N", Norv::Image::NORMAL_ATTRIB, 0);
        // So are contexts whose type codes promise more floats than their elements hold: reading
        // them would run past the attribute's end.
        if (variant == 3)
            for (const char* name : {"N", "Cf", "uv"}) {
                // Built without Geometry::attribute because the two types must differ: the context
                // claims a normal or a four-component vector while the Attribute was made with the
                // float type.
                AttribContext c;
                c.group = Norv::Image::Group_Points;
                c.name = name;
                c.type = std::strcmp(name, "N") == 0 ? Norv::Image::NORMAL_ATTRIB : Norv::Image::VECTOR4_ATTRIB;
                c.attribute = std::make_shared<Attribute>(Norv::Image::FLOAT_ATTRIB, 4);
                g.data->attributes.push_back(c);
            }
        RayMesh mesh(g.done());
        ASSERT_EQ(mesh.positions().triangleCount(), 2u);
        // Two triangles with three corners make six normals; corners 0 and 2, shared by both
        // triangles, are stored twice.
        ASSERT_EQ(mesh.normals().valueCount(), 6u);
        for (const Vec3f& n : mesh.normals().values())
            EXPECT_EQ(n, Vec3f(0, 0, 1));
        EXPECT_TRUE(mesh.vertexColors().empty());
        EXPECT_TRUE(mesh.textureCoordinates().empty());
        EXPECT_EQ(mesh.positions().values()[4], Vec3f(1, 1, 0)); // second triangle (0, 2, 3)
    }
}

TEST(RayMesh, AttributesByGroup)
{
    // Two primitives: the second one's vertices are numbered from 3 in the record and stand
    // on points 5, 4 and 3.
    struct Case {
        int group;
        // Each group numbers its elements differently. Vertices run on across primitives, so the
        // second triangle reads 3, 4, 5; points go through vertexToPoint and read 5, 4, 3. The
        // primitive and object groups, and the group codes -1 and 7, read element 0 for the six
        // corners.
        float expect[6]; // per corner: element read is encoded in its first component
    } cases[] = {
        {Norv::Image::Group_Vertices, {0, 1, 2, 3, 4, 5}},
        {Norv::Image::Group_Points, {0, 1, 2, 5, 4, 3}},
        {Norv::Image::Group_Primitives, {0, 0, 0, 0, 0, 0}},
        {Norv::Image::Group_Object, {0, 0, 0, 0, 0, 0}},
        {-1, {0, 0, 0, 0, 0, 0}},
        {7, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        Geometry h({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}});
        h.add({{0, 1, 2}}, 3);
        // Reversing the map of the second mesh is what separates the groups: with points 3, 4, 5
        // in order, a point lookup and a vertex lookup would give the same numbers.
        h.add({{0, 1, 2}}, 3).vertexToPoint = {5, 4, 3};
        Attribute& cf = h.attribute(c.group, "Cf", Norv::Image::VECTOR4_ATTRIB, 6);
        Attribute& uv = h.attribute(c.group, "uv", Norv::Image::VECTOR4_ATTRIB, 6);
        Attribute& n = h.attribute(c.group, "N", Norv::Image::NORMAL_ATTRIB, 6);
        // Element e carries e in its first component, so a value found in a store tells which
        // element was read.
        for (int e = 0; e < 6; ++e) {
            cf.element(e)[0] = static_cast<float>(e);
            cf.element(e)[3] = 0.5f;
            uv.element(e)[0] = static_cast<float>(e);
            uv.element(e)[1] = 0.5f; // fourth component 0: stored as 1
            n.element(e)[0] = static_cast<float>(e);
        }
        RayMesh mesh(h.done());
        ASSERT_EQ(mesh.positions().valueCount(), 6u);
        ASSERT_EQ(mesh.vertexColors().valueCount(), 6u);
        ASSERT_EQ(mesh.textureCoordinates().valueCount(), 6u);
        for (int k = 0; k < 6; ++k) {
            // The colour keeps its fourth component of 0.5 and its zeros as they are; only the
            // texture coordinate has a zero fourth component turned into 1.
            EXPECT_EQ(mesh.vertexColors().values()[k], Vec4f(c.expect[k], 0, 0, 0.5f)) << k;
            EXPECT_EQ(mesh.textureCoordinates().values()[k], Vec4f(c.expect[k], 0.5f, 0, 1)) << k;
            // Normals are stored as read, without being scaled to unit length: element 5 comes
            // back as (5, 0, 0) and element 0 as a zero vector.
            EXPECT_EQ(mesh.normals().values()[k], Vec3f(c.expect[k], 0, 0)) << k;
        }
    }
}

TEST(RayMesh, BoundsAreTheHostsBox)
{
    Geometry g(square());
    g.add({{0, 1, 2}}, 4);
    // The box is set after finish(), and info is linked by hand, because done() would run finish()
    // again over the values set here. The box is larger than the points, so bounds computed from
    // the positions would not match.
    g.data->finish();
    g.data->bbox.min = Vector3(-7, -8, -9);
    g.data->bbox.max = Vector3(10, 11, 12);
    g.info.data = g.data;
    RayMesh mesh(g.info);
    EXPECT_EQ(mesh.bounds().min, Vec3f(-7, -8, -9));
    EXPECT_EQ(mesh.bounds().max, Vec3f(10, 11, 12));
}

TEST(RayMesh, BadHostIndicesDropTheirTriangleFromEveryStore)
{
    struct Case {
        const char* what;
        // 0 none, 1 point number, 2 vertex number, 3 attribute element, 4 no points, 5 to 7 a
        // corner at NaN, infinity or on the line through the triangle's other two
        int fault;
        // Both fields are expected results. A bad index drops the triangle without being counted;
        // leftOut rises only for a corner that is not finite or a triangle without area.
        unsigned triangles, leftOut;
    } cases[] = {
        {"intact", 0, 3, 0},
        {"a point number past the points", 1, 2, 0},
        {"a vertex number past the vertices", 2, 2, 0},
        {"an element past the attribute", 3, 2, 0},
        {"no points", 4, 0, 0},
        {"a corner at NaN", 5, 2, 1},
        {"a corner at infinity", 6, 2, 1},
        {"a triangle without area", 7, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Point 4 is used by the third triangle alone. Damage to it must cost exactly that
        // triangle and leave the first two standing.
        Geometry g({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 0}});
        PolyMesh& m = g.add({{0, 1, 2}, {0, 2, 3}, {2, 3, 4}}, 5);
        Attribute& uv = g.attribute(Norv::Image::Group_Points, "uv", Norv::Image::VECTOR4_ATTRIB, 5);
        g.attribute(Norv::Image::Group_Vertices, "Cf", Norv::Image::VECTOR4_ATTRIB, 5);
        if (c.fault == 1)
            m.vertexToPoint[4] = 99;
        // Three faces of three corners: entry 8 is the last corner of the third face.
        if (c.fault == 2)
            m.corners[8] = 40;
        // Leaves elements 0 to 3, so point 4 has no uv. Its position is still good, but the
        // triangle has to go from the other stores as well.
        if (c.fault == 3)
            uv.resize(4);
        if (c.fault == 4)
            g.data->points->clear();
        // Indexed by fault - 5. With x = 3 the corner becomes (3, 1, 0), on the line y = 1 through
        // corners (1, 1, 0) and (0, 1, 0).
        const float bad[] = {std::nanf(""), -INFINITY, 3};
        if (c.fault >= 5)
            (*g.data->points)[4] = Vector3(bad[c.fault - 5], 1, 0);
        RayMesh mesh(g.done());
        EXPECT_EQ(mesh.leftOut(), c.leftOut);
        // The host's box leaves out what is not finite, so the hierarchy's boxes stay so.
        if (c.fault != 4) {
            EXPECT_TRUE(std::isfinite(mesh.bounds().min.x) && std::isfinite(mesh.bounds().max.x));
            // Point 4 at x = 3 is finite and still widens the box although its triangle is
            // dropped. At NaN or infinity it is skipped and the square's 1 remains; otherwise its
            // own 2 counts.
            EXPECT_EQ(mesh.bounds().max.x, c.fault == 7 ? 3.0f : c.fault >= 5 ? 1.0f : 2.0f);
        }
        // The four stores run in parallel: triangle t must mean the same face in each, so a
        // triangle is kept in them all or in none.
        EXPECT_EQ(mesh.positions().triangleCount(), c.triangles);
        EXPECT_EQ(mesh.normals().triangleCount(), c.triangles);
        EXPECT_EQ(mesh.vertexColors().triangleCount(), c.triangles);
        EXPECT_EQ(mesh.textureCoordinates().triangleCount(), c.triangles);
        EXPECT_EQ(mesh.empty(), c.triangles == 0);
    }
}

TEST(RayMesh, FindAttributeTakesTheFirstNonEmptyMatch)
{
    // Four contexts in order: 0 is empty, 1 differs in case, 2 and 3 both match. Number 2 wins by
    // position, though its group is not that of 3.
    Geometry g(square());
    g.add({{0, 1, 2}}, 4);
    g.attribute(Norv::Image::Group_Points, "uv", Norv::Image::VECTOR4_ATTRIB, 0);
    g.attribute(Norv::Image::Group_Points, "UV", Norv::Image::VECTOR4_ATTRIB, 4);
    g.attribute(Norv::Image::Group_Vertices, "uv", Norv::Image::VECTOR4_ATTRIB, 4);
    g.attribute(Norv::Image::Group_Points, "uv", Norv::Image::VECTOR4_ATTRIB, 4);
    const GeoInfo& info = g.done();
    EXPECT_EQ(findAttribute(info, "uv", Norv::Image::VECTOR4_ATTRIB), info.get_attribcontext(2));
    // The name alone is not enough: a uv of another type is not found, and the result is null
    // rather than the nearest match.
    EXPECT_EQ(findAttribute(info, "uv", Norv::Image::NORMAL_ATTRIB), nullptr);
    EXPECT_EQ(findAttribute(info, "N", Norv::Image::NORMAL_ATTRIB), nullptr);
}

namespace {

// One object at several shutter samples.
struct Samples {
    // Held by pointer because list keeps the address of each Geometry's info. Geometries stored by
    // value would move when the vector grows and leave those addresses dangling.
    std::vector<std::unique_ptr<Geometry>> geometries;
    std::vector<ObjectSample> list;
    // Registers the sample before its data is linked. The caller still has to call done() on the
    // result before a mesh is built from list.
    Geometry& add(const std::vector<Vector3>& points, float time)
    {
        geometries.push_back(std::make_unique<Geometry>(points));
        geometries.back()->add({{0, 1, 2}}, 3);
        list.push_back({&geometries.back()->info, time});
        return *geometries.back();
    }
};

std::vector<Vector3> tri(float z) { return {{0, 0, z}, {1, 0, z}, {0, 1, z}}; }

} // namespace

TEST(RayMesh, MotionKeysOnlyForChanges)
{
    Samples s;
    s.add(tri(0), 0.0f).done();
    s.add(tri(0), 0.5f).done();
    // This sample has two triangles while the first has one, so its corners cannot be matched and
    // it adds no key.
    Geometry& more = s.add(tri(0), 0.75f);
    more.add({{0, 1, 2}}, 3);
    more.done();
    s.add(tri(0), 1.0f).done();
    RayMeshMotionBlur mesh(s.list);
    ASSERT_EQ(mesh.positions().valueCount(), 3u);
    for (const Vec3fMB& series : mesh.positions().values())
        EXPECT_EQ(series.keyCount(), 1u);

    // z goes 0, 2, 2. The third sample repeats the second, so two keys remain, and halfway between
    // them z is 1. The bounds span the samples, from z = 0 to z = 2.
    Samples moving;
    moving.add(tri(0), 0.0f).done();
    moving.add(tri(2), 1.0f).done();
    moving.add(tri(2), 2.0f).done();
    RayMeshMotionBlur blurred(moving.list);
    ASSERT_EQ(blurred.positions().valueCount(), 3u);
    EXPECT_EQ(blurred.positions().values()[0].keyCount(), 2u);
    EXPECT_EQ(blurred.positions().values()[1].evaluate(0.5f), Vec3f(1, 0, 1));
    EXPECT_EQ(blurred.normals().values()[0].keyCount(), 1u); // unchanged normals
    EXPECT_EQ(blurred.bounds().min, Vec3f(0, 0, 0));
    EXPECT_EQ(blurred.bounds().max, Vec3f(1, 1, 2));

    RayMeshMotionBlur none(std::vector<ObjectSample>{});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.bounds().isEmpty());
}

TEST(RayMesh, AMovingTriangleWithoutAreaAtOneSampleIsKept)
{
    // Flat at the shutter's open, a triangle at its close; a NaN corner drops its sample.
    Samples s;
    s.add({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0.0f).done();
    s.add(tri(0), 1.0f).done();
    s.add({{0, 0, 0}, {1, 0, std::nanf("")}, {0, 1, 0}}, 2.0f).done();
    RayMeshMotionBlur mesh(s.list);
    ASSERT_EQ(mesh.positions().valueCount(), 3u);
    EXPECT_EQ(mesh.positions().values()[2].keyCount(), 2u);
    // Time 2 lies past the last key, at time 1, so that key's value holds.
    EXPECT_EQ(mesh.positions().values()[2].evaluate(2.0f), Vec3f(0, 1, 0));
    EXPECT_EQ(mesh.leftOut(), 1u);
}

TEST(RayMesh, BlackColoursAtTheFirstSampleAreKeyed)
{
    Samples s;
    // Sample 0 keeps its colours at zero and sample 1 has red 1. If the zeros were taken for no
    // data, only the second key would exist and the fade from 0 through 0.5 to 1 would be lost.
    for (int i = 0; i < 2; ++i) {
        Geometry& g = s.add(tri(0), static_cast<float>(i));
        Attribute& cf = g.attribute(Norv::Image::Group_Points, "Cf", Norv::Image::VECTOR4_ATTRIB, 3);
        if (i == 1)
            for (int e = 0; e < 3; ++e)
                cf.element(e)[0] = 1.0f;
        g.done();
    }
    RayMeshMotionBlur mesh(s.list);
    ASSERT_EQ(mesh.vertexColors().valueCount(), 3u);
    const Vec4fMB& c = mesh.vertexColors().values()[0];
    ASSERT_EQ(c.keyCount(), 2u);
    EXPECT_EQ(c.evaluate(0.0f), Vec4f(0, 0, 0, 0));
    EXPECT_EQ(c.evaluate(0.5f), Vec4f(0.5f, 0, 0, 0));
}

TEST(RayMesh, AChangeThatHashesAlikeIsKeyed)
{
    // The last corner's z, as the store's last bytes: 1.0 (00 00 80 3f) and the float of
    // bytes 00 00 81 2f weigh alike in the store's hash.
    uint32_t bits = 0x2F810000u;
    float other;
    std::memcpy(&other, &bits, sizeof other);
    Samples s;
    std::vector<Vector3> a = tri(0), b = tri(0);
    a[2].z = 1.0f;
    b[2].z = other;
    s.add(a, 0.0f).done();
    s.add(b, 1.0f).done();
    // A precondition of the test: without equal hashes the checks below would pass even if the
    // hash alone decided whether a key is added.
    ASSERT_EQ(RayMesh(*s.list[0].geometry).positions().hash(), RayMesh(*s.list[1].geometry).positions().hash());
    RayMeshMotionBlur mesh(s.list);
    ASSERT_EQ(mesh.positions().valueCount(), 3u);
    EXPECT_EQ(mesh.positions().values()[2].keyCount(), 2u);
    EXPECT_EQ(mesh.positions().values()[2].evaluate(1.0f).z, other);
}

TEST(RayMesh, AppendKeysReturnsTheHashToRemember)
{
    MeshTriangleAttribute<Vec3fMB> motion;
    MeshTriangleAttribute<Vec3f> empty, one, two;
    one.addTriangle(Vec3f(1, 0, 0), Vec3f(0, 1, 0), Vec3f(0, 0, 1));
    two = one;
    two.addTriangle(Vec3f(1, 0, 0), Vec3f(0, 1, 0), Vec3f(0, 0, 1));
    // An empty store adds nothing and hands back the hash it was given, here 0, so the caller can
    // carry on with the same variable.
    uint64_t h = appendKeys(motion, empty, 0, 0.0f);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(motion.empty());
    h = appendKeys(motion, one, h, 0.25f);
    EXPECT_EQ(h, one.hash());
    EXPECT_EQ(appendKeys(motion, two, h, 0.5f), h); // another triangle count: nothing
    // The same store again adds no key: the series still has its single key at 0.25, not a second
    // one at 0.75.
    EXPECT_EQ(appendKeys(motion, one, h, 0.75f), h);
    EXPECT_EQ(motion.values()[0].keyCount(), 1u);
    EXPECT_EQ(motion.values()[0].timeAt(0), 0.25f);
}

// A mesh of many faces is filled in runs on several threads: its stores and the count
// left out are those of one thread, value for value, whatever the faces hold.
TEST(RayMesh, ManyFacesFillTheSameStoresOnAnyNumberOfThreads)
{
    const unsigned side = 300;
    std::vector<Vector3> points;
    // Row by row, so point y * 300 + x stands at column x of row y and a + side is the point above
    // a.
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x)
            points.emplace_back(static_cast<float>(x), static_cast<float>(y), std::sin(0.1f * x) * std::cos(0.2f * y));
    // Scattered NaN points give different parts of the mesh triangles to leave out, which makes
    // the fill depend on more than the face number.
    for (std::size_t p = 0; p < points.size(); p += 997)
        points[p].z = std::nanf("");
    Geometry g(points);
    std::vector<std::vector<unsigned>> faces;
    for (unsigned i = 0; faces.size() < 100000; ++i) {
        // Keeps a within the first 298 rows, so a + side + 2 stays below the 90000 points.
        const unsigned a = i % (side * (side - 2));
        // Skips the last three columns, where a + 2 could run over into the next row. The loop
        // counts faces, not i, because of these skips.
        if (a % side >= side - 3)
            continue;
        // Faces of three, four and six corners take turns and yield one, two and four triangles,
        // so a face's place in the stores cannot be worked out from its number alone.
        if (i % 3 == 0)
            faces.push_back({a, a + 1, a + side});
        else if (i % 3 == 1)
            faces.push_back({a, a + 1, a + side + 1, a + side});
        else
            faces.push_back({a, a + 1, a + 2, a + side + 2, a + side + 1, a + side});
    }
    PolyMesh& big = g.add(faces, side * side);
    big.corners[5000] = 4000000; // a vertex number past the vertices
    // A second primitive makes the fill carry on across a primitive boundary.
    g.add({{0, 1, side}, {1, 2, side + 2, side + 1}}, side * side);
    Attribute& uv = g.attribute(Norv::Image::Group_Points, "uv", Norv::Image::VECTOR4_ATTRIB, side * side);
    for (std::size_t i = 0; i < uv.size(); ++i)
        uv.element(i)[0] = static_cast<float>(i);
    const GeoInfo& info = g.done();
    // Compares raw bytes, which is stricter than comparing floats: 0 and -0 would differ. Results
    // are tested with EXPECT_TRUE so that a failure does not print the stores.
    auto bytesOf = [](const auto& store) {
        const auto& v = store.values();
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
    };
    RayMesh::setFillThreads(1);
    const RayMesh one(info);
    // These two checks make sure the mesh is large and has left-out triangles; otherwise the
    // comparison below would prove little.
    ASSERT_GT(one.positions().triangleCount(), 100000u);
    ASSERT_GT(one.leftOut(), 0u);
    for (int threads : {2, 5, 0}) {
        SCOPED_TRACE(threads);
        RayMesh::setFillThreads(threads);
        const RayMesh many(info);
        EXPECT_EQ(many.leftOut(), one.leftOut());
        EXPECT_TRUE(bytesOf(many.positions()) == bytesOf(one.positions()));
        EXPECT_TRUE(bytesOf(many.normals()) == bytesOf(one.normals()));
        EXPECT_TRUE(bytesOf(many.textureCoordinates()) == bytesOf(one.textureCoordinates()));
        EXPECT_TRUE(many.vertexColors().empty());
    }
    // The setting is static and outlasts this test, so it is put back for the tests that follow.
    RayMesh::setFillThreads(0);
}
