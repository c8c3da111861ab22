/*
 * Checks the two-image keypoint tracker, its matching job with the motion models, and the
 * three-image non-rigid tracker on keypoints whose true partners are known by construction. The
 * scenes give unrelated keypoints random descriptors and counterparts nearly equal ones, so
 * matching has one clear answer unless a test adds a rival. For the two-image tracker the first
 * image's keypoints must be on tracks before it runs; results are then read back through each
 * keypoint's track. The filters and the model fit are also called singly on hand-made match lists,
 * where the order and identity of the surviving matches count.
 */
#include "libTessimVR/MultiView/qnKeypointTracker.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"

#include "TwoViewFixtures.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>

using namespace Quennel::MultiView;

namespace {

constexpr int kDimension = 16;

// Cameras of 400 x 300 pixels in one sequence, with keypoints made to order.
struct TrackScene {
    // The sequence must stay declared before the cameras, since their initialisers call addCamera
    // on it and members are initialised in the order of declaration.
    Sequence sequence;
    Camera* A = sequence.addCamera(0, Box2i{0, 0, 399, 299}, 0.0, 1.0f, 1.0f);
    Camera* B = sequence.addCamera(1, Box2i{0, 0, 399, 299}, 0.0, 1.0f, 1.0f);
    Camera* C = sequence.addCamera(2, Box2i{0, 0, 399, 299}, 0.0, 1.0f, 1.0f);
    // The fixed seed makes each scene repeatable, but every descriptor depends on all draws before
    // it: adding a keypoint early in a test changes the descriptors of the later ones.
    std::mt19937 rng{11};

    vnl_vector<float> randomDescriptor()
    {
        std::normal_distribution<float> g(0.0f, 1.0f);
        vnl_vector<float> d(kDimension);
        for (int i = 0; i < kDimension; ++i)
            d[i] = g(rng);
        return d;
    }
    // Works on a copy, so the source descriptor can serve for several counterparts. The noise is
    // the standard deviation per component.
    vnl_vector<float> near(const vnl_vector<float>& d, float noise)
    {
        std::normal_distribution<float> g(0.0f, noise);
        vnl_vector<float> e = d;
        for (unsigned i = 0; i < e.size(); ++i)
            e[i] += g(rng);
        return e;
    }
    // The camera is set before the keypoint is handed to addFeature, and the returned pointer is
    // only for looking at the keypoint later; the tests do not delete it.
    Keypoint* add(Camera* camera, float x, float y, const vnl_vector<float>& descriptor, float orientation = 0.0f)
    {
        auto* k = new Keypoint();
        k->setCamera(camera);
        k->setPosition(x, y);
        k->scale = 2.0f;
        k->orientation = orientation;
        k->descriptor = descriptor;
        camera->addFeature(k);
        return k;
    }
    struct Trio {
        Keypoint *a, *b, *c;
    };
    // Keypoints of one descriptor in A, B and C, each `step` pixels along x from the last.
    Trio addTrio(float x, float y, float step)
    {
        // The descriptors of b and c are both made from d rather than one from the other, so the
        // noise does not build up along the trio.
        const vnl_vector<float> d = randomDescriptor();
        Keypoint* a = add(A, x, y, d);
        Keypoint* b = add(B, x + step, y, near(d, 1e-3f));
        return {a, b, add(C, x + 2 * step, y, near(d, 1e-3f))};
    }
    // Features put on a track here get the score 1, which lets a test tell them from features that
    // the pair tracker adds with the score 0.
    Track* trackOf(std::initializer_list<Feature*> features)
    {
        auto* t = new Track();
        for (Feature* f : features)
            t->addFeature(f, 1.0f);
        sequence.addTrack(t);
        return t;
    }
};

// `count` keypoints in A on a grid 15 pixels apart from (100, 100), each on its own track, and
// their counterparts in B moved by (12, 7). Guided matching needs neighbours within 20 pixels.
struct TranslatedPair : TrackScene {
    std::vector<Keypoint*> first, second;

