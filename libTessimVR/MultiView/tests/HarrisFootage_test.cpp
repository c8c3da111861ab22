// Repeatability of the multi-scale Harris keypoints on real photographs: neighbouring views of
// one panorama overlap by 45 degrees, and a keypoint seen in one must come back in the other.
#include "HarrisFootage.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace harrisfootage;

class HarrisFootage : public ::testing::TestWithParam<const char*> {};

TEST_P(HarrisFootage, NeighbouringViewsRepeatHalfTheirKeypoints)
{
    const Panorama pano = loadPanorama(TESSIM_SOURCE_DIR, GetParam());
    ASSERT_GT(pano.width, 0) << "no " << GetParam() << ".exr in " << footageFolder(TESSIM_SOURCE_DIR)
                             << "; run scripts/fetch-footage.sh";
    std::vector<std::vector<Point>> points;
    for (int v = 0; v < kViewCount; ++v)
        points.push_back(detectHarris(cutView(pano, v)));
    Repeatability total;
    for (int v = 0; v < kViewCount; ++v) {
        const int w = (v + 1) % kViewCount;
        for (const auto& [a, b] : {std::pair<int, int>{v, w}, std::pair<int, int>{w, v}}) {
            const Repeatability r =
                repeatability(points[static_cast<std::size_t>(a)], a, points[static_cast<std::size_t>(b)], b);
            EXPECT_GT(r.tested, 20) << "views " << a << " -> " << b;
            EXPECT_GE(r.ratio(), 0.5) << "views " << a << " -> " << b << ": " << r.repeated << " of " << r.tested;
            total.tested += r.tested;
            total.repeated += r.repeated;
        }
    }
    std::printf("%s: %ld of %ld keypoints repeated (%.3f)\n", GetParam(), total.repeated, total.tested, total.ratio());
}

INSTANTIATE_TEST_SUITE_P(Panoramas, HarrisFootage, ::testing::Values("city", "forest"));

} // namespace
