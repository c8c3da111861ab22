/*
 * Answers a shader's requests from plain data, so a test can run one shader without a renderer and
 * then read what it asked for. Each FakeShading copies its surface data but shares the FakeWorld
 * by reference, so requests made through a shading derived for new texture coordinates land in the
 * same records. Closures are built in the world's arena, so the world has to outlive them. At the
 * end, flatten turns the resulting closure into plain entries to compare.
 */
#pragma once

// Shading services for shader tests: fixed surface data, textures as fixed colours per
// image, a scripted trace, closures in an arena of its own, and an evaluation that sums
// the flat colours of a closure the way the render does. Records what the shaders ask.

#include <Ray/qnRayBRDF.h>
#include <Ray/qnRayShading.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RayRenderTest {

using namespace Quennel::Ray;

struct FakeSurface {
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f objectPosition;
    Vec3f normal{0.0f, 0.0f, 1.0f};
    Vec3f geometricNormal{0.0f, 0.0f, 1.0f};
    Vec3f incidentDirection{0.0f, 0.0f, -1.0f};
    Vec4f uv{0.5f, 0.5f, 0.0f, 1.0f};
    Vec4f uvDx, uvDy;
    Vec3f positionDx, positionDy, objectPositionDx, objectPositionDy;
    Vec4f vertexColor{1.0f, 1.0f, 1.0f, 1.0f};
};

// A texture: red, green, blue, alpha (alpha < 0: the image has no alpha channel).
struct FakeTexture {
    Vec4f rgba;
};

// Its records are appended to and not cleared here, so a test that expects an exact count starts
// with a fresh world.
struct FakeWorld {
    MemoryArena arena;
    // Added by every texture closure besides the image's colour: a channel routed elsewhere.
    const ChannelMap* textureExtraMap = nullptr;
    Vec3f textureExtra;
    std::map<const Norv::Image::Iop*, FakeTexture> textures;
    // Left empty, it makes every ray miss. The options come through as the shader gave them, so an
    // answer can check the range and write the hit distance.
    std::function<bool(const Vec3f&, const Vec3f&, const TraceOptions*)> traceAnswer;
    std::vector<Vec3f> traceDirections;
    std::vector<TextureCoordinates> coordinatesAsked;
    // Pattern name and the side of the sample grid, not the number of samples: a side of 4 stands
    // for 16 samples.
    std::vector<std::pair<std::string, int32_t>> patternsAsked;
    std::vector<std::pair<float, float>> textureLookups;
};

class FakeShading : public IShading {
public:
    FakeShading(FakeWorld& world, const FakeSurface& surface) : m_world(world), m_surface(surface) {}

