/*
 * Exercises Sequence, the container that links cameras, features, tracks, points and survey
 * points, mainly by checking what one removal or change does to the objects joined to it. Tests
 * work upwards: cameras, then features on them, then tracks through the features, then points on
 * the tracks, since each step needs the pointers from the one before. Those objects are created
 * with new and handed over; no test deletes them. A result of nullptr means nothing was found or
 * made, and -1.0 means nothing could be measured.
 */
#include "libTessimVR/MultiView/qnSequence.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::MultiView;

namespace {
const Box2i kBox{0, 0, 719, 575};

Feature* addFeature(Camera* c, float x, float y)
{
    Feature* f = new Feature(c);
    f->setPosition(x, y);
    c->addFeature(f);
    return f;
}

// The id is not set here: addTrack numbers the tracks in the order they arrive, starting at 0, and
// the id checks below rely on that.
Track* trackThrough(Sequence& s, std::initializer_list<Feature*> features, bool locked = false)
{
    Track* t = new Track();
    t->locked = locked;
    for (Feature* f : features)
        t->addFeature(f, 1.0f);
    s.addTrack(t);
    return t;
}
} // namespace

TEST(Sequence, StartsEmptyWithAZeroLensAndIdentityTransform)
{
    Sequence s;
    // A fresh lens holds a single zero coefficient rather than an empty list, so hasDistortion has
    // to look at values and not at the count.
    EXPECT_EQ(s.getLensModel().coefficients.size(), 1u);
    EXPECT_FALSE(s.getLensModel().hasDistortion());
    EXPECT_EQ(s.getTransform()(3, 3), 1.0);
    EXPECT_EQ(s.getRootCamera(), nullptr);
    EXPECT_TRUE(s.undistortFeatures());
}

TEST(Sequence, CamerasStayInFrameOrderAndLookupIsExact)
{
    Sequence s;
    Camera* a = s.addCamera(0, kBox, 2.0, 1.0f, 1.0f);
    Camera* b = s.addCamera(1, kBox, 2.0, 1.0f, 1.5f);
    Camera* c = s.addCamera(0, kBox, 1.0, 1.0f, 1.0f);
    // c is added last but has the lowest frame, 1.0, so it goes ahead of the two cameras at 2.0,
    // which keep the order a, b.
    EXPECT_EQ(s.getCameras(), (std::vector<Camera*>{c, a, b}));
    EXPECT_EQ(b->pixelAspect, 1.5);
    EXPECT_EQ(s.findCamera(1, 2.0), b);
    // nextafter gives the smallest double above 2.0, so even a tiny tolerance in the frame
    // comparison would wrongly find b.
    EXPECT_EQ(s.findCamera(1, std::nextafter(2.0, 3.0)), nullptr);
    s.setRootCamera(a);
    s.removeCamera(a);
    EXPECT_EQ(s.getRootCamera(), nullptr);
    EXPECT_EQ(s.getCameras().size(), 2u);
}

TEST(Sequence, TrackIdsRunAndAreRenumberedAfterRemovingUnlockedTracks)
{
    Sequence s;
    Camera* c0 = s.addCamera(0, kBox, 0.0, 1.0f, 1.0f);
    Camera* c1 = s.addCamera(1, kBox, 0.0, 1.0f, 1.0f);
    Camera* lonely = s.addCamera(2, kBox, 0.0, 1.0f, 1.0f);
    Track* t0 = trackThrough(s, {addFeature(c0, 1, 1), addFeature(c1, 1, 1)});
    Track* t1 = trackThrough(s, {addFeature(c0, 2, 2), addFeature(c1, 2, 2)}, true);
    Track* t2 = trackThrough(s, {addFeature(c0, 3, 3), addFeature(lonely, 3, 3)});
    EXPECT_EQ(t0->getId(), 0);
    EXPECT_EQ(t1->getId(), 1);
    EXPECT_EQ(t2->getId(), 2);
    s.addPoint(new Point3D(t0, 1.0f, 1.0f, 1.0f));
    s.addPoint(new Point3D(t1, 1.0f, 1.0f, 1.0f));
    // The root is the camera about to be left empty: its one feature belongs to t2, which is
    // unlocked. Its removal must clear the root as well, or getRootCamera would return a camera
    // that is no longer in the sequence.
    s.setRootCamera(lonely);
    c0->setNormalisedProjection(Matrix34(0.5));

    s.removeUnlockedTracks(true);
    ASSERT_EQ(s.getTracks().size(), 1u);
    EXPECT_EQ(s.getTracks()[0], t1);
    // Ids are renumbered from zero over the tracks that remain, so t1 moves from 1 to 0. The
    // counter follows, and the next track added gets 1 rather than 3.
    EXPECT_EQ(t1->getId(), 0);
    EXPECT_EQ(s.getPoints().size(), 0u); // reset with the cameras
    EXPECT_EQ(c0->features.size(), 1u);
    EXPECT_EQ(s.getCameras().size(), 2u); // the camera left without features went
    EXPECT_EQ(s.getRootCamera(), nullptr);
    EXPECT_FALSE(c0->pixelMatrix.valid);
    Track* next = trackThrough(s, {addFeature(c1, 5, 5)});
    EXPECT_EQ(next->getId(), 1);
}

