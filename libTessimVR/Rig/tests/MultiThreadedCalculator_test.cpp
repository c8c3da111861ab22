/*
 * Checks a sampling search whose hypotheses are shared out among worker threads, and the fitting
 * of a rotation to matched rays. A calculator whose hypothesis is a plain sum records which worker
 * took which sample, so sampling, chunking and the choice of the cheapest result can be compared
 * with exact numbers. The rotation tests feed rays in directly first, then go through camera
 * projection and feature matches.
 */
#include "libTessimVR/Rig/qnMultiThreadedCalculator.h"
#include "libTessimVR/Rig/qnRotationCalculator.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"
#include "libTessimVR/MultiView/qnCamera.h"

#include "FeatureHost.h"

#include "../../Base/tests/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

using namespace Quennel::Research;

namespace {

// Hypothesis: the sum of the sampled values; cost: distance to a target, so many samples tie.
class SumCalculator : public MultiThreadedCalculator<double> {
public:
    std::vector<double> values;
    double target = 0.0;
    mutable std::atomic<int> hypothesisCalls{0};
    // Workers write here without a lock, which works because each sample has its own element and
    // the vector gets its size before calculate starts.
    mutable std::vector<int> workerOfSample;

    SumCalculator(std::uint64_t count, std::uint64_t size) : MultiThreadedCalculator<double>(count, size)
    {
        workerOfSample.assign(count, -1);
    }
    bool computeHypothesis(double& h, const std::vector<int>& sample) const override
    {
        ++hypothesisCalls;
        // The sample's index comes from its address, so the argument must be an element of samples
        // itself. With a copy the pointer difference would mean nothing.
        workerOfSample[static_cast<std::size_t>(&sample - samples.data())] = getThreadIndex();
        h = 0.0;
        for (int i : sample)
            h += values[i];
        return true;
    }
    double computeCost(const double& h, double) const override { return std::fabs(h - target); }
};

} // namespace

TEST(MultiThreadedCalculator, TooFewItemsFailWithoutAHypothesisAndKeepThePreset)
{
    // Two items cannot fill a sample of three; the 42 preset shows that a failed run leaves the
    // caller's value alone.
    SumCalculator c(50, 3);
    c.values = {1.0, 2.0};
    double best = 42.0;
    EXPECT_FALSE(c.calculate(best, 2));
    EXPECT_EQ(best, 42.0);
    EXPECT_EQ(c.hypothesisCalls.load(), 0);
    EXPECT_TRUE(c.samples.empty());
}

TEST(MultiThreadedCalculator, SamplesAreDistinctInRangeAndRepeatable)
{
    // With four items each sample must be a permutation of 0 to 3, the tightest case that still
    // succeeds.
    for (std::size_t n : {4u, 5u, 1000u}) {
        SumCalculator c(100, 4);
        c.generateSamples(n);
        auto first = c.samples;
        ASSERT_EQ(first.size(), 100u);
        for (const auto& s : first) {
            std::set<int> distinct(s.begin(), s.end());
            EXPECT_EQ(distinct.size(), 4u);
            EXPECT_GE(*distinct.begin(), 0);
            EXPECT_LT(*distinct.rbegin(), static_cast<int>(n));
        }
        // The second call has to replace the samples, not append to them, and draw the same ones
        // again.
        c.generateSamples(n);
        EXPECT_EQ(c.samples, first);
    }
}

