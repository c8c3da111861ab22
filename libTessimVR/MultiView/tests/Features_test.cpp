/*
 * Tests the links between cameras, features, tracks and 3D points, and the positions and scores
 * kept along them. A feature belongs to a camera and may be listed in a track, and a track may
 * carry a point; adding, removing, merging or deleting at one end has to update the pointers at
 * the other. The tests build small graphs through the Scene fixture, change one link and then read
 * both sides. Track order, by frame and then view, decides which feature or track is found first.
 */
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quennel::MultiView;

namespace {
// Corners are inclusive: (719, 575) spans 720 x 576 pixels, and the normalisation divides by those
// sizes.
Box2i box(int x1, int y1) { return Box2i{0, 0, x1, y1}; }

// Declare a Scene before the tracks and points that use it. Locals are destroyed in reverse order,
// so tracks then let go of their features while the cameras still exist.
struct Scene {
    // Held by pointer so that a Camera keeps its address when the vector grows; features and tests
    // hold raw Camera pointers.
    std::vector<std::unique_ptr<Camera>> cameras;
    Camera* camera(int view, double frame, const Box2i& b = box(719, 575))
    {
        cameras.push_back(std::make_unique<Camera>(view, b, frame, 1.0f));
        return cameras.back().get();
    }
    Feature* feature(Camera* c, float x = 0.0f, float y = 0.0f)
    {
        Feature* f = new Feature(c);
        f->setPosition(x, y);
        // The new feature is handed to its camera here, and the Scene keeps no pointer of its own.
        // The returned pointer is dead once deleteFeature has been called on it.
        c->addFeature(f);
        return f;
    }
};
} // namespace

TEST(Feature, PositionsRoundHalfUpToAThousandthOfAPixel)
{
    struct Case {
        // Worked as floor(1000 v + 0.5) / 1000: -0.0006 gives floor(-0.1) = -1, so -0.001, while
        // -0.0004 gives floor(0.1) = 0. Negative values are included because truncation would
        // treat them differently.
        float x, y, ex, ey;
    } cases[] = {{10.0006f, -0.0006f, 10.001f, -0.001f}, {10.0004f, -0.0004f, 10.0f, 0.0f}, {1.5f, 2.25f, 1.5f, 2.25f}};
    for (const Case& c : cases) {
        Feature f;
        f.setPosition(c.x, c.y);
        EXPECT_FLOAT_EQ(f.getPosition().x, c.ex);
        EXPECT_FLOAT_EQ(f.getPosition().y, c.ey);
    }
}

TEST(Feature, NormalisesOverTheCameraBoxAndKeepsItWithoutCamera)
{
    Scene s;
    Camera* c = s.camera(0, 0.0);
    Feature* f = s.feature(c, 360.0f, 288.0f);
    EXPECT_FLOAT_EQ(f->getNormalisedPosition().x, 0.0f);
    EXPECT_FLOAT_EQ(f->getNormalisedPosition().y, 0.0f);
    // y = 576 is one past the last row and maps to exactly 1, because the box edge, not the last
    // pixel, is the end of the range.
    f->setPosition(0.0f, 576.0f);
    EXPECT_FLOAT_EQ(f->getNormalisedPosition().x, -1.0f);
    EXPECT_FLOAT_EQ(f->getNormalisedPosition().y, 1.0f);

    Feature loose;
    loose.setPosition(100.0f, 100.0f);
    EXPECT_EQ(loose.getNormalisedPosition().x, 0.0f);
    // Without a camera there is no box and the normalised position stays 0. Setting the camera
    // afterwards must compute it from the stored pixels: 200 / 720 - 1 is about -0.722.
    loose.setCamera(c);
    EXPECT_NEAR(loose.getNormalisedPosition().x, 200.0 / 720.0 - 1.0, 1e-6);
}

