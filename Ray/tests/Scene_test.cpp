/*
 * Checks how a scene finds hits through placed instances: visibility by ray kind, conversion of
 * distances between world and object space, and the data left in the hit record. squares() builds
 * meshes of parallel squares, TestInstance places a shape under a fixed matrix, and RecordingShape
 * notes what the scene passes down. A scene answers queries only after addObject() and then
 * buildAcceleration(). query() starts the distance at the ray's end, because the scene reads it as
 * a limit and overwrites it on a hit.
 */
#include <Ray/qnRayMesh.h>
#include <Ray/qnRayScene.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Quennel::Ray;

namespace {

// An instance under a fixed matrix; world bounds from the shape's corners.
class TestInstance : public RenderSettingsProvider {
public:
    // Reads the shape's bounds once, so they must be complete by now; geometry added to the shape
    // later would not enlarge the world box.
    TestInstance(IShape* s, const Matrix44f& m) : m_shape(s), m_matrix(m)
    {
        m_bounds = transformBounds(s->bounds(), m);
    }
    IShape* shape() const override { return m_shape.get(); }
    IMaterial* material() const override { return nullptr; }
    Matrix44f transform(float) const override { return m_matrix; }
    const BBox3f& bounds() const override { return m_bounds; }

private:
    ref_ptr<IShape> m_shape;
    Matrix44f m_matrix;
    BBox3f m_bounds;
};

// Passes queries on to a mesh and records what the scene handed over.
class RecordingShape : public IShape {
public:
    explicit RecordingShape(MeshTriangle* m) : mesh(m) {}
    const BBox3f& bounds() const override { return mesh->bounds(); }
    bool empty() const override { return mesh->empty(); }
    void build() override { mesh->build(); }
    bool intersect(const RaySegment& r, float* t, Intersection* hit) const override
    {
        // Records before forwarding, since the mesh overwrites *t on a hit and the incoming limit
        // would be lost.
        seen.push_back(r);
        seenDistance.push_back(*t);
        return mesh->intersect(r, t, hit);
    }
    void interpolate(const RaySegment& r, const RaySegment& dx, const RaySegment& dy, Intersection& hit) const override
    {
        mesh->interpolate(r, dx, dy, hit);
    }
    Vec3f objectPosition(const Intersection& hit, float time) const override { return mesh->objectPosition(hit, time); }
    ref_ptr<MeshTriangle> mesh;
    mutable std::vector<RaySegment> seen;
    mutable std::vector<float> seenDistance;
};

// Two triangles covering [-1, 1]^2 in the plane z, normal along z.
void addSquare(MeshTriangle& m, float z, float half = 1.0f)
{
    const Vec3f a(-half, -half, z), b(half, -half, z), c(half, half, z), d(-half, half, z);
    m.positions().addTriangle(a, b, c);
    m.positions().addTriangle(a, c, d);
    // The box is maintained by hand here. Two opposite corners are enough because the square is
    // parallel to the axes, and extending the present box keeps squares added before.
    BBox3f box = m.bounds();
    box.extend(a);
    box.extend(c);
    m.setBounds(box);
}

// Returns a built mesh with its bounds set, as TestInstance expects. The raw pointer is meant to
// go straight into a ref_ptr holder.
MeshTriangle* squares(std::initializer_list<float> zs, float half = 1.0f)
{
    auto* m = new MeshTriangle;
    for (float z : zs)
        addSquare(*m, z, half);
    m->build();
    return m;
}

RaySegment ray(const Vec3f& o, const Vec3f& d, float tMin = 0.0f, float tMax = 100.0f, int kind = 0)
{
    RaySegment r;
    r.origin = o;
    r.direction = d;
    r.tMin = tMin;
    r.tMax = tMax;
    r.kind = kind;
    return r;
}

bool query(const Scene& s, const RaySegment& r, float& t, Intersection& hit)
{
    t = r.tMax;
    return s.intersect(r, &t, &hit);
}

} // namespace

