#include <RayRender/RayCoordinateShaders.h>
#include <RayRender/RayRender.h>
#include <RayRender/RayShaders.h>
#include <RayRender/RayShadingContext.h>

#include <Norv/Image/Row.h>
#include <Ray/qnRayBRDF.h>
#include <Ray/qnRayMesh.h>
#include <Ray/qnRayScene.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

using namespace Ambrel::Ray;
using Quennel::Ray::BBox3f;
using Quennel::Ray::Intersection;
using Quennel::Ray::kShadingNames;

namespace {

// A 2 x 2 image: red 0.1 + 0.5 x, green 0.2 + 0.5 y, blue 0.3, alpha 0.25 + 0.5 x, and
// channel 5 at 0.6 when asked for. Validated at once, as the render prepares its textures
// before rows shade.
class TestImage : public Norv::Image::Iop {
public:
    explicit TestImage(bool alpha, bool extra = false) : Iop(nullptr), m_alpha(alpha), m_extra(extra)
    {
        // During construction the virtual call reaches this class's _validate, since the object is
        // already a TestImage here. The two flags it reads are set in the initializer list before
        // this runs.
        validate(true);
    }
    const char* Class() const override { return "TestImage"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_.set(0, 0, 2, 2);
        Norv::Image::ChannelSet channels = m_alpha ? Norv::Image::Mask_RGBA : Norv::Image::Mask_RGB;
        if (m_extra)
            channels += static_cast<Norv::Image::Channel>(5);
        info_.channels(channels);
    }
    // Fills the pixels from x up to but not including r, and only in the channels asked for.
    void engine(int y, int x, int r, Norv::Image::ChannelSet channels, Norv::Image::Row& row) override
    {
        for (Norv::Image::Channel c : channels) {
            float* d = row.writable(c);
            for (int X = x; X < r; ++X)
                d[X] = value(c, X, y);
        }
    }
    // Depends on whole pixel positions, so expected values follow directly: pixel (0, 0) is (0.1,
    // 0.2, 0.3) and pixel (1, 1) is (0.6, 0.7, 0.3) with alpha 0.75. Channels without a formula
    // read 0.
    static float value(int c, int x, int y)
    {
        switch (c) {
        case 1:
            return 0.1f + 0.5f * x;
        case 2:
            return 0.2f + 0.5f * y;
        case 3:
            return 0.3f;
        case 4:
            return 0.25f + 0.5f * x;
        case 5:
            return 0.6f;
        default:
            return 0.0f;
        }
    }

private:
    bool m_alpha;
    bool m_extra;
};

// Places a shape in the scene without moving it and without a material, enough for tracing but not
// for shading what is hit.
class TestInstance : public Quennel::Ray::RenderSettingsProvider {
public:
    explicit TestInstance(Quennel::Ray::IShape* shape) : m_shape(shape) {}
    Quennel::Ray::IShape* shape() const override { return m_shape.get(); }
    Quennel::Ray::IMaterial* material() const override { return nullptr; }
    Matrix44f transform(float) const override { return Matrix44f::identity(); }
    // The shape's own bounds serve as the instance's only because the transform is the identity.
    const BBox3f& bounds() const override { return m_shape->bounds(); }

private:
    ref_ptr<Quennel::Ray::IShape> m_shape;
};

// A shape that keeps the last ray it was asked about.
class RecordingShape : public Quennel::Ray::IShape {
public:
    explicit RecordingShape(Quennel::Ray::IShape* inner) : m_inner(inner) {}
    const BBox3f& bounds() const override { return m_inner->bounds(); }
    bool empty() const override { return m_inner->empty(); }
    void build() override { m_inner->build(); }
    bool intersect(const Quennel::Ray::RaySegment& ray, float* t, Intersection* hit) const override
    {
        // Stored before the query is passed on, so a ray that misses is recorded as well. Each
        // call overwrites the previous ray.
        last = ray;
        return m_inner->intersect(ray, t, hit);
    }
    void interpolate(const Quennel::Ray::RaySegment& r, const Quennel::Ray::RaySegment& dx,
                     const Quennel::Ray::RaySegment& dy, Intersection& hit) const override
    {
        m_inner->interpolate(r, dx, dy, hit);
    }
    Vec3f objectPosition(const Intersection& hit, float time) const override
    {
        return m_inner->objectPosition(hit, time);
    }
    // Mutable because intersect is const. Nothing guards it, so the shape suits tracing from one
    // thread only.
    mutable Quennel::Ray::RaySegment last;

private:
    ref_ptr<Quennel::Ray::IShape> m_inner;
};

// Big triangles facing +z at the given heights.
ref_ptr<Quennel::Ray::MeshTriangle> floors(std::initializer_list<float> heights)
{
    ref_ptr<Quennel::Ray::MeshTriangle> mesh(new Quennel::Ray::MeshTriangle);
    BBox3f box;
    // Each height adds one triangle, so the triangle index equals the position in the list, which
    // the trace test relies on. The corners run counterclockwise seen from +z, and the z axis
    // passes through every triangle.
    for (float z : heights) {
        const Vec3f a(-10, -10, z), b(10, -10, z), c(0, 10, z);
        mesh->positions().addTriangle(a, b, c);
        mesh->normals().addTriangle(Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 0, 1));
        box.extend(a);
        box.extend(b);
        box.extend(c);
    }
    mesh->setBounds(box);
    mesh->build();
    return mesh;
}

