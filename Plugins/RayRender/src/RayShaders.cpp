/*
 * Turns a ray's hit into closure terms, one material after another. In a chain, shade() adds its
 * own terms to the closure it was handed and passes the same closure to the next material, so
 * contributions add up. Blending and merging can instead shade their inputs into separate
 * closures, evaluate those to a flat colour and an opacity, and combine the numbers. Opacity
 * travels as a transparent() term weighted by one minus alpha, which evaluate() turns back into an
 * opacity. shade() is const: what varies from hit to hit comes from the IShading services.
 */
#include <RayRender/RayShaders.h>

#include <algorithm>

namespace Ambrel {
namespace Ray {

using Quennel::Ray::EvaluateOptions;
using Quennel::Ray::TextureOptions;
using Quennel::Ray::Vec4f;

namespace {

// tint(x): the image's colour at (u, v) of the hit, white without an image.
Vec3f tint(IShading& s, HostImage image)
{
    Vec3f c(1.0f, 1.0f, 1.0f);
    if (image) {
        const Vec4f& tc = s.textureCoordinates();
        // Null options mean no alpha is asked for and the footprint comes from the hit's own
        // derivatives. u and v are used as they stand, without the division by w made in
        // sampleTextureWithAlpha().
        s.sampleTexture(c, image, nullptr, tc.x, tc.y);
    }
    return c;
}

// Diffuse and emission: the closure tinted by the map image, routed, then the chain below.
void addTinted(IShading& s, Closure& result, Closure c, HostImage mapImage, const ChannelMap* channelMap,
               const RayMaterial* next)
{
    // Without an image the tint would be white, so the multiplication is skipped.
    if (mapImage)
        c = c * tint(s, mapImage);
    result += s.withChannels(channelMap, c);
    if (next)
        next->shade(s, result);
}

// The flat colour of a closure and its opacity.
Vec3f evaluateWithOpacity(IShading& s, const Closure& c, float& opacity)
{
    EvaluateOptions options;
    options.flags = EvaluateOptions::wantsOpacity;
    options.opacityOut = &opacity;
    // evaluate() answers the colour of channels 1 to 3 only, so what a map routed to other
    // channels is not part of the result.
    opacity = 0.0f;
    return s.evaluate(c, &options);
}

// Samples the image as routed solid colours into c at the hit's projected coordinates;
// answers the image's alpha (1 without one).
float sampleTextureWithAlpha(IShading& s, HostImage image, Closure& c)
{
    // Must start at 1: with a null image the sampling returns before it writes alphaOut, and the
    // surface then counts as opaque.
    float alpha = 1.0f;
    TextureOptions options;
    options.flags = TextureOptions::wantsAlpha;
    options.alphaOut = &alpha;
    const Vec4f& tc = s.textureCoordinates();
    s.sampleTextureClosure(c, image, &options, tc.x / tc.w, tc.y / tc.w);
    return alpha;
}

Vec3f minOf(const Vec3f& a, const Vec3f& b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
// Works per component, so the result may be a colour neither input had: (1, 0, 0) and (0, 1, 0)
// give (1, 1, 0).
Vec3f maxOf(const Vec3f& a, const Vec3f& b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }

} // namespace

RayShaderSolidColor::RayShaderSolidColor(const Vec3f& color, const ChannelMap* channelMap, float alpha)
    : color(color), alpha(alpha), channelMap(channelMap)
{}

// This form continues the chain and is opaque: with alpha at 1, shade() adds no transparent term.
RayShaderSolidColor::RayShaderSolidColor(const Vec3f& color, RayMaterial* next, const ChannelMap* channelMap)
    : color(color), alpha(1.0f), channelMap(channelMap), next(next)
{}

void RayShaderSolidColor::shade(IShading& s, Closure& result) const
{
    // The colour is added whole, not scaled by alpha. An alpha of 0.25 only adds a transparent
    // term of weight 0.75; an alpha of 1 or more adds none.
    result += s.withChannels(channelMap, s.solidColor(color));
    if (alpha < 1.0f)
        result += s.transparent() * (1.0f - alpha);
    if (next)
        next->shade(s, result);
}

RayShaderFill::RayShaderFill(const Vec3f& color, const ChannelMap* channelMap, float alpha, RayMaterial* next)
    : color(color), channelMap(channelMap), alpha(alpha), next(next)
{}

void RayShaderFill::shade(IShading& s, Closure& result) const
{
    // The transparent term sits inside the channel routing together with the colour, while the
    // holdout is added outside it and so carries no map from here.
    result += s.withChannels(channelMap, color + s.transparent() * (1.0f - alpha)) + s.holdout();
    if (next)
        next->shade(s, result);
}

RayShaderDiffuse::RayShaderDiffuse(const Vec3f& color, const ChannelMap* channelMap, RayMaterial* next,
                                   HostImage mapImage)
    : color(color), channelMap(channelMap), next(next), mapImage(mapImage)
{}

void RayShaderDiffuse::shade(IShading& s, Closure& result) const
{
    addTinted(s, result, color * s.diffuse(s.normal()), mapImage, channelMap, next.get());
}

RayShaderEmission::RayShaderEmission(const Vec3f& color, const ChannelMap* channelMap, RayMaterial* next,
                                     HostImage mapImage)
    : color(color), channelMap(channelMap), next(next), mapImage(mapImage)
{}

void RayShaderEmission::shade(IShading& s, Closure& result) const
{
    addTinted(s, result, color * s.emission(), mapImage, channelMap, next.get());
}

RayShaderSpecular::RayShaderSpecular(float minShininess, float maxShininess, int32_t shininessChannel,
                                     HostImage specularImage, HostImage shininessImage, const Vec3f& color,
                                     const ChannelMap* channelMap, RayMaterial* next)
    : minShininess(minShininess), maxShininess(maxShininess), shininessChannel(shininessChannel),
      specularImage(specularImage), shininessImage(shininessImage), color(color), channelMap(channelMap), next(next)
{}

// Maps one value of the shininess image, limited to 0..1, linearly onto the range from
// minShininess to maxShininess. With 10 and 50, a value of 0.25 gives 10 + 0.25 * 40 = 20; without
// an image the answer is the midpoint, 30.
float RayShaderSpecular::exponent(IShading& s) const
{
    if (!shininessImage)
        return (minShininess + maxShininess) * 0.5f;
    const Vec4f& tc = s.textureCoordinates();
    Vec3f c;
    float alpha = 1.0f;
    TextureOptions options;
    options.flags = TextureOptions::wantsAlpha;
    options.alphaOut = &alpha;
    // Alpha is requested only when it is the selected channel; for the others null options keep
    // the sampling to red, green and blue.
    s.sampleTexture(c, shininessImage, shininessChannel == 3 ? &options : nullptr, tc.x, tc.y);
    float x;
    switch (shininessChannel) {
    case 0:
        x = c.x;
        break;
    case 1:
        x = c.y;
        break;
    case 2:
        x = c.z;
        break;
    case 3:
        x = alpha;
        break;
    case 4:
        // The weights add up to 1, so white gives 1 and reaches the full maxShininess.
        x = 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
        break;
    case 5:
        x = (c.x + c.y + c.z) / 3.0f;
        break;
    default:
        // An unknown selector ends at minShininess.
        x = 0.0f;
        break;
    }
    // Written so that NaN also gives 0.
    x = x > 0.0f ? std::min(x, 1.0f) : 0.0f;
    return minShininess + x * (maxShininess - minShininess);
}

void RayShaderSpecular::shade(IShading& s, Closure& result) const
{
    // tint() answers white for a null image, so no test is needed here.
    const Vec3f c = color * tint(s, specularImage);
    result += s.withChannels(channelMap, c * s.phong(s.normal(), exponent(s)));
    if (next)
        next->shade(s, result);
}

RayShaderReflection::RayShaderReflection(const Vec3f& color, RayMaterial* next) : color(color), next(next) {}

void RayShaderReflection::shade(IShading& s, Closure& result) const
{
    // No channel map is attached, so evaluate() would count this term, if at all, in channels 1 to
    // 3.
    result += color * s.reflection(s.normal(), 1.0f);
    if (next)
        next->shade(s, result);
}

RayShaderRefraction::RayShaderRefraction(float refractionIndex, float refractionWeight, RayMaterial* next)
    : refractionIndex(refractionIndex), refractionWeight(refractionWeight), next(next)
{}

void RayShaderRefraction::shade(IShading& s, Closure& result) const
{
    // The shading services answer a closure without a handle: nothing is added.
    result += s.refraction(s.normal(), refractionIndex) * refractionWeight;
    if (next)
        next->shade(s, result);
}

RayShaderTexture::RayShaderTexture(HostImage image) : image(image) {}

void RayShaderTexture::shade(IShading& s, Closure& result) const
{
    // The image's routed colours go straight into the caller's closure; this material has no next
    // one, so the chain ends here.
    const float alpha = sampleTextureWithAlpha(s, image, result);
    if (alpha < 1.0f)
        result += s.transparent() * (1.0f - alpha);
}

RayShaderTextureLighting::RayShaderTextureLighting(HostImage image) : image(image) {}

void RayShaderTextureLighting::shade(IShading& s, Closure& result) const
{
    // A closure of its own, so that the evaluation below sees the image alone and not what earlier
    // materials put into result.
    Closure c = s.emptyClosure();
    const float alpha = sampleTextureWithAlpha(s, image, c);
    const Vec3f col = s.evaluate(c, nullptr);
    // Cancels the image's red, green and blue; channels routed elsewhere stay.
    c -= col;
    // The red, green and blue just cancelled come back as a lit term at 18 percent: an image value
    // of 0.5 becomes a diffuse weight of 0.09.
    result += c + (col * 0.18f) * s.diffuse(s.normal());
    if (alpha < 1.0f)
        result += s.transparent() * (1.0f - alpha);
}

RayShaderBlend::RayShaderBlend(int32_t surfaceBlend, RayMaterial* next) : surfaceBlend(surfaceBlend), next(next) {}

// Combines the vertex colour A with the colour B of the next material. Modes 0 to 5 replace
// result: 0 keeps the next material alone, 1 the vertex colour alone, 2 multiplies, 3 adds, 4 lays
// B over A, 5 subtracts A from B. Other values leave result as it was.
void RayShaderBlend::shade(IShading& s, Closure& result) const
{
    const Vec4f& vc = s.vertexColor();
    const Vec3f A(vc.x, vc.y, vc.z);
    const float Aa = vc.w;
    // "Becoming" replaces the handle: what the chain above added is dropped.
    if (surfaceBlend == 1) {
        result = A + s.transparent() * (1.0f - Aa);
        return;
    }
    // The next material gets an empty closure, so its opacity is measured without the terms
    // already in result.
    Closure c = s.emptyClosure();
    if (next)
        next->shade(s, c);
    if (surfaceBlend == 0) {
        result = c;
        return;
    }
    if (surfaceBlend < 2 || surfaceBlend > 5)
        return;
    float Ba = 0.0f;
    const Vec3f B = evaluateWithOpacity(s, c, Ba);
    switch (surfaceBlend) {
    case 2:
        // The opacities multiply as well: 0.5 and 0.6 give 0.3, hence a transparent weight of 0.7.
        result = (B * A) + s.transparent() * (1.0f - Ba * Aa);
        break;
    case 3:
        result = (B + A) + s.transparent() * (1.0f - Ba - Aa);
        break;
    case 4:
        // A shows only through what B leaves open. With Ba = 0.6 and Aa = 0.5 the transparent
        // weight is 1 - 0.6 - 0.4 * 0.5 = 0.2, an opacity of 0.8.
        result = (B + A * (1.0f - Ba)) + s.transparent() * (1.0f - Ba - (1.0f - Ba) * Aa);
        break;
    case 5:
        result = (B - A) + s.transparent() * (1.0f - Ba + Aa);
        break;
    }
}

RayShaderMerge::RayShaderMerge(RayMaterial* first, RayMaterial* second, int32_t mergeOperation)
    : first(first), second(second), mergeOperation(mergeOperation)
{}

// Modes 0 and 1 hand result directly to one input, which keeps its lighting terms and channel
// routing. Modes 2 to 7 flatten both inputs to a colour and an opacity first, so only those
// numbers survive. A null input simply contributes nothing.
void RayShaderMerge::shade(IShading& s, Closure& result) const
{
    if (mergeOperation == 0) {
        if (second)
            second->shade(s, result);
        return;
    }
    if (mergeOperation == 1) {
        if (first)
            first->shade(s, result);
        return;
    }
    // The digits follow the formulas below: c1, col1 and a1 belong to first, c0, col0 and a0 to
    // second.
    Closure c1 = s.emptyClosure();
    Closure c0 = s.emptyClosure();
    if (first)
        first->shade(s, c1);
    if (second)
        second->shade(s, c0);
    float a1 = 0.0f, a0 = 0.0f;
    const Vec3f col1 = evaluateWithOpacity(s, c1, a1);
    const Vec3f col0 = evaluateWithOpacity(s, c0, a0);
    Vec3f color;
    float alpha;
    switch (mergeOperation) {
    case 2:
        color = col1 + col0 * (1.0f - a1);
        // First over second: with a1 = 0.6 and a0 = 0.5 the opacity is 0.6 + 0.4 * 0.5 = 0.8.
        alpha = a1 + (1.0f - a1) * a0;
        break;
    case 3:
        // Second is kept only where first is not: a1 = 1 removes it entirely.
        color = col0 * (1.0f - a1);
        alpha = (1.0f - a1) * a0;
        break;
    case 4:
        // The reverse of the case above: second is kept only where first covers it.
        color = col0 * a1;
        alpha = a1 * a0;
        break;
    case 5:
        color = col1 + col0;
        alpha = a1 + a0;
        break;
    case 6:
        color = maxOf(col1, col0);
        alpha = std::max(a1, a0);
        break;
    case 7:
        color = minOf(col1, col0);
        alpha = std::min(a1, a0);
        break;
    default:
        // An unknown operation adds nothing, although both inputs have been shaded by now.
        return;
    }
    // Added to what result already holds, whereas RayShaderBlend replaces it.
    result += color;
    result += s.transparent() * (1.0f - alpha);
}

RayShaderNoOP::RayShaderNoOP(RayMaterial* next) : next(next) {}

// Adds no term of its own; it only keeps the chain connected.
void RayShaderNoOP::shade(IShading& s, Closure& result) const
{
    if (next)
        next->shade(s, result);
}

RayShaderWireframe::RayShaderWireframe(int32_t operation, const Vec3f& lineColor, float lineWidth, RayMaterial* next)
    : operation(operation), lineColor(lineColor), lineWidth(lineWidth), next(next)
{}

void RayShaderWireframe::shade(IShading& s, Closure& result) const
{
    if (next)
        next->shade(s, result);
}

} // namespace Ray
} // namespace Ambrel