    explicit TranslatedPair(int count)
    {
        for (int i = 0; i < count; ++i) {
            // Eight keypoints fill a row: i = 9 gives (115, 115) in A and (127, 122) in B. With 40
            // keypoints the grid covers x from 100 to 205 and y from 100 to 160.
            const float px = 100.0f + 15.0f * (i % 8), py = 100.0f + 15.0f * (i / 8);
            const vnl_vector<float> d = randomDescriptor();
            first.push_back(add(A, px, py, d));
            // Only the keypoint in A gets a track. Its counterpart in B stays without one, so a
            // track found there later is the tracker's work.
            trackOf({first.back()});
            second.push_back(add(B, px + 12.0f, py + 7.0f, near(d, 1e-3f)));
        }
    }
};

// Deletes the matches when the test ends. Other lists may hold the same pointers, but just one
// OwnedList may, or a match would be deleted twice.
struct OwnedList {
    MatchList list;
    ~OwnedList()
    {
        for (FeatureMatch* m : list)
            delete m;
    }
};

} // namespace

TEST(KeypointTracker, ExtendsTheFirstImagesTracksWithScoreZeroAndLinksBothCameras)
{
    TranslatedPair scene(40);
    KeypointTracker tracker(&scene.sequence);
    tracker.track(scene.A, scene.B);
    for (int i = 0; i < 40; ++i) {
        // Without this check the next comparison could be met by two null tracks.
        ASSERT_NE(scene.second[i]->getTrack(), nullptr) << i;
        EXPECT_EQ(scene.second[i]->getTrack(), scene.first[i]->getTrack()) << i;
        EXPECT_EQ(scene.second[i]->getScore(), 0.0f);
    }
    EXPECT_TRUE(scene.A->hasLink(scene.B));
    EXPECT_TRUE(scene.B->hasLink(scene.A));
}

TEST(KeypointTracker, FewerThanFiveKeypointsInTheSecondImageOnlyLinksTheCameras)
{
    // Four is the largest count below the limit of five, so the test sits right at the edge. The
    // descriptors would match well; the count alone prevents it.
    TranslatedPair scene(4);
    KeypointTracker(&scene.sequence).track(scene.A, scene.B);
    for (Keypoint* k : scene.second)
        EXPECT_FALSE(k->hasTrack());
    for (Keypoint* k : scene.first)
        EXPECT_EQ(k->getTrack()->getFeatureCount(), 1u);
    EXPECT_TRUE(scene.A->hasLink(scene.B));
    EXPECT_TRUE(scene.B->hasLink(scene.A));
}

TEST(KeypointTracker, AMatchOntoAnotherTrackMergesTheWholeTrackIntoIt)
{
    TranslatedPair scene(30);
    Track* own = scene.first[0]->getTrack();
    // The keypoint in C makes the other track longer than the one it absorbs: it holds B and C,
    // then gains the keypoint from A, which gives the 3 features expected below.
    Keypoint* elsewhere = scene.add(scene.C, 50.0f, 50.0f, scene.randomDescriptor());
    Track* other = scene.trackOf({scene.second[0], elsewhere});
    KeypointTracker(&scene.sequence).track(scene.A, scene.B);
    EXPECT_EQ(scene.first[0]->getTrack(), other);
    EXPECT_EQ(other->getFeatureCount(), 3u);
    // The merged track is still read through the old pointer, so merging must empty it and leave
    // the object alive.
    EXPECT_EQ(own->getFeatureCount(), 0u);
    EXPECT_EQ(own->getFirstFeature(), nullptr);
}

TEST(KeypointTracker, GuidedMatchingAddsAKeypointThatTheRatioTestRejects)
{
    // The last two runs differ only in the number of workers, so guided matching must give the
    // same tracks when its work is split.
    for (const auto& [guided, workers] : {std::pair{false, 1}, std::pair{true, 1}, std::pair{true, 8}}) {
        TwoViewFixtures::PinnedWorkers pinned(workers);
        TranslatedPair scene(40);
        // Beside the first keypoint: its counterpart and a decoy off the motion are equally alike.
        const vnl_vector<float> d = scene.randomDescriptor();
        // The point (107, 108) lies inside the first grid cell, about 10 to 11 pixels from its
        // four corners, so it has enough neighbours within 20 pixels. Moved by (12, 7) like them,
        // it lands on the counterpart at (119, 115).
        Keypoint* x = scene.add(scene.A, 107.0f, 108.0f, d);
        scene.trackOf({x});
        Keypoint* counterpart = scene.add(scene.B, 119.0f, 115.0f, scene.near(d, 0.05f));
        // Both candidates carry noise of 0.05 on the same descriptor and so lie about 0.2 from it,
        // which leaves the ratio test nothing to prefer. The decoy would mean a move of (193,
        // 142), far from that of the neighbours.
        Keypoint* decoy = scene.add(scene.B, 300.0f, 250.0f, scene.near(d, 0.05f));
        KeypointTracker tracker(&scene.sequence);
        tracker.guidedMatching = guided;
        tracker.track(scene.A, scene.B);
        // One comparison covers both modes: the counterpart must be on the track of x when guided
        // matching is on, and must not be when it is off.
        EXPECT_EQ(counterpart->getTrack() == x->getTrack(), guided) << "guided " << guided << ", " << workers;
        EXPECT_FALSE(decoy->hasTrack());
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(scene.second[i]->getTrack(), scene.first[i]->getTrack()) << "guided " << guided << " " << i;
    }
}

