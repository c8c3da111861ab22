/*
 * Checks the shading services that are picked by name (ray types, noise, sample distributions) and
 * the building of solid colour closures. A fake IShading hands each named call to the library's
 * by-name functions and answers the geometry queries from two member vectors. The tests pass
 * entries of kShadingNames as well as equal text at other addresses, because a name counts by its
 * pointer and not by its characters. Outputs are filled with marker values first, so a call that
 * should write nothing can be told from one that did.
 */
#include <Ray/qnRayGeometry.h>
#include <Ray/qnRayNoise.h>
#include <Ray/qnRayShading.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Quennel::Ray;

namespace {

// A minimal shading services object over a fixed hit: enough to see the name selection.
class FakeShading : public IShading {
public:
    explicit FakeShading(MemoryArena& a) : arena(a) {}

    // The coordinates are ignored and the same object comes back, so there is no second object to
    // own or release.
    IShading* withTextureCoordinates(const TextureCoordinates&) override { return this; }
    const Vec3f& position() const override { return v3; }
    const Vec3f& objectPosition() const override { return v3; }
    const Vec3f& normal() const override { return v3; }
    const Vec3f& geometricNormal() const override { return v3; }
    const Vec3f& incidentDirection() const override { return v3; }
    const Vec4f& textureCoordinates() const override { return v4; }
    const Vec4f& textureCoordinatesDx() const override { return v4; }
    const Vec4f& textureCoordinatesDy() const override { return v4; }
    const Vec3f& positionDx() const override { return v3; }
    const Vec3f& positionDy() const override { return v3; }
    const Vec3f& objectPositionDx() const override { return v3; }
    const Vec3f& objectPositionDy() const override { return v3; }
    const Vec4f& vertexColor() const override { return v4; }
    float time() const override { return 0.0f; }
    // An arena with a null root makes a closure that is empty yet not null. The last test relies
    // on the difference when it adds a colour to it.
    Closure emptyClosure() override { return Closure(arena, nullptr); }
    Closure solidColor(const Vec3f& c) override
    {
        ++solidColorCalls;
        return Closure(arena, makeSolidColor(arena, c));
    }
    Closure diffuse(const Vec3f& n) override { return Closure(arena, makeLambertian(arena, n)); }
    Closure phong(const Vec3f& n, float e) override { return Closure(arena, makePhong(arena, n, e)); }
    Closure reflection(const Vec3f& n, float p) override { return Closure(arena, makeReflection(arena, n, v3, p)); }
    Closure refraction(const Vec3f&, float) override { return Closure(); }
    Closure transparent() override { return Closure(arena, makeLeaf(arena, BRDFKind::Transparent)); }
    Closure emission() override { return Closure(arena, makeLeaf(arena, BRDFKind::Emission)); }
    Closure holdout() override { return Closure(arena, makeLeaf(arena, BRDFKind::Holdout)); }
    Closure withChannels(const ChannelMap* map, const Closure& c) override { return c.withChannels(map); }
    void sampleTexture(Vec3f& c, Norv::Image::Iop*, const TextureOptions*, float, float) override { c = Vec3f(); }
    void sampleTextureClosure(Closure&, Norv::Image::Iop*, const TextureOptions*, float, float) override {}
    bool trace(const Vec3f&, const Vec3f&, const TraceOptions*) override { return false; }
    Vec3f evaluate(const Closure&, const EvaluateOptions*) override { return Vec3f(); }
    bool isRayType(const char* name) const override { return isRayTypeName(rayType, name); }
    // The nine overloads pair three result types with three input types. The result goes by
    // reference into noiseByName, so a value set by the caller survives a name that is not
    // recognised.
    void noise(float& r, const char* n, const float& in) override { noiseByName(r, n, in); }
    void noise(float& r, const char* n, const Vec2f& in) override { noiseByName(r, n, in); }
    void noise(float& r, const char* n, const Vec3f& in) override { noiseByName(r, n, in); }
    void noise(Vec2f& r, const char* n, const float& in) override { noiseByName(r, n, in); }
    void noise(Vec2f& r, const char* n, const Vec2f& in) override { noiseByName(r, n, in); }
    void noise(Vec2f& r, const char* n, const Vec3f& in) override { noiseByName(r, n, in); }
    void noise(Vec3f& r, const char* n, const float& in) override { noiseByName(r, n, in); }
    void noise(Vec3f& r, const char* n, const Vec2f& in) override { noiseByName(r, n, in); }
    void noise(Vec3f& r, const char* n, const Vec3f& in) override { noiseByName(r, n, in); }
    // All three seed types share the one generator member, which lets a test inspect its state
    // after the call.
    void sampleDistribution(SamplePattern& p, const char* n, const float& s) override
    {
        sampleDistributionByName(p, n, s, generator);
    }
    void sampleDistribution(SamplePattern& p, const char* n, const Vec2f& s) override
    {
        sampleDistributionByName(p, n, s, generator);
    }
    void sampleDistribution(SamplePattern& p, const char* n, const Vec3f& s) override
    {
        sampleDistributionByName(p, n, s, generator);
    }