TEST(Scene, EmptyOrUnbuiltSceneMisses)
{
    ref_ptr<Scene> scene(new Scene);
    Intersection hit;
    float t;
    EXPECT_FALSE(query(*scene, ray({0, 0, -5}, {0, 0, 1}), t, hit));
    // Building without instances is allowed and the scene goes on reporting misses.
    scene->buildAcceleration();
    EXPECT_FALSE(query(*scene, ray({0, 0, -5}, {0, 0, 1}), t, hit));
    EXPECT_EQ(scene->size(), 0u);

    // Instances added but no hierarchy yet.
    ref_ptr<Scene> unbuilt(new Scene);
    unbuilt->addObject(ref_ptr<IInstance>(new TestInstance(squares({0}), Matrix44f())));
    EXPECT_FALSE(query(*unbuilt, ray({0, 0, -5}, {0, 0, 1}), t, hit));
    unbuilt->buildAcceleration();
    EXPECT_TRUE(query(*unbuilt, ray({0, 0, -5}, {0, 0, 1}), t, hit));
    // Removes the instances and also makes the hierarchy built a moment ago stop answering, so the
    // same ray misses again.
    unbuilt->clear();
    EXPECT_EQ(unbuilt->size(), 0u);
    EXPECT_FALSE(query(*unbuilt, ray({0, 0, -5}, {0, 0, 1}), t, hit));
}

TEST(Scene, InstancesNotCastingShadowsHideFromShadowRaysOnly)
{
    ref_ptr<Scene> scene(new Scene);
    ref_ptr<TestInstance> inst(new TestInstance(squares({0}), Matrix44f()));
    inst->settings().castsShadows = 0;
    scene->addObject(inst);
    scene->buildAcceleration();
    for (int kind = 0; kind < 8; ++kind) {
        SCOPED_TRACE(kind);
        Intersection hit;
        float t;
        // The flag must affect exactly one kind: the shadow ray misses while the other seven kinds
        // still hit the square.
        EXPECT_EQ(query(*scene, ray({0.3f, 0.2f, -5}, {0, 0, 1}, 0, 100, kind), t, hit), kind != kShadowRay);
    }
}

TEST(Scene, ScaledInstanceReportsWorldDistance)
{
    auto* shape = new RecordingShape(squares({1.0f}));
    // Holds a reference of its own, so the raw pointer stays usable for reading the recorded rays
    // whatever the scene does with its instances.
    ref_ptr<IShape> keep(shape);
    ref_ptr<Scene> scene(new Scene);
    ref_ptr<IInstance> inst(new TestInstance(shape, Matrix44f::scaling(Vec3f(2, 2, 2))));
    scene->addObject(inst);
    scene->buildAcceleration();
    Intersection hit;
    float t;
    ASSERT_TRUE(query(*scene, ray({0.2f, 0.2f, -4}, {0, 0, 1}), t, hit));
    // Scaling by 2 moves the square from z = 1 to z = 2, which is 6 from the origin at z = -4.
    // Inside the shape lengths are halved, so the limit of 100 must arrive as 50 in both the ray
    // and the distance; otherwise hits would be cut off at the wrong place.
    EXPECT_FLOAT_EQ(t, 6.0f);
    ASSERT_FALSE(shape->seen.empty());
    EXPECT_FLOAT_EQ(shape->seen.back().tMax, 50.0f);
    EXPECT_FLOAT_EQ(shape->seenDistance.back(), 50.0f);
    EXPECT_EQ(hit.instance, inst.get());
    EXPECT_FLOAT_EQ(hit.position.z, 2.0f);
    EXPECT_EQ(hit.objectToWorld, Matrix44f::scaling(Vec3f(2, 2, 2)));
    EXPECT_FLOAT_EQ(hit.worldToObject.m[0][0], 0.5f);
}

