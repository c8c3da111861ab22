/*
 * Checks the homography matcher on synthetic matches whose true plane mapping is known. MatchScene
 * turns normalised positions into features of two cameras and links them into match records. Those
 * go either straight to MultiThreadedHomographyCalculator, for single hypotheses, errors and
 * splits, or through HomographyKeypointMatcher, which collects consensus matches pass by pass. The
 * last test starts one step earlier, from keypoints with descriptors, so the matcher has to create
 * the match records itself. Match records are raw pointers that the test side deletes, while the
 * lists handed to the matcher only refer to them.
 */
#include "libTessimVR/Rig/qnHomographyKeypointMatcher.h"

#include "libTessimVR/MultiView/qnHarrisDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

using namespace Quennel::Research;
using Quennel::MultiView::Box2i;
using Quennel::MultiView::Camera;
using Quennel::MultiView::Feature;
using Quennel::MultiView::FeatureMatch;
using Quennel::MultiView::Keypoint;

namespace {

constexpr int kSize = 1000; // box width: pixel = (normalised + 1) * 500

// Two cameras and matches given in normalised positions; owns the records.
struct MatchScene {
    Camera a{0, Box2i{0, 0, kSize - 1, kSize - 1}, 0.0, 1.0f};
    Camera b{1, Box2i{0, 0, kSize - 1, kSize - 1}, 0.0, 1.0f};
    MatchPointers matches;
    // The fixed seed gives every scene the same random sequence, so a failing case can be
    // repeated.
    std::mt19937 rng{3};