TEST(Track, MeanScoreAndFirstFeatureFollowTheAdditions)
{
    Scene s;
    Feature* f2 = s.feature(s.camera(0, 2.0));
    Feature* f1 = s.feature(s.camera(0, 1.0));
    Track t;
    t.addFeature(f2, 0.8f);
    EXPECT_FLOAT_EQ(t.getMeanScore(), 0.8f);
    t.addFeature(f1, 0.4f);
    EXPECT_FLOAT_EQ(t.getMeanScore(), 0.6f);
    EXPECT_EQ(t.getFeatures().front(), f1); // frame 1 first
    EXPECT_EQ(t.getFirstFeature(), f2);     // the reference stays the first added
    EXPECT_EQ(f1->getTrack(), &t);
    EXPECT_FLOAT_EQ(f1->getScore(), 0.4f);
}

TEST(Track, OrdersByFrameThenViewAndNeverListsAFeatureTwice)
{
    Scene s;
    Feature* a = s.feature(s.camera(2, 1.0));
    Feature* b = s.feature(s.camera(0, 1.0));
    Feature* c = s.feature(s.camera(1, 0.0));
    Camera* shared = s.camera(5, 3.0);
    Feature* d = s.feature(shared);
    Feature* e = s.feature(shared);
    Track t;
    for (Feature* f : {a, b, c, d, e})
        t.addFeature(f, 1.0f);
    std::vector<Feature*> order(t.getFeatures().begin(), t.getFeatures().end());
    // Frame decides first, then view: c is at frame 0, b and a share frame 1 with views 0 and 2.
    // Among equals the newcomer goes in front, so e precedes d.
    EXPECT_EQ(order, (std::vector<Feature*>{c, b, a, e, d}));

    // Re-adding: e is at the head of its (frame, view) run, d behind it; both stay single.
    t.addFeature(d, 1.0f);
    t.addFeature(e, 1.0f);
    t.addFeature(a, 0.0f);
    EXPECT_EQ(t.getFeatureCount(), 5u);
    // The value fits a running mean weighted by the five listed features: repeating d and e at 1
    // leaves it at 1, then a at 0 gives (5 x 1 + 0) / 6. A plain average over all eight calls
    // would be 7/8.
    EXPECT_FLOAT_EQ(t.getMeanScore(), 5.0f / 6.0f); // every call counts in the mean
    EXPECT_EQ(t.countFeaturesInView(5), 2u);
    // Several features can share a frame or a camera; both lookups return the first in track
    // order.
    EXPECT_EQ(t.findFeatureAtFrame(1.0), b);
    EXPECT_EQ(t.findFeature(shared), e);
}

TEST(Track, RemovingTheFirstFeaturePromotesTheHead)
{
    Scene s;
    Feature* f2 = s.feature(s.camera(0, 2.0));
    Feature* f1 = s.feature(s.camera(0, 1.0));
    Track t;
    t.addFeature(f2, 1.0f);
    t.addFeature(f1, 1.0f);
    t.removeFeature(f2);
    EXPECT_EQ(t.getFirstFeature(), f1);
    EXPECT_EQ(f2->getTrack(), nullptr);
    t.removeFeature(f2); // not listed: nothing
    t.removeFeature(f1);
    EXPECT_EQ(t.getFirstFeature(), nullptr);
    EXPECT_EQ(t.getFeatureCount(), 0u);
}

TEST(Track, MergeMovesFeaturesWithTheOtherMeanScore)
{
    Scene s;
    Track a, b;
    a.addFeature(s.feature(s.camera(0, 0.0)), 0.9f);
    Feature* m1 = s.feature(s.camera(1, 0.0));
    Feature* m2 = s.feature(s.camera(2, 0.0));
    b.addFeature(m1, 0.2f);
    b.addFeature(m2, 0.6f);
    // Merging a track with itself must change nothing, or it would empty the list it is reading.
    a.merge(a);
    EXPECT_EQ(a.getFeatureCount(), 1u);
    a.merge(b);
    EXPECT_EQ(a.getFeatureCount(), 3u);
    // Moved features take the other track's mean, (0.2 + 0.6) / 2 = 0.4, in place of their own
    // scores.
    EXPECT_FLOAT_EQ(m1->getScore(), 0.4f);
    EXPECT_FLOAT_EQ(m2->getScore(), 0.4f);
    EXPECT_EQ(m1->getTrack(), &a);
    EXPECT_EQ(b.getFeatureCount(), 0u);
    EXPECT_EQ(b.getFirstFeature(), nullptr);
}