TEST(Scene, LongDirectionReportsMultiplesOfIt)
{
    ref_ptr<Scene> scene(new Scene);
    scene->addObject(ref_ptr<IInstance>(new TestInstance(squares({1.0f}), Matrix44f())));
    scene->buildAcceleration();
    Intersection hit;
    float t;
    ASSERT_TRUE(query(*scene, ray({0.2f, 0.2f, -3}, {0, 0, 2}), t, hit));
    // Distances count in lengths of the given direction: the square is 4 units away and the
    // direction is 2 long, so t = 2 and origin + t * direction gives z = 1. A scene that
    // normalised without converting back would report 4.
    EXPECT_FLOAT_EQ(t, 2.0f);
    EXPECT_FLOAT_EQ(hit.position.z, 1.0f);
}

TEST(Scene, ZeroScaleAxisIsQueriedThroughTheRegularizedInverse)
{
    ref_ptr<Scene> scene(new Scene);
    const Matrix44f flat = Matrix44f::scaling(Vec3f(1, 1, 0));
    // Confirms that the matrix really is singular, so that a plain inverse does not exist and the
    // test reaches the special path.
    ASSERT_EQ(flat.determinant(), 0.0f);
    scene->addObject(ref_ptr<IInstance>(new TestInstance(squares({0.0f}), flat)));
    scene->buildAcceleration();
    Intersection hit;
    float t;
    ASSERT_TRUE(query(*scene, ray({0.2f, 0.3f, -1}, {0, 0, 1}), t, hit));
    EXPECT_NEAR(t, 1.0f, 1e-5f);
    EXPECT_EQ(hit.worldToObject, flat.regularized().inverse());
}

TEST(Scene, MissRestoresTheRecordsInstance)
{
    ref_ptr<Scene> scene(new Scene);
    ref_ptr<TestInstance> other(new TestInstance(squares({0}), Matrix44f()));
    scene->addObject(ref_ptr<IInstance>(new TestInstance(squares({0}, 0.5f), Matrix44f())));
    scene->buildAcceleration();
    Intersection hit;
    hit.instance = other.get();
    float t = 100.0f;
    // Calls the object test directly, since the ray passes outside the half-size square and the
    // hierarchy might reject it by its box first. The instance has to be in place while the shape
    // is queried, so a miss must put the former one back and leave t alone.
    EXPECT_FALSE(scene->intersectObject(0, ray({0.7f, 0.7f, -1}, {0, 0, 1}), &t, &hit));
    EXPECT_EQ(hit.instance, other.get());
    EXPECT_EQ(t, 100.0f);
}

TEST(Scene, BoundsStayEmpty)
{
    ref_ptr<Scene> scene(new Scene);
    scene->addObject(ref_ptr<IInstance>(new TestInstance(squares({0}), Matrix44f())));
    scene->buildAcceleration();
    // The scene does not gather its contents into bounds(), even after building. Code that needs
    // the extent has to go through objectBounds() for the single instances.
    EXPECT_TRUE(scene->bounds().isEmpty());
    EXPECT_FALSE(scene->objectBounds(0).isEmpty());
}

TEST(Scene, ContinuationInScaledInstancesFindsTheNextSurface)
{
    // Surfaces at world z = 2 and 3 whatever the scale: a continuation starting at world
    // distance 2.5 must find the one at 3, as unscaled geometry does.
    for (float k : {1.0f, 2.0f, 0.5f, 4.0f}) {
        SCOPED_TRACE(k);
        ref_ptr<Scene> scene(new Scene);
        // Dividing the geometry by k cancels the scale. For k = 2 the object planes are at 1 and
        // 1.5, so a start at world 2.5 must become 1.25; passed on unconverted it would skip the
        // second plane.
        scene->addObject(ref_ptr<IInstance>(
            new TestInstance(squares({2.0f / k, 3.0f / k}, 1.0f / k), Matrix44f::scaling(Vec3f(k, k, k)))));
        scene->buildAcceleration();
        Intersection hit;
        float t;
        ASSERT_TRUE(query(*scene, ray({0.1f, 0.2f, 0}, {0, 0, 1}), t, hit));
        EXPECT_NEAR(t, 2.0f, 1e-5f);
        ASSERT_TRUE(query(*scene, ray({0.1f, 0.2f, 0}, {0, 0, 1}, t + 0.5f), t, hit));
        EXPECT_NEAR(t, 3.0f, 1e-5f);
        // The start lies behind the last surface, so a hit here would mean that the lower limit
        // had been lost or shrunk in the conversion.
        EXPECT_FALSE(query(*scene, ray({0.1f, 0.2f, 0}, {0, 0, 1}, 3.5f), t, hit));
    }
}