TEST(Sequence, RemovingATrackTakesItsPointAndOptionallyItsFeatures)
{
    Sequence s;
    Camera* c0 = s.addCamera(0, kBox, 0.0, 1.0f, 1.0f);
    Camera* c1 = s.addCamera(1, kBox, 0.0, 1.0f, 1.0f);
    Feature* f0 = addFeature(c0, 1, 1);
    Track* kept = trackThrough(s, {f0, addFeature(c1, 1, 1)});
    Track* gone = trackThrough(s, {addFeature(c0, 2, 2), addFeature(c1, 2, 2)});
    s.addPoint(new Point3D(kept, 1.0f, 1.0f, 1.0f));
    s.addPoint(new MultiTrackPoint3D(gone, 1.0f, 1.0f, 1.0f));
    // With false the point goes but the features stay on their cameras without a track: c0 still
    // has two.
    s.removeTrack(kept, false);
    EXPECT_EQ(s.getPoints().size(), 1u);
    EXPECT_EQ(c0->features.size(), 2u);
    EXPECT_FALSE(f0->hasTrack());
    // The track is listed twice, so the second entry must do no harm once the track is gone. With
    // true its features go too, taking c0 from two to one.
    s.removeTracks({gone, gone}, true);
    EXPECT_TRUE(s.getPoints().empty());
    EXPECT_EQ(c0->features.size(), 1u);
    EXPECT_TRUE(s.getTracks().empty());
}

TEST(Sequence, UserTracksCreateCamerasFeaturesAndLockedTracks)
{
    Sequence s;
    EXPECT_EQ(s.addUserTrack({}, kBox, 1.0f, 1.0f), nullptr);
    const std::vector<UserTrackObservation> obs = {{0, 3.0, 10.0f, 20.0f, 0.5f}, {1, 3.0, 30.0f, 40.0f, 0.7f}};
    Track* t = s.addUserTrack(obs, kBox, 1.0f, 2.0f);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->isUserTrack());
    EXPECT_TRUE(t->isLocked());
    EXPECT_EQ(t->getFeatureCount(), 2u);
    EXPECT_EQ(s.getCameras().size(), 2u);
    EXPECT_EQ(s.getCameras()[1]->pixelAspect, 2.0);
    EXPECT_FLOAT_EQ(t->getFirstFeature()->getScore(), 0.5f);
    // The new list replaces the old observations instead of adding to them. View 0 is not in it,
    // so that camera stays in the sequence but loses its feature, while the track keeps its id.
    s.updateUserTrack(t, {{1, 3.0, 50.0f, 60.0f, 0.9f}}, kBox, 1.0f, 2.0f);
    ASSERT_EQ(t->getFeatureCount(), 1u);
    EXPECT_FLOAT_EQ(t->getFirstFeature()->getPosition().x, 50.0f);
    EXPECT_TRUE(s.getCameras()[0]->features.empty());
    EXPECT_EQ(t->getId(), 0);
}

TEST(Sequence, ErrorMeasuresAndThreshold)
{
    Sequence s;
    EXPECT_FLOAT_EQ(static_cast<float>(s.computeErrorThreshold()), 3.0f);
    Camera* c = s.addCamera(0, kBox, 0.0, 1.0f, 1.0f);
    Camera* d = s.addCamera(1, kBox, 0.0, 1.0f, 1.0f);
    EXPECT_EQ(s.computeRmsError(s.getCameras()), -1.0);
    const float errors[3] = {1.0f, 2.0f, 10.0f};
    for (float e : errors) {
        Track* t = trackThrough(s, {addFeature(c, 100.0f, 50.0f), addFeature(d, 100.0f, 50.0f)});
        Point3D* p = new Point3D(t, 100.0f, 50.0f, 1.0f);
        p->setError(e);
        s.addPoint(p);
    }
    // The median of 1, 2 and 10 is 2, so the limit is 1.4826 * 2.5 * 2 = 7.413. With a median the
    // outlier 10 cannot drag the limit up, as it would with a mean.
    EXPECT_NEAR(s.computeErrorThreshold(), 1.4826 * 2.5 * 2.0, 1e-5);
    EXPECT_EQ(s.computeRmsError(s.getPoints()), -1.0); // no camera is solved

    Matrix34 P(0.0);
    P(0, 0) = P(1, 1) = P(2, 2) = 1.0; // projects (100, 50, 1) to pixel (100, 50)
    c->setPixelProjection(P);
    EXPECT_NEAR(s.computeRmsError(s.getPoints()), 0.0, 1e-4);
    // Moves the feature 3 and 4 pixels off its projection, hence an error of 5. Over the three
    // features of c the mean square is (25 + 0 + 0) / 3, an RMS of about 2.887. The unsolved
    // camera d adds nothing to the point's maximum.
    c->features[0]->setPosition(103.0f, 54.0f);
    EXPECT_NEAR(s.computeFeatureError(c->features[0]), 5.0, 1e-4);
    EXPECT_NEAR(s.computeMaxError(s.getPoints()[0]), 5.0, 1e-4);
    EXPECT_NEAR(s.computeRmsError(c), std::sqrt(25.0 / 3.0), 1e-4);
    EXPECT_EQ(s.computeRmsError(d), -1.0);
    EXPECT_EQ(s.computeFeatureError(d->features[0]), -1.0);
    EXPECT_GE(s.computeNormalisedRmsError(), 0.0);

    s.resetSolution();
    EXPECT_TRUE(s.getPoints().empty());
    EXPECT_FALSE(c->pixelMatrix.valid);
}