TEST(KeypointTrackingJob, MatchesToOneSecondFeatureKeepOnlyAStrictlyBestScore)
{
    TrackScene scene;
    std::vector<std::unique_ptr<Feature>> features;
    auto feature = [&](Camera* c) {
        features.push_back(std::make_unique<Feature>(c));
        return features.back().get();
    };
    Feature* b0 = feature(scene.B);
    Feature* b1 = feature(scene.B);
    Feature* b2 = feature(scene.B);
    OwnedList in;
    // A lower score is better. The tie at 0.5 removes both matches to b0, 0.4 beats 0.6 for b1,
    // and b2 has no rival.
    const struct {
        Feature* second;
        float score;
        bool kept;
    } cases[] = {{b0, 0.5f, false}, {b0, 0.5f, false}, {b1, 0.4f, true}, {b1, 0.6f, false}, {b2, 0.3f, true}};
    MatchList expected;
    for (const auto& c : cases) {
        // Every match gets a new first feature, so the second feature is the only thing that
        // matches can share.
        in.list.push_back(new FeatureMatch(feature(scene.A), c.second, c.score));
        if (c.kept)
            expected.push_back(in.list.back());
    }
    // The lists are compared element by element, so eight workers must also keep the order of the
    // input.
    for (const int workers : {1, 8}) {
        TwoViewFixtures::PinnedWorkers pinned(workers);
        KeypointTracker settings;
        KeypointTrackingJob job(scene.A, scene.B, settings);
        MatchList out;
        job.removeAmbiguousMatches(in.list, out);
        EXPECT_EQ(out, expected) << workers << " workers";
    }
}

TEST(KeypointTrackingJob, FewerThanSevenMatchesLeaveTheHomographyTheOnlyModel)
{
    // Five matches are enough for a homography, which needs four, but not for a fundamental matrix
    // from seven points.
    TranslatedPair scene(5);
    OwnedList raw;
    for (int i = 0; i < 5; ++i)
        raw.list.push_back(new FeatureMatch(scene.first[i], scene.second[i], 0.1f));
    KeypointTracker settings;
    KeypointTrackingJob job(scene.A, scene.B, settings);
    MatchList inliers;
    std::unique_ptr<MotionModel> model;
    job.fitMotionModel(raw.list, inliers, model);
    EXPECT_EQ(inliers.size(), 5u);
    // Cleared so that the second fit starts without the five inliers of the first.
    inliers.clear();
    ASSERT_NE(dynamic_cast<HomographyMotionModel*>(model.get()), nullptr);
    EXPECT_FLOAT_EQ(static_cast<float>(model->threshold), 7.233796e-6f);

    settings.tryHomography = false;
    KeypointTrackingJob fundamentalOnly(scene.A, scene.B, settings);
    fundamentalOnly.fitMotionModel(raw.list, inliers, model);
    EXPECT_TRUE(inliers.empty());
    auto* F = dynamic_cast<FundamentalMatrixMotionModel*>(model.get());
    ASSERT_NE(F, nullptr);
    // With the homography switched off no model can be fitted, yet the caller still gets one: the
    // identity as fundamental matrix, with no inliers. The model pointer can therefore be used
    // without a null check in this case.
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(F->F[i], identity[i]);
}