TEST(Track, DeletingAFeatureOrTheTrackKeepsBothSidesConsistent)
{
    Scene s;
    Camera* c = s.camera(0, 0.0);
    Feature* f = s.feature(c);
    Feature* g = s.feature(s.camera(1, 0.0));
    auto t = std::make_unique<Track>();
    t->addFeature(f, 1.0f);
    t->addFeature(g, 1.0f);
    Point3D p(t.get(), 1.0f, 2.0f, 3.0f);
    // The feature reaches the point through its track; constructing the point with the track set
    // that link.
    EXPECT_EQ(f->getPoint3D(), &p);
    // Deleting a feature through its camera also takes it off the track. f dangles from here on,
    // so only the count is checked.
    c->deleteFeature(f);
    EXPECT_EQ(t->getFeatureCount(), 1u);
    // Destroying the track clears the pointers held by the surviving feature and point, and the
    // point turns invalid.
    t.reset();
    EXPECT_EQ(g->getTrack(), nullptr);
    EXPECT_EQ(p.getTrack(), nullptr);
    EXPECT_FALSE(p.isValid());
}

TEST(Point3D, RemoveTrackClearsValidOnlyOnAPlainPoint)
{
    Scene s;
    Track t1, t2, t3;
    t1.addFeature(s.feature(s.camera(0, 0.0)), 1.0f);
    t2.addFeature(s.feature(s.camera(1, 0.0)), 1.0f);
    t3.addFeature(s.feature(s.camera(2, 0.0)), 1.0f);

    Point3D plain(&t3, 1.0f, 1.0f, 1.0f);
    plain.removeTrack(&t1); // not its track: nothing
    EXPECT_TRUE(plain.isValid());
    plain.removeTrack(&t3);
    EXPECT_FALSE(plain.isValid());
    EXPECT_EQ(t3.getPoint3D(), nullptr);

    MultiTrackPoint3D multi(&t2, 1.0f, 1.0f, 1.0f);
    multi.addTrack(&t1);
    EXPECT_EQ(multi.getTracks().front(), &t1); // view 0 before view 1
    EXPECT_TRUE(multi.hasDistinctViews());
    // t2 was the track given at construction. Removing it promotes t1 and the point stays valid,
    // whereas a plain point has no other track to fall back on.
    multi.removeTrack(&t2);
    EXPECT_TRUE(multi.isValid());
    EXPECT_EQ(multi.getTrack(), &t1);
    EXPECT_EQ(t2.getPoint3D(), nullptr);
    EXPECT_EQ(t1.getPoint3D(), &multi);
}

TEST(Point3D, EuclideanPositionGuardsAZeroW)
{
    // A W of 0 returns the coordinates undivided. 1e-39f is below the smallest normal float and
    // counts as zero too: 2 / 1e-39 would overflow to infinity.
    struct Case {
        HomogeneousPoint h;
        EuclideanPoint e;
    } cases[] = {{{2, 4, 6, 2}, {1, 2, 3}}, {{2, 4, 6, 0}, {2, 4, 6}}, {{2, 4, 6, 1e-39f}, {2, 4, 6}}};
    for (const Case& c : cases) {
        Point3D p;
        p.setPosition(c.h);
        const EuclideanPoint e = p.getEuclideanPosition();
        EXPECT_FLOAT_EQ(e.x, c.e.x);
        EXPECT_FLOAT_EQ(e.y, c.e.y);
        EXPECT_FLOAT_EQ(e.z, c.e.z);
    }
    SurveyPoint sp(nullptr, 1.0f, 2.0f, 3.0f);
    EXPECT_FLOAT_EQ(sp.getPosition().W, 1.0f);
}