    // The new shading differs from this one in uv and its two derivatives alone. It belongs to
    // this object, so the pointer handed out is good only while this object lives.
    IShading* withTextureCoordinates(const TextureCoordinates& tc) override
    {
        m_world.coordinatesAsked.push_back(tc);
        FakeSurface copy = m_surface;
        copy.uv = tc.uv;
        copy.uvDx = tc.uvDx;
        copy.uvDy = tc.uvDy;
        m_children.push_back(std::make_unique<FakeShading>(m_world, copy));
        return m_children.back().get();
    }
    const Vec3f& position() const override { return m_surface.position; }
    const Vec3f& objectPosition() const override { return m_surface.objectPosition; }
    const Vec3f& normal() const override { return m_surface.normal; }
    const Vec3f& geometricNormal() const override { return m_surface.geometricNormal; }
    const Vec3f& incidentDirection() const override { return m_surface.incidentDirection; }
    const Vec4f& textureCoordinates() const override { return m_surface.uv; }
    const Vec4f& textureCoordinatesDx() const override { return m_surface.uvDx; }
    const Vec4f& textureCoordinatesDy() const override { return m_surface.uvDy; }
    const Vec3f& positionDx() const override { return m_surface.positionDx; }
    const Vec3f& positionDy() const override { return m_surface.positionDy; }
    const Vec3f& objectPositionDx() const override { return m_surface.objectPositionDx; }
    const Vec3f& objectPositionDy() const override { return m_surface.objectPositionDy; }
    const Vec4f& vertexColor() const override { return m_surface.vertexColor; }
    float time() const override { return 0.0f; }
    Closure emptyClosure() override { return Closure(m_world.arena, nullptr); }
    Closure solidColor(const Vec3f& c) override { return Closure(m_world.arena, makeSolidColor(m_world.arena, c)); }
    Closure diffuse(const Vec3f& n) override { return Closure(m_world.arena, makeLambertian(m_world.arena, n)); }
    Closure phong(const Vec3f& n, float e) override { return Closure(m_world.arena, makePhong(m_world.arena, n, e)); }
    Closure reflection(const Vec3f& n, float p) override
    {
        return Closure(m_world.arena, makeReflection(m_world.arena, n, m_surface.geometricNormal, p));
    }
    // Ignores both arguments and gives a default Closure, unlike reflection, which builds a node
    // in the arena.
    Closure refraction(const Vec3f&, float) override { return Closure(); }
    Closure transparent() override { return leaf(BRDFKind::Transparent); }
    Closure emission() override { return leaf(BRDFKind::Emission); }
    Closure holdout() override { return leaf(BRDFKind::Holdout); }
    Closure withChannels(const ChannelMap* map, const Closure& c) override { return c.withChannels(map); }
    // The lookup is recorded before the image is searched for, so one of an unknown image counts
    // as well; it gives black and leaves alphaOut unwritten.
    void sampleTexture(Vec3f& color, Norv::Image::Iop* image, const TextureOptions* options, float u, float v) override
    {
        m_world.textureLookups.push_back({u, v});
        auto it = m_world.textures.find(image);
        if (it == m_world.textures.end()) {
            color = Vec3f();
            return;
        }
        const Vec4f& t = it->second.rgba;
        color = Vec3f(t.x, t.y, t.z);
        // A negative stored alpha reads as opaque: -1 gives 1, while 0.25 stays 0.25.
        if (options && (options->flags & TextureOptions::wantsAlpha) && options->alphaOut)
            *options->alphaOut = t.w < 0.0f ? 1.0f : t.w;
    }
    void sampleTextureClosure(Closure& result, Norv::Image::Iop* image, const TextureOptions* options, float u,
                              float v) override
    {
        Vec3f c;
        sampleTexture(c, image, options, u, v);
        // An unknown image and a black one both come back black from sampleTexture, so the map is
        // asked again: the first adds nothing, the second still adds its black leaf.
        if (!m_world.textures.count(image))
            return;
        result += solidColor(c);
        if (m_world.textureExtraMap)
            result += solidColor(m_world.textureExtra).withChannels(m_world.textureExtraMap);
    }
    bool trace(const Vec3f& origin, const Vec3f& direction, const TraceOptions* options) override
    {
        m_world.traceDirections.push_back(direction);
        return m_world.traceAnswer ? m_world.traceAnswer(origin, direction, options) : false;
    }
    // Flat colours of unrouted leaves or of those routed to channels 1 to 3, as the render's
    // evaluation gives them; opacity from the first transparent leaf.
    Vec3f evaluate(const Closure& c, const EvaluateOptions* options) override
    {
        const bool wantsOpacity = options && (options->flags & EvaluateOptions::wantsOpacity);
        // An empty closure counts as fully see-through, opacity 0, whereas a filled one without a
        // transparent leaf gets opacity 1 below.
        if (c.empty()) {
            if (wantsOpacity)
                *options->opacityOut = 0.0f;
            return Vec3f();
        }
        BRDFList list;
        list.build(c, m_world.arena);
        if (wantsOpacity) {
            float opacity = 1.0f;
            for (uint32_t i = 0; i < list.count; ++i)
                if (list.brdfs[i]->flags() == 32) {
                    // Only the x of the weight counts: a transparent weight of 0.3 leaves an
                    // opacity of 0.7.
                    opacity = 1.0f - list.weights[i].x;
                    break;
                }
            *options->opacityOut = opacity;
        }
        float channels[8] = {};
        for (uint32_t i = 0; i < list.count; ++i) {
            if (!(list.brdfs[i]->flags() & 256))
                continue;
            const ChannelMap* m = list.channelMaps[i];
            for (int k = 0; k < 3; ++k) {
                // Without a map, red, green and blue go to channels 1, 2 and 3. A map may name
                // others; the range check below drops those that would index outside the array,
                // and of the rest only 1 to 3 are returned.
                const int ch = m ? m->channels[k] : k + 1;
                if (ch >= 0 && ch < 8)
                    channels[ch] += list.weights[i][k];
            }
        }
        return Vec3f(channels[1], channels[2], channels[3]);
    }
    bool isRayType(const char* name) const override { return isRayTypeName(0, name); }
    // The noise calls leave the output as the caller set it, so a shader under test sees its own
    // initial value.
    void noise(float&, const char*, const float&) override {}
    void noise(float&, const char*, const Vec2f&) override {}
    void noise(float&, const char*, const Vec3f&) override {}
    void noise(Vec2f&, const char*, const float&) override {}
    void noise(Vec2f&, const char*, const Vec2f&) override {}
    void noise(Vec2f&, const char*, const Vec3f&) override {}
    void noise(Vec3f&, const char*, const float&) override {}
    void noise(Vec3f&, const char*, const Vec2f&) override {}
    void noise(Vec3f&, const char*, const Vec3f&) override {}
    void sampleDistribution(SamplePattern& p, const char* name, const float&) override { pattern(p, name); }
    void sampleDistribution(SamplePattern& p, const char* name, const Vec2f&) override { pattern(p, name); }
    // Sample k lies at angle k / 1024 of a turn on the horizon, so a traced direction tells
    // which sample made it.
    void sampleDistribution(SamplePattern& p, const char* name, const Vec3f&) override { pattern(p, name); }

private:
    Closure leaf(BRDFKind kind) { return Closure(m_world.arena, makeLeaf(m_world.arena, kind)); }
    // Fills the square of sampleCount entries, so p.samples needs room for that many. With a side
    // of 32 the last one is 1023 / 1024, still short of a full turn, so 1024 samples keep distinct
    // angles.
    void pattern(SamplePattern& p, const char* name)
    {
        m_world.patternsAsked.push_back({name, p.sampleCount});
        for (int32_t k = 0; k < p.sampleCount * p.sampleCount; ++k)
            p.samples[k] = Vec2f(static_cast<float>(k) / 1024.0f, 0.0f);
    }

