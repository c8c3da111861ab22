/*
 * Exercises reflectance closures from tree to sample. Closures are combined by sums, weights and
 * channel maps into trees of arena nodes; BRDFList::build() walks such a tree and writes its
 * leaves into parallel arrays of BRDF, weight and channel map, so one index describes one leaf.
 * The later tests call evaluate() and sample() on single BRDFs: the outgoing direction comes
 * first, and sample() may write the incoming one into its second argument.
 */
#include <Ray/qnRayBRDF.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quennel::Ray;

TEST(BRDFList, FlattensDepthFirstWithMultipliedWeights)
{
    MemoryArena arena;
    Closure red(arena, makeSolidColor(arena, Vec3f(1, 0, 0)));
    Closure diffuse(arena, makeLambertian(arena, Vec3f(0, 0, 1)));
    Closure c = (red + diffuse) * 0.5f;
    BRDFList list;
    list.build(c, arena);
    ASSERT_EQ(list.count, 2u);
    // The solid colour ends up in the weight, (1, 0, 0) * 0.5, because its BRDF evaluates to plain
    // white; the diffuse leaf gets the bare factor.
    EXPECT_EQ(list.weights[0], Vec3f(0.5f, 0, 0));
    EXPECT_EQ(list.brdfs[0]->flags(), 256);
    EXPECT_EQ(list.weights[1], Vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(list.brdfs[1]->flags(), 4);
    EXPECT_EQ(list.channelMaps[0], nullptr);
}

TEST(BRDFList, InnerChannelMapWins)
{
    MemoryArena arena;
    ChannelMap outer{{1, 2, 3}}, inner{{4, 5, 6}};
    Closure a(arena, makeLeaf(arena, BRDFKind::Emission));
    Closure b(arena, makeLeaf(arena, BRDFKind::Holdout));
    // a already has inner nearest to it, so outer takes effect on b alone.
    Closure c = (a.withChannels(&inner) + b).withChannels(&outer);
    BRDFList list;
    list.build(c, arena);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.channelMaps[0], &inner);
    EXPECT_EQ(list.channelMaps[1], &outer);
    // A null map adds no node: the same handle comes back.
    EXPECT_EQ(a.withChannels(nullptr).handle(), a.handle());
}

TEST(BRDFList, KindsAndFlags)
{
    MemoryArena arena;
    const Vec3f n(0, 0, 1);
    Closure c(arena, makeLambertian(arena, n));
    c += Closure(arena, makeReflection(arena, n, n, 1.0f));
    c += Closure(arena, makePhong(arena, n, 8.0f));
    c += Vec3f(1, 1, 1);
    c += Closure(arena, makeLeaf(arena, BRDFKind::Transparent));
    c += Closure(arena, makeLeaf(arena, BRDFKind::Emission));
    c += Closure(arena, makeLeaf(arena, BRDFKind::Holdout));
    ClosureLeaf* unknown = static_cast<ClosureLeaf*>(makeLeaf(arena, BRDFKind::Holdout));
    // The list gets no BRDF for this kind value: eight leaves go in and seven come out.
    unknown->brdfKind = static_cast<BRDFKind>(7);
    c += Closure(arena, unknown);
    BRDFList list;
    list.build(c, arena);
    const int32_t flags[] = {4, 1, 24, 256, 32, 64, 128};
    const bool singular[] = {false, true, false, false, true, true, false};
    ASSERT_EQ(list.count, 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(list.brdfs[i]->flags(), flags[i]);
        EXPECT_EQ(list.brdfs[i]->isSingular(), singular[i]);
    }
    // The leaves keep the order they were added in, which these casts rely on.
    EXPECT_EQ(static_cast<BRDFPhong*>(list.brdfs[2])->exponent, 8.0f);
    EXPECT_EQ(static_cast<BRDFReflection*>(list.brdfs[1])->parameter, 1.0f);
}

TEST(BRDFList, LeavesBeyondCapacityAreDropped)
{
    MemoryArena arena;
    Closure c(arena, nullptr);
    // The weights number the leaves. Leaf 0 weighs nothing and still takes a slot, so the 256
    // entries kept are 0 to 255 and the last one reads 255.
    for (int i = 0; i < 300; ++i)
        c += Vec3f(float(i), 0, 0);
    BRDFList list;
    list.build(c, arena);
    ASSERT_EQ(list.count, 256u);
    EXPECT_EQ(list.weights[255].x, 255.0f);
    list.addClosure(nullptr, Vec3f(1, 1, 1), nullptr);
    EXPECT_EQ(list.count, 256u);
}