// Verbosity is settled while the operator is constructed, so the variable only has to exist around
// that call. It is removed afterwards so that operators made later in the process stay quiet.
std::unique_ptr<RayRender> makeOperator(bool verbose)
{
    if (verbose)
        setenv("QN_RAYRENDER_VERBOSE", "", 1);
    auto op = std::make_unique<RayRender>(nullptr);
    unsetenv("QN_RAYRENDER_VERBOSE");
    return op;
}

// The calling thread's prepared context over an operator, as a row's shading sees it.
struct Shading {
    // The operator is kept beside the raw context pointer obtained from it, and so stays alive as
    // long as the fixture is used.
    std::unique_ptr<RayRender> op;
    RenderContext* context;
    explicit Shading(bool verbose = false) : op(makeOperator(verbose))
    {
        // Initialization comes before the context is fetched, so the tests work on a context of a
        // prepared operator.
        op->initialize();
        context = op->contextFor();
        // Starts with red, green, blue and alpha. A test that shades with further channels adds
        // them itself.
        context->accumulator.channels = Norv::Image::Mask_RGBA;
    }
    Intersection& hit() { return context->hitA; }
    // Returned by value, but it points at the shared state: several of these see the same hit, and
    // a later change to the hit reaches those already made.
    ShadingContext shading() { return ShadingContext(&context->stateA); }
};

void expectVec(const Vec3f& a, const Vec3f& b, float tol = 1e-6f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

TEST(RayShadingContext, TextureWithoutCoordinatesReadsTheBoxCorner)
{
    Shading t;
    TestImage image(false);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float u : {0.0f, 0.7f, 1.0f, nan}) {
        SCOPED_TRACE(u);
        Vec3f c(9, 9, 9);
        // The hit has no texture coordinate flag yet, so u and v are ignored and pixel (0, 0)
        // answers each time. The starting 9s show that the colour was really written.
        t.shading().sampleTexture(c, &image, nullptr, u, 0.9f);
        expectVec(c, Vec3f(0.1f, 0.2f, 0.3f));
    }
    t.hit().flags |= Intersection::hasTextureCoordinates;
    Vec3f c;
    t.shading().sampleTexture(c, &image, nullptr, 0.75f, 0.75f);
    // With the flag set, 0.75 x 2 = 1.5 is the centre of pixel 1 on both axes, giving 0.1 + 0.5,
    // 0.2 + 0.5 and 0.3.
    expectVec(c, Vec3f(0.6f, 0.7f, 0.3f));
    // Coordinates that are not numbers (a UV tile over a surface without uv) read the corner too.
    t.shading().sampleTexture(c, &image, nullptr, nan, nan);
    expectVec(c, Vec3f(0.1f, 0.2f, 0.3f));
}