TEST(MotionModel, ErrorsAreSquaredNormalisedDistances)
{
    TrackScene scene;
    Feature a(scene.A), b(scene.B);
    a.setPosition(200.0f, 150.0f); // normalised (0, 0)
    b.setPosition(220.0f, 180.0f); // normalised (0.1, 0.2)
    vnl_matrix<double> H(3, 3);
    H.set_identity();
    // H moves a to (0.1, 0), which leaves a distance of 0.2 in y to b, and 0.2 squared is 0.04.
    H(0, 2) = 0.1;
    EXPECT_NEAR(HomographyMotionModel(H).error(a, b), 0.04f, 1e-7f);
    // A sideways move: epipolar lines are horizontal.
    Matrix33 F(0.0);
    // F turns a into the line y = 0 and, transposed, turns b into the line y = 0.2. The point is
    // 0.2 from its line in both images, so the squared distance is 0.04 whichever image is used.
    F(1, 2) = -1.0;
    F(2, 1) = 1.0;
    EXPECT_NEAR(FundamentalMatrixMotionModel(F).error(a, b), 0.04f, 1e-7f);
}

TEST(KeypointTrackingJob, OrientationFilterDropsTheOddTurnAndNeedsThreeMatches)
{
    TrackScene scene;
    std::vector<std::unique_ptr<Keypoint>> keep;
    OwnedList in;
    for (int i = 0; i < 6; ++i) {
        auto a = std::make_unique<Keypoint>(), b = std::make_unique<Keypoint>();
        a->orientation = 1.0f;
        // Five matches turn by 0.1 and the one with index 4 turns by 2.0, so the odd match has a
        // clear majority against it.
        b->orientation = i == 4 ? 3.0f : 1.1f;
        in.list.push_back(new FeatureMatch(a.get(), b.get()));
        keep.push_back(std::move(a));
        keep.push_back(std::move(b));
    }
    KeypointTracker settings;
    KeypointTrackingJob job(scene.A, scene.B, settings);
    FeatureMatch* odd = in.list[4];
    // The filter is given a copy of the list, so the owner keeps all six pointers to delete
    // whatever the filter does with its input.
    MatchList list = in.list, out;
    job.filterByOrientation(list, out);
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(std::count(out.begin(), out.end(), odd), 0);

    // These two matches agree perfectly and are still dropped, because there are fewer than three.
    // The output still holds the five from before, so the filter must also empty it.
    MatchList two(in.list.begin(), in.list.begin() + 2);
    job.filterByOrientation(two, out);
    EXPECT_TRUE(out.empty());
}

TEST(KeypointTrackingJob, OrientationScoresAboveOneTurnLoseOneTurn)
{
    TrackScene scene;
    std::vector<std::unique_ptr<Keypoint>> keep;
    OwnedList in;
    // Turns of 0.10 to 0.18, one of pi + 0.14 (scored as 0.14) and an odd one of 2.
    const float turns[] = {0.10f, 0.12f, 0.14f, 0.16f, 0.18f, 3.14159265f + 0.14f, 2.0f};
    for (const float turn : turns) {
        auto a = std::make_unique<Keypoint>(), b = std::make_unique<Keypoint>();
        a->orientation = 0.5f;
        // The sum is not brought back into one turn, so the large case is stored as about 3.78.
        // Compared as plain numbers, it would be further from the majority than the turn of 2 that
        // has to go.
        b->orientation = 0.5f + turn;
        in.list.push_back(new FeatureMatch(a.get(), b.get()));
        keep.push_back(std::move(a));
        keep.push_back(std::move(b));
    }
    FeatureMatch* wrapped = in.list[5];
    FeatureMatch* odd = in.list[6];
    KeypointTracker settings;
    KeypointTrackingJob job(scene.A, scene.B, settings);
    MatchList list = in.list, out;
    job.filterByOrientation(list, out);
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(std::count(out.begin(), out.end(), wrapped), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), odd), 0);
}