    // Lists copied from `matches` share these pointers, so they must not delete them and must not
    // be read after the scene is gone.
    ~MatchScene()
    {
        for (auto* m : matches)
            delete m;
    }
    static Feature* at(Camera& c, double nx, double ny)
    {
        auto* f = new Feature(&c);
        // Normalised 0 lands on pixel 500 and -0.8 on pixel 100. The position is stored as float,
        // so mapped positions carry a small rounding error.
        f->setPosition(static_cast<float>((nx + 1.0) * kSize / 2), static_cast<float>((ny + 1.0) * kSize / 2));
        c.features.push_back(f);
        return f;
    }
    FeatureMatch* add(double x, double y, double u, double v, float score = 0.5f)
    {
        matches.push_back(new FeatureMatch(at(a, x, y), at(b, u, v), score));
        return matches.back();
    }
    // `count` matches that H maps exactly, at spread first positions.
    void addOn(const Homography33& H, int count)
    {
        std::uniform_real_distribution<double> u(-0.8, 0.8);
        for (int i = 0; i < count; ++i) {
            // w is the homogeneous divisor. For the matrices from shift() it is 1, but the
            // division keeps the helper right for a projective H as well.
            const double x = u(rng), y = u(rng), w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
            add(x, y, (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w, (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w);
        }
    }
    void addRandom(int count)
    {
        std::uniform_real_distribution<double> u(-0.9, 0.9);
        for (int i = 0; i < count; ++i)
            add(u(rng), u(rng), u(rng), u(rng));
    }
};

// Scales by s and then translates, in normalised units: shift(0.1, 0.05, 1.1) takes (0.5, 0) to
// (0.65, 0.05).
Homography33 shift(double tx, double ty, double s = 1.0)
{
    Homography33 H;
    H.set_identity();
    H(0, 0) = H(1, 1) = s;
    H(0, 2) = tx;
    H(1, 2) = ty;
    return H;
}

} // namespace

// A pass keeps its inliers only from eight upwards, and a pass that finds fewer ends the search.
// With 12 and 20 matches on two planes the passes add 20 and then 12, giving 32. With 20 and 7 the
// second pass falls short and the 20 remain.
TEST(HomographyConsensus, PassesKeepEightOrMoreInliersAndStopAtFewer)
{
    struct Case {
        const char* name;
        int onFirst, onSecond, random;
        std::size_t consensus;
    } cases[] = {
        {"three matches try nothing", 3, 0, 0, 0},
        {"seven inliers end the first pass empty", 7, 0, 5, 0},
        {"eight inliers are kept", 8, 0, 5, 8},
        {"two planes, the larger first", 12, 20, 6, 32},
        {"seven on the second plane stop the second pass", 20, 7, 4, 20},
    };
    for (const Case& c : cases) {
        MatchScene s;
        s.addOn(shift(0.1, 0.05, 1.1), c.onFirst);
        s.addOn(shift(-0.3, 0.2, 0.9), c.onSecond);
        s.addRandom(c.random);
        // The matcher works on a copy of the list, so s.matches keeps its order for the comparison
        // below.
        MatchPointers all = s.matches, consensus;
        HomographyKeypointMatcher m;
        m.setAllMatches(&all);
        m.setConsensusMatches(&consensus);
        m.findConsensus(s.a, s.b);
        EXPECT_EQ(consensus.size(), c.consensus) << c.name;
        // Only the case with 12 and 20 matches gets here. The second plane was added after the
        // first, so consensus[0] has to be s.matches[12], and the order within the plane is kept.
        if (c.onSecond > c.onFirst && c.consensus) {
            // The second plane wins the first pass: its matches lead the list.
            for (int i = 0; i < c.onSecond; ++i)
                EXPECT_EQ(consensus[i], s.matches[c.onFirst + i]) << c.name;
        }
    }
}

TEST(HomographyConsensus, TransferErrorOfExactlyTheThresholdIsAnOutlier)
{
    // Both first positions and the second x sit at normalised 0 exactly; the shift carries it.
    const double t2 = MultiThreadedHomographyCalculator::kInlierThreshold;
    // The square of a rounded root can miss t2 by a last bit. The loop moves d one representable
    // value at a time until d * d equals t2 exactly, and the assertion stops the test if 64 steps
    // don't reach it.
    double d = std::sqrt(t2);
    for (int step = 0; step < 64 && d * d != t2; ++step)
        d = std::nextafter(d, d * d < t2 ? 1.0 : 0.0);
    ASSERT_EQ(d * d, t2);
    MatchScene s;
    s.add(0.0, 0.0, 0.0, 0.0);
    MatchPointers list = s.matches, inliers, outliers;
    MultiThreadedHomographyCalculator calc(&s.a, &s.b, &list);
    // The error is a squared distance in normalised units: the points differ by d in x and 0 in y,
    // which gives d * d = t2. The split counts a match as an inlier only strictly below that.
    EXPECT_EQ(MultiThreadedHomographyCalculator::transferError(*list[0], shift(d, 0.0)), t2);
    calc.splitMatches(inliers, outliers, shift(d, 0.0));
    EXPECT_TRUE(inliers.empty());
    EXPECT_EQ(outliers.size(), 1u);
    // One representable value less brings the error under the threshold, so the same match changes
    // sides.
    calc.splitMatches(inliers, outliers, shift(std::nextafter(d, 0.0), 0.0));
    EXPECT_EQ(inliers.size(), 1u);
    // Moving by 1.0 gives a squared error of 1, yet the single match adds no more than the
    // threshold to the cost.
    EXPECT_EQ(calc.computeCost(shift(1.0, 0.0), FLT_MAX), t2); // capped
}

// Matches 0 to 3 lie on the true mapping and 4 to 7 share one first position. Three indices are
// too few for a hypothesis, and four with a common first position can't determine one, so both
// samples must return false.
TEST(HomographyConsensus, HypothesisFromFourMatchesAndDegenerateSamples)
{
    MatchScene s;
    const Homography33 truth = shift(0.1, -0.05, 1.2);
    s.addOn(truth, 4);
    for (int i = 0; i < 4; ++i)
        s.add(0.0, 0.0, 0.1 * i, 0.0); // one first position: the system has zero columns
    MultiThreadedHomographyCalculator calc(&s.a, &s.b, &s.matches);
    Homography33 H;
    ASSERT_TRUE(calc.computeHypothesis(H, {0, 1, 2, 3}));
    EXPECT_LT((H - truth).frobenius_norm(), 1e-4) << H - truth; // positions hold 1/1000 pixel
    EXPECT_FALSE(calc.computeHypothesis(H, {0, 1, 2}));
    EXPECT_FALSE(calc.computeHypothesis(H, {4, 5, 6, 7}));
}

TEST(HomographyConsensus, DuplicateFilterKeepsTheBestScoreAtAPositionAndEqualScores)
{
    MatchScene s;
    s.add(0.0, 0.0, 0.5, 0.5, 0.3f);
    s.add(0.0, 0.0, -0.5, 0.5, 0.6f); // same first position, larger score: the 0.3 goes
    s.add(0.2, 0.2, 0.1, 0.1, 0.4f);
    s.add(0.3, 0.3, 0.1, 0.1, 0.4f); // same second position, equal score: both stay
    s.add(0.7, 0.7, 0.7, 0.7, 0.1f);
    MatchPointers kept;
    DuplicateMatchFilter(s.matches).filter(kept);
    // Only the first match is dropped. The survivors stay in the order in which they were added.
    EXPECT_EQ(kept, (MatchPointers{s.matches[1], s.matches[2], s.matches[3], s.matches[4]}));
}

namespace {

// Keypoints with random 16-value descriptors; the second camera sees each one through H.
void addKeypointPairs(Camera& a, Camera& b, const Homography33& H, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::uniform_real_distribution<double> p(-0.8, 0.8);
    for (int i = 0; i < count; ++i) {
        vnl_vector<float> d(16);
        for (unsigned k = 0; k < 16; ++k)
            d[k] = u(rng);
        const double x = p(rng), y = p(rng), w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
        const double nx = (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w, ny = (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w;
        // Both sides get the same descriptor, so the true partner is at descriptor distance zero
        // while other keypoints have unrelated random values.
        for (int side = 0; side < 2; ++side) {
            auto* k = new Keypoint();
            Camera& c = side ? b : a;
            k->setCamera(&c);
            const double X = side ? nx : x, Y = side ? ny : y;
            k->setPosition(static_cast<float>((X + 1.0) * kSize / 2), static_cast<float>((Y + 1.0) * kSize / 2));
            k->descriptor = d;
            c.features.push_back(k);
        }
    }
}

} // namespace

TEST(HomographyConsensus, MatchFindsDescriptorTwinsAndTheirHomography)
{
    Camera a{0, Box2i{0, 0, kSize - 1, kSize - 1}, 0.0, 1.0f};
    Camera b{1, Box2i{0, 0, kSize - 1, kSize - 1}, 0.0, 1.0f};
    addKeypointPairs(a, b, shift(0.05, 0.02, 0.95), 60, 9);
    MatchPointers all, consensus;
    HomographyKeypointMatcher m;
    m.setAllMatches(&all);
    m.setConsensusMatches(&consensus);
    m.match(a, b);
    EXPECT_EQ(all.size(), 60u);
    // The 60 pairs follow one mapping exactly up to float rounding, so the consensus must hold all
    // of them, in the same order.
    EXPECT_EQ(consensus, all);
    // The records made by match() are released here, but both lists still hold their old pointers.
    for (auto* r : all)
        delete r;

    Camera empty{2, Box2i{0, 0, kSize - 1, kSize - 1}, 0.0, 1.0f};
    // The null entry joins the stale ones. A match against a camera without features has to empty
    // both lists without reading through what they held.
    all.push_back(nullptr);
    m.match(a, empty);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(consensus.empty());
}
