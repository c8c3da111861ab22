#pragma once

// The materials a translated host material graph is made of. Each one adds its closure for
// a hit through the shading services and, for most, lets its next material add to the same
// closure. Shaders are built once per scene build and only read while rows render, on all
// render threads at once; what a shade call makes lives in the calling thread's arena.

#include <Ray/qnRayClosure.h>
#include <Ray/qnRayShading.h>
#include <Ray/qnRayShape.h>

#include <cstdint>

namespace Norv {
namespace Image {
class Iop;
}
} // namespace Norv

namespace Ambrel {
namespace Ray {

using Quennel::Ray::ChannelMap;
using Quennel::Ray::Closure;
using Quennel::Ray::IMaterial;
using Quennel::Ray::IShading;
using Quennel::Ray::ref_ptr;
using Quennel::Ray::Vec3f;

class RayMaterial : public IMaterial {
public:
    ~RayMaterial() override = default;
    void shade(IShading& s, Closure& result) const override = 0;
};

// The host's images are borrowed: the host keeps them alive while the operator renders.
using HostImage = Norv::Image::Iop*;

class RayShaderSolidColor : public RayMaterial {
public:
    RayShaderSolidColor(const Vec3f& color, const ChannelMap* channelMap, float alpha);
    RayShaderSolidColor(const Vec3f& color, RayMaterial* next, const ChannelMap* channelMap);
    void shade(IShading& s, Closure& result) const override;

    Vec3f color;
    float alpha;
    const ChannelMap* channelMap;
    ref_ptr<RayMaterial> next; // may be null
};

class RayShaderFill : public RayMaterial {
public:
    RayShaderFill(const Vec3f& color, const ChannelMap* channelMap, float alpha, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    Vec3f color;
    const ChannelMap* channelMap;
    float alpha;
    ref_ptr<RayMaterial> next;
};

class RayShaderDiffuse : public RayMaterial {
public:
    RayShaderDiffuse(const Vec3f& color, const ChannelMap* channelMap, RayMaterial* next, HostImage mapImage);
    void shade(IShading& s, Closure& result) const override;

    Vec3f color;
    const ChannelMap* channelMap;
    ref_ptr<RayMaterial> next;
    HostImage mapImage;
};

class RayShaderEmission : public RayMaterial {
public:
    RayShaderEmission(const Vec3f& color, const ChannelMap* channelMap, RayMaterial* next, HostImage mapImage);
    void shade(IShading& s, Closure& result) const override;

    Vec3f color;
    const ChannelMap* channelMap;
    ref_ptr<RayMaterial> next;
    HostImage mapImage;
};

class RayShaderSpecular : public RayMaterial {
public:
    RayShaderSpecular(float minShininess, float maxShininess, int32_t shininessChannel, HostImage specularImage,
                      HostImage shininessImage, const Vec3f& color, const ChannelMap* channelMap, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;
    // The Phong exponent at the hit: the middle of the range without a shininess image.
    float exponent(IShading& s) const;

    float minShininess;
    float maxShininess;
    int32_t shininessChannel; // 0 red, 1 green, 2 blue, 3 alpha, 4 luminance, 5 average
    HostImage specularImage;
    HostImage shininessImage;
    Vec3f color;
    const ChannelMap* channelMap;
    ref_ptr<RayMaterial> next;
};

class RayShaderReflection : public RayMaterial {
public:
    RayShaderReflection(const Vec3f& color, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    Vec3f color;
    ref_ptr<RayMaterial> next;
};

class RayShaderRefraction : public RayMaterial {
public:
    RayShaderRefraction(float refractionIndex, float refractionWeight, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    float refractionIndex;
    float refractionWeight;
    ref_ptr<RayMaterial> next;
};

// Ends its chain.
class RayShaderTexture : public RayMaterial {
public:
    explicit RayShaderTexture(HostImage image);
    void shade(IShading& s, Closure& result) const override;

    HostImage image;
};

// The image lit like a diffuse surface; ends its chain.
class RayShaderTextureLighting : public RayMaterial {
public:
    explicit RayShaderTextureLighting(HostImage image);
    void shade(IShading& s, Closure& result) const override;

    HostImage image;
};

// The surface's vertex colour blended with the material below, by the host's "surfaceblend".
class RayShaderBlend : public RayMaterial {
public:
    RayShaderBlend(int32_t surfaceBlend, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    int32_t surfaceBlend;
    ref_ptr<RayMaterial> next;
};

// Two materials composited by the host's "operation".
class RayShaderMerge : public RayMaterial {
public:
    RayShaderMerge(RayMaterial* first, RayMaterial* second, int32_t mergeOperation);
    void shade(IShading& s, Closure& result) const override;

    ref_ptr<RayMaterial> first;  // the host node's input 1
    ref_ptr<RayMaterial> second; // input 0
    int32_t mergeOperation;
};

class RayShaderNoOP : public RayMaterial {
public:
    explicit RayShaderNoOP(RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    ref_ptr<RayMaterial> next;
};

// Kept for the host node's values; draws no lines.
class RayShaderWireframe : public RayMaterial {
public:
    RayShaderWireframe(int32_t operation, const Vec3f& lineColor, float lineWidth, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    int32_t operation;
    Vec3f lineColor;
    float lineWidth;
    ref_ptr<RayMaterial> next;
};

} // namespace Ray
} // namespace Ambrel