TEST(MultiTrackPoint3D, DistinctViewsAndMerge)
{
    Scene s;
    Track t0, t0b, t1;
    t0.addFeature(s.feature(s.camera(0, 0.0)), 1.0f);
    t0b.addFeature(s.feature(s.camera(0, 1.0)), 1.0f);
    t1.addFeature(s.feature(s.camera(1, 0.0)), 1.0f);
    MultiTrackPoint3D a(&t0);
    EXPECT_FALSE(a.hasDistinctViews());
    a.addTrack(&t0b);
    EXPECT_FALSE(a.hasDistinctViews()); // two tracks of view 0
    MultiTrackPoint3D b(&t1);
    // Merging moves the tracks and redirects their point pointers, leaving b empty. The added view
    // 1 is what makes the views distinct.
    a.merge(b);
    EXPECT_TRUE(a.hasTrack(&t1));
    EXPECT_EQ(t1.getPoint3D(), &a);
    EXPECT_EQ(b.getTrack(), nullptr);
    EXPECT_TRUE(b.getTracks().empty());
}

TEST(MultiTrackPoint3D, TriangulatesFromTheFramesFeatures)
{
    Scene s;
    Camera* c0 = s.camera(0, 0.0);
    Camera* c1 = s.camera(1, 0.0);
    Matrix34 P0(0.0), P1(0.0);
    P0(0, 0) = P0(1, 1) = P0(2, 2) = 1.0;
    P1 = P0;
    P1(0, 3) = -1.0; // centre at x = 1
    c0->setNormalisedProjection(P0);
    c1->setNormalisedProjection(P1);
    // X = (0.2, 0.1, 4): normalised positions (0.05, 0.025) and (-0.2, 0.025).
    const float n0[2] = {0.05f, 0.025f}, n1[2] = {-0.2f, 0.025f};
    // Undoes the normalisation over 720 x 576: 0.05 becomes x = 378, -0.2 becomes x = 288, and
    // 0.025 becomes y = 295.2.
    Feature* f0 = s.feature(c0, (n0[0] + 1.0f) * 360.0f, (n0[1] + 1.0f) * 288.0f);
    Feature* f1 = s.feature(c1, (n1[0] + 1.0f) * 360.0f, (n1[1] + 1.0f) * 288.0f);
    Track t0, t1;
    t0.addFeature(f0, 1.0f);
    t1.addFeature(f1, 1.0f);
    MultiTrackPoint3D p(&t0);
    float error = -1.0f;
    EXPECT_FALSE(p.triangulate(error, 0)); // one observation
    EXPECT_EQ(p.getPosition().W, 0.0f);
    p.addTrack(&t1);
    EXPECT_FALSE(p.triangulate(error, 1)); // nothing at frame 1
    ASSERT_TRUE(p.triangulate(error, 0));
    const EuclideanPoint e = p.getEuclideanPosition();
    EXPECT_NEAR(e.x, 0.2f, 1e-3);
    EXPECT_NEAR(e.y, 0.1f, 1e-3);
    // Depth gets the wider tolerance: with the cameras 1 apart and the point 4 away, a small
    // rounding of the pixels shifts z more than x or y.
    EXPECT_NEAR(e.z, 4.0f, 1e-2);
    EXPECT_LT(error, 1e-8f);
}

TEST(FeatureMatch, CarriesTheUserTrackFlag)
{
    Scene s;
    Track user;
    user.userTrack = true;
    Feature* a = s.feature(s.camera(0, 0.0));
    Feature* b = s.feature(s.camera(1, 0.0));
    // Neither feature has a track yet, so the flag is false. One user track on either side is
    // enough, as the match built after b joins shows.
    EXPECT_FALSE(FeatureMatch(a, b).userTrack);
    user.addFeature(b, 1.0f);
    const FeatureMatch m(a, b);
    EXPECT_TRUE(m.userTrack);
    EXPECT_EQ(m.score, 0.0f);
}