TEST(RayShadingContext, TextureAlpha)
{
    Shading t;
    t.hit().flags |= Intersection::hasTextureCoordinates;
    TestImage rgb(false), rgba(true);
    float alpha = -1.0f;
    TextureOptions options;
    options.flags = TextureOptions::wantsAlpha;
    options.alphaOut = &alpha;
    Vec3f c;
    t.shading().sampleTexture(c, &rgb, &options, 0.75f, 0.25f);
    // An image without an alpha channel reports full alpha instead of leaving the output alone.
    EXPECT_EQ(alpha, 1.0f);
    t.shading().sampleTexture(c, &rgba, &options, 0.75f, 0.25f);
    // u = 0.75 falls in column 1, so alpha is 0.25 + 0.5 = 0.75.
    EXPECT_NEAR(alpha, 0.75f, 1e-6f);
    // Back to a value no lookup returns, so that an untouched output can be told from a written
    // one.
    alpha = -1.0f;
    c = Vec3f(1, 1, 1);
    t.shading().sampleTexture(c, nullptr, &options, 0.5f, 0.5f);
    EXPECT_EQ(c, Vec3f());
    // A null image blackens the colour but does not write alpha. A caller that needs an alpha in
    // that case must set it beforehand.
    EXPECT_EQ(alpha, -1.0f);
}

TEST(RayShadingContext, TextureClosureRoutesEveryColourTriple)
{
    Shading t;
    t.hit().flags |= Intersection::hasTextureCoordinates;
    TestImage image(true);
    const ChannelMap rgb{{1, 2, 3}}, bgr{{3, 2, 1}};
    ChannelGroupList& groups = t.op->colourGroups();

    // No triples: the closure stays empty.
    Closure empty = t.shading().emptyClosure();
    t.shading().sampleTextureClosure(empty, &image, nullptr, 0.75f, 0.75f);
    EXPECT_TRUE(empty.empty());

    // The groups keep pointers to the maps, so the maps must live as long as the groups are in
    // use. Only the first count entries are meant to be read.
    groups.maps[0] = &rgb;
    groups.maps[1] = &bgr;
    groups.count = 2;
    Closure result = t.shading().emptyClosure();
    float alpha = -1.0f;
    TextureOptions options;
    options.flags = TextureOptions::wantsAlpha;
    options.alphaOut = &alpha;
    t.shading().sampleTextureClosure(result, &image, &options, 0.75f, 0.75f);
    EXPECT_NEAR(alpha, 0.75f, 1e-6f);
    // Red, green, blue once as they are and once read and routed in the order blue, green,
    // red: (0.6, 0.7, 0.3) twice over.
    expectVec(t.shading().evaluate(result, nullptr), Vec3f(1.2f, 1.4f, 0.6f));
}

