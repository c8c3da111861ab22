// The row engine: stochastic camera samples per pixel, each traced through the scene with
// a small explicit ray stack (shading, lights with shadow and transmission rays, one mirror
// bounce, transparency), composited over the background with depth and the passes.
#include <RayRender/RayRender.h>
#include <RayRender/RayShadingContext.h>

#include <Norv/Image/Row.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Ambrel {
namespace Ray {

using namespace Norv::Image;
using Quennel::Ray::BRDFList;
using Quennel::Ray::Closure;
using Quennel::Ray::Intersection;
using Quennel::Ray::RayDifferential;
using Quennel::Ray::RaySegment;

namespace {

// The kind decides what a hit does: a ShadowRay is blocked by the first one, a TransmissionRay may
// go on through it, and only CameraRay and TransparentRay hits set depth and the geometric passes.
enum RayKind { CameraRay = 0, ShadowRay = 1, ReflectionRay = 4, TransparentRay = 6, TransmissionRay = 7 };
enum BrdfFlag {
    FlagReflection = 1,
    FlagLambertian = 4,
    FlagPhong = 16,
    FlagTransparent = 32,
    FlagEmission = 64,
    FlagHoldout = 128,
    FlagSolidColor = 256
};
// The entries that lights shine on: Lambertian and Phong.
constexpr int kLitMask = 28;

bool isZero(const Vec3f& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// Null when no statistics are kept; the timers are then built on a null counter.
int64_t* counter(RenderStatistics* stats, int which) { return stats ? &(*stats)[which] : nullptr; }

void addAt(const Quennel::Ray::ChannelMap* map, const Vec3f& value, Pixel& sums)
{
    const int rgb[3] = {Chan_Red, Chan_Green, Chan_Blue};
    const int* channels = map ? map->channels : rgb;
    // Channel numbers of 0 or out of range are skipped, so a map may leave out single components.
    // Without a map the value goes to red, green and blue.
    const float v[3] = {value.x, value.y, value.z};
    for (int i = 0; i < 3; ++i)
        if (channels[i] > 0 && channels[i] <= Chan_Max)
            sums.chan[channels[i]] += v[i];
}

bool anySet(const int* channels) { return channels[0] != 0 || channels[1] != 0 || channels[2] != 0; }

// The hit's surface data from the ray carried into the instance's object space.
void interpolateHit(const RayDifferential& ray, Intersection& hit)
{
    auto toObject = [&hit](const RaySegment& s) {
        RaySegment o = s;
        o.origin = hit.worldToObject.transformPoint(s.origin);
        o.direction = hit.worldToObject.transformVector(s.direction);
        return o;
    };
    hit.instance->shape()->interpolate(toObject(ray.ray), toObject(ray.rayDx), toObject(ray.rayDy), hit);
}

// Whether the ray runs along the face normal of the hit.
bool facing(const Intersection& hit, const Vec3f& direction) { return dot(hit.geometricNormal, direction) > 0.0f; }

// A continuation's hit of the instance it left, no farther than just past the surface left and
// facing the same way, is that surface again in a neighbouring triangle's tolerance strip; the
// far side of a thin shell faces the other way and counts.
bool sameSurface(const Quennel::Ray::IInstance* left, float until, bool leftFacing, const Intersection& hit, float d,
                 const Vec3f& direction)
{
    return left && hit.instance == left && d <= until && facing(hit, direction) == leftFacing;
}

void prepareHit(Intersection& hit, RayDifferential& ray)
{
    // insertIgnored() drops a hash when the list is full, and a ray sent again could then meet the
    // same primitive for ever. Emptying the list is paired with a small step forward, which leaves
    // the surfaces already passed behind the start.
    if (ray.ignoreList.count >= 16) {
        ray.ignoreList.count = 0;
        ray.ray.tMin = RayRender::advanceFloat(ray.ray.tMin, 0.0005f);
    }
    hit.time = ray.ray.time;
    hit.depth = ray.ray.depth;
    hit.rayType = ray.ray.kind;
    // The hit refers to the ray's own list, so hashes inserted after a hit count when the same ray
    // is sent again.
    hit.ignoreList = &ray.ignoreList;
    hit.flags = 0;
    // A mesh without texture coordinates or normals leaves their differentials as they are:
    // the last hit's would set this one's texture footprint (and a mirror's spread), so that
    // a pixel would depend on what its render thread met before.
    hit.textureCoordinatesDx = hit.textureCoordinatesDy = Quennel::Ray::Vec4f();
    hit.normalDx = hit.normalDy = Vec3f();
}

} // namespace

float RayRender::advanceFloat(float v, float step)
{
    // No step moves an infinity or NaN; one of the other sign would make the sum NaN once the
    // doubled step overflows.
    if (!std::isfinite(v))
        return v;
    // The step doubles until it is large enough to change the float. At v = 100000 neighbouring
    // floats lie 0.0078125 apart, so a step of 0.001 is lost, as is 0.002, and 0.004 moves to the
    // next float. A negative step moves down in the same way.
    float h = step;
    for (int i = 0; i < 300; ++i) {
        const float next = v + h;
        if (next != v)
            return next;
        h *= 2.0f;
    }
    return v;
}

void RayRender::insertIgnored(Quennel::Ray::IgnoreList& list, uint32_t hash)
{
    if (list.count >= 16)
        return;
    // Keeps the hashes in ascending order: 5 put into {3, 9} finds place 1, 9 moves up, and the
    // list is {3, 5, 9}. A hash already present is stored a second time.
    uint32_t at = 0;
    while (at < list.count && list.hashes[at] < hash)
        ++at;
    for (uint32_t i = list.count; i > at; --i)
        list.hashes[i] = list.hashes[i - 1];
    list.hashes[at] = hash;
    ++list.count;
}

void RayRender::addUnlit(const BRDFList& list, const int32_t* flags, int mask, const Vec3f& weight, Pixel& sums)
{
    for (uint32_t e = 0; e < list.count; ++e)
        if (flags[e] & mask)
            addAt(list.channelMaps[e], list.weights[e] * weight, sums);
}

void RayRender::addLit(const Vec3f& wo, const Vec3f& wi, const BRDFList& list, const int32_t* flags, int mask,
                       const Vec3f& contribution, Pixel& sums)
{
    // Unlike addUnlit(), each entry is evaluated for the view and light directions; contribution
    // already holds the light's colour, its visibility and the weight of the path.
    for (uint32_t e = 0; e < list.count; ++e)
        if (flags[e] & mask)
            addAt(list.channelMaps[e], list.brdfs[e]->evaluate(wo, wi) * list.weights[e] * contribution, sums);
}

void RayRender::assignAOVChannels(int kind, BRDFList& list) const
{
    for (uint32_t e = 0; e < list.count; ++e) {
        // A map other than the default colour one was chosen earlier and is kept.
        if (list.channelMaps[e] && list.channelMaps[e] != colourMap_)
            continue;
        const int f = list.brdfs[e]->flags();
        // The first match wins: an entry flagged both Lambertian and Phong goes to the diffuse
        // pass if that has channels, else to the specular one. Rays of other kinds leave the maps
        // alone.
        if (kind == CameraRay) {
            if ((f & FlagLambertian) && anySet(aov_[AovDirectDiffuse]))
                list.channelMaps[e] = aovMaps_[0];
            else if ((f & FlagPhong) && anySet(aov_[AovDirectSpecular]))
                list.channelMaps[e] = aovMaps_[1];
            else if ((f & FlagEmission) && anySet(aov_[AovEmissive]))
                list.channelMaps[e] = aovMaps_[3];
        } else if (kind == ReflectionRay) {
            if ((f & (FlagLambertian | FlagPhong | FlagEmission | FlagSolidColor)) && anySet(aov_[AovReflection]))
                list.channelMaps[e] = aovMaps_[2];
        }
    }
}

Vec3f RayRender::motionVectorAt(const Intersection& hit) const
{
    float t = hit.time;
    // Takes the first offset later than the hit. With offsets 0, 0.5 and 1, a hit at 0.5 uses 1,
    // while a hit at 1 finds none later and keeps its own time.
    for (float offset : timeOffsets_)
        if (offset > hit.time) {
            t = offset;
            break;
        }
    const Quennel::Ray::Vec2f m = camera_->motionVector(hit, t);
    return Vec3f(m.x, m.y, 0.0f);
}

void RayRender::engine(int y, int x, int r, ChannelSet channels, Row& row)
{
    // Must come before the context is used: it wires up this thread's states and clears its
    // counters if the context is not yet prepared.
    initialize();
    RenderContext& c = *contextFor();
    RenderStatistics* stats = verbose_ ? &c.statistics : nullptr;
    ScopedTimer timer(counter(stats, StatRender));
    if (stats) {
        (*stats)[StatLines] += 1;
        (*stats)[StatPixels] += r - x;
    }
    if (Iop* bg = iop(0))
        bg->get(y, x, r, channels, row);
    else
        row.erase(channels);
    // The row already holds the background, or zeros without an input, and is left at that.
    if (aborted() || !camera_)
        return;
    Row work(x, r);
    // Pixels are composited in a copy, so that an abort halfway through leaves the background in
    // row rather than a partly rendered line.
    work.copy(row, channels, x, r);
    const std::vector<Channel> colour = (colourChannels_ & channels).toVector();
    const std::vector<Channel> aov = (aovChannels_ & channels).toVector();

    InterestRatchet ratchet;
    // The ratchet lives on this call's stack while the context outlasts it, so these pointers have
    // to be set anew on every call.
    c.stateA.interestRatchet = &ratchet;
    c.stateB.interestRatchet = &ratchet;
    c.accumulator.interestRatchet = &ratchet;
    c.accumulator.channels = colourGroups_.channels;
    c.accumulatorChannels = colourGroups_.channels.toVector();

    // The upper limit matches rowAngles below, which has room for two angles for each of 67
    // samples.
    const int n = std::min(std::max(stochastic_samples_, 1), 67);
    const float weight = 1.0f / static_cast<float>(n);
    const float timeStep = shutterSpan_ / static_cast<float>(n);
    const float* jitter = jitter_array(n);
    // Set once for the row, since traceSample() does not set it; traceTransmission() sets that of
    // hitB itself.
    c.hitA.epsilon = triangleEpsilon_;
    Pixel& sums = c.pixel;
    sums.interestRatchet = &ratchet;
    // The pointers stand in the same order as the channels in colour and aov, so one index serves
    // both when a pixel is written.
    std::vector<float*> colourOut, aovOut;
    for (Channel ch : colour)
        colourOut.push_back(work.writable(ch));
    for (Channel ch : aov)
        aovOut.push_back(work.writable(ch));

    // The still lat-long camera's angles: a row's polar ones here, the columns' azimuths
    // tabulated once; the same sums as the samples below, so the same rays.
    const auto* latLong = dynamic_cast<const RayCameraSpherical*>(camera_.get());
    const SinCos* columns = latLong ? latLong->columnAngles(n, jitter) : nullptr;
    SinCos rowAngles[2 * 67];
    if (columns)
        for (int i = 0; i < n; ++i) {
            // jitter has three values per sample, with x at offset 1 and y at offset 2. The second
            // angle lies one weight further on, matching the dy given to the general camera path.
            const float sy = static_cast<float>(y) + jitter[3 * i + 2];
            rowAngles[2 * i] = latLong->polar(sy);
            rowAngles[2 * i + 1] = latLong->polar(sy + weight);
        }

    // The set's walk bit by bit, once a row rather than once a pixel.
    const std::vector<Channel> cleared = channels.toVector();
    for (int px = x; px < r; ++px) {
        // The table covers columns 0 to width - 1, with two angles per sample: for n = 4, column 5
        // starts at entry 40. Columns outside it go through generateRay() with a camera sample.
        const SinCos* columnAngles =
            columns && px >= 0 && px < latLong->width ? columns + static_cast<size_t>(px) * n * 2 : nullptr;
        sums.channels = channels;
        for (Channel ch : cleared)
            sums.chan[ch] = 0.0f;
        // Alpha and depth are summed even when they were not asked for, so they need clearing
        // apart from the requested channels.
        sums.chan[0] = sums.chan[Chan_Alpha] = sums.chan[Chan_Z] = 0.0f;
        for (int i = 0; i < n; ++i) {
            // Without a shutter every sample is at time 0, whatever its random offset.
            const float u = timeStep != 0.0f ? p_random(px, y, i) : 0.0f;
            Quennel::Ray::CameraSample s;
            s.x = static_cast<float>(px) + jitter[3 * i + 1];
            s.y = static_cast<float>(y) + jitter[3 * i + 2];
            s.dx = s.dy = weight;
            s.weight = weight;
            // Each sample gets its own slice of the shutter. With a span of 0.5 and n = 4 a slice
            // is 0.125 long, and sample 2 with u = 0.5 falls at 0.3125.
            s.time = (u + static_cast<float>(i)) * timeStep;
            if (columnAngles)
                latLong->generateRay(rowAngles[2 * i], rowAngles[2 * i + 1], columnAngles[2 * i],
                                     columnAngles[2 * i + 1], s.time, weight, c.rayStack[0]);
            else
                camera_->generateRay(s, c.rayStack[0]);
            // A camera ray has left no surface. An instance remaining from the previous sample
            // could make sameSurface() pass over a real hit.
            c.leftInstance[0] = nullptr;
            // The BRDF lists of a sample are built in this arena, so nothing from one sample may
            // be held on to in the next.
            c.arena.reset();
            if (!traceSample(c, sums))
                return;
        }
        // A light whose shadow channel is alpha adds its mask on top of the coverage: alpha
        // past 1 would take more than the whole background away and leave colours negative.
        float& alpha = sums.chan[Chan_Alpha];
        alpha = std::min(std::max(alpha, 0.0f), 1.0f);
        const float a = alpha;
        // The sums are already weighted by coverage, so only the background is scaled: 0.8 behind
        // an alpha of 0.25 with a sum of 0.1 gives 0.7.
        for (size_t k = 0; k < colour.size(); ++k)
            colourOut[k][px] = colourOut[k][px] * (1.0f - a) + sums.chan[colour[k]];
        // Passes replace the background's values instead of blending with them; where next to
        // nothing was hit the background's stay.
        if (a > 1e-4f)
            for (size_t k = 0; k < aov.size(); ++k)
                aovOut[k][px] = sums.chan[aov[k]];
    }
    row.copy(work, channels, x, r);
}

// Follows one sample until its ray stack is empty and adds the result to sums. In the loop,
// setting n to used drops the current ray, while a plain continue sends the same ray again with
// its longer ignore list. Returns false only on an abort, when sums is incomplete.
bool RayRender::traceSample(RenderContext& c, Pixel& sums)
{
    RenderStatistics* stats = verbose_ ? &c.statistics : nullptr;
    ScopedTimer traceTimer(counter(stats, StatRayTrace));
    RayDifferential* stack = c.rayStack;
    ShadingState& state = c.stateA;
    Intersection& hit = c.hitA;
    float a = 0.0f, z = 0.0f;
    Vec3f aovPosition, aovNormal, aovMotion;
    // Read before the loop, because the first continuation ray is written over stack[0].
    const float w0 = stack[0].weight.x;
    int n = 1;
    while (n > 0) {
        RayDifferential& ray = stack[n - 1];
        const int used = n - 1;
        if (isZero(ray.weight)) {
            n = used;
            continue;
        }
        prepareHit(hit, ray);
        float d = ray.ray.tMax;
        bool found;
        {
            ScopedTimer t(counter(stats, StatIntersection));
            found = scene_->intersect(ray.ray, &d, &hit);
        }
        if (!found) {
            n = used;
            continue;
        }
        // Has to precede every continue that sends the ray again, or it would find this primitive
        // once more.
        insertIgnored(ray.ignoreList, hit.primitiveHash);
        hit.incidentDirection = normalize(ray.ray.direction);
        {
            ScopedTimer t(counter(stats, StatInterpolation));
            interpolateHit(ray, hit);
        }
        if (sameSurface(c.leftInstance[used], c.leftUntil[used], c.leftFacing[used], hit, d, ray.ray.direction))
            continue; // the surface just passed: the same ray again, past it
        hit.rasterPosition = cameraProjectsToZero_
                                 ? Quennel::Ray::Vec2f(0.0f, 0.0f)
                                 : camera_->project(hit.objectToWorld.transformPoint(hit.objectPosition), hit.time);
        const Vec3f V = -hit.incidentDirection;

        // prepareContext() pointed the state at the bottom of the stack; the shader needs the ray
        // being traced now.
        state.currentRay = &ray;
        ShadingContext shading(&state);
        Closure closure = shading.emptyClosure();
        {
            ScopedTimer t(counter(stats, StatShading));
            hit.instance->material()->shade(shading, closure);
        }
        if (aborted())
            return false;
        if (closure.empty())
            continue; // the same ray again, past this surface

        // Once the hit lies clearly beyond the ray's start, older hashes are dropped: with tMin =
        // 1 and d = 5 only this primitive stays. With d = 1.0005 the list is kept, so that
        // surfaces lying together are not met again in turn.
        if (advanceFloat(ray.ray.tMin, 0.001f) < d) {
            ray.ignoreList.count = 0;
            insertIgnored(ray.ignoreList, hit.primitiveHash);
        }
        const int kind = ray.ray.kind;
        // Depth is stored as 1 / d, so nearer means larger: a hit at 2 gives 0.5 and replaces the
        // 0.25 of a hit at 4. The passes are taken from the same hit.
        if ((kind == CameraRay || kind == TransparentRay) && 1.0f / d > z) {
            z = 1.0f / d;
            aovPosition = hit.position;
            aovNormal = hit.normal;
            aovMotion = motion_vector_type_ != 0 ? motionVectorAt(hit) : Vec3f();
        }
        BRDFList list;
        {
            ScopedTimer t(counter(stats, StatBRDFBuilding));
            list.build(closure, c.arena);
        }
        if (output_shader_vectors_)
            assignAOVChannels(kind, list);
        int32_t flags[BRDFList::kCapacity];
        int32_t anyFlags = 0;
        for (uint32_t e = 0; e < list.count; ++e)
            anyFlags |= flags[e] = list.brdfs[e]->flags();
        // These entries need no light, and are added before the holdout test, so a holdout surface
        // still shows them.
        if (anyFlags & FlagSolidColor)
            addUnlit(list, flags, FlagSolidColor, ray.weight, sums);

        bool holdout = false;
        float holdoutT = 0.0f;
        bool transparentFound = false;
        for (uint32_t e = 0; e < list.count; ++e) {
            const int f = flags[e];
            holdout = holdout || (f & FlagHoldout);
            if (f == FlagTransparent && !transparentFound) {
                transparentFound = true;
                holdoutT = list.weights[e].x;
            }
        }
        if (holdout) {
            // A holdout adds coverage without colour and ends the ray: with a transparent weight
            // of 0.3 it adds 0.7, which later takes that much of the background away. Without a
            // transparent entry it adds 1.
            a += 1.0f - holdoutT;
            n = used;
            continue;
        }

        if (!lights_.empty()) {
            ScopedTimer t(counter(stats, StatBRDFLighting));
            if (anyFlags & FlagEmission)
                addUnlit(list, flags, FlagEmission, ray.weight, sums);
            const Quennel::Ray::RenderSettings* receiving = hit.instance->renderSettings();
            for (const auto& light : lights_) {
                Vec3f L, Ldx, Ldy;
                float distance = 0.0f;
                const Vec3f colourIn = light->illuminate(hit, L, Ldx, Ldy, distance);
                if (isZero(colourIn) || dot(L, hit.normal) <= 0.0f)
                    continue;
                Vec3f v(1.0f, 1.0f, 1.0f);
                bool traced = false;
                // A light with a mask channel is traced even if it casts no shadows. The ray uses
                // the entry just above the top of the stack, hence the test for room.
                if ((light->castsShadows() || light->shadowChannel != 0) && receiving->receivesShadows &&
                    n < RenderContext::kRayStackSize) {
                    RayDifferential& s = stack[n];
                    c.leftInstance[n] = nullptr;
                    // The normal is turned to the light's side, so that the bias lifts the origin
                    // off the surface towards the light and not into it.
                    Vec3f Ng = hit.geometricNormal;
                    if (dot(-L, Ng) > 0.0f)
                        Ng = -Ng;
                    auto segment = [&](RaySegment& seg, const Vec3f& origin, const Vec3f& direction) {
                        seg.origin = origin;
                        seg.direction = direction;
                        seg.tMin = 1e-4f;
                        // Ends the ray at the light, so that nothing behind it casts a shadow.
                        seg.tMax = distance;
                        seg.time = hit.time;
                        seg.depth = ray.ray.depth + 1;
                        seg.kind = light->shadowMode != 0 ? TransmissionRay : ShadowRay;
                    };
                    segment(s.ray, hit.position + Ng * light->shadowBias, L);
                    segment(s.rayDx, hit.position + hit.positionDx, Ldx);
                    segment(s.rayDy, hit.position + hit.positionDy, Ldy);
                    // Only the sample's weight, as the path's own weight is multiplied in with the
                    // light below and must not count twice.
                    s.weight = Vec3f(w0, w0, w0);
                    s.ignoreList.count = 0;
                    insertIgnored(s.ignoreList, hit.primitiveHash);
                    // Runs on hitB and stateB, so hit, its normals and the BRDF list remain valid
                    // for the lights that follow.
                    v = traceTransmission(c, n);
                    traced = true;
                }
                if (traced && light->shadowChannel > 0 && light->shadowChannel <= Chan_Max) {
                    // Collects the blocked part, held within 0 to 1: a mask of 0.3 and a
                    // visibility of 0.4 give 0.9.
                    float& mask = sums.chan[light->shadowChannel];
                    mask = std::min(std::max(mask + 1.0f - v.x, 0.0f), 1.0f);
                }
                if (light->castsShadows() && v.x < 1e-4f && v.y < 1e-4f && v.z < 1e-4f)
                    continue;
                if (anyFlags & kLitMask)
                    addLit(V, L, list, flags, kLitMask, v * colourIn * ray.weight, sums);
            }
        }

        ScopedTimer samplingTimer(counter(stats, StatBRDFSampling));
        if (!(anyFlags & (FlagTransparent | FlagReflection))) {
            // Nothing goes on from this surface: it covers the sample.
            a = 1.0f;
            n = used;
            continue;
        }
        // A copy is needed because ray refers to stack[used], the very entry that the first
        // continuation overwrites.
        const RayDifferential current = ray;
        int next = used;
        bool transparentSeen = false;
        // One entry stays free above the top for the shadow ray; a ray without room is dropped.
        const int limit = RenderContext::kRayStackSize - 1;
        for (uint32_t e = 0; e < list.count; ++e) {
            const int f = flags[e];
            if (!(f & (FlagTransparent | FlagReflection)))
                continue;
            Vec3f wi;
            const Vec3f sampled = list.brdfs[e]->sample(V, wi) * list.weights[e];
            if (f & FlagTransparent) {
                if (transparentSeen)
                    continue;
                transparentSeen = true;
                // Only the x component is used as the transmitted fraction; a coloured
                // transparency does not tint what lies behind.
                const float m = sampled.x;
                // Practically opaque, or hardly anything left to cover: the sample counts as full
                // and no ray goes on.
                if (m < 1e-4f || a > 0.9999f) {
                    a = 1.0f;
                    continue;
                }
                if (m > 0.9999f) {
                    // An all but invisible surface must not supply depth and passes. If this hit
                    // had set them they are withdrawn, and a surface behind can set them.
                    if (z == 1.0f / d) {
                        z = 0.0f;
                        aovPosition = aovNormal = aovMotion = Vec3f();
                    }
                } else {
                    // Covers its share of what is still open: a = 0.5 and m = 0.25 give 0.5 + 0.5
                    // * 0.75 = 0.875.
                    a += (1.0f - a) * (1.0f - m);
                }
                if (next >= limit)
                    continue;
                // The three left arrays share the index of the stack entry, and are read back for
                // sameSurface() when that entry is traced.
                c.leftInstance[next] = hit.instance;
                c.leftUntil[next] = advanceFloat(d, 0.0001f);
                c.leftFacing[next] = facing(hit, current.ray.direction);
                RayDifferential& out = stack[next++];
                out = current;
                for (RaySegment* seg : {&out.ray, &out.rayDx, &out.rayDy}) {
                    seg->depth = current.ray.depth + 1;
                    seg->kind = TransparentRay;
                }
                // Starts a little before the hit, so that another surface at the same distance is
                // still found; the copied ignore list keeps this primitive out.
                out.ray.tMin = advanceFloat(d, -0.0001f);
                // The cap at 1 keeps a ray from gaining weight by passing through a surface.
                out.weight = current.weight * std::min(m, 1.0f);
                continue;
            }
            // A ray that is itself a reflection starts no further one, which keeps facing mirrors
            // from going on without end.
            if (isZero(sampled) || current.ray.kind == ReflectionRay || next >= limit)
                continue;
            // A reflection starts on the surface: the same instance that near is the surface.
            c.leftInstance[next] = hit.instance;
            c.leftUntil[next] = advanceFloat(0.0f, 0.0001f);
            c.leftFacing[next] = facing(hit, wi);
            RayDifferential& out = stack[next++];
            const Vec3f& N = hit.normal;
            auto bounce = [&](RaySegment& seg, const Vec3f& direction) {
                seg.origin = hit.position;
                seg.direction = direction;
                seg.tMin = 0.0f;
                seg.tMax = current.ray.tMax;
                seg.time = current.ray.time;
                seg.depth = current.ray.depth + 1;
                seg.kind = ReflectionRay;
            };
            auto differential = [&](const Vec3f& direction, const Vec3f& dN) {
                const Vec3f dD = direction - hit.incidentDirection;
                // The mirror direction is D + 2 (V.N) N with V = -D. Its change is dD + 2 (dN
                // (V.N) + N (V.dN - N.dD)), and adding that to wi gives the neighbouring ray. On a
                // flat surface dN is zero and dD is simply mirrored.
                return wi + dD + (dN * dot(V, N) + N * (dot(V, dN) - dot(N, dD))) * 2.0f;
            };
            bounce(out.ray, wi);
            bounce(out.rayDx, differential(current.rayDx.direction, hit.normalDx));
            bounce(out.rayDy, differential(current.rayDy.direction, hit.normalDy));
            out.weight = sampled * current.weight;
            // The ray has a new origin, so the hashes gathered along the old one no longer apply;
            // only the surface it starts on is ignored.
            out.ignoreList.count = 0;
            insertIgnored(out.ignoreList, hit.primitiveHash);
        }
        // A surface that reflects but lets nothing through hides the background completely.
        if (!transparentSeen)
            a = 1.0f;
        // With no continuation next equals used and the ray is dropped; otherwise the last ray
        // pushed is traced first.
        n = next;
    }
    sums.chan[Chan_Alpha] += a * w0;
    // Keeps the nearest sample's values rather than an average. A sample without a hit has z = 0
    // and cannot replace one that hit something.
    if (z >= sums.chan[Chan_Z]) {
        sums.chan[Chan_Z] = z;
        if (output_shader_vectors_) {
            const Vec3f* values[3] = {&aovPosition, &aovNormal, &aovMotion};
            // The group number also indexes values, so the constants from AovPoint to AovMotion
            // must be 0, 1 and 2, in the order position, normal, motion.
            for (int g = AovPoint; g <= AovMotion; ++g) {
                const float v[3] = {values[g]->x, values[g]->y, values[g]->z};
                for (int i = 0; i < 3; ++i)
                    if (aov_[g][i] > 0 && aov_[g][i] <= Chan_Max)
                        sums.chan[aov_[g][i]] = v[i];
            }
        }
    }
    return true;
}

// Returns how much light gets through to the shading point, the same in all three components: 1
// when nothing is in the way, 0 when blocked. The ray is advanced in place in its stack entry, so
// passing many surfaces takes no more stack.
Vec3f RayRender::traceTransmission(RenderContext& c, int entry)
{
    RenderStatistics* stats = verbose_ ? &c.statistics : nullptr;
    ScopedTimer timer(counter(stats, StatBRDFTransmission));
    RayDifferential& ray = c.rayStack[entry];
    ShadingState& state = c.stateB;
    Intersection& hit = c.hitB;
    state.currentRay = &ray;
    float o = 0.0f;
    const Quennel::Ray::IInstance* left = nullptr;
    float leftUntil = 0.0f;
    bool leftFacing = false;
    while (!isZero(ray.weight)) {
        prepareHit(hit, ray);
        hit.epsilon = triangleEpsilon_;
        float d = ray.ray.tMax;
        // Nothing more before the light: what has been gathered in o stands.
        if (!scene_->intersect(ray.ray, &d, &hit))
            break;
        // A plain shadow ray is blocked by whatever it meets, with no shading, even if the
        // material is transparent.
        if (ray.ray.kind == ShadowRay) {
            o = 1.0f;
            break;
        }
        insertIgnored(ray.ignoreList, hit.primitiveHash);
        hit.incidentDirection = normalize(ray.ray.direction);
        interpolateHit(ray, hit);
        if (sameSurface(left, leftUntil, leftFacing, hit, d, ray.ray.direction))
            continue; // the surface just passed, in a neighbour's tolerance strip
        ShadingContext shading(&state);
        Closure closure = shading.emptyClosure();
        hit.instance->material()->shade(shading, closure);
        if (closure.empty())
            continue;
        BRDFList list;
        list.build(closure, c.arena);
        const Vec3f V = -hit.incidentDirection;
        bool transparent = false, more = false;
        // Stops at the first transparent entry; further ones do not count.
        for (uint32_t e = 0; e < list.count && !transparent; ++e) {
            if (!(list.brdfs[e]->flags() & FlagTransparent))
                continue;
            transparent = true;
            Vec3f wi;
            const float m = list.brdfs[e]->sample(V, wi).x * list.weights[e].x;
            if (m < 1e-4f || o > 0.9999f) {
                o = 1.0f;
            } else {
                // Two surfaces that each pass half take o from 0 to 0.5 and then to 0.75, so 0.25
                // of the light arrives.
                o += (1.0f - o) * (1.0f - m);
                for (RaySegment* seg : {&ray.ray, &ray.rayDx, &ray.rayDy}) {
                    seg->depth += 1;
                    seg->kind = TransmissionRay;
                }
                // As in traceSample(), the restart lies just short of the hit, and the surface
                // left is remembered so that its neighbouring triangles do not block twice.
                ray.ray.tMin = advanceFloat(d, -0.0001f);
                ray.weight = ray.weight * std::min(m, 1.0f);
                left = hit.instance;
                leftUntil = advanceFloat(d, 0.0001f);
                leftFacing = facing(hit, ray.ray.direction);
                more = true;
            }
        }
        // A shaded surface without a transparent entry blocks the light fully.
        if (!transparent)
            o = 1.0f;
        if (!more)
            break;
    }
    return Vec3f(1.0f - o, 1.0f - o, 1.0f - o);
}

} // namespace Ray
} // namespace Ambrel
