// Feature tracks of the eight city views with a ring of links (TrackFeatures, pixel matching,
// no overlap test) beside OpenCV SIFT detectAndCompute plus a brute-force 2-NN ratio-0.8 match
// of every neighbouring pair: the time ratio, and per pair the correct tracks and matches,
// correct meaning both directions within 1 degree of each other.
#include "../../MultiView/tests/HarrisFootage.h"
#include <TestSupport/RatioReport.h>

#include "../tests/FeatureHost.h"
#include "libTessimVR/Rig/qnCameraFeatureMatcher.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <cstdio>
#include <iostream>

namespace {

using namespace harrisfootage;
using namespace Quennel::Research;

const std::vector<std::vector<unsigned char>>& views()
{
    static const std::vector<std::vector<unsigned char>> v = cutRing(TESSIM_SOURCE_DIR, "city");
    return v;
}

// Compares the angle between two pixels' world rays with 1 degree, about 0.01745 radians. The dot
// product is divided by both lengths, so the rays need not be unit vectors. Rounding can push it
// just above 1 for equal rays; without the min, acos would give NaN, the comparison would be false
// and a perfect match would count as wrong.
bool sameDirection(double u0, double v0, int view0, double u1, double v1, int view1)
{
    const Direction a = viewToWorld(u0, v0, yawOf(view0)), b = viewToWorld(u1, v1, yawOf(view1));
    const double dot = (a.x * b.x + a.y * b.y + a.z * b.z) /
                       std::sqrt((a.x * a.x + a.y * a.y + a.z * a.z) * (b.x * b.x + b.y * b.y + b.z * b.z));
    return std::acos(std::min(1.0, dot)) < kPi / 180.0;
}

// Entry v counts the pair of view v and the next one round the ring, so the last entry is the last
// view with view 0. Both stay at zero when their benchmark does not run.
std::vector<int> ourCorrect(kViewCount, 0), siftCorrect(kViewCount, 0);

CameraTrack trackOnce()
{
    // Building the host and the rig is part of each timed run; cutting the views is not, as the
    // size check has already done it.
    featurehost::CameraHost host;
    featurehost::addGreyViews(host, views(), kViewSize);
    const CameraRigDefinition rig = featurehost::ringRig(kViewCount);
    CameraTrack tracks(0);
    std::streambuf* saved = std::cout.rdbuf(nullptr); // the per-camera lines are not the benchmark's
    TrackFeatures(&host, tracks, rig, eMatchPixels, false, 0);
    std::cout.rdbuf(saved);
    std::cout.clear();
    return tracks;
}

void BM_TrackFeatures(benchmark::State& state)
{
    if (views().size() != static_cast<std::size_t>(kViewCount)) {
        state.SkipWithError("no city.exr in .cache/footage; run scripts/fetch-footage.sh");
        return;
    }
    // Declared outside the loop so that the last run's tracks can be checked once timing has
    // ended.
    CameraTrack tracks;
    for (auto _ : state)
        tracks = trackOnce();
    // Repetitions call this function again, so the counts start from zero instead of adding up.
    std::fill(ourCorrect.begin(), ourCorrect.end(), 0);
    // Tries every ordered pair of features within a track and keeps those whose second view
    // follows the first. With eight views, a track seen in views 6, 7 and 0 can add one to entry 6
    // and one to entry 7, but none for 6 with 0.
    for (const FeatureTrack& t : tracks.getTracks())
        for (const auto& a : t.getFeatures())
            for (const auto& b : t.getFeatures())
                if (b.first == (a.first + 1) % kViewCount &&
                    sameDirection(a.second.getPosition()[0], a.second.getPosition()[1], static_cast<int>(a.first),
                                  b.second.getPosition()[0], b.second.getPosition()[1], static_cast<int>(b.first)))
                    ++ourCorrect[a.first];
}
BENCHMARK(BM_TrackFeatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_SiftNeighbourMatch(benchmark::State& state)
{
    if (views().size() != static_cast<std::size_t>(kViewCount)) {
        state.SkipWithError("no city.exr in .cache/footage; run scripts/fetch-footage.sh");
        return;
    }
    std::vector<std::vector<cv::KeyPoint>> keypoints(kViewCount);
    std::vector<std::vector<std::vector<cv::DMatch>>> matches(kViewCount);
    for (auto _ : state) {
        cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
        std::vector<cv::Mat> descriptors(kViewCount);
        for (int v = 0; v < kViewCount; ++v) {
            cv::Mat image(kViewSize, kViewSize, CV_8UC1, const_cast<unsigned char*>(views()[v].data()));
            keypoints[v].clear();
            sift->detectAndCompute(image, cv::noArray(), keypoints[v], descriptors[v]);
        }
        cv::BFMatcher matcher(cv::NORM_L2);
        // Matches in one direction without a cross-check, so several keypoints of one view may
        // share a partner in the next. Two neighbours are asked for because the ratio test below
        // needs the second distance.
        for (int v = 0; v < kViewCount; ++v)
            matcher.knnMatch(descriptors[v], descriptors[(v + 1) % kViewCount], matches[v], 2);
    }
    std::fill(siftCorrect.begin(), siftCorrect.end(), 0);
    for (int v = 0; v < kViewCount; ++v) {
        // Must be the same neighbour as in the knnMatch call, since trainIdx indexes that view's
        // keypoints.
        const int w = (v + 1) % kViewCount;
        for (const auto& m : matches[v]) {
            // With a second-best distance of 250 the best must be below 200: 190 passes, 210 does
            // not. Two zero distances fail as well, and so does a list with fewer than two
            // neighbours.
            if (m.size() < 2 || !(m[0].distance < 0.8f * m[1].distance))
                continue;
            const cv::Point2f a = keypoints[v][m[0].queryIdx].pt, b = keypoints[w][m[0].trainIdx].pt;
            // OpenCV puts pixel centres at integers.
            if (sameDirection(a.x + 0.5, a.y + 0.5, v, b.x + 0.5, b.y + 0.5, w))
                ++siftCorrect[v];
        }
    }
}
BENCHMARK(BM_SiftNeighbourMatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    const int rc = benchratio::runWithRatios(
        argc, argv, {{"BM_TrackFeatures/iterations:2/real_time", "BM_SiftNeighbourMatch/iterations:2/real_time"}});
    std::printf("correct per neighbouring pair (ours tracks / SIFT matches):\n");
    for (int v = 0; v < kViewCount; ++v)
        std::printf("  views %d-%d: %d / %d\n", v, (v + 1) % kViewCount, ourCorrect[v], siftCorrect[v]);
    return rc;
}