TEST(MultiThreadedCalculator, ChunksCoverEverySampleOnceAndWorkerCountDoesNotMatter)
{
    std::vector<double> values;
    // The values repeat 0 to 6, so pairs reach the target as 0+5, 1+4 or 2+3, and whole numbers
    // this small add exactly.
    for (int i = 0; i < 40; ++i)
        values.push_back(static_cast<double>(i % 7));
    double results[2];
    int run = 0;
    for (int workers : {8, 1}) {
        ScopedWorkers pin(workers);
        SumCalculator c(100, 2);
        c.values = values;
        c.target = 5.0; // many samples reach it exactly: the earliest must win
        double best = -1.0;
        ASSERT_TRUE(c.calculate(best, values.size()));
        EXPECT_EQ(c.hypothesisCalls.load(), 100);
        EXPECT_TRUE(c.samples.empty() && c.threadCosts.empty() && c.threadResults.empty());
        if (workers == 8) {
            // The chunk is 100/8 rounded up, 13. Workers 0 to 6 take 91 samples, so sample 90
            // gives 90/13 = 6 and sample 91 gives 7. A single worker does not follow this mapping,
            // hence the condition.
            for (int i = 0; i < 100; ++i)
                EXPECT_EQ(c.workerOfSample[i], i / 13) << i; // the last worker takes 91..99
        }
        results[run++] = best;
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], 5.0);
}

namespace {

std::vector<vnl_double_3> unitRays(int count)
{
    std::vector<vnl_double_3> rays;
    for (int i = 0; i < count; ++i) {
        const double a = 0.37 * i, b = 0.2 + 0.05 * i;
        vnl_double_3 d(std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), -std::cos(b));
        rays.push_back(d.normalize());
    }
    return rays;
}

// The y row and column stay those of the identity. The ray (0, 0, -1) goes to (-sin t, 0, -cos t),
// so 90 degrees takes it to (-1, 0, 0).
Rotation33 turnAboutVertical(double degrees)
{
    const double t = degrees * kPi / 180.0;
    Rotation33 R;
    R.set_identity();
    R(0, 0) = R(2, 2) = std::cos(t);
    R(0, 2) = std::sin(t);
    R(2, 0) = -std::sin(t);
    return R;
}

} // namespace

TEST(RotationCalculator, QuarterTurnAboutTheVerticalIsRecoveredWithEveryMatchAnInlier)
{
    const auto a = unitRays(30);
    const Rotation33 truth = turnAboutVertical(90.0);
    std::vector<vnl_double_3> b;
    for (const auto& d : a)
        b.push_back(truth * d);
    MultiThreadedRotationCalculator c(&a, &b);
    Rotation33 R;
    ASSERT_TRUE(c.calculateRotation(R));
    EXPECT_LT((R - truth).frobenius_norm(), 1e-9);
    std::vector<int> inliers;
    c.getInliers(inliers, R);
    EXPECT_EQ(inliers.size(), a.size());
    EXPECT_NEAR(c.computeCost(R, FLT_MAX), 0.0, 1e-20);
}

TEST(RotationCalculator, CostIsCappedAndTheInlierBoundIsStrict)
{
    // One match exactly 0.0087 off in squared distance: capped at 0.0087 and not an inlier.
    const double d2 = MultiThreadedRotationCalculator::kInlierThreshold;
    // Squaring a rounded square root need not give d2 back, so dx moves one representable value at
    // a time until its square is exactly d2. Without that, the strictness of the bound could not
    // be tested.
    double dx = std::sqrt(d2);
    for (int step = 0; step < 64 && dx * dx != d2; ++step)
        dx = std::nextafter(dx, dx * dx < d2 ? 1.0 : 0.0);
    ASSERT_EQ(dx * dx, d2);
    std::vector<vnl_double_3> a{vnl_double_3(0, 0, -1), vnl_double_3(0, 0, -1), vnl_double_3(0, 0, -1)};
    // Under the identity the squared errors are 0, dx * dx and 2. The second ray stays
    // unnormalised so that its error is dx along x and nothing else.
    std::vector<vnl_double_3> b{vnl_double_3(0, 0, -1), vnl_double_3(dx, 0, -1), vnl_double_3(1, 0, 0)};
    MultiThreadedRotationCalculator c(&a, &b);
    Rotation33 I;
    I.set_identity();
    std::vector<int> inliers;
    c.getInliers(inliers, I);
    const double offBy = (I * a[1] - b[1]).squared_magnitude();
    ASSERT_EQ(offBy, d2);
    EXPECT_EQ(inliers, std::vector<int>{0});
    EXPECT_DOUBLE_EQ(c.computeCost(I, FLT_MAX), offBy + d2); // the far one adds the cap, not 2
    // The real cost is about 0.0174, above the limit of 0.001, so FLT_MAX comes back instead of a
    // sum.
    EXPECT_EQ(c.computeCost(I, 0.001), FLT_MAX);
    // Equal first rays make a degenerate sample.
    Rotation33 R;
    EXPECT_FALSE(c.computeHypothesis(R, {0, 1}));
}