TEST(KeypointTrackingJob, KnownCamerasGiveTheirFundamentalMatrixOnlyWhenBothAreValid)
{
    TwoViewFixtures::TwoViewScene scene(120, 0.5, 0.1, 0.3, 0.2);
    scene.first.normalisedMatrix.setProjection(scene.P1);
    scene.second.normalisedMatrix.setProjection(scene.P2);
    scene.first.pixelMatrix.setProjection(scene.P1);
    KeypointTracker settings;
    settings.useKnownCameras = true;
    // The first camera is valid in both runs. In the second run a default-made matrix replaces the
    // other camera's, and the job must then fall back to fitting the matches.
    for (const bool secondKnown : {true, false}) {
        if (secondKnown)
            scene.second.pixelMatrix.setProjection(scene.P2);
        else
            scene.second.pixelMatrix = CameraMatrix();
        KeypointTrackingJob job(&scene.first, &scene.second, settings);
        MatchList inliers;
        std::unique_ptr<MotionModel> model;
        job.fitMotionModel(scene.matches, inliers, model);
        auto* F = dynamic_cast<FundamentalMatrixMotionModel*>(model.get());
        ASSERT_NE(F, nullptr) << secondKnown;
        // The comparison is exact on purpose: a matrix taken from the cameras repeats the true one
        // to the last bit, whereas one fitted to matches comes close but differs in rounding.
        bool same = true;
        for (int i = 0; i < 9; ++i)
            same = same && F->F[i] == scene.trueF(i / 3, i % 3);
        EXPECT_EQ(same, secondKnown);
        for (FeatureMatch* m : scene.genuineMatches())
            EXPECT_EQ(std::count(inliers.begin(), inliers.end(), m), 1) << secondKnown;
        // At least one match must be turned away, so a model that accepts everything does not
        // pass.
        EXPECT_LT(inliers.size(), scene.matches.size()) << secondKnown;
    }
}

TEST(KeypointTrackingJob, DisplacementFilterDropsAMatchThatMovesUnlikeItsNeighbours)
{
    TrackScene scene;
    std::vector<std::unique_ptr<Feature>> keep;
    OwnedList in;
    for (int i = 0; i < 13; ++i) {
        const float x = 20.0f * (i % 4), y = 20.0f * (i / 4);
        auto a = std::make_unique<Feature>(scene.A), b = std::make_unique<Feature>(scene.B);
        a->setPosition(x, y);
        // Match 5 starts at (20, 20), inside the grid, and moves 40 pixels where all its
        // neighbours move 10.
        b->setPosition(x + (i == 5 ? 40.0f : 10.0f), y);
        in.list.push_back(new FeatureMatch(a.get(), b.get()));
        keep.push_back(std::move(a));
        keep.push_back(std::move(b));
    }
    KeypointTracker settings;
    KeypointTrackingJob job(scene.A, scene.B, settings);
    MatchList list = in.list, out;
    job.filterByDisplacement(list, out);
    ASSERT_EQ(out.size(), 12u);
    // The index j advances only for kept matches, so this checks that the survivors keep their
    // order as well as which one is missing.
    for (std::size_t i = 0, j = 0; i < in.list.size(); ++i) {
        if (i != 5) {
            EXPECT_EQ(out[j++], in.list[i]);
        }
    }
}

