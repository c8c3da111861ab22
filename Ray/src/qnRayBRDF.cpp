/*
 * Evaluates and samples simple surface responses, and flattens a closure tree into a list of them.
 * BRDFList::build walks the tree depth first, multiplying weights on the way down, and stores a
 * weight, a response object and a channel map for each leaf. Responses with a lobe answer in
 * evaluate and return zero from sample, while the mirror and the straight-through one do the
 * reverse. The objects live in the arena passed to build, so the list is usable only until that
 * arena is reset or destroyed.
 */
#include <Ray/qnRayBRDF.h>

#include <cmath>
#include <xmmintrin.h>
#include <new>

namespace Quennel {
namespace Ray {

namespace {

const Vec3f kZero(0.0f, 0.0f, 0.0f);
const Vec3f kOne(1.0f, 1.0f, 1.0f);

template <typename B, typename... Args> IBRDF* makeBRDF(MemoryArena& arena, Args&&... args)
{
    // Placement new in arena memory: the arena hands its blocks back without running destructors,
    // so a response should own nothing that needs one.
    return new (allocateZeroed(arena, sizeof(B))) B(std::forward<Args>(args)...);
}

} // namespace

Vec3f BRDFLambertian::evaluate(const Vec3f&, const Vec3f& wi) const
{
    const float d = dot(normal, wi);
    // A NaN fails both tests and gives 0.
    const float c = d > 0.0f ? (d < 1.0f ? d : 1.0f) : 0.0f;
    return {c, c, c};
}
Vec3f BRDFLambertian::sample(const Vec3f&, Vec3f&) const { return kZero; }

Vec3f BRDFReflection::evaluate(const Vec3f&, const Vec3f&) const { return kZero; }
Vec3f BRDFReflection::sample(const Vec3f& wo, Vec3f& wi) const
{
    // Mirrors wo, which points away from the surface: for normal (0, 0, 1) and wo (0.6, 0, 0.8)
    // this gives (-0.6, 0, 0.8).
    wi = normal * (2.0f * dot(normal, wo)) - wo;
    const float t = dot(geometricNormal, wi);
    // Pushed off the real surface when the mirror direction falls behind it or grazes it.
    if (dot(geometricNormal, wo) * t <= 0.0f || std::fabs(t) <= 0.001f) {
        // With a unit geometricNormal, wo in front and t = -0.2, the dot product becomes -0.2 +
        // 0.2 + 0.001 = 0.001, just above the surface. The sum is no longer of unit length, hence
        // the scaling below.
        wi = wi + geometricNormal * (std::fabs(t) + 0.001f);
        const float s = dot(wi, wi);
        const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
        // One Newton step refines the coarse reciprocal square root estimate.
        wi = wi * (r * (1.5f - 0.5f * s * r * r));
    }
    return kOne;
}

Vec3f BRDFPhong::evaluate(const Vec3f& wo, const Vec3f& wi) const
{
    const Vec3f R = normal * (2.0f * dot(normal, wi)) - wi;
    const float c = dot(R, wo);
    // A negative base would make pow return NaN for a fractional exponent.
    if (c < 0.0f)
        return kZero;
    const float p = std::pow(c, exponent);
    return {p, p, p};
}
Vec3f BRDFPhong::sample(const Vec3f&, Vec3f&) const { return kZero; }

Vec3f BRDFSolidColor::evaluate(const Vec3f&, const Vec3f&) const { return kOne; }
Vec3f BRDFSolidColor::sample(const Vec3f&, Vec3f&) const { return kZero; }

Vec3f BRDFTransparent::evaluate(const Vec3f&, const Vec3f&) const { return kZero; }
Vec3f BRDFTransparent::sample(const Vec3f& wo, Vec3f& wi) const
{
    wi = -wo;
    return kOne;
}

Vec3f BRDFEmission::evaluate(const Vec3f&, const Vec3f&) const { return kOne; }
Vec3f BRDFEmission::sample(const Vec3f&, Vec3f&) const { return kZero; }

Vec3f BRDFHoldout::evaluate(const Vec3f&, const Vec3f&) const { return kZero; }
Vec3f BRDFHoldout::sample(const Vec3f&, Vec3f&) const { return kZero; }

void BRDFList::build(const Closure& closure, MemoryArena& arena)
{
    // Restarting the count lets one list be reused; old entries are simply overwritten.
    count = 0;
    m_arena = &arena;
    addClosure(closure.empty() ? nullptr : closure.root(), kOne, nullptr);
}

void BRDFList::addClosure(const ClosureNode* node, const Vec3f& weight, const ChannelMap* map)
{
    // Ends the recursion on a null child as well as on an empty closure.
    if (!node || !m_arena)
        return;
    switch (node->kind) {
    case ClosureNodeKind::Leaf: {
        // Leaves beyond the capacity are dropped silently, in the order the tree is walked, so the
        // first operands of sums are kept before the second.
        if (count >= kCapacity)
            return;
        const auto* leaf = static_cast<const ClosureLeaf*>(node);
        MemoryArena& a = *m_arena;
        IBRDF* brdf = nullptr;
        Vec3f w = weight;
        switch (leaf->brdfKind) {
        case BRDFKind::Lambertian:
            brdf = makeBRDF<BRDFLambertian>(a, static_cast<const ClosureLambertian*>(leaf)->normal);
            break;
        case BRDFKind::Reflection: {
            const auto* r = static_cast<const ClosureReflection*>(leaf);
            brdf = makeBRDF<BRDFReflection>(a, r->normal, r->geometricNormal, r->parameter);
            break;
        }
        case BRDFKind::Phong: {
            const auto* p = static_cast<const ClosurePhong*>(leaf);
            brdf = makeBRDF<BRDFPhong>(a, p->normal, p->exponent);
            break;
        }
        case BRDFKind::SolidColor:
            brdf = makeBRDF<BRDFSolidColor>(a);
            // The colour travels in the weight because evaluate returns one: weight 0.5 and colour
            // (1, 0, 0) store (0.5, 0, 0).
            w = weight * static_cast<const ClosureSolidColor*>(leaf)->color;
            break;
        case BRDFKind::Transparent:
            brdf = makeBRDF<BRDFTransparent>(a);
            break;
        case BRDFKind::Emission:
            brdf = makeBRDF<BRDFEmission>(a);
            break;
        case BRDFKind::Holdout:
            brdf = makeBRDF<BRDFHoldout>(a);
            break;
        default:
            // An unknown kind takes no entry, since count has not moved yet.
            return;
        }
        weights[count] = w;
        brdfs[count] = brdf;
        channelMaps[count] = map;
        ++count;
        return;
    }
    case ClosureNodeKind::Weight: {
        const auto* n = static_cast<const ClosureWeight*>(node);
        addClosure(n->child, weight * n->weight, map);
        return;
    }
    case ClosureNodeKind::Add: {
        const auto* n = static_cast<const ClosureAdd*>(node);
        addClosure(n->first, weight, map);
        addClosure(n->second, weight, map);
        return;
    }
    case ClosureNodeKind::Channels: {
        const auto* n = static_cast<const ClosureChannels*>(node);
        // The map nearest the leaf replaces an outer one; maps are not combined.
        addClosure(n->child, weight, n->map);
        return;
    }
    }
}

} // namespace Ray
} // namespace Quennel