namespace {

// Matches of rays seen by two cameras at the origin, the second turned by `truth`.
struct RayMatches {
    // The features are created with the addresses of these cameras, and the destructor deletes the
    // matches, so the object must not be copied or moved.
    Quennel::MultiView::Camera cameraA{0, Quennel::MultiView::Box2i{0, 0, 511, 511}, 0.0, 1.0f};
    Quennel::MultiView::Camera cameraB{1, Quennel::MultiView::Box2i{0, 0, 511, 511}, 0.0, 1.0f};
    std::vector<Quennel::MultiView::FeatureMatch*> matches;
    ~RayMatches()
    {
        for (auto* m : matches)
            delete m;
    }
    RayMatches(const CameraDefinition& def, const Rotation33& truth, int count)
    {
        SphericalTransform t(def);
        t.setConvergenceDepth(1.0f);
        t.setOutputImageSize(1.0f, 1.0f);
        for (int i = 0; i < count; ++i) {
            // The pattern repeats only after 55 steps, so 12 matches are all distinct. For i = 1
            // it gives x = 0.12 and y = 0.15.
            const double x = -0.3 + 0.6 * ((i * 7) % 11) / 10.0, y = -0.3 + 0.6 * ((i * 3) % 5) / 4.0;
            vnl_double_3 d(x, y, -1.0);
            d.normalize();
            vnl_double_2 pa, pb;
            EXPECT_TRUE(t.ProjectFromWorld(pa, d) && t.ProjectFromWorld(pb, truth * d));
            auto* fa = new Quennel::MultiView::Feature(&cameraA);
            fa->setPosition(static_cast<float>(pa[0]), static_cast<float>(pa[1]));
            cameraA.features.push_back(fa);
            auto* fb = new Quennel::MultiView::Feature(&cameraB);
            fb->setPosition(static_cast<float>(pb[0]), static_cast<float>(pb[1]));
            cameraB.features.push_back(fb);
            matches.push_back(new Quennel::MultiView::FeatureMatch(fa, fb));
        }
    }
};

} // namespace

TEST(RotationCalculator, RelativeRotationOfMatchedPixels)
{
    const CameraDefinition def = featurehost::squareCamera();
    const Rotation33 truth = turnAboutVertical(20.0);
    for (int count : {2, 3, 12}) {
        RayMatches rm(def, truth, count);
        std::vector<Quennel::MultiView::FeatureMatch*> inliers{nullptr}; // a marker the short case keeps
        CameraMatchSet set;
        set.setMatches(&rm.matches);
        set.setInliers(&inliers);
        Rotation33 R;
        computeRelativeRotation(R, set, def, def);
        if (count == 2) {
            Rotation33 I;
            I.set_identity();
            // Two matches are too few: the rotation is still written, as the identity, but the
            // inlier list is not touched.
            EXPECT_EQ(R, I);
            EXPECT_EQ(inliers.size(), 1u);
            EXPECT_FALSE(findRotationInliers(set, def, def));
        } else {
            EXPECT_LT((R - truth).frobenius_norm(), 1e-4) << count;
            EXPECT_EQ(inliers, rm.matches);
            set.setInliers(nullptr);
            EXPECT_FALSE(findRotationInliers(set, def, def));
        }
    }
}