    FakeWorld& m_world;
    FakeSurface m_surface;
    // Held through pointers, so a child keeps its address as more are added.
    std::deque<std::unique_ptr<FakeShading>> m_children;
};

// The flattened closure: weight per BRDF kind flag and channel map.
struct FlatEntry {
    int32_t flag;
    Vec3f weight;
    const ChannelMap* map;
};

struct Flat {
    std::vector<FlatEntry> entries;
    // Summed over the entries of one kind, of every map or of one.
    Vec3f sumOf(int32_t flag) const
    {
        Vec3f s;
        for (auto& e : entries)
            if (e.flag == flag)
                s += e.weight;
        return s;
    }
    // Maps are compared by address, so nullptr picks the unrouted entries, not those of every map.
    Vec3f sumOf(int32_t flag, const ChannelMap* map) const
    {
        Vec3f s;
        for (auto& e : entries)
            if (e.flag == flag && e.map == map)
                s += e.weight;
        return s;
    }
    int countOf(int32_t flag) const
    {
        int n = 0;
        for (auto& e : entries)
            n += e.flag == flag;
        return n;
    }
};

// Kinds and weights are copied out, but the map pointers still refer to the caller's maps. An
// empty closure returns before the list is built and gives no entries.
inline Flat flatten(const Closure& c, MemoryArena& arena)
{
    Flat f;
    if (c.empty())
        return f;
    BRDFList list;
    list.build(c, arena);
    for (uint32_t i = 0; i < list.count; ++i)
        f.entries.push_back({list.brdfs[i]->flags(), list.weights[i], list.channelMaps[i]});
    return f;
}

} // namespace RayRenderTest
