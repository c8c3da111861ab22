// Repeatability of the multi-scale Harris keypoints on real photographs: neighbouring views of
// one panorama overlap by 45 degrees, and a keypoint seen in one must come back in the other.
#include "HarrisFootage.h"
#include "TextureFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace harrisfootage;

// The parameter is the name of a panorama, without folder or extension.
class HarrisFootage : public ::testing::TestWithParam<const char*> {};

TEST_P(HarrisFootage, NeighbouringViewsRepeatHalfTheirKeypoints)
{
    const Panorama pano = loadPanorama(TESSIM_SOURCE_DIR, GetParam());
    // Missing footage fails the test instead of skipping it; loadPanorama reports it as width 0.
    ASSERT_GT(pano.width, 0) << "no " << GetParam() << ".exr in " << footageFolder(TESSIM_SOURCE_DIR)
                             << "; run scripts/fetch-footage.sh";
    // Detection runs once per view, and each view's points then serve for both of its neighbours.
    std::vector<std::vector<Point>> points;
    for (int v = 0; v < kViewCount; ++v)
        points.push_back(detectHarris(cutView(pano, v)));
    Repeatability total;
    for (int v = 0; v < kViewCount; ++v) {
        const int w = (v + 1) % kViewCount;
        // Both directions are measured, because the keypoints tested are those of the first view:
        // 100 points in v and 80 in w can give different ratios. The modulo closes the ring, so
        // view 7 pairs with view 0.
        for (const auto& [a, b] : {std::pair<int, int>{v, w}, std::pair<int, int>{w, v}}) {
            const Repeatability r =
                repeatability(points[static_cast<std::size_t>(a)], a, points[static_cast<std::size_t>(b)], b);
            // A ratio over a handful of points would say little, and with none tested ratio()
            // returns 0.
            EXPECT_GT(r.tested, 20) << "views " << a << " -> " << b;
            EXPECT_GE(r.ratio(), 0.5) << "views " << a << " -> " << b << ": " << r.repeated << " of " << r.tested;
            total.tested += r.tested;
            total.repeated += r.repeated;
        }
    }
    std::printf("%s: %ld of %ld keypoints repeated (%.3f)\n", GetParam(), total.repeated, total.tested, total.ratio());
}

// Detection and description of one real view on one and on eight workers: the same keypoints
// in the same order, every value to the bit.
TEST_P(HarrisFootage, SameKeypointsOnOneAndEightWorkers)
{
    const Panorama pano = loadPanorama(TESSIM_SOURCE_DIR, GetParam());
    ASSERT_GT(pano.width, 0) << "no " << GetParam() << ".exr in " << footageFolder(TESSIM_SOURCE_DIR)
                             << "; run scripts/fetch-footage.sh";
    const std::vector<unsigned char> view = cutView(pano, 1);
    using namespace Quennel::MultiView;
    // Declared outside the worker scopes, so that the features in the cameras' lists can still be
    // read when the two runs are compared.
    Camera one(0, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f);
    Camera eight(0, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f);
    std::vector<Feature*> a, b;
    {
        texturefixtures::ScopedWorkers workers(1);
        a = detectInto(one, view);
    }
    {
        texturefixtures::ScopedWorkers workers(8);
        b = detectInto(eight, view);
    }
    ASSERT_GT(a.size(), 500u);
    // Must hold before the loop, which reads b with the indexes of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto* p = dynamic_cast<const Keypoint*>(a[i]);
        const auto* q = dynamic_cast<const Keypoint*>(b[i]);
        ASSERT_TRUE(p && q) << i;
        EXPECT_EQ(q->getPosition().x, p->getPosition().x) << i;
        EXPECT_EQ(q->getPosition().y, p->getPosition().y) << i;
        EXPECT_EQ(q->level, p->level) << i;
        EXPECT_EQ(q->scale, p->scale) << i;
        EXPECT_EQ(q->getScore(), p->getScore()) << i;
        EXPECT_EQ(q->orientation, p->orientation) << i;
        // Copied into vectors so that length and values are compared in one step.
        EXPECT_EQ(std::vector<float>(q->descriptor.begin(), q->descriptor.end()),
                  std::vector<float>(p->descriptor.begin(), p->descriptor.end()))
            << i;
    }
}

// Both tests run once for each name.
INSTANTIATE_TEST_SUITE_P(Panoramas, HarrisFootage, ::testing::Values("city", "forest"));

} // namespace