TEST(BRDF, Evaluate)
{
    const Vec3f n(0, 0, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BRDFLambertian lambert(n);
    // The cosine is clamped to the range 0 to 1 and NaN counts as 0; no 1/pi is applied.
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, 1.7f)), Vec3f(1, 1, 1));
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, -0.2f)), Vec3f(0, 0, 0));
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, nan)), Vec3f(0, 0, 0));
    EXPECT_EQ(lambert.evaluate(n, Vec3f(0, 0, 0.25f)), Vec3f(0.25f, 0.25f, 0.25f));

    // wi along n mirrors onto itself: R . wo = wo.z.
    for (float e : {0.0f, 1.0f, 7.5f, -2.0f}) {
        BRDFPhong phong(n, e);
        // R . wo is -0.01 here. Clamping it to 0 and then raising it would give 1 for exponent 0
        // and infinity for -2, so the back side has to be ruled out apart from the power.
        EXPECT_EQ(phong.evaluate(Vec3f(1, 0, -0.01f), n), Vec3f(0, 0, 0));
    }
    BRDFPhong phong(n, 2.0f);
    const Vec3f p = phong.evaluate(Vec3f(0, 0, 0.5f), n);
    EXPECT_FLOAT_EQ(p.x, 0.25f);

    EXPECT_EQ(BRDFSolidColor().evaluate(n, n), Vec3f(1, 1, 1));
    EXPECT_EQ(BRDFEmission().evaluate(n, n), Vec3f(1, 1, 1));
    // Mirrored and straight-through light exists for a single direction, so evaluate() gives black
    // and sample() carries the weight.
    EXPECT_EQ(BRDFReflection(n, n, 1).evaluate(n, n), Vec3f(0, 0, 0));
    EXPECT_EQ(BRDFTransparent().evaluate(n, n), Vec3f(0, 0, 0));
    EXPECT_EQ(BRDFHoldout().evaluate(n, n), Vec3f(0, 0, 0));
}

TEST(BRDF, Sample)
{
    const Vec3f ng(0, 0, 1);
    Vec3f wi(9, 9, 9);
    EXPECT_EQ(BRDFReflection(ng, ng, 1).sample(ng, wi), Vec3f(1, 1, 1));
    EXPECT_EQ(wi, ng);

    // Shading normal tilted so that the mirror direction falls behind the surface.
    const Vec3f n = normalize(Vec3f(0.8f, 0, 0.6f));
    const Vec3f wo = normalize(Vec3f(-0.2f, 0, 1));
    // The mirror direction is about (0.89, 0, -0.46). Adding |t| + 0.001 along ng leaves z at
    // 0.001 before normalising, just in front of the surface.
    BRDFReflection r(n, ng, 1);
    r.sample(wo, wi);
    const Vec3f mirror = n * (2.0f * dot(n, wo)) - wo;
    const float t = dot(ng, mirror);
    ASSERT_LT(t, 0.0f);
    const Vec3f pushed = normalize(mirror + ng * (std::fabs(t) + 0.001f));
    EXPECT_NEAR(wi.x, pushed.x, 1e-6f);
    EXPECT_NEAR(wi.z, pushed.z, 1e-6f);
    EXPECT_GT(wi.z, 0.0f);

    // Grazing: |t| <= 0.001 is pushed off as well.
    const Vec3f grazing(1, 0, 0);
    BRDFReflection flat(ng, ng, 1);
    // The mirror of (1, 0, 0) is (-1, 0, 0), so t is 0 and the push alone lifts z above the
    // surface.
    flat.sample(grazing, wi);
    EXPECT_GT(wi.z, 0.0f);
    EXPECT_NEAR(std::sqrt(dot(wi, wi)), 1.0f, 1e-5f);

    EXPECT_EQ(BRDFTransparent().sample(wo, wi), Vec3f(1, 1, 1));
    EXPECT_EQ(wi, -wo);
    Vec3f untouched(3, 3, 3);
    // A black result can come with wi left as it was, so a caller has to look at the returned
    // weight before using wi.
    EXPECT_EQ(BRDFLambertian(ng).sample(wo, untouched), Vec3f(0, 0, 0));
    EXPECT_EQ(untouched, Vec3f(3, 3, 3));
}