TEST(RayShadingContext, EvaluateRoutesFlatColoursIntoTheAccumulator)
{
    Shading t;
    ShadingContext s = t.shading();
    const ChannelMap map{{5, 6, 7}};
    Closure c = s.withChannels(&map, s.solidColor(Vec3f(0.2f, 0.3f, 0.4f))) + s.diffuse(Vec3f(0, 0, 1));
    // Both parts stay out of the returned colour for different reasons: the solid one is routed to
    // channels 5 to 7, and the diffuse one needs light and has no flat colour.
    expectVec(s.evaluate(c, nullptr), Vec3f(0, 0, 0));
    EXPECT_FLOAT_EQ(t.context->accumulator.chan[5], 0.2f);
    EXPECT_FLOAT_EQ(t.context->accumulator.chan[6], 0.3f);
    EXPECT_FLOAT_EQ(t.context->accumulator.chan[7], 0.4f);

    float opacity = -1.0f;
    EvaluateOptions options;
    options.flags = EvaluateOptions::wantsOpacity;
    options.opacityOut = &opacity;
    // The weights differ per component to show which one counts: opacity is 1 - 0.25 = 0.75,
    // whereas their average of 0.75 would have given 0.25.
    const Closure weighted = Vec3f(0.25f, 1.0f, 1.0f) * s.transparent();
    s.evaluate(weighted, &options);
    EXPECT_FLOAT_EQ(opacity, 0.75f);
    s.evaluate(s.solidColor(Vec3f(1, 1, 1)), &options);
    EXPECT_FLOAT_EQ(opacity, 1.0f);

    // An empty closure: opacity 0, the accumulator untouched.
    t.context->accumulator.chan[9] = 42.0f;
    // With an empty closure opacity is still written, as 0, in contrast to the 1 of an opaque
    // colour. The 42 placed in channel 9 shows that the accumulator is not cleared on this path.
    EXPECT_EQ(s.evaluate(s.emptyClosure(), &options), Vec3f());
    EXPECT_EQ(opacity, 0.0f);
    EXPECT_EQ(t.context->accumulator.chan[9], 42.0f);
}