    // Held by reference and used for the closures built here, so the arena must outlive both this
    // object and them; each test declares it first.
    MemoryArena& arena;
    std::mt19937 generator;
    // Index of the current ray type in kShadingNames, 0 to 7 for the real types; tests set it
    // directly.
    int32_t rayType = 0;
    // Counts calls of the Vec3f overload, the evidence that the three-float form ends up there.
    int solidColorCalls = 0;
    Vec3f v3;
    Vec4f v4;
};

} // namespace

TEST(Shading, NameTableTexts)
{
    // The order matters as much as the text, since other code indexes the table. If the count grew
    // without a new text here, the extra entry would be null and the string comparison would fail.
    const char* texts[kShadingNameCount] = {"CameraRay",
                                            "ShadowRay",
                                            "DiffuseRay",
                                            "GlossyRay",
                                            "ReflectionRay",
                                            "RefractionRay",
                                            "TransparentRay",
                                            "TransmissionRay",
                                            "PerlinNoise",
                                            "UPerlinNoise",
                                            "CellNoise",
                                            "UniformDistribution",
                                            "StratifiedDistribution",
                                            "MultiJitteredDistribution"};
    for (int i = 0; i < kShadingNameCount; ++i)
        EXPECT_STREQ(kShadingNames[i], texts[i]);
    // Name index and ray type value must agree, as a ray type is matched by its position in the
    // table.
    EXPECT_EQ(kShadowRayName, kShadowRay);
}

TEST(Shading, RayTypesCompareByPointer)
{
    MemoryArena arena;
    FakeShading s(arena);
    // The string owns its buffer, so its pointer differs from the table's even where equal
    // literals are merged.
    const std::string copy = "CameraRay";
    for (int32_t type = 0; type < 8; ++type) {
        s.rayType = type;
        // Of the 64 pairs only the diagonal matches: type 1 accepts entry 1, "ShadowRay", and
        // refuses the other seven.
        for (int32_t name = 0; name < 8; ++name)
            EXPECT_EQ(s.isRayType(kShadingNames[name]), name == type);
    }
    s.rayType = 0;
    EXPECT_FALSE(s.isRayType(copy.c_str()));
    EXPECT_FALSE(s.isRayType("CameraRay"));
    EXPECT_FALSE(s.isRayType(nullptr));
    // A genuine table pointer, but past the eight ray types.
    EXPECT_FALSE(s.isRayType(kShadingNames[kPerlinNoiseName]));
    s.rayType = 9;
    EXPECT_FALSE(s.isRayType(kShadingNames[1]));
}

TEST(Shading, NoiseByName)
{
    MemoryArena arena;
    FakeShading s(arena);
    const Vec3f p(0.3f, 1.2f, 2.7f);
    float r = 42.0f;
    s.noise(r, std::string("PerlinNoise").c_str(), p);
    EXPECT_EQ(r, 42.0f);
    Vec2f r2(5, 6);
    s.noise(r2, "CellNoise", 0.5f);
    EXPECT_EQ(r2, Vec2f(5, 6));
    Vec3f r3(1, 2, 3);
    // Being in the table is not enough: a ray type name selects no noise, so r3 keeps its marker.
    s.noise(r3, kShadingNames[kCameraRayName], p);
    EXPECT_EQ(r3, Vec3f(1, 2, 3));

    s.noise(r, kShadingNames[kPerlinNoiseName], p);
    EXPECT_EQ(r, perlinNoise3D(p));
    s.noise(r3, kShadingNames[kUPerlinNoiseName], Vec2f(0.5f, 0.5f));
    Vec3f expected;
    uperlinNoise(expected, Vec2f(0.5f, 0.5f));
    EXPECT_EQ(r3, expected);
    s.noise(r, kShadingNames[kCellNoiseName], 2.5f);
    float cell;
    cellNoise(cell, 2.5f);
    EXPECT_EQ(r, cell);
}

