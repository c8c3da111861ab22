#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using namespace Quennel::MultiView;

// A camera whose working image is f (scale 1, no blur), with its Sobel gradient.
std::unique_ptr<Camera> cameraWith(int w, int h, const std::function<float(float, float)>& f)
{
    auto camera = std::make_unique<Camera>(0, Box2i{0, 0, w - 1, h - 1}, 0.0, 1.0f);
    QnTexture<float> input(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            input.at(x, y) = f(x + 0.5f, y + 0.5f);
    camera->setImage(input, false, 1.0f);
    return camera;
}

float texture(float x, float y)
{
    return 0.5f + 0.25f * std::sin(x * 0.45f) * std::cos(y * 0.3f) + 0.1f * std::sin(x * y * 0.02f);
}

TEST(TrackPatch, PatchNearTheEdgeFailsAndRadiusZeroIsOneZeroSample)
{
    auto camera = cameraWith(60, 50, texture);
    Feature near(camera.get()), centre(camera.get());
    near.setPosition(3.0f, 25.0f);
    centre.setPosition(30.0f, 25.0f);
    Track track;
    EXPECT_FALSE(track.setReferencePatch(&near, 4));
    EXPECT_EQ(track.getReferencePatchRadius(), 0);
    EXPECT_TRUE(track.getReferencePatch().empty());
    EXPECT_TRUE(track.setReferencePatch(&centre, 0));
    ASSERT_EQ(track.getReferencePatch().size(), 1u);
    EXPECT_EQ(track.getReferencePatch()[0], 0.0f);
    EXPECT_TRUE(track.setReferencePatch(&centre, 4));
    EXPECT_EQ(track.getReferencePatch().size(), 81u);
    Camera bare(0, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    Feature none(&bare);
    EXPECT_FALSE(track.setReferencePatch(&none, 2));
}

TEST(TrackPatch, MatchingAcceptsTheSameNeighbourhoodAndRejectsFlatOrStretched)
{
    auto reference = cameraWith(80, 60, texture);
    auto same = cameraWith(80, 60, texture);
    auto flat = cameraWith(80, 60, [](float, float) { return 0.4f; });
    // Three times wider along x around (40, 30).
    auto stretched = cameraWith(80, 60, [](float x, float y) { return texture(40.0f + (x - 40.0f) / 3.0f, y); });
    Feature f(reference.get());
    f.setPosition(40.0f, 30.0f);
    Track track;
    ASSERT_TRUE(track.setReferencePatch(&f, 5));

    struct Case {
        Camera* camera;
        float minCorrelation; // -2: only the gradients can refuse
        bool accepted;
    } cases[] = {{same.get(), 0.9f, true}, {flat.get(), -2.0f, false}, {stretched.get(), 0.9f, false}};
    for (const Case& c : cases) {
        auto* g = new Feature(c.camera);
        g->setPosition(40.0f, 30.0f);
        c.camera->addFeature(g);
        EXPECT_EQ(track.matchReferencePatch(g, true, c.minCorrelation), c.accepted) << (c.camera == same.get());
        EXPECT_EQ(g->getTrack() == &track, c.accepted);
        if (c.accepted) {
            EXPECT_GT(g->getMatchScore(), 0.99f);
        }
        track.removeFeature(g);
    }
}

TEST(TrackPatch, StretchTestRefusesThreefoldScalingWhateverTheCorrelation)
{
    // The alignment moves its largest warp entry by at most 0.2 a step over at most five steps,
    // so a neighbourhood three times wider cannot be reached through matching; the warp test
    // itself is checked on the warps such a candidate needs.
    const double c45 = std::cos(0.785398), s45 = std::sin(0.785398);
    struct Case {
        double a, b, c, d;
        bool accepted;
    } cases[] = {
        {1, 0, 0, 1, true},          // identity
        {3, 0, 0, 1, false},         // x three times wider
        {1, 0, 0, 3, false},         // y three times wider
        {1.0 / 3, 0, 0, 1, false},   // x three times narrower
        {1.9, 0, 0, 1, true},        // within the bound
        {2, 0, 0, 1, false},         // on the bound: strict
        {c45, -s45, s45, c45, true}, // a rotation does not stretch
        {3 * c45, -s45, 3 * s45, c45, false},
        {0, 0, 0, 1, false}, // degenerate
    };
    for (const Case& c : cases)
        EXPECT_EQ(Track::acceptableWarp(c.a, c.b, c.c, c.d), c.accepted) << c.a << " " << c.d;
}

TEST(TrackPatch, WithoutPatchEveryFeatureIsAccepted)
{
    auto camera = cameraWith(20, 20, texture);
    auto* f = new Feature(camera.get());
    f->setPosition(10.0f, 10.0f);
    camera->addFeature(f);
    Track track;
    EXPECT_TRUE(track.acceptFeature(f, true, 0.99f));
    EXPECT_EQ(f->getTrack(), &track);
    EXPECT_EQ(f->getMatchScore(), 1.0f);
    EXPECT_FALSE(track.matchReferencePatch(f, false, 0.0f));
    track.removeFeature(f);
}

} // namespace
