#pragma once

// The services a material receives to shade one point: surface data of the hit, closure
// factories, texture lookups, secondary rays, closure evaluation, the ray type, noise and
// sample patterns by name. Names select by identity: callers pass the very pointers of
// the name table, a copy of the text matches nothing. Not counted: the engine keeps one on
// its stack per shading call; withTextureCoordinates places further ones in the arena.

#include <Ray/qnRayClosure.h>
#include <Ray/qnRaySamplePattern.h>

#include <cstdint>
#include <random>

namespace Norv {
namespace Image {
class Iop;
}
} // namespace Norv

namespace Quennel {
namespace Ray {

// Index into the name table; 0 to 7 are also the ray types of RaySegment::kind and
// Intersection::rayType.
enum ShadingNameIndex : int32_t {
    kCameraRayName = 0,
    kShadowRayName = 1,
    kDiffuseRayName = 2,
    kGlossyRayName = 3,
    kReflectionRayName = 4,
    kRefractionRayName = 5,
    kTransparentRayName = 6,
    kTransmissionRayName = 7,
    kPerlinNoiseName = 8,
    kUPerlinNoiseName = 9,
    kCellNoiseName = 10,
    kUniformDistributionName = 11,
    kStratifiedDistributionName = 12,
    kMultiJitteredDistributionName = 13,
    kShadingNameCount = 14
};

// "CameraRay", "ShadowRay", "DiffuseRay", "GlossyRay", "ReflectionRay", "RefractionRay",
// "TransparentRay", "TransmissionRay", "PerlinNoise", "UPerlinNoise", "CellNoise",
// "UniformDistribution", "StratifiedDistribution", "MultiJitteredDistribution".
extern const char* const kShadingNames[kShadingNameCount];

struct TextureCoordinates {
    Vec4f uv;
    Vec4f uvDx;
    Vec4f uvDy;
};

struct TextureOptions {
    static constexpr int32_t hasDerivatives = 1 << 0;
    static constexpr int32_t wantsAlpha = 1 << 1;

    int32_t flags = 0;
    float dudx = 0.0f, dvdx = 0.0f, dudy = 0.0f, dvdy = 0.0f;
    float* alphaOut = nullptr;
};

struct TraceOptions {
    float tMin = 0.0001f;
    float tMax = 1000.0f;
    // Null: any hit ends the query; else the nearest hit's distance is written here.
    float* hitDistance = nullptr;
};

struct EvaluateOptions {
    static constexpr int32_t wantsOpacity = 1 << 0;

    int32_t flags = 0;
    float* opacityOut = nullptr;
};

class IShading {
public:
    virtual ~IShading() = default;

    virtual IShading* withTextureCoordinates(const TextureCoordinates& coordinates) = 0;
    virtual const Vec3f& position() const = 0;
    virtual const Vec3f& objectPosition() const = 0;
    virtual const Vec3f& normal() const = 0;
    virtual const Vec3f& geometricNormal() const = 0;
    virtual const Vec3f& incidentDirection() const = 0;
    virtual const Vec4f& textureCoordinates() const = 0;
    virtual const Vec4f& textureCoordinatesDx() const = 0;
    virtual const Vec4f& textureCoordinatesDy() const = 0;
    virtual const Vec3f& positionDx() const = 0;
    virtual const Vec3f& positionDy() const = 0;
    virtual const Vec3f& objectPositionDx() const = 0;
    virtual const Vec3f& objectPositionDy() const = 0;
    virtual const Vec4f& vertexColor() const = 0;
    virtual float time() const = 0;
    virtual Closure emptyClosure() = 0;
    virtual Closure solidColor(const Vec3f& color) = 0;
    // Forwards through the virtual table to the Vec3f form.
    virtual Closure solidColor(float r, float g, float b) { return solidColor(Vec3f(r, g, b)); }
    virtual Closure diffuse(const Vec3f& normal) = 0;
    virtual Closure phong(const Vec3f& normal, float exponent) = 0;
    virtual Closure reflection(const Vec3f& normal, float parameter) = 0;
    virtual Closure refraction(const Vec3f& normal, float index) = 0;
    virtual Closure transparent() = 0;
    virtual Closure emission() = 0;
    virtual Closure holdout() = 0;
    virtual Closure withChannels(const ChannelMap* map, const Closure& closure) = 0;
    virtual void sampleTexture(Vec3f& color, Norv::Image::Iop* image, const TextureOptions* options, float u,
                               float v) = 0;
    virtual void sampleTextureClosure(Closure& result, Norv::Image::Iop* image, const TextureOptions* options, float u,
                                      float v) = 0;
    virtual bool trace(const Vec3f& origin, const Vec3f& direction, const TraceOptions* options) = 0;
    virtual Vec3f evaluate(const Closure& closure, const EvaluateOptions* options) = 0;
    virtual bool isRayType(const char* name) const = 0;
    virtual void noise(float& result, const char* name, const float& in) = 0;
    virtual void noise(float& result, const char* name, const Vec2f& in) = 0;
    virtual void noise(float& result, const char* name, const Vec3f& in) = 0;
    virtual void noise(Vec2f& result, const char* name, const float& in) = 0;
    virtual void noise(Vec2f& result, const char* name, const Vec2f& in) = 0;
    virtual void noise(Vec2f& result, const char* name, const Vec3f& in) = 0;
    virtual void noise(Vec3f& result, const char* name, const float& in) = 0;
    virtual void noise(Vec3f& result, const char* name, const Vec2f& in) = 0;
    virtual void noise(Vec3f& result, const char* name, const Vec3f& in) = 0;
    virtual void sampleDistribution(SamplePattern& pattern, const char* name, const float& seed) = 0;
    virtual void sampleDistribution(SamplePattern& pattern, const char* name, const Vec2f& seed) = 0;
    virtual void sampleDistribution(SamplePattern& pattern, const char* name, const Vec3f& seed) = 0;
};

// The name selection that implementations of IShading share. True when rayType (0 to 7)
// is the one the name pointer denotes.
bool isRayTypeName(int32_t rayType, const char* name);
// "PerlinNoise", "UPerlinNoise" or "CellNoise" by pointer; another name leaves result as
// it was.
void noiseByName(float& result, const char* name, const float& in);
void noiseByName(float& result, const char* name, const Vec2f& in);
void noiseByName(float& result, const char* name, const Vec3f& in);
void noiseByName(Vec2f& result, const char* name, const float& in);
void noiseByName(Vec2f& result, const char* name, const Vec2f& in);
void noiseByName(Vec2f& result, const char* name, const Vec3f& in);
void noiseByName(Vec3f& result, const char* name, const float& in);
void noiseByName(Vec3f& result, const char* name, const Vec2f& in);
void noiseByName(Vec3f& result, const char* name, const Vec3f& in);
// "UniformDistribution" leaves the generator alone; every other name reseeds it with
// sampleSeed(seed) first, then "StratifiedDistribution" or "MultiJitteredDistribution"
// fill the pattern and any other name leaves it as it was.
void sampleDistributionByName(SamplePattern& pattern, const char* name, const float& seed, std::mt19937& generator);
void sampleDistributionByName(SamplePattern& pattern, const char* name, const Vec2f& seed, std::mt19937& generator);
void sampleDistributionByName(SamplePattern& pattern, const char* name, const Vec3f& seed, std::mt19937& generator);

} // namespace Ray
} // namespace Quennel
