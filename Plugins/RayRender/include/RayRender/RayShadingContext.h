#pragma once

// The render's shading services: surface data from the current hit record, closures in the
// thread's arena, host images as textures, secondary rays through the operator, closure
// evaluation into the thread's shading accumulator, noise and sample patterns by name. The
// engine keeps one on its stack per shading call; it owns nothing.

#include <RayRender/RayRenderContext.h>

#include <Ray/qnRayShading.h>

namespace Ambrel {
namespace Ray {

using Quennel::Ray::Closure;
using Quennel::Ray::EvaluateOptions;
using Quennel::Ray::SamplePattern;
using Quennel::Ray::TextureCoordinates;
using Quennel::Ray::TextureOptions;
using Quennel::Ray::TraceOptions;
using Quennel::Ray::Vec2f;
using Quennel::Ray::Vec3f;
using Quennel::Ray::Vec4f;

class ShadingContext : public Quennel::Ray::IShading {
public:
    explicit ShadingContext(ShadingState* state) : m_state(state) {}

    // A new context in the arena over copies of the state and the hit with these
    // coordinates; this context and its hit stay as they are.
    IShading* withTextureCoordinates(const TextureCoordinates& coordinates) override;
    const Vec3f& position() const override { return hit().position; }
    const Vec3f& objectPosition() const override { return hit().objectPosition; }
    const Vec3f& normal() const override { return hit().normal; }
    const Vec3f& geometricNormal() const override { return hit().geometricNormal; }
    const Vec3f& incidentDirection() const override { return hit().incidentDirection; }
    const Vec4f& textureCoordinates() const override { return hit().textureCoordinates; }
    const Vec4f& textureCoordinatesDx() const override { return hit().textureCoordinatesDx; }
    const Vec4f& textureCoordinatesDy() const override { return hit().textureCoordinatesDy; }
    const Vec3f& positionDx() const override { return hit().positionDx; }
    const Vec3f& positionDy() const override { return hit().positionDy; }
    const Vec3f& objectPositionDx() const override { return hit().objectPositionDx; }
    const Vec3f& objectPositionDy() const override { return hit().objectPositionDy; }
    const Vec4f& vertexColor() const override { return hit().vertexColor; }
    float time() const override { return hit().time; }
    Closure emptyClosure() override;
    Closure solidColor(const Vec3f& color) override;
    using IShading::solidColor;
    Closure diffuse(const Vec3f& normal) override;
    Closure phong(const Vec3f& normal, float exponent) override;
    Closure reflection(const Vec3f& normal, float parameter) override;
    // No refraction: a closure without a handle.
    Closure refraction(const Vec3f& normal, float index) override;
    Closure transparent() override;
    Closure emission() override;
    Closure holdout() override;
    Closure withChannels(const Quennel::Ray::ChannelMap* map, const Closure& closure) override;
    void sampleTexture(Vec3f& color, Norv::Image::Iop* image, const TextureOptions* options, float u, float v) override;
    void sampleTextureClosure(Closure& result, Norv::Image::Iop* image, const TextureOptions* options, float u,
                              float v) override;
    bool trace(const Vec3f& origin, const Vec3f& direction, const TraceOptions* options) override;
    Vec3f evaluate(const Closure& closure, const EvaluateOptions* options) override;
    bool isRayType(const char* name) const override;
    void noise(float& result, const char* name, const float& in) override;
    void noise(float& result, const char* name, const Vec2f& in) override;
    void noise(float& result, const char* name, const Vec3f& in) override;
    void noise(Vec2f& result, const char* name, const float& in) override;
    void noise(Vec2f& result, const char* name, const Vec2f& in) override;
    void noise(Vec2f& result, const char* name, const Vec3f& in) override;
    void noise(Vec3f& result, const char* name, const float& in) override;
    void noise(Vec3f& result, const char* name, const Vec2f& in) override;
    void noise(Vec3f& result, const char* name, const Vec3f& in) override;
    void sampleDistribution(SamplePattern& pattern, const char* name, const float& seed) override;
    void sampleDistribution(SamplePattern& pattern, const char* name, const Vec2f& seed) override;
    void sampleDistribution(SamplePattern& pattern, const char* name, const Vec3f& seed) override;

    // One routed solid colour per colour channel triple, from a pixel's channel values.
    Closure closureFromPixel(const Norv::Image::Pixel& pixel);
    Closure makeClosure(Quennel::Ray::ClosureNode* node);

    ShadingState* state() const { return m_state; }

private:
    const Quennel::Ray::Intersection& hit() const { return *m_state->hit; }
    // Samples an image into a pixel at the hit's coordinates (the box corner without them),
    // for the pixel's channels, listed in `channels` (count of them) when the caller has the
    // list: then from the render's copy of the texture.
    void samplePixel(Norv::Image::Iop* image, const TextureOptions* options, float u, float v,
                     Norv::Image::Pixel& pixel, const Norv::Image::Channel* channels, int count);
    int64_t* textureTimer() const;

    ShadingState* m_state;
};

// size bytes at a multiple of 16 in the arena; every request keeps the arena at a multiple
// of 8, so the closure nodes after it stay aligned too.
void* arenaAllocateAligned(Quennel::Ray::MemoryArena& arena, uint64_t size);

} // namespace Ray
} // namespace Ambrel