TEST(Shading, SampleDistributionByName)
{
    MemoryArena arena;
    FakeShading s(arena);
    // sampleCount is per side, so a count of 3 fills 3 x 3 = 9 samples.
    Vec2f samples[9];
    for (Vec2f& v : samples)
        v = Vec2f(-1, -1);
    SamplePattern pattern;
    pattern.samples = samples;
    pattern.sampleCount = 3;

    s.sampleDistribution(pattern, std::string("UniformDistribution").c_str(), 0.0f);
    s.sampleDistribution(pattern, kShadingNames[kCellNoiseName], Vec3f(1, 2, 3));
    for (const Vec2f& v : samples)
        EXPECT_EQ(v, Vec2f(-1, -1));
    // The generator was still reseeded for the unknown name.
    std::mt19937 reseeded(sampleSeed(Vec3f(1, 2, 3)));
    // Engine equality covers the whole state, so this also shows that no number was drawn after
    // seeding.
    EXPECT_TRUE(s.generator == reseeded);

    s.generator.seed(1);
    const std::mt19937 before = s.generator;
    s.sampleDistribution(pattern, kShadingNames[kUniformDistributionName], 7.0f);
    EXPECT_TRUE(s.generator == before);
    // Index 4 is the middle cell of the 3 x 3 grid, whichever axis runs first: (1 + 0.5) / 3 = 0.5
    // on both.
    EXPECT_EQ(samples[4], Vec2f(0.5f, 0.5f));

    Vec2f a[9], b[9];
    pattern.samples = a;
    s.sampleDistribution(pattern, kShadingNames[kMultiJitteredDistributionName], Vec3f(0.1f, 0.2f, 0.3f));
    pattern.samples = b;
    // Puts the generator in an unrelated state before the second call. The patterns can then match
    // bit for bit only if the seed argument alone decides them.
    s.generator.seed(12345);
    s.sampleDistribution(pattern, kShadingNames[kMultiJitteredDistributionName], Vec3f(0.1f, 0.2f, 0.3f));
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);

    std::mt19937 ref(sampleSeed(0.0f));
    EXPECT_EQ(sampleSeed(0.0f), 0x45AB8800u);
    Vec2f c[9];
    multiJitteredDistribution(c, 3, 3, ref);
    pattern.samples = b;
    s.sampleDistribution(pattern, kShadingNames[kStratifiedDistributionName], 0.0f);
    // A fresh engine with the pinned seed must draw the same numbers as the named call does after
    // its own reseeding.
    std::mt19937 ref2(0x45AB8800u);
    stratifiedDistribution(c, 3, 3, ref2);
    EXPECT_EQ(std::memcmp(b, c, sizeof c), 0);
}

TEST(Shading, SolidColorFromComponentsGoesThroughTheVirtualTable)
{
    MemoryArena arena;
    FakeShading s(arena);
    // The call has to go through the base: the fake's Vec3f override hides the inherited
    // three-float overload from lookup on s.
    IShading& base = s;
    Closure c = base.solidColor(0.1f, 0.2f, 0.3f);
    EXPECT_EQ(s.solidColorCalls, 1);
    // The cast is unchecked and holds because the fake's solidColor makes its root with
    // makeSolidColor.
    EXPECT_EQ(static_cast<const ClosureSolidColor*>(c.root())->color, Vec3f(0.1f, 0.2f, 0.3f));
    Closure e = base.emptyClosure();
    EXPECT_TRUE(e.empty());
    EXPECT_FALSE(e.isNull());
    e += Vec3f(1, 1, 1);
    EXPECT_FALSE(e.empty());
}
