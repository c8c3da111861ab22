// The keypoint matcher's best-bin search on one thread, on the descriptors of two neighbouring
// views of the city panorama (about 5000 keypoints each): five neighbours of every keypoint of
// one view among those of the other, over at most 200 leaves of a tree with one point per leaf,
// as the rig matching searches. The yardstick is FLANN's search with the same parameters (one
// KD tree, leaf size 1, 200 checks, five neighbours) over the same descriptors in the same run;
// and the build of each tree.
#include "../tests/HarrisFootage.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnKeypointMatcher.h"

#include <TestSupport/RatioReport.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>

#include <memory>
#include <vector>

namespace {

using namespace harrisfootage;
using namespace Quennel::MultiView;

struct Descriptors {
    Camera first{0, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f};
    Camera second{1, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f};
    KeypointPointSet queries, references;
    Quennel::KDTree<float> tree;
    cv::Mat queryRows, referenceRows;
    bool ok = false;

    Descriptors()
    {
        const auto views = cutRing(TESSIM_SOURCE_DIR, "city");
        if (views.size() < 2)
            return;
        detectInto(first, views[0]);
        detectInto(second, views[1]);
        queries.setCamera(&first);
        references.setCamera(&second);
        if (queries.size() < 5 || references.size() < 5)
            return;
        tree.build(references, 1);
        queryRows = rowsOf(queries);
        referenceRows = rowsOf(references);
        ok = true;
    }
    static cv::Mat rowsOf(const KeypointPointSet& set)
    {
        cv::Mat rows(static_cast<int>(set.size()), static_cast<int>(set.getDimension()), CV_32F);
        for (unsigned i = 0; i < set.size(); ++i)
            for (unsigned d = 0; d < set.getDimension(); ++d)
                rows.at<float>(static_cast<int>(i), static_cast<int>(d)) = set.getPoint(i)[d];
        return rows;
    }
};

// Runs `body` on the descriptors; skips the benchmark when the footage is missing.
template <class Body> void withDescriptors(benchmark::State& state, Body body)
{
    static Descriptors d;
    if (d.ok)
        body(d);
    else
        state.SkipWithError("no city.exr in .cache/footage (scripts/fetch-footage.sh)");
}

void BM_BestBinSearch(benchmark::State& state)
{
    withDescriptors(state, [&](Descriptors& d) {
        std::vector<Quennel::KDNeighbour> found;
        double sum = 0;
        for (auto _ : state)
            for (unsigned i = 0; i < d.queries.size(); ++i) {
                d.tree.findNearest(found, d.queries.getPoint(i), d.references, 5, 200, 0.0);
                sum += found.size();
            }
        benchmark::DoNotOptimize(sum);
        state.counters["queries"] = static_cast<double>(d.queries.size());
        state.counters["references"] = static_cast<double>(d.references.size());
    });
}
BENCHMARK(BM_BestBinSearch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FlannSingleTree(benchmark::State& state)
{
    withDescriptors(state, [&](Descriptors& d) {
        cv::flann::Index index(d.referenceRows, cv::flann::KDTreeIndexParams(1));
        cv::Mat indices, distances;
        const cv::flann::SearchParams params(200, 0.0f, false);
        for (auto _ : state)
            for (int i = 0; i < d.queryRows.rows; ++i) {
                index.knnSearch(d.queryRows.row(i), indices, distances, 5, params);
                benchmark::DoNotOptimize(indices.data);
            }
    });
}
BENCHMARK(BM_FlannSingleTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The tree of one view's descriptors, built as the matcher builds it for every camera pair,
// against FLANN's single tree over the same rows.
void BM_TreeBuild(benchmark::State& state)
{
    withDescriptors(state, [&](Descriptors& d) {
        for (auto _ : state) {
            Quennel::KDTree<float> tree;
            tree.build(d.references, 1);
            benchmark::DoNotOptimize(tree.size());
        }
    });
}
BENCHMARK(BM_TreeBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FlannSingleTreeBuild(benchmark::State& state)
{
    withDescriptors(state, [&](Descriptors& d) {
        for (auto _ : state) {
            cv::flann::Index index(d.referenceRows, cv::flann::KDTreeIndexParams(1));
            benchmark::DoNotOptimize(&index);
        }
    });
}
BENCHMARK(BM_FlannSingleTreeBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(1);
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_BestBinSearch/min_time:2.000", "BM_FlannSingleTree/min_time:2.000"},
                                      {"BM_TreeBuild/min_time:2.000", "BM_FlannSingleTreeBuild/min_time:2.000"}});
}
