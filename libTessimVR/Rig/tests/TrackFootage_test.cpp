/*
 * Runs the feature tracker on overlapping views cut from real panoramas and checks the tracks it
 * finds. The views are cut once per picture, cached by name and given to a test host, which the
 * tracker reads them from. Because the views of a picture share one panorama, features of a
 * correct track turn back into the same world direction, and this is what gets measured. The
 * pictures have to be on disk, otherwise the test fails with a message naming the folder.
 */
#include "libTessimVR/Rig/qnCameraFeatureMatcher.h"

#include "../../MultiView/tests/HarrisFootage.h"
#include "FeatureHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace Quennel::Research;
using namespace harrisfootage;

namespace {

double angleDegrees(const Direction& a, const Direction& b)
{
    const double dot = a.x * b.x + a.y * b.y + a.z * b.z;
    const double na = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z), nb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    // Rounding can lift the cosine of two equal directions just above 1, where acos gives NaN.
    return std::acos(std::min(1.0, dot / (na * nb))) * 180.0 / kPi;
}

struct Footage {
    Panorama pano;
    std::vector<std::vector<unsigned char>> views;
};

const Footage& footage(const std::string& name)
{
    static std::map<std::string, Footage> cache;
    // Map entries do not move when others are added, so returned references stay valid. A picture
    // that failed to load keeps an empty view list and is tried again on the next call.
    Footage& f = cache[name];
    if (f.views.empty()) {
        f.pano = loadPanorama(TESSIM_SOURCE_DIR, name);
        if (f.pano.width > 0)
            for (int v = 0; v < kViewCount; ++v)
                f.views.push_back(cutView(f.pano, v));
    }
    return f;
}

} // namespace

// The parameters are the picture name and the number of the match type.
class TrackFootage : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(TrackFootage, NeighbouringViewsShareTracksThatPointOneWay)
{
    const std::string name = std::get<0>(GetParam());
    const auto type = static_cast<MatchTypeEnum>(std::get<1>(GetParam()));
    const Footage& f = footage(name);
    ASSERT_EQ(f.views.size(), static_cast<std::size_t>(kViewCount))
        << "no " << name << ".exr in " << footageFolder(TESSIM_SOURCE_DIR) << "; run scripts/fetch-footage.sh";

    featurehost::CameraHost host;
    featurehost::addGreyViews(host, f.views, kViewSize);
    const CameraRigDefinition rig = featurehost::ringRig(kViewCount);
    CameraTrack tracks(0);
    testing::internal::CaptureStderr();
    TrackFeatures(&host, tracks, rig, type, false, 0);
    const std::string out = testing::internal::GetCapturedStderr();

    std::vector<int> pairTracks(kViewCount, 0);
    long features = 0, within = 0;
    for (const FeatureTrack& t : tracks.getTracks()) {
        const auto& list = t.getFeatures();
        ASSERT_FALSE(list.empty());
        std::vector<bool> seen(kViewCount, false);
        // Marking views instead of counting features means a view that occurs twice in a track
        // counts once.
        for (const auto& e : list)
            seen[e.first] = true;
        // The last view is paired with view 0, closing the ring. A track seen in views 2, 3 and 4
        // adds to pairs 2 and 3.
        for (int v = 0; v < kViewCount; ++v)
            if (seen[v] && seen[(v + 1) % kViewCount])
                ++pairTracks[v];
        // The first feature is the reference and also counts as within, so a two-feature track
        // with one bad match scores 1 of 2.
        const auto& first = list.front();
        const Direction d0 =
            viewToWorld(first.second.getPosition()[0], first.second.getPosition()[1], yawOf(first.first));
        for (const auto& e : list) {
            ++features;
            if (angleDegrees(viewToWorld(e.second.getPosition()[0], e.second.getPosition()[1], yawOf(e.first)), d0) <
                1.0)
                ++within;
        }
    }
    for (int v = 0; v < kViewCount; ++v)
        EXPECT_GE(pairTracks[v], type == eMatchPixels ? 60 : 1) << "views " << v << " and " << (v + 1) % kViewCount;
    // Also guards the division below.
    ASSERT_GT(features, 0);
    EXPECT_GE(static_cast<double>(within) / features, 0.9) << within << " of " << features;
    std::cout << name << " type " << type << ": " << tracks.getTracks().size() << " tracks, " << within << " of "
              << features << " features within 1 degree\n";
    for (int v = 0; v < kViewCount; ++v)
        EXPECT_NE(out.find("Camera " + std::to_string(v) + ": "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Photographs, TrackFootage,
                         ::testing::Combine(::testing::Values("city", "forest"), ::testing::Values(0, 1, 2)),
                         [](const ::testing::TestParamInfo<TrackFootage::ParamType>& info) {
                             // Gives names such as city_type0; gtest accepts only letters, digits
                             // and underscores here.
                             return std::get<0>(info.param) + "_type" + std::to_string(std::get<1>(info.param));
                         });
