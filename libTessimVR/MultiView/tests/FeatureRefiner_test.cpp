#include "../src/qnFeatureRefiner.h"

#include <gtest/gtest.h>

#include "TextureFixtures.h"

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace Quennel::MultiView;
using texturefixtures::fill;

TEST(FeatureRefiner, WorkerSharesFollowTheFloatSplit)
{
    const int expected[4][2] = {{0, 2}, {2, 5}, {5, 7}, {7, 10}};
    for (int i = 0; i < 4; ++i) {
        int b, e;
        FeatureRefiner::shareOf(i, 4, 10, b, e);
        EXPECT_EQ(b, expected[i][0]);
        EXPECT_EQ(e, expected[i][1]);
    }
}

TEST(FeatureRefiner, VerticalEdgeMovesXOntoTheWeightedMean)
{
    // Gradient only in columns 20 (weight 1) and 21 (weight 3 in gx^2): mean centre column
    // (20.5 x 1 + 21.5 x 9) / 10 = 21.4 for gx = 1 and 3.
    QnTexture<KvVec2, KvVec2> g;
    fill(g, 40, 40, [](int x, int) { return KvVec2(x == 20 ? 1.0f : (x == 21 ? 3.0f : 0.0f), 0.0f); });
    Camera camera(0, Box2i{0, 0, 39, 39}, 0.0, 1.0f);
    struct Case {
        float x, y, expectX;
    } cases[] = {{19.2f, 17.6f, 21.4f}, {22.9f, 30.1f, 21.4f}, {3.0f, 20.0f, 3.0f}};
    std::vector<std::unique_ptr<Feature>> owned;
    std::vector<Feature*> list;
    for (const Case& c : cases) {
        owned.push_back(std::make_unique<Feature>(&camera));
        owned.back()->setPosition(c.x, c.y);
        list.push_back(owned.back().get());
    }
    FeatureRefiner refiner;
    refiner.windowRadius = 3;
    EXPECT_TRUE(refiner.refineFeatures(list, g));
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_NEAR(list[i]->getPosition().x, cases[i].expectX, 1e-3f) << i;
        EXPECT_NEAR(list[i]->getPosition().y, cases[i].y, 1e-3f) << i;
    }
}

TEST(FeatureRefiner, DriftOfSevenOrMoreKeepsThePosition)
{
    // A gradient at column 30 only: a feature 8 columns left of it with a window reaching it is
    // pulled 8 or more and stays; 6 away it moves.
    QnTexture<KvVec2, KvVec2> g;
    fill(g, 60, 20, [](int x, int) { return KvVec2(x == 30 ? 1.0f : 0.0f, 0.0f); });
    Camera camera(0, Box2i{0, 0, 59, 19}, 0.0, 1.0f);
    Feature far(&camera), near(&camera);
    far.setPosition(22.5f, 10.0f);
    near.setPosition(24.5f, 10.0f);
    FeatureRefiner refiner;
    refiner.windowRadius = 8;
    refiner.refineFeatures(std::vector<Feature*>{&far, &near}, g);
    EXPECT_FLOAT_EQ(far.getPosition().x, 22.5f);
    EXPECT_NEAR(near.getPosition().x, 30.5f, 1e-3f);
}

TEST(FeatureRefiner, CameraWithoutImageRefusesAndPyramidStartsNearWorkingSize)
{
    Camera camera(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    FeatureRefiner refiner;
    EXPECT_FALSE(refiner.refineCamera(camera));
    // A 1920 x 1080 pyramid starts on level 1: a feature on a flat level keeps its place.
    QnTexture<KvVec2, KvVec2> level0;
    fill(level0, 1920, 1080, [](int, int) { return KvVec2(0.0f, 0.0f); });
    QnMipTex<KvVec2, KvVec2> pyramid;
    pyramid.assign(level0);
    Feature f(&camera);
    f.setPosition(500.25f, 300.75f);
    EXPECT_TRUE(refiner.refineFeatures(std::vector<Feature*>{&f}, pyramid, 1.0));
    EXPECT_FLOAT_EQ(f.getPosition().x, 500.25f);
    EXPECT_FLOAT_EQ(f.getPosition().y, 300.75f);
}

} // namespace