TEST(KeypointNonRigidTracker, SmoothTripletsWithoutTripletsOrWithAQuantileBeyondTheList)
{
    std::vector<FeatureTriplet> selected;
    KeypointNonRigidTracker::selectSmoothTriplets({}, 0.5f, selected);
    EXPECT_TRUE(selected.empty());

    TrackScene scene;
    std::vector<std::unique_ptr<Feature>> keep;
    std::vector<FeatureTriplet> triplets;
    // Second differences 0, 0, 1 and 100 pixels squared.
    for (const float bend : {0.0f, 0.0f, 1.0f, 10.0f}) {
        Feature* f[3];
        for (int k = 0; k < 3; ++k) {
            keep.push_back(std::make_unique<Feature>(scene.A));
            f[k] = keep.back().get();
            // The second difference of x is 0 - 2 x 10 + (20 + bend) = bend, so the bend is
            // squared directly into the values given above.
            f[k]->setPosition(10.0f * k + (k == 2 ? bend : 0.0f), 5.0f);
        }
        triplets.push_back({f[0], f[1], f[2]});
    }
    // The quantile index 4 names no entry of the two deviations above the median; nor does one
    // too large for any integer.
    for (const float q : {1.0f, 5.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
        // The same output vector is used in each round, so the function must replace its content;
        // appended results would make the size grow past 3.
        KeypointNonRigidTracker::selectSmoothTriplets(triplets, q, selected);
        ASSERT_EQ(selected.size(), 3u) << q;
        EXPECT_EQ(selected[2].c, triplets[2].c);
    }
}

TEST(KeypointNonRigidTracker, ADeviationJustBelowTheUnroundedBoundIsAccepted)
{
    TrackScene scene;
    std::vector<std::unique_ptr<Feature>> keep;
    std::vector<FeatureTriplet> triplets;
    // Bends 7, 7, 7, 17.127 and 30.897 pixels: the median is 49 and the two deviations above it
    // are d1 and d2, with d2 the float just below 1.4826 x 2.5 x d1 (the nearest float to that
    // product, so a bound rounded to float would equal d2 and turn it away).
    for (const float bend : {7.0f, 7.0f, 7.0f, 17.127f, 30.897f}) {
        Feature* f[3];
        for (int k = 0; k < 3; ++k) {
            keep.push_back(std::make_unique<Feature>(scene.A));
            f[k] = keep.back().get();
            // The first two positions are equal, so the second difference is just the bend: 7
            // gives 49, 17.127 gives about 293.33 and 30.897 about 954.62. That makes d1 about
            // 244.33 and d2 about 905.62.
            f[k]->setPosition(k == 2 ? bend : 0.0f, 5.0f);
        }
        triplets.push_back({f[0], f[1], f[2]});
    }
    const float d1 = triplets[3].c->getPosition().x * triplets[3].c->getPosition().x - 49.0f;
    const float d2 = triplets[4].c->getPosition().x * triplets[4].c->getPosition().x - 49.0f;
    // These two checks guard the test's own numbers. If the bends are changed so that d2 no longer
    // falls between the exact product and its rounded value, the test stops here instead of
    // passing without testing anything.
    ASSERT_EQ(d2, static_cast<float>(1.4826 * 2.5 * d1));
    ASSERT_LT(static_cast<double>(d2), 1.4826 * 2.5 * d1);
    std::vector<FeatureTriplet> selected;
    // Quantile 0 selects the smaller deviation, d1, as the measure of spread, which puts d2 right
    // at the bound.
    KeypointNonRigidTracker::selectSmoothTriplets(triplets, 0.0f, selected);
    EXPECT_EQ(selected.size(), 5u);
}

TEST(KeypointNonRigidTracker, TripleTrackingFollowsTheTrackTable)
{
    TrackScene scene;
    std::vector<TrackScene::Trio> trios;
    // The last trio jumps further than the step bound.
    for (int i = 0; i < 7; ++i)
        trios.push_back(scene.addTrio(30.0f + 45.0f * i, 40.0f + 30.0f * i, i == 6 ? 60.0f : 5.0f));
    // Each trio is one row of the table: none tracked (0), only a (1), only c (2), b and c
    // together (3), a and c apart (4), all together (5). Trio 6 has no track and must stay so.
    Track* t1 = scene.trackOf({trios[1].a});
    Track* t2 = scene.trackOf({trios[2].c});
    Track* t3 = scene.trackOf({trios[3].b, trios[3].c});
    Track* t4a = scene.trackOf({trios[4].a});
    Track* t4c = scene.trackOf({trios[4].c});
    Track* t5 = scene.trackOf({trios[5].a, trios[5].b, trios[5].c});
    const std::size_t before = scene.sequence.getTracks().size();

    KeypointNonRigidTracker tracker(&scene.sequence, 0.5f, 0.1f);
    tracker.trackTriple(scene.A, scene.B, scene.C);

    // Only trio 0 may add a track. The emptied track of trio 4 still counts, so merging must not
    // take it out of the sequence.
    ASSERT_EQ(scene.sequence.getTracks().size(), before + 1);
    Track* created = scene.sequence.getTracks().back();
    EXPECT_EQ(created->getFeatureCount(), 3u);
    EXPECT_EQ(trios[0].b->getTrack(), created);
    EXPECT_EQ(trios[1].c->getTrack(), t1);
    EXPECT_EQ(t1->getFeatureCount(), 3u);
    EXPECT_EQ(trios[2].a->getTrack(), t2);
    EXPECT_EQ(t2->getFeatureCount(), 3u);
    EXPECT_EQ(trios[3].a->getTrack(), t3);
    // When a and c are on different tracks, the track of c survives and takes over a, and b joins
    // it too.
    EXPECT_EQ(trios[4].a->getTrack(), t4c);
    EXPECT_EQ(trios[4].b->getTrack(), t4c);
    EXPECT_EQ(t4a->getFeatureCount(), 0u);
    EXPECT_EQ(t5->getFeatureCount(), 3u);
    for (const Keypoint* k : {trios[6].a, trios[6].b, trios[6].c})
        EXPECT_FALSE(k->hasTrack());
    for (const Feature* f : created->getFeatures())
        EXPECT_EQ(f->getScore(), 1.0f);
}

TEST(KeypointNonRigidTracker, TripleTrackingExtendsOnlyTracksWithoutTheCamerasItWouldAdd)
{
    TrackScene scene;
    std::vector<TrackScene::Trio> trios;
    for (int i = 0; i < 4; ++i)
        trios.push_back(scene.addTrio(30.0f + 60.0f * i, 40.0f + 50.0f * i, 5.0f));
    // Keypoints far from every trio that put a camera on a track already.
    Keypoint* otherB = scene.add(scene.B, 380.0f, 20.0f, scene.randomDescriptor());
    Keypoint* otherA = scene.add(scene.A, 20.0f, 280.0f, scene.randomDescriptor());
    Track* shared = scene.trackOf({trios[0].a, trios[0].b});
    Track* ownA = scene.trackOf({trios[1].a});
    Track* ownB = scene.trackOf({trios[1].b});
    // Adding b here would put a second keypoint of camera B on the track; the next line sets up
    // the same conflict for camera A.
    Track* hasB = scene.trackOf({trios[2].a, otherB});
    Track* hasA = scene.trackOf({trios[3].c, otherA});

    KeypointNonRigidTracker tracker(&scene.sequence, 0.5f, 0.1f);
    tracker.trackTriple(scene.A, scene.B, scene.C);

    // a and b on one track without C: c joins it.
    EXPECT_EQ(trios[0].c->getTrack(), shared);
    EXPECT_EQ(shared->getFeatureCount(), 3u);
    // a and b on different tracks: nothing changes.
    EXPECT_FALSE(trios[1].c->hasTrack());
    // Unlike a and c on different tracks, which are merged, a and b on different tracks are left
    // as they are.
    EXPECT_EQ(ownA->getFeatureCount(), 1u);
    EXPECT_EQ(ownB->getFeatureCount(), 1u);
    // a's track already has B, c's track already has A: neither grows.
    EXPECT_FALSE(trios[2].b->hasTrack());
    EXPECT_FALSE(trios[2].c->hasTrack());
    EXPECT_EQ(hasB->getFeatureCount(), 2u);
    EXPECT_FALSE(trios[3].a->hasTrack());
    EXPECT_FALSE(trios[3].b->hasTrack());
    EXPECT_EQ(hasA->getFeatureCount(), 2u);
}

TEST(KeypointNonRigidTracker, TheCrossCheckWantsTheThirdKeypointToPointBackAtTheFirst)
{
    TrackScene scene;
    const vnl_vector<float> d = scene.randomDescriptor();
    // The descriptors lie on a line in steps of e, which has length 0.5. From a to b and from b to
    // c is 0.5 each, but from c back to a is 1.0, while the extra keypoint in A is only 0.05 from
    // c.
    vnl_vector<float> e(kDimension, 0.0f);
    e[0] = 0.5f;
    Keypoint* a = scene.add(scene.A, 100.0f, 100.0f, d);
    Keypoint* b = scene.add(scene.B, 105.0f, 100.0f, d + e);
    Keypoint* c = scene.add(scene.C, 110.0f, 100.0f, d + 2.0f * e);
    // Far from the others, so its own triplet fails the step bound, but nearer to c than a is.
    scene.add(scene.A, 300.0f, 250.0f, d + 2.1f * e);
    KeypointNonRigidTracker tracker(&scene.sequence, 0.5f, 0.1f);
    std::vector<FeatureTriplet> triplets;
    tracker.findTriplets(scene.A, scene.B, scene.C, false, triplets);
    ASSERT_EQ(triplets.size(), 1u);
    EXPECT_EQ(triplets[0].a, a);
    EXPECT_EQ(triplets[0].b, b);
    EXPECT_EQ(triplets[0].c, c);
    // With the cross-check on, c points back at the extra keypoint instead of a, so the triplet
    // found before is refused. The vector still held it, so the call must also clear old results.
    tracker.findTriplets(scene.A, scene.B, scene.C, true, triplets);
    EXPECT_TRUE(triplets.empty());
}