TEST(RayShadingContext, SamplePatternsBySeed)
{
    Shading t;
    ShadingContext s = t.shading();
    // A pattern of size 4 has 4 x 4 = 16 points and writes them into the caller's array, which
    // must be at least that large.
    Vec2f a[16], b[16], c[16];
    SamplePattern pa{a, 4}, pb{b, 4}, pc{c, 4};
    const char* stratified = kShadingNames[Quennel::Ray::kStratifiedDistributionName];
    s.sampleDistribution(pa, stratified, 0.5f);
    s.sampleDistribution(pb, stratified, 0.5f);
    s.sampleDistribution(pc, stratified, 0.25f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(a[i], b[i]) << i;
    bool differs = false;
    // One differing point is enough. Two seeds may agree on some points by chance, so comparing
    // them one by one would be too strict.
    for (int i = 0; i < 16; ++i)
        differs = differs || a[i] != c[i];
    EXPECT_TRUE(differs);

    // The uniform pattern leaves the generator alone.
    const std::mt19937 before = t.context->random;
    s.sampleDistribution(pa, kShadingNames[Quennel::Ray::kUniformDistributionName], Vec3f(1, 2, 3));
    EXPECT_TRUE(t.context->random == before);
    // The centre of the first of four cells: 0.5 / 4 = 0.125 on each axis.
    EXPECT_EQ(a[0], Vec2f(0.125f, 0.125f));
}

TEST(RayShadingContext, TraceQueriesTheSceneFromTheHit)
{
    Shading t;
    // Seen from the origin the floors lie 1, 3 and 1500 away. The farthest is there to lie beyond
    // the default ray length of 1000.
    auto mesh = floors({-1.0f, -3.0f, -1500.0f});
    ref_ptr<RecordingShape> shape(new RecordingShape(mesh.get()));
    ref_ptr<Quennel::Ray::IInstance> instance(new TestInstance(shape.get()));
    t.op->scene().addObject(instance);
    // The scene is built after the object is added and before the first ray, so that the queries
    // can find it.
    t.op->scene().buildAcceleration();
    Intersection& hit = t.hit();
    hit.primitiveHash = 12345;
    hit.depth = 2;
    // A leftover count from an earlier query. The trace must start its ignore list afresh, leaving
    // just the hit's own hash, instead of appending to it.
    t.context->shaderIgnoreList.count = 5;
    ShadingContext s = t.shading();

    // Set after the ShadingContext was made, so the ray's time also shows that the context reads
    // the live hit and holds no copy.
    hit.time = 0.25f;
    EXPECT_TRUE(s.trace(Vec3f(0, 0, 0), Vec3f(0, 0, -1), nullptr));
    EXPECT_EQ(t.context->shaderIgnoreList.count, 1u);
    EXPECT_EQ(t.context->shaderIgnoreList.hashes[0], 12345u);
    // Without options: an any-hit query from 0.0001 to 1000, one level deeper, at the hit's time.
    EXPECT_EQ(shape->last.kind, Quennel::Ray::kShadowRayName);
    EXPECT_EQ(shape->last.tMin, 0.0001f);
    EXPECT_EQ(shape->last.tMax, 1000.0f);
    EXPECT_EQ(shape->last.depth, 3);
    EXPECT_EQ(shape->last.time, 0.25f);

    float distance = -1.0f;
    TraceOptions nearest;
    nearest.tMin = 0.0001f;
    nearest.tMax = 2000.0f;
    nearest.hitDistance = &distance;
    // Asking for a distance turns the query from any hit into the nearest hit, because the first
    // triangle found need not be the closest.
    EXPECT_TRUE(s.trace(Vec3f(0, 0, 0), Vec3f(0, 0, -1), &nearest));
    EXPECT_NEAR(distance, 1.0f, 1e-5f);
    EXPECT_EQ(shape->last.kind, Quennel::Ray::kCameraRayName); // the nearest hit
    // Starting the ray at 2 skips the floor at distance 1, so the next one at 3 answers. Distances
    // are still measured from the ray's origin, not from tMin.
    nearest.tMin = 2.0f;
    EXPECT_TRUE(s.trace(Vec3f(0, 0, 0), Vec3f(0, 0, -1), &nearest));
    EXPECT_NEAR(distance, 3.0f, 1e-5f);

    // Without options the ray ends at 1000.
    EXPECT_FALSE(s.trace(Vec3f(0, 0, -10), Vec3f(0, 0, -1), nullptr));
    // The hit's own triangle is never hit again.
    hit.primitiveHash = Quennel::Ray::primitiveHash(instance.get(), 0);
    // The last query also left 3 here, so without this reset a trace that wrote nothing would pass
    // unnoticed.
    distance = -1.0f;
    nearest.tMin = 0.0001f;
    EXPECT_TRUE(s.trace(Vec3f(0, 0, 0), Vec3f(0, 0, -1), &nearest));
    EXPECT_NEAR(distance, 3.0f, 1e-5f);
}

TEST(RayShadingContext, RayTypeByTheNameTablesPointer)
{
    Shading t;
    t.hit().rayType = 1;
    const std::string copy = "ShadowRay";
    ShadingContext s = t.shading();
    EXPECT_TRUE(s.isRayType(kShadingNames[Quennel::Ray::kShadowRayName]));
    // Names are matched by address, not by text, so a string with its own storage fails whatever
    // it spells. Callers have to pass the entry from kShadingNames.
    EXPECT_FALSE(s.isRayType(copy.c_str()));
    EXPECT_FALSE(s.isRayType(kShadingNames[Quennel::Ray::kCameraRayName]));
}

TEST(RayShadingContext, WithTextureCoordinatesCopiesTheHit)
{
    Shading t;
    t.hit().textureCoordinates = Vec4f(0.1f, 0.2f, 0.3f, 0.4f);
    t.hit().normal = Vec3f(0, 1, 0);
    ShadingContext s = t.shading();
    TextureCoordinates tc{Vec4f(0.5f, 0.6f, 0, 1), Vec4f(0.01f, 0, 0, 0), Vec4f(0, 0.02f, 0, 0)};
    // An odd-sized request first, as a closure node would leave the arena.
    Quennel::Ray::allocateZeroed(t.context->arena, 12);
    Quennel::Ray::IShading* other = s.withTextureCoordinates(tc);
    auto* copy = static_cast<ShadingContext*>(other);
    // The 12 bytes taken above leave the arena off a 16-byte boundary, so this holds only if the
    // allocation of the hit aligns itself.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy->state()->hit) % 16, 0u);
    EXPECT_NE(copy->state()->hit, &t.hit());
    EXPECT_EQ(other->textureCoordinates(), tc.uv);
    EXPECT_EQ(other->textureCoordinatesDx(), tc.uvDx);
    EXPECT_EQ(other->textureCoordinatesDy(), tc.uvDy);
    EXPECT_EQ(other->normal(), Vec3f(0, 1, 0));
    // Supplying coordinates also sets the flag on the copy, as lookups ignore u and v without it.
    // Everything else, such as the normal, comes over from the original hit.
    EXPECT_TRUE(copy->state()->hit->flags & Intersection::hasTextureCoordinates);
    // The copy allocates from the same arena, so closures made through either context can be
    // combined.
    EXPECT_EQ(copy->state()->arena, &t.context->arena);
    // The calling record is unchanged.
    EXPECT_EQ(s.textureCoordinates(), Vec4f(0.1f, 0.2f, 0.3f, 0.4f));
    EXPECT_FALSE(t.hit().flags & Intersection::hasTextureCoordinates);
    // Closure nodes after the copies are still aligned for their pointers.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(other->diffuse(Vec3f()).root()) % 8, 0u);
}

TEST(RayShadingContext, ClosureFactories)
{
    Shading t;
    t.hit().geometricNormal = Vec3f(0, 0, -1);
    ShadingContext s = t.shading();
    // Refraction yields a null closure, which is not the same as an empty one: the empty closure
    // below is valid and merely has nothing in it.
    EXPECT_TRUE(s.refraction(Vec3f(0, 0, 1), 1.5f).isNull());
    EXPECT_TRUE(s.emptyClosure().empty());
    EXPECT_FALSE(s.emptyClosure().isNull());
    auto* reflection = static_cast<Quennel::Ray::ClosureReflection*>(s.reflection(Vec3f(0, 1, 0), 0.5f).root());
    // The node takes the geometric normal from the hit, not the direction passed in, so the two
    // are given different values here.
    EXPECT_EQ(reflection->geometricNormal, Vec3f(0, 0, -1));
    EXPECT_EQ(reflection->parameter, 0.5f);
    Quennel::Ray::IShading& base = s;
    auto* solid = static_cast<Quennel::Ray::ClosureSolidColor*>(base.solidColor(0.1f, 0.2f, 0.3f).root());
    EXPECT_EQ(solid->color, Vec3f(0.1f, 0.2f, 0.3f));
    Quennel::Ray::ClosureNode* node = Quennel::Ray::makeSolidColor(t.context->arena, Vec3f(1, 0, 0));
    // The node is wrapped as it is, without a copy, so the closure's root is the very same
    // pointer.
    EXPECT_EQ(s.makeClosure(node).root(), node);

    const ChannelMap rgb{{1, 2, 3}}, extra{{8, 9, 10}};
    t.op->colourGroups().maps[0] = &rgb;
    t.op->colourGroups().maps[1] = &extra;
    t.op->colourGroups().count = 2;
    Norv::Image::Pixel p;
    for (int c = 0; c < 12; ++c)
        p.chan[c] = 0.1f * c;
    // Each colour triple picks its channels from the pixel and is routed back to them. Channel c
    // holds 0.1 x c, so channel 9, the middle of the second triple, must arrive as 0.9.
    s.evaluate(s.closureFromPixel(p), nullptr);
    EXPECT_NEAR(t.context->accumulator.chan[1], 0.1f, 1e-6f);
    EXPECT_NEAR(t.context->accumulator.chan[9], 0.9f, 1e-6f);
}

TEST(RayShadingContext, TextureLookupsAreTimedOnlyWhenVerbose)
{
    TestImage image(false);
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        // Verbosity is fixed per operator, so each round needs a new one.
        Shading t(verbose);
        // Read after the operator is set up, so that only the two lookups below can raise the
        // count.
        const uint64_t reads = ScopedTimer::clockReads();
        Vec3f c;
        t.shading().sampleTexture(c, &image, nullptr, 0.5f, 0.5f);
        Closure r = t.shading().emptyClosure();
        t.shading().sampleTextureClosure(r, &image, nullptr, 0.5f, 0.5f);
        // Comparing with the flag checks both directions: the clock must be read when verbose and
        // must not be read otherwise.
        EXPECT_EQ(ScopedTimer::clockReads() > reads, verbose);
        EXPECT_EQ(t.op->statisticsFor() != nullptr, verbose);
    }
}

