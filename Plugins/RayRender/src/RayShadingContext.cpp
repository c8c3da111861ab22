/*
 * Provides the services that materials call while shading one hit: building closures, sampling
 * images, tracing further rays and evaluating closures to a colour. Closure nodes and copied
 * contexts are placed in the ray's arena, so they are valid only as long as its memory is. The
 * accumulator pixel in the shared state is scratch space for both sampleTextureClosure() and
 * evaluate(); each copies its result out before returning, because the next call overwrites the
 * pixel. Channel maps link the two: they say which channels a closure's three weights were read
 * from and are written to.
 */
#include <RayRender/RayShadingContext.h>

#include <RayRender/RayRender.h>

#include <Norv/Image/Iop.h>
#include <Ray/qnRayBRDF.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <memory>

namespace Ambrel {
namespace Ray {

using Norv::Image::Pixel;
using Quennel::Ray::BRDFList;
using Quennel::Ray::ChannelMap;
using Quennel::Ray::Intersection;
using Quennel::Ray::MemoryArena;

namespace {

// A channel value of a pixel; channel numbers outside the pixel read 0.
float channelValue(const Pixel& p, int32_t channel)
{
    return channel >= 0 && channel <= Norv::Image::Chan_Max ? p.chan[channel] : 0.0f;
}

// Nothing here runs the object's destructor, so a T that owned memory outside the arena would leak
// it. The place is 16-aligned, which is also the strictest alignment T may need.
template <typename T, typename... Args> T* makeInArena(MemoryArena& arena, Args&&... args)
{
    return new (arenaAllocateAligned(arena, sizeof(T))) T(std::forward<Args>(args)...);
}

} // namespace

void* arenaAllocateAligned(MemoryArena& arena, uint64_t size)
{
    // Requests are multiples of 8 and blocks start 64-aligned: the start is 8-aligned, and
    // 8 spare bytes give a 16-aligned place in every case.
    const uint64_t rounded = ((size + 7) & ~uint64_t(7)) + 8;
    char* p = static_cast<char*>(arena.allocate(rounded));
    // An 8-aligned start is either on a 16-byte boundary or 8 past one. A size of 20 asks for 24 +
    // 8 = 32 bytes, so after the shift 24 are left, still enough.
    if (reinterpret_cast<uintptr_t>(p) & 15)
        p += 8;
    return p;
}

// Answers a second context for the same hit with other texture coordinates; this one stays
// unchanged. The state is copied member by member, so its pointers still lead to the same
// accumulator, ignore list and random source.
Quennel::Ray::IShading* ShadingContext::withTextureCoordinates(const TextureCoordinates& coordinates)
{
    MemoryArena& arena = *m_state->arena;
    Intersection* hitCopy = makeInArena<Intersection>(arena, hit());
    ShadingState* stateCopy = makeInArena<ShadingState>(arena, *m_state);
    stateCopy->hit = hitCopy;
    // Without this flag samplePixel() would ignore u and v and read the image's corner without a
    // filter.
    hitCopy->flags |= Intersection::hasTextureCoordinates;
    hitCopy->textureCoordinates = coordinates.uv;
    hitCopy->textureCoordinatesDx = coordinates.uvDx;
    hitCopy->textureCoordinatesDy = coordinates.uvDy;
    return makeInArena<ShadingContext>(arena, stateCopy);
}

// Has the arena but no node, unlike the plain Closure() that refraction() answers, which is given
// neither.
Closure ShadingContext::emptyClosure() { return Closure(*m_state->arena, nullptr); }

Closure ShadingContext::solidColor(const Vec3f& color)
{
    return Closure(*m_state->arena, Quennel::Ray::makeSolidColor(*m_state->arena, color));
}

Closure ShadingContext::diffuse(const Vec3f& n)
{
    return Closure(*m_state->arena, Quennel::Ray::makeLambertian(*m_state->arena, n));
}

Closure ShadingContext::phong(const Vec3f& n, float exponent)
{
    return Closure(*m_state->arena, Quennel::Ray::makePhong(*m_state->arena, n, exponent));
}

Closure ShadingContext::reflection(const Vec3f& n, float parameter)
{
    // Takes the geometric normal from the hit besides the shading normal passed in, since the two
    // can differ.
    return Closure(*m_state->arena, Quennel::Ray::makeReflection(*m_state->arena, n, hit().geometricNormal, parameter));
}

Closure ShadingContext::refraction(const Vec3f&, float) { return Closure(); }

Closure ShadingContext::transparent()
{
    return Closure(*m_state->arena, Quennel::Ray::makeLeaf(*m_state->arena, Quennel::Ray::BRDFKind::Transparent));
}

Closure ShadingContext::emission()
{
    return Closure(*m_state->arena, Quennel::Ray::makeLeaf(*m_state->arena, Quennel::Ray::BRDFKind::Emission));
}

Closure ShadingContext::holdout()
{
    return Closure(*m_state->arena, Quennel::Ray::makeLeaf(*m_state->arena, Quennel::Ray::BRDFKind::Holdout));
}

Closure ShadingContext::withChannels(const ChannelMap* map, const Closure& closure)
{
    return closure.withChannels(map);
}

// Null without an engine or when the engine keeps no statistics; the sampling methods pass it on
// to their timer as it is.
int64_t* ShadingContext::textureTimer() const
{
    RenderStatistics* s = m_state->engine ? m_state->engine->statisticsFor() : nullptr;
    return s ? &(*s)[StatTextureSampling] : nullptr;
}

// Converts u and v from fractions of the image's box to pixels, works out the filter footprint and
// samples. The channel list is needed for the texture cache only; with a count of 0 the image is
// sampled directly.
void ShadingContext::samplePixel(Norv::Image::Iop* image, const TextureOptions* options, float u, float v, Pixel& pixel,
                                 const Norv::Image::Channel* channels, int count)
{
    const float x = static_cast<float>(image->x()), y = static_cast<float>(image->y());
    const int W = image->r() - image->x(), H = image->t() - image->y();
    float a, b, c, d;
    if (options && (options->flags & TextureOptions::hasDerivatives)) {
        a = options->dudx * W;
        b = options->dvdx * H;
        c = options->dudy * W;
        d = options->dvdy * H;
    } else {
        // Without derivatives from the caller, those of the hit's coordinates are used, scaled to
        // pixels by the box in the same way.
        a = W * textureCoordinatesDx().x;
        b = H * textureCoordinatesDx().y;
        c = W * textureCoordinatesDy().x;
        d = H * textureCoordinatesDy().y;
    }
    // The footprint is the larger change over one step in either screen direction. With W = 200,
    // du/dx = 0.01 and du/dy = 0.005 give 2 and 1 pixels, so fw is 2. The absolute values make
    // mirrored coordinates work.
    const float fw = std::max(std::fabs(a), std::fabs(c));
    const float fh = std::max(std::fabs(b), std::fabs(d));
    const bool mapped = hit().flags & Intersection::hasTextureCoordinates;
    // For a box starting at x = 10 with W = 200, u = 0.25 lands at 60. A hit without coordinates
    // reads the box's corner.
    const float cx = mapped ? x + W * u : x, cy = mapped ? y + H * v : y;
    Norv::Image::Filter* filter = mapped ? m_state->filter : nullptr;
    const RayTexture* texture = count > 0 && m_state->textures && m_state->textureCache
                                    ? m_state->textureCache->find(*m_state->textures, image)
                                    : nullptr;
    // The cache may hold no texture for this image; the image then answers for itself.
    if (texture)
        texture->sample(cx, cy, fw, fh, filter, channels, count, pixel);
    else
        image->sample(cx, cy, fw, fh, filter, pixel);
}

void ShadingContext::sampleTexture(Vec3f& color, Norv::Image::Iop* image, const TextureOptions* options, float u,
                                   float v)
{
    ScopedTimer timer(textureTimer());
    // Returns before alphaOut is touched, so the caller's starting value stands.
    if (!image) {
        color = Vec3f();
        return;
    }
    const bool wantsAlpha = options && (options->flags & TextureOptions::wantsAlpha);
    // A pixel is 4 KB: a local one, zeroed on every call, only without the context's.
    std::unique_ptr<Pixel> local;
    if (!m_state->texturePixel)
        local = std::make_unique<Pixel>();
    Pixel& pixel = m_state->texturePixel ? *m_state->texturePixel : *local;
    // Set on every call, because the context's pixel is reused.
    pixel.interestRatchet = m_state->interestRatchet;
    // Made once: a set is 1024 bits to fill.
    static const Norv::Image::ChannelSet rgb(Norv::Image::Mask_RGB), rgba(Norv::Image::Mask_RGBA);
    // Alpha stands last, so that a count of 3 leaves it out.
    static const Norv::Image::Channel listed[] = {Norv::Image::Chan_Red, Norv::Image::Chan_Green,
                                                  Norv::Image::Chan_Blue, Norv::Image::Chan_Alpha};
    pixel.channels = wantsAlpha ? rgba : rgb;
    samplePixel(image, options, u, v, pixel, listed, wantsAlpha ? 4 : 3);
    color = Vec3f(pixel.chan[1], pixel.chan[2], pixel.chan[3]);
    // An image without an alpha channel counts as opaque.
    if (wantsAlpha && options->alphaOut)
        *options->alphaOut = image->channels().contains(Norv::Image::Chan_Alpha) ? pixel.chan[4] : 1.0f;
}

// Unlike sampleTexture(), which answers three colours, this samples into the accumulator and adds
// every planned channel group to result as a routed solid colour.
void ShadingContext::sampleTextureClosure(Closure& result, Norv::Image::Iop* image, const TextureOptions* options,
                                          float u, float v)
{
    ScopedTimer timer(textureTimer());
    if (!image)
        return;
    const bool wantsAlpha = options && (options->flags & TextureOptions::wantsAlpha);
    Pixel& accumulator = *m_state->accumulator;
    const std::vector<Norv::Image::Channel>* listed = m_state->accumulatorChannels;
    // Without a channel list the count is 0, which makes samplePixel() bypass the texture cache.
    samplePixel(image, options, u, v, accumulator, listed ? listed->data() : nullptr,
                listed ? static_cast<int>(listed->size()) : 0);
    // The values are copied into closure weights here, so a later evaluate() may clear the
    // accumulator.
    result += closureFromPixel(accumulator);
    if (wantsAlpha && options->alphaOut)
        *options->alphaOut = image->channels().contains(Norv::Image::Chan_Alpha) ? accumulator.chan[4] : 1.0f;
}

// Makes one solid colour for each channel triple. A map of channels 5, 6 and 7 takes its weights
// from those three, and evaluate() adds them back to the same three.
Closure ShadingContext::closureFromPixel(const Pixel& pixel)
{
    Closure sum;
    if (const ChannelGroupList* groups = m_state->colourGroups) {
        // Bounded by the size of the maps array, whatever count says.
        const uint32_t count = std::min(groups->count, ChannelGroupList::kCapacity);
        for (uint32_t i = 0; i < count; ++i) {
            const ChannelMap* m = groups->maps[i];
            if (!m)
                continue;
            sum += withChannels(m, solidColor(channelValue(pixel, m->channels[0]), channelValue(pixel, m->channels[1]),
                                              channelValue(pixel, m->channels[2])));
        }
    }
    // Without any triple the result is still a closure of this arena: an empty one.
    return sum.isNull() ? emptyClosure() : sum;
}

Closure ShadingContext::makeClosure(Quennel::Ray::ClosureNode* node) { return Closure(*m_state->arena, node); }

// Answers whether a ray from the given origin hits anything between tMin and tMax. Options replace
// both default limits together, so a caller that passes them must fill in both.
bool ShadingContext::trace(const Vec3f& origin, const Vec3f& direction, const TraceOptions* options)
{
    Quennel::Ray::RaySegment ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.tMin = options ? options->tMin : 0.0001f;
    ray.tMax = options ? options->tMax : 1000.0f;
    // The same time as the hit keeps moving objects where this ray saw them; the depth counts one
    // more level.
    ray.time = hit().time;
    ray.depth = hit().depth + 1;
    // The ray must not hit the primitive it starts on.
    Quennel::Ray::IgnoreList& ignore = *m_state->shaderIgnoreList;
    // The list is shared by the state and overwritten on each call; it holds just the current
    // primitive.
    ignore.hashes[0] = hit().primitiveHash;
    ignore.count = 1;
    float* distance = options ? options->hitDistance : nullptr;
    // A caller that wants the distance gets a camera ray, one that only asks whether something is
    // in the way a shadow ray.
    ray.kind = distance ? Quennel::Ray::kCameraRayName : Quennel::Ray::kShadowRayName;
    // Without an engine the answer is false and the distance is not written.
    return m_state->engine && m_state->engine->intersectForShader(ray, &ignore, distance);
}

// Flattens a closure to the colour of channels 1 to 3 and, on request, an opacity. It clears and
// refills the accumulator, so values sampled there earlier are lost.
Vec3f ShadingContext::evaluate(const Closure& closure, const EvaluateOptions* options)
{
    const bool wantsOpacity = options && (options->flags & EvaluateOptions::wantsOpacity) && options->opacityOut;
    if (closure.empty()) {
        // An empty closure is fully clear, whereas a filled one without a transparent term counts
        // as opaque below.
        if (wantsOpacity)
            *options->opacityOut = 0.0f;
        return Vec3f();
    }
    BRDFList list;
    list.build(closure, *m_state->arena);
    if (wantsOpacity) {
        float opacity = 1.0f;
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.brdfs[i]->flags() == 32) {
                // A transparent weight of 0.25 gives an opacity of 0.75. Only the first match
                // counts, and only its x, as the shaders weight all three components alike.
                opacity = 1.0f - list.weights[i].x;
                break;
            }
        *options->opacityOut = opacity;
    }
    Pixel& acc = *m_state->accumulator;
    // Starts at channel 1: channel 0 is not cleared, and what a map sends there does not reach the
    // answer.
    std::fill(acc.chan + 1, acc.chan + Norv::Image::Chan_Max + 1, 0.0f);
    for (uint32_t i = 0; i < list.count; ++i) {
        // Entries without this bit add no colour here, though the opacity loop above has looked at
        // them too.
        if (!(list.brdfs[i]->flags() & 256))
            continue;
        const Vec3f& w = list.weights[i];
        const ChannelMap* m = list.channelMaps[i];
        for (int k = 0; k < 3; ++k) {
            // Without a map the weights go to channels 1, 2 and 3. Entries that share a channel
            // add up, and numbers outside the pixel are dropped.
            const int32_t channel = m ? m->channels[k] : k + 1;
            if (channel >= 0 && channel <= Norv::Image::Chan_Max)
                acc.chan[channel] += w[k];
        }
    }
    return Vec3f(acc.chan[1], acc.chan[2], acc.chan[3]);
}

// Compares against the type of the ray that made this hit, not of rays sent by trace().
bool ShadingContext::isRayType(const char* name) const { return Quennel::Ray::isRayTypeName(hit().rayType, name); }

// The nine overloads pair results of one, two or three components with inputs of one, two or
// three; r receives the result and the name selects the noise.
void ShadingContext::noise(float& r, const char* n, const float& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(float& r, const char* n, const Vec2f& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(float& r, const char* n, const Vec3f& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(Vec2f& r, const char* n, const float& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(Vec2f& r, const char* n, const Vec2f& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(Vec2f& r, const char* n, const Vec3f& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(Vec3f& r, const char* n, const float& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(Vec3f& r, const char* n, const Vec2f& in) { Quennel::Ray::noiseByName(r, n, in); }
void ShadingContext::noise(Vec3f& r, const char* n, const Vec3f& in) { Quennel::Ray::noiseByName(r, n, in); }

// The three overloads differ only in the seed's size. Each also uses the state's random source,
// which copied contexts share.
void ShadingContext::sampleDistribution(SamplePattern& p, const char* name, const float& seed)
{
    Quennel::Ray::sampleDistributionByName(p, name, seed, *m_state->random);
}

void ShadingContext::sampleDistribution(SamplePattern& p, const char* name, const Vec2f& seed)
{
    Quennel::Ray::sampleDistributionByName(p, name, seed, *m_state->random);
}

void ShadingContext::sampleDistribution(SamplePattern& p, const char* name, const Vec3f& seed)
{
    Quennel::Ray::sampleDistributionByName(p, name, seed, *m_state->random);
}

} // namespace Ray
} // namespace Ambrel