TEST(Sequence, LensModelCopiesTheSqueezeOnlyWhenAnamorphic)
{
    Sequence s;
    LensModel lens;
    lens.squeeze = 2.0f;
    s.setLensModel(lens);
    EXPECT_EQ(s.getLensModel().squeeze, 1.0f);
    lens.anamorphic = true;
    s.setLensModel(lens);
    EXPECT_EQ(s.getLensModel().squeeze, 2.0f);
}

TEST(Sequence, UndistortsAndRestoresEveryCamera)
{
    Sequence s;
    Camera* c = s.addCamera(0, kBox, 0.0, 1.0f, 1.0f);
    addFeature(c, 10.0f, 10.0f);
    s.getLensModel().setCoefficient(0, 0.05f);
    s.undistortFeatures();
    EXPECT_NE(c->features[0]->getPosition().x, 10.0f);
    s.restoreFeaturePositions();
    EXPECT_FLOAT_EQ(c->features[0]->getPosition().x, 10.0f);
}

TEST(Sequence, LookupsAndRemovalsOfTracksPointsAndSurveyPoints)
{
    Sequence s;
    Camera* c = s.addCamera(0, kBox, 0.0, 1.0f, 1.0f);
    Camera* d = new Camera(1, kBox, 0.5, 1.0f);
    s.insertCamera(d);
    EXPECT_EQ(s.getCameras().back(), d);
    Track* t = trackThrough(s, {addFeature(c, 1, 1), addFeature(d, 1, 1)});
    Track* u = trackThrough(s, {addFeature(c, 2, 2)});
    EXPECT_EQ(s.findTrack(1), u);
    EXPECT_EQ(s.findTrack(9), nullptr);

    s.removeTrackFeatures(t);
    EXPECT_EQ(t->getFeatureCount(), 0u);
    EXPECT_EQ(c->features.size(), 1u);
    EXPECT_TRUE(d->features.empty());
    EXPECT_EQ(s.getTracks().size(), 2u);

    Point3D* p = new Point3D(u, 1.0f, 2.0f, 3.0f);
    Point3D* loose = new Point3D();
    s.addPoint(p);
    s.addPoint(loose);
    s.removePointsWithoutTrack();
    EXPECT_EQ(s.getPoints(), std::vector<Point3D*>{p});
    // This point lives on the stack and was never added, so removePoints has to skip pointers it
    // does not find in its list: deleting this one would be undefined behaviour. For p it must
    // also clear the link held by the track.
    Point3D stranger;
    s.removePoints({&stranger, p});
    EXPECT_TRUE(s.getPoints().empty());
    EXPECT_EQ(u->getPoint3D(), nullptr);

    s.addSurveyPoint(new SurveyPoint(u, 1.0f, 2.0f, 3.0f));
    Matrix44 T;
    T.set_identity();
    T(0, 3) = 5.0;
    s.setTransform(T);
    // The flag decides whether the coordinate transform is reset along with the survey points:
    // false keeps the offset of 5, true brings back the identity.
    s.removeSurveyPoints(false);
    EXPECT_TRUE(s.getSurveyPoints().empty());
    EXPECT_EQ(s.getTransform()(0, 3), 5.0);
    s.removeSurveyPoints(true);
    EXPECT_EQ(s.getTransform()(0, 3), 0.0);

    s.clear();
    EXPECT_TRUE(s.getCameras().empty());
    EXPECT_TRUE(s.getTracks().empty());
    EXPECT_EQ(s.getNextTrackId(), 0);
}