TEST(RayShadingContext, ShadersOverTheRenderContext)
{
    Shading t;
    t.hit().flags |= Intersection::hasTextureCoordinates;
    t.hit().textureCoordinates = Vec4f(0.75f, 0.75f, 0, 1);
    t.hit().normal = Vec3f(0, 0, 1);
    const ChannelMap rgb{{1, 2, 3}}, elsewhere{{5, 6, 7}};
    t.op->colourGroups().maps[0] = &rgb;
    t.op->colourGroups().maps[1] = &elsewhere;
    t.op->colourGroups().count = 2;
    // Channel 5 is switched on in this image and reads 0.6, which gives the second triple
    // something to route.
    TestImage image(false, true);
    // The accumulator carries the channels of the colour triples.
    t.context->accumulator.channels += static_cast<Norv::Image::Channel>(5);
    ShadingContext s = t.shading();
    float opacity = -1.0f;
    EvaluateOptions withOpacity;
    withOpacity.flags = EvaluateOptions::wantsOpacity;
    withOpacity.opacityOut = &opacity;

    Closure textured = s.emptyClosure();
    RayShaderTexture(&image).shade(s, textured);
    expectVec(s.evaluate(textured, &withOpacity), Vec3f(0.6f, 0.7f, 0.3f));
    EXPECT_EQ(opacity, 1.0f); // no alpha: nothing transparent

    Closure lit = s.emptyClosure();
    RayShaderTextureLighting(&image).shade(s, lit);
    // The image colour cancels itself out as it does over the fake context, while channel 5 below
    // keeps its value.
    expectVec(s.evaluate(lit, nullptr), Vec3f(0, 0, 0));
    EXPECT_NEAR(t.context->accumulator.chan[5], 0.6f, 1e-6f); // routed elsewhere: kept
    // The diffuse part is invisible to evaluate, so it is checked in the list of BRDFs built from
    // the closure.
    Quennel::Ray::BRDFList list;
    list.build(lit, t.context->arena);
    bool lambertian = false;
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.brdfs[i]->flags() == 4) {
            lambertian = true;
            // 0.18 times the image colour: 0.6 x 0.18 = 0.108, 0.7 x 0.18 = 0.126, 0.3 x 0.18 =
            // 0.054.
            expectVec(list.weights[i], Vec3f(0.108f, 0.126f, 0.054f));
        }
    // Without this the test would also pass on a list that has no Lambertian entry, since the
    // check in the loop would not run.
    EXPECT_TRUE(lambertian);

    ref_ptr<RayMaterial> below(new RayShaderSolidColor(Vec3f(0.2f, 0.4f, 0.6f), nullptr, 0.5f));
    Closure merged = s.emptyClosure();
    RayShaderMerge(new RayShaderSolidColor(Vec3f(1, 0, 0), nullptr, 1.0f), below.get(), 2).shade(s, merged);
    // Operation 2 weights the second input by 1 - 1 = 0 under an opaque first one, so only red
    // remains.
    expectVec(s.evaluate(merged, &withOpacity), Vec3f(1, 0, 0));
    EXPECT_EQ(opacity, 1.0f);

    Closure occluded = s.solidColor(Vec3f(1, 1, 1));
    RayShaderAmbientOcclusion(8, below.get(), 0.0f, 0.0f, 0.001f, 10.0f).shade(s, occluded);
    // The closure passed in is kept and the material below is added in full: 1 + 0.2, 1 + 0.4 and
    // 1 + 0.6.
    expectVec(s.evaluate(occluded, nullptr), Vec3f(1.2f, 1.4f, 1.6f)); // an empty scene occludes nothing
}