TEST(Scene, PositionDifferentialsMeetTheDifferentialRays)
{
    // A square tilted about x and y, placed by a rotation, scale and translation.
    auto* mesh = new MeshTriangle;
    // The four corners lie in one plane, z = 0.3x + 0.2y, so a differential ray that crosses into
    // the other triangle still meets the same surface and the comparison holds.
    const Vec3f c[4] = {Vec3f(-1, -1, -0.5f), Vec3f(1, -1, 0.1f), Vec3f(1, 1, 0.5f), Vec3f(-1, 1, -0.1f)};
    mesh->positions().addTriangle(c[0], c[1], c[2]);
    mesh->positions().addTriangle(c[0], c[2], c[3]);
    BBox3f box;
    for (const Vec3f& p : c)
        box.extend(p);
    mesh->setBounds(box);
    mesh->build();
    Matrix44f M = Matrix44f::translation(Vec3f(0.5f, -0.25f, 3)) * Matrix44f::rotation(Vec3f(0.3f, -0.2f, 0.1f)) *
                  Matrix44f::scaling(Vec3f(1.5f, 1.5f, 1.5f));
    ref_ptr<TestInstance> inst(new TestInstance(mesh, M));
    ref_ptr<Scene> scene(new Scene);
    scene->addObject(inst);
    scene->buildAcceleration();

    // Three rays from one origin, the second and third tilted slightly further in x and y. They
    // stand for the neighbouring samples whose hit points the differentials must reach.
    const RaySegment r = ray({0, 0, -2}, normalize(Vec3f(0.05f, 0.02f, 1)));
    const RaySegment dx = ray(r.origin, normalize(Vec3f(0.06f, 0.02f, 1)));
    const RaySegment dy = ray(r.origin, normalize(Vec3f(0.05f, 0.03f, 1)));
    Intersection hit;
    float t;
    ASSERT_TRUE(query(*scene, r, t, hit));
    // Leaves the direction unnormalised after the transform, so a parameter t marks the same point
    // in both spaces and tMin and tMax need no conversion.
    auto toObject = [&](const RaySegment& w) {
        RaySegment o = w;
        o.origin = hit.worldToObject.transformPoint(w.origin);
        o.direction = hit.worldToObject.transformVector(w.direction);
        return o;
    };
    // Must follow the successful query: the conversion uses the matrix stored in the hit, and
    // interpolate() then adds the differentials and the normal to that record.
    inst->shape()->interpolate(toObject(r), toObject(dx), toObject(dy), hit);
    for (const RaySegment* d : {&dx, &dy}) {
        Intersection other;
        float td;
        ASSERT_TRUE(query(*scene, *d, td, other));
        // The reference is the difference between two real hits, found by a separate query for
        // each differential ray. This checks that the differentials are world offsets to the
        // neighbouring hit points and not derivatives per unit of angle.
        const Vec3f expected = other.position - hit.position;
        const Vec3f got = d == &dx ? hit.positionDx : hit.positionDy;
        EXPECT_NEAR(got.x, expected.x, 1e-5f);
        EXPECT_NEAR(got.y, expected.y, 1e-5f);
        EXPECT_NEAR(got.z, expected.z, 1e-5f);
    }
    // The geometric normal is the world normal of the tilted plane.
    const Vec3f e1 = M.transformVector(c[1] - c[0]), e2 = M.transformVector(c[2] - c[0]);
    const Vec3f n = normalize(cross(e1, e2));
    // Expecting +1 fixes the side as well as the line: the normal must follow the corner order,
    // and a flipped one would give -1.
    EXPECT_NEAR(dot(n, hit.geometricNormal), 1.0f, 1e-5f);
}
