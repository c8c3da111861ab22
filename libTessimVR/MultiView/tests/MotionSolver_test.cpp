/*
 * Checks the solvers that place cameras and points: the nodal one for a camera that only turns,
 * whose points are directions with W = 0, and the free one for a camera that also moves. The
 * scenes create observations from known projections and keep everything in a sequence that the
 * solver reaches through the options. Tests then run one stage (scoring a pair, starting from two
 * or three frames, resection, triangulation, rejection, survey fit) and inspect the cameras and
 * points left in the sequence. Several stages need solved cameras first, which solveAll supplies.
 * Messages on stderr are compared too, so their exact wording is part of what is checked.
 */
#include "libTessimVR/MultiView/qnCameraMotionSolver.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include "SceneFixtures.h"

#include <vnl/algo/vnl_svd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace Quennel::MultiView;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A sequence with cameras of the fixture's size; tracks, points and survey points live in it.
struct SolveScene {
    Sequence sequence;
    StructureAndMotionOptions options;
    // A fixed seed makes the points repeatable: two scenes that draw the same number of points get
    // the same ones.
    std::mt19937 random{11};

    explicit SolveScene(unsigned motionType = 1)
    {
        // The options point at this object's own sequence, so a copied scene would still refer to
        // the sequence of the original.
        options.sequence = &sequence;
        options.motionType = motionType;
    }

    Camera* camera(double frame, const Matrix34* P = nullptr)
    {
        Camera* c = sequence.addCamera(0, Box2i{0, 0, SceneFixtures::kWidth - 1, SceneFixtures::kHeight - 1}, frame,
                                       1.0f, 1.0f);
        // Point errors are gathered from key frames, so a camera without this flag would add
        // nothing to them.
        c->keyFrame = true;
        // Without a projection the camera stays unsolved, which is how the tests of resection and
        // of the starting frames need it.
        if (P)
            c->setNormalisedProjection(*P);
        return c;
    }
    Track* track(bool user = false)
    {
        Track* t = new Track;
        t->userTrack = user;
        sequence.addTrack(t);
        return t;
    }
    Point3D* point(Track* t, const Vector4& X)
    {
        Point3D* p = new Point3D(t, static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                                 static_cast<float>(X[3]));
        sequence.addPoint(p);
        return p;
    }
    // Seen at the normalised position n plus the given offset.
    Feature* observeAt(Camera* c, Track* t, FeaturePosition n)
    {
        // The position is stored in pixels, from normalised -1..1 to 0..kWidth. The feature is
        // entered in both its camera and its track, since the solvers go from cameras to points by
        // way of the tracks.
        Feature* f = new Feature(c);
        f->setPosition(static_cast<float>((n.x + 1.0) * SceneFixtures::kWidth / 2.0),
                       static_cast<float>((n.y + 1.0) * SceneFixtures::kHeight / 2.0));
        c->addFeature(f);
        t->addFeature(f, 1.0f);
        return f;
    }
    Feature* observe(Camera* c, Track* t, const Vector4& X, const Matrix34& P, float dx = 0.0f)
    {
        FeaturePosition n = SceneFixtures::project(P, X);
        // The offset is in normalised units, so 0.01 is half a percent of the image width.
        n.x += dx;
        return observeAt(c, t, n);
    }
    Vector4 randomPoint()
    {
        std::uniform_real_distribution<double> u(-1.0, 1.0), depth(4.0, 9.0);
        const double z = depth(random);
        return Vector4(u(random) * z * 0.5, u(random) * z * 0.3, z, 1.0);
    }
};

Matrix34 cameraAt(double x, double yaw)
{
    return SceneFixtures::lookingCamera(Vector3(x, 0.0, 0.0), Vector3(0.0, yaw, 0.0));
}

// A camera whose tracks carry valid points: `count` points, the first `users` on user tracks.
Camera* cameraSeeingPoints(SolveScene& scene, const Matrix34& P, int count, int users)
{
    // The camera gets no projection; P only makes the observations, and the solver has to find it
    // again.
    Camera* c = scene.camera(3.0);
    for (int i = 0; i < count; ++i) {
        Track* t = scene.track(i < users);
        const Vector4 X = scene.randomPoint();
        scene.point(t, X);
        scene.observe(c, t, X, P);
    }
    return c;
}

} // namespace

TEST(CameraMotionSolver, FreeSolversForEveryMovingCameraType)
{
    for (unsigned type : {0u, 1u, 2u, 3u}) {
        StructureAndMotionOptions options;
        options.motionType = type;
        const std::unique_ptr<CameraMotionSolver> solver = CameraMotionSolver::create(&options);
        // The factory returns the base type, so a cast tells which solver was made: type 0 gives
        // the nodal one, types 1 to 3 the free one.
        EXPECT_EQ(dynamic_cast<FreeMotionSolver*>(solver.get()) != nullptr, type != 0) << type;
        EXPECT_EQ(dynamic_cast<NodalMotionSolver*>(solver.get()) != nullptr, type == 0) << type;
    }
}

TEST(CameraMotionSolver, ResectionNeedsFifteenPointsOrSixOnUserTracks)
{
    const Matrix34 P = cameraAt(0.3, 0.05);
    struct Case {
        int count, users;
        bool enough;
    };
    // The cases sit around both limits: 14 points with 5 on user tracks miss each by one, 15
    // points pass without user tracks, 8 pass through 6 user tracks, and 5 fail even though they
    // are all user tracks.
    for (const Case& c : {Case{14, 5, false}, Case{15, 0, true}, Case{8, 6, true}, Case{5, 5, false}}) {
        SolveScene scene;
        FreeMotionSolver solver(&scene.options);
        Camera* camera = cameraSeeingPoints(scene, P, c.count, c.users);
        CaptureStderr();
        const bool ok = solver.calculateCamera(camera, true);
        const std::string text = GetCapturedStderr();
        // The space at the end fixes the whole number, so a count of 15 cannot pass for a longer
        // one starting with the same digits.
        const std::string head = "Frame: 3 points " + std::to_string(c.count) + " ";
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
        EXPECT_EQ(text.find("Insufficient points to calculate the camera at frame: 3") != std::string::npos, !c.enough)
            << text;
        if (!c.enough) {
            EXPECT_FALSE(ok);
        }
        // Eight points pass the count check, but whether the resection then succeeds is left open;
        // a result close to P is demanded from 15 points on.
        if (c.count >= 15) {
            EXPECT_TRUE(ok);
            EXPECT_LT(SceneFixtures::gapUpToScale(camera->normalisedMatrix.P, P), 1e-3);
        }
        // A failed resection must leave both matrices invalid, so that later stages do not take
        // the camera for a solved one.
        if (!ok) {
            EXPECT_FALSE(camera->pixelMatrix.valid);
            EXPECT_FALSE(camera->normalisedMatrix.valid);
        }
    }
}

TEST(CameraMotionSolver, RejectionThresholdsDeriveFromTheBaseError)
{
    EXPECT_FLOAT_EQ(CameraMotionSolver::rejectionFloor(), 0.0046584751f);
    // Four times the floor is the limit of the second triangulation pass, used again in the test
    // of that pass below.
    EXPECT_NEAR(4.0f * CameraMotionSolver::rejectionFloor(), 0.0186339, 1e-7);
}

namespace {

// One solved camera seeing ten points whose projections miss their features by `errors`.
struct RejectionScene : SolveScene {
    Camera* c;
    std::vector<Point3D*> points;
    std::vector<Track*> tracks;
    Matrix34 P = cameraAt(0.0, 0.0);

    // The points have a single view, so the error of a point is simply the size of its offset. P
    // is a member with an initialiser and is therefore ready before this body passes its address.
    explicit RejectionScene(const std::vector<float>& errors)
    {
        c = camera(1.0, &P);
        for (float e : errors) {
            Track* t = track();
            const Vector4 X = randomPoint();
            points.push_back(point(t, X));
            observe(c, t, X, P, e);
            tracks.push_back(t);
        }
    }
    int validCount() const
    {
        return static_cast<int>(std::count_if(points.begin(), points.end(), [](Point3D* p) { return p->isValid(); }));
    }
};

} // namespace

TEST(CameraMotionSolver, RejectionNeverGoesBelowTheFloor)
{
    // The median is 0.001, which alone would give a threshold of 1.4826 * 2.5 * 0.001 = 0.0037 and
    // reject the last point at 0.004. The floor of 0.00466 takes over and keeps it.
    RejectionScene scene({0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.004f});
    FreeMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.rejectOutlierPoints(scene.c, true);
    EXPECT_EQ(GetCapturedStderr(), "rejected 0 ");
    EXPECT_EQ(scene.validCount(), 10);
    // The error is stored on the point even when nothing is rejected.
    EXPECT_NEAR(scene.points[9]->getError(), 0.004f, 2e-6f);
}

TEST(CameraMotionSolver, RejectionAboveTheRobustThresholdSparesUserAndSurveyedPoints)
{
    // Median 0.01: threshold 1.4826 x 2.5 x 0.01 = 0.037.
    RejectionScene scene({0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.035f, 0.05f, 0.05f, 0.05f});
    // Three points lie above the threshold at 0.05, but one is on a user track and one is
    // surveyed, which leaves index 7 as the single rejection. Index 6, at 0.035, stays just below.
    scene.tracks[8]->userTrack = true;
    scene.points[9]->setSurveyed(true);
    FreeMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.rejectOutlierPoints(scene.c, true);
    EXPECT_EQ(GetCapturedStderr(), "rejected 1 ");
    EXPECT_TRUE(scene.points[6]->isValid());
    EXPECT_FALSE(scene.points[7]->isValid());
    EXPECT_TRUE(scene.points[8]->isValid());
    EXPECT_TRUE(scene.points[9]->isValid());
}

TEST(CameraMotionSolver, RejectionErrorsCountOnlyThisCameraAndKeyFrames)
{
    RejectionScene scene(std::vector<float>(10, 0.0f));
    const Matrix34 Q = cameraAt(0.5, -0.05);
    Camera* other = scene.camera(2.0, &Q);
    other->keyFrame = false;
    for (std::size_t i = 0; i < scene.tracks.size(); ++i) {
        const HomogeneousPoint h = scene.points[i]->getPosition();
        // The second camera sees the same points 0.2 aside, an error far too large to go unnoticed
        // if it were counted.
        scene.observe(other, scene.tracks[i], Vector4(h.X, h.Y, h.Z, h.W), Q, 0.2f);
    }
    FreeMotionSolver solver(&scene.options);
    solver.rejectOutlierPoints(scene.c, false);
    EXPECT_EQ(scene.validCount(), 10);
    EXPECT_LT(scene.points[0]->getError(), 1e-4f);
    other->keyFrame = true;
    solver.rejectOutlierPoints(scene.c, false);
    // As a key frame the second view counts: over the two views the RMS is about sqrt(0.2 * 0.2 /
    // 2) = 0.14.
    EXPECT_GT(scene.points[0]->getError(), 0.1f);
}

TEST(CameraMotionSolver, UpdatingASurveyedPointChangesNothing)
{
    RejectionScene scene({0.02f, 0.0f});
    Point3D* p = scene.points[0];
    p->setSurveyed(true);
    p->setValid(false);
    const HomogeneousPoint before = p->getPosition();
    FreeMotionSolver solver(&scene.options);
    // The call reports success without touching the point. It was made invalid beforehand to show
    // that the update does not even restore its validity.
    EXPECT_TRUE(solver.updatePoint(p, true));
    EXPECT_FALSE(p->isValid());
    EXPECT_EQ(p->getPosition().X, before.X);
    EXPECT_EQ(p->getPosition().W, before.W);
}

namespace {

// Cameras along x seeing `count` points, each seen by all cameras.
struct MovingScene : SolveScene {
    std::vector<Matrix34> P;
    std::vector<Camera*> cameras;
    std::vector<Track*> tracks;
    std::vector<Vector4> truth;

    // Camera v stands at x = step * v and is turned by turn * v. A step of 0 gives a pure rotation
    // for the nodal solver, and the default turn is opposite in sign to the step. The cameras
    // start unsolved; P keeps the true projections for solveAll and for comparison.
    MovingScene(int count, int views, unsigned type = 1, double step = 0.5, double turn = -0.04) : SolveScene(type)
    {
        for (int v = 0; v < views; ++v) {
            P.push_back(cameraAt(step * v, turn * v));
            cameras.push_back(camera(static_cast<double>(v)));
        }
        for (int i = 0; i < count; ++i) {
            const Vector4 X = randomPoint();
            Track* t = track();
            for (int v = 0; v < views; ++v)
                observe(cameras[static_cast<std::size_t>(v)], t, X, P[static_cast<std::size_t>(v)]);
            tracks.push_back(t);
            truth.push_back(X);
        }
    }
    void solveAll()
    {
        for (std::size_t v = 0; v < cameras.size(); ++v)
            cameras[v]->setNormalisedProjection(P[v]);
    }
};

double worstReprojection(const Sequence& sequence)
{
    // Invalid points and unsolved cameras are skipped, so the result is 0 when nothing was
    // reconstructed. A test that uses it needs its own check that points and cameras exist. The
    // value is in normalised units.
    double worst = 0.0;
    for (const Point3D* p : sequence.getPoints()) {
        if (!p->isValid())
            continue;
        for (const Feature* f : p->getTrack()->getFeatures()) {
            if (!f->getCamera()->normalisedMatrix.valid)
                continue;
            const FeaturePosition x = p->project(f->getCamera()->normalisedMatrix.P), y = f->getNormalisedPosition();
            worst = std::max(worst, static_cast<double>(std::hypot(x.x - y.x, x.y - y.y)));
        }
    }
    return worst;
}

} // namespace

TEST(CameraMotionSolver, SecondPassRejectsLargeErrorsButKeepsUserTracks)
{
    MovingScene scene(3, 3);
    scene.solveAll();
    // One observation of two tracks pulled aside: accepted by the triangulation's mean squared
    // test (below 0.00139), then above 4 x the rejection floor in RMS.
    for (int i : {1, 2}) {
        Feature* f = scene.tracks[static_cast<std::size_t>(i)]->findFeature(scene.cameras[2]);
        const FeaturePosition p = f->getPosition();
        // A shift of 0.1 in normalised units. If the point stayed at its true place, the RMS over
        // three views would be sqrt(0.01 / 3) = 0.058, beyond both limits; triangulation moves the
        // point and spreads the error over the views.
        f->setPosition(p.x + 0.1f * SceneFixtures::kWidth / 2.0f, p.y);
    }
    scene.tracks[2]->userTrack = true;
    FreeMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.triangulateCameraPoints(scene.cameras[0], true);
    // All three tracks are triangulated first and then one is rejected. The two pulled tracks have
    // similar errors, and the user flag is what saves the second.
    EXPECT_EQ(GetCapturedStderr(), "triangulated 3 rejected 1 ");
    ASSERT_EQ(scene.sequence.getPoints().size(), 3u);
    const Point3D* pulled = scene.tracks[1]->getPoint3D();
    EXPECT_GT(pulled->getError(), 0.0186339f);
    // The pair of bounds shows which stage acted: the error is below the triangulation limit,
    // sqrt(0.00139) = 0.0373, and above the second-pass limit of 0.0186.
    EXPECT_LT(pulled->getError(), std::sqrt(0.0013888889f));
    EXPECT_FALSE(pulled->isValid());
    EXPECT_TRUE(scene.tracks[2]->getPoint3D()->isValid());
    EXPECT_TRUE(scene.tracks[0]->getPoint3D()->isValid());
    EXPECT_LT(scene.tracks[0]->getPoint3D()->getError(), 1e-4f);
}

TEST(CameraMotionSolver, SurveyedTracksAreNeverTriangulated)
{
    MovingScene scene(2, 2);
    scene.solveAll();
    // A position that no triangulation of this track would give, so a change would be seen. The
    // other track has no point and shows that the call did its work.
    Point3D* p = scene.point(scene.tracks[0], Vector4(0.0, 0.0, 1.0, 0.0));
    p->setSurveyed(true);
    p->setValid(false);
    FreeMotionSolver solver(&scene.options);
    solver.triangulateCameraPoints(scene.cameras[0], false);
    EXPECT_FALSE(p->isValid());
    EXPECT_EQ(p->getPosition().Z, 1.0f);
    EXPECT_TRUE(scene.tracks[1]->getPoint3D()->isValid());
}

TEST(MotionSolvers, PairsWithoutMatchesScoreMinusOne)
{
    MovingScene scene(0, 2);
    // The pair is never calculated, so it has no matches; -1 marks a pair that cannot be scored,
    // as distinct from a poor score of 0.
    CameraPair pair(scene.cameras[0], scene.cameras[1]);
    NodalMotionSolver nodal(&scene.options);
    FreeMotionSolver free(&scene.options);
    EXPECT_EQ(nodal.scorePair(pair), -1.0);
    EXPECT_EQ(free.scorePair(pair), -1.0);
}

TEST(MotionSolvers, AnExactHomographyScoresInfinityWhenNodal)
{
    MovingScene scene(30, 2, 0, 0.0, 0.1);
    CameraPair pair(scene.cameras[0], scene.cameras[1]);
    // The matches must be calculated before the positions and the homography are replaced, since
    // they are what the loop below walks through.
    pair.calculate(true, 0.5f);
    ASSERT_EQ(pair.matches.size(), 30u);
    // Every second position on its first one: the identity maps each match exactly.
    for (FeatureMatch* m : pair.matches) {
        const FeaturePosition a = m->first->getPosition();
        m->second->setPosition(a.x, a.y);
    }
    pair.homography.set_identity();
    NodalMotionSolver nodal(&scene.options);
    // The nodal score grows as the homography error shrinks and has no upper limit, so an error of
    // zero gives infinity. Callers that compare scores must cope with that.
    EXPECT_EQ(nodal.scorePair(pair), std::numeric_limits<double>::infinity());
    FreeMotionSolver free(&scene.options);
    EXPECT_EQ(free.scorePair(pair), 0.0) << "no parallax at all";
}

TEST(MotionSolvers, FreeScoreOfOneMatchIsMinusOne)
{
    MovingScene scene(1, 2);
    CameraPair pair(scene.cameras[0], scene.cameras[1]);
    pair.matches.push_back(new FeatureMatch(scene.tracks[0]->findFeature(scene.cameras[0]),
                                            scene.tracks[0]->findFeature(scene.cameras[1])));
    FreeMotionSolver free(&scene.options);
    // A single match is too little for the free score, while the nodal one below still yields a
    // positive value from it.
    EXPECT_EQ(free.scorePair(pair), -1.0);
    NodalMotionSolver nodal(&scene.options);
    EXPECT_GT(nodal.scorePair(pair), 0.0);
}

TEST(MotionSolvers, FreeScoreGrowsWithParallax)
{
    // Both scenes draw the same 60 points, so just the baseline, 0.05 against 0.6 at depths of 4
    // to 9, and the turn differ.
    MovingScene flat(60, 2, 1, 0.05, -0.01), deep(60, 2, 1, 0.6, -0.05);
    FreeMotionSolver a(&flat.options), b(&deep.options);
    CameraPair pa(flat.cameras[0], flat.cameras[1]), pb(deep.cameras[0], deep.cameras[1]);
    pa.calculate(true, 0.5f);
    pb.calculate(true, 0.5f);
    const double sa = a.scorePair(pa), sb = b.scorePair(pb);
    EXPECT_GT(sa, 0.0);
    EXPECT_GT(sb, sa);
}

TEST(MotionSolvers, NodalPointsAreDirections)
{
    MovingScene scene(40, 2, 0, 0.0, 0.12);
    scene.options.printDiagnostics = true;
    NodalMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.initialiseFromTwoFrames(scene.cameras[0], scene.cameras[1]);
    EXPECT_EQ(GetCapturedStderr(), "Initialize solve with frames: 0 1\n");
    ASSERT_TRUE(scene.cameras[1]->normalisedMatrix.valid);
    // Not all of the 40 tracks need to give a point; the count also ensures that the reprojection
    // check below has something to measure.
    ASSERT_GT(scene.sequence.getPoints().size(), 30u);
    for (const Point3D* p : scene.sequence.getPoints())
        EXPECT_EQ(p->getPosition().W, 0.0f);
    EXPECT_LT(worstReprojection(scene.sequence), 1e-3);
    // Refining an existing point keeps W = 0 as well.
    TriangulationResult r;
    // A wide limit, so that the result is not refused for its error and the check of W is reached.
    r.errorThreshold = 1.0f;
    Feature* f = scene.tracks[0]->findFeature(scene.cameras[1]);
    ASSERT_TRUE(solver.triangulatePoint(r, f, false));
    EXPECT_EQ(r.point[3], 0.0f);
    // A direction and its negative project to the same image position, so the reprojection error
    // cannot tell them apart. The sign has to be checked separately.
    EXPECT_FALSE(scene.cameras[1]->isPointBehind(HomogeneousPoint{r.point[0], r.point[1], r.point[2], r.point[3]}));
}

TEST(MotionSolvers, NodalTwoFrameStartGivesTheSecondCamerasOwnTracksPoints)
{
    // A pan A, B, C where C shares no track with A: unless B's own tracks get points at the
    // start, C can only be resected from points seen through A, which it has none of.
    MovingScene scene(30, 2, 0, 0.0, 0.12);
    const Matrix34 Pc = cameraAt(0.0, 0.24);
    Camera* third = scene.camera(2.0);
    std::vector<Track*> own;
    for (int i = 0; i < 30; ++i) {
        const Vector4 X = scene.randomPoint();
        Track* t = scene.track();
        // These tracks are seen by the second and third cameras, and the third is not solved yet.
        // One solved view is enough here, because a direction has no depth to find.
        scene.observe(scene.cameras[1], t, X, scene.P[1]);
        scene.observe(third, t, X, Pc);
        own.push_back(t);
    }
    NodalMotionSolver solver(&scene.options);
    solver.initialiseFromTwoFrames(scene.cameras[0], scene.cameras[1]);
    for (const Track* t : own) {
        ASSERT_NE(t->getPoint3D(), nullptr);
        EXPECT_TRUE(t->getPoint3D()->isValid());
        EXPECT_EQ(t->getPoint3D()->getPosition().W, 0.0f);
    }
    EXPECT_LT(worstReprojection(scene.sequence), 1e-3);
    // Thirty points on the third camera's tracks are well above the fifteen that resection needs.
    EXPECT_TRUE(solver.calculateCamera(third, false));
}

TEST(MotionSolvers, StartsPrintNothingUnlessAsked)
{
    MovingScene scene(12, 3);
    FreeMotionSolver free(&scene.options);
    NodalMotionSolver nodal(&scene.options);
    // The starts follow each other on one scene without a reset. Their results are not looked at;
    // what counts is that stderr stays empty while printDiagnostics is off.
    CaptureStderr();
    free.initialiseFromTwoFrames(scene.cameras[0], scene.cameras[1]);
    free.initialiseFromThreeFrames(scene.cameras[0], scene.cameras[1], scene.cameras[2]);
    nodal.initialiseFromTwoFrames(scene.cameras[0], scene.cameras[1]);
    nodal.initialiseFromThreeFrames(scene.cameras[0], scene.cameras[1], scene.cameras[2]);
    free.setProjectiveFrame();
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(MotionSolvers, NodalSurveyFitPlacesAcceptedPointsAsUnitDirections)
{
    MovingScene scene(12, 2, 0, 0.0, 0.1);
    scene.solveAll();
    for (std::size_t i = 0; i < scene.tracks.size(); ++i) {
        const Vector4& X = scene.truth[i];
        Vector3 d(X[0], X[1], X[2]);
        // The cameras stand at the origin, so the unit direction towards X is exactly what a nodal
        // point for it should hold.
        d.normalize();
        scene.point(scene.tracks[i], Vector4(d[0], d[1], d[2], 0.0));
        // Eight of the twelve tracks get survey points; the others show that a point without one
        // is not marked as surveyed.
        if (i < 8)
            scene.sequence.addSurveyPoint(new SurveyPoint(scene.tracks[i], static_cast<float>(X[0]),
                                                          static_cast<float>(X[1]), static_cast<float>(X[2])));
    }
    NodalMotionSolver nodal(&scene.options);
    ASSERT_TRUE(nodal.fitSurveyTransform());
    int surveyed = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const Point3D* p = scene.tracks[i]->getPoint3D();
        // The fit may leave out some survey points, so the rules are checked on the accepted ones
        // and the count below asks for at least six.
        if (!p->isSurveyed())
            continue;
        ++surveyed;
        const HomogeneousPoint h = p->getPosition();
        // The survey gives finite positions, yet the placed points must remain directions: W is 0
        // and the length is 1.
        EXPECT_EQ(h.W, 0.0f);
        EXPECT_NEAR(std::sqrt(h.X * h.X + h.Y * h.Y + h.Z * h.Z), 1.0f, 1e-6f);
        EXPECT_TRUE(p->isValid());
    }
    EXPECT_GE(surveyed, 6);
    EXPECT_FALSE(scene.tracks[9]->getPoint3D()->isSurveyed());
}

TEST(MotionSolvers, FreeSurveyFitMovesAcceptedPointsToTheirSurveyPositions)
{
    // The reconstruction is the scene scaled by 2 and shifted; the survey holds the scene.
    MovingScene scene(12, 3);
    Matrix44 S(0.0);
    S(0, 0) = S(1, 1) = S(2, 2) = 2.0;
    S(0, 3) = 0.5;
    S(1, 3) = -0.3;
    S(3, 3) = 1.0;
    const Matrix44 Sinv(vnl_svd<double>(S.as_ref()).inverse());
    // Points move by S and cameras by its inverse, so the projections stay the same: (P * Sinv) *
    // (S * X) = P * X. The existing observations therefore remain correct.
    for (std::size_t v = 0; v < scene.cameras.size(); ++v)
        scene.cameras[v]->setNormalisedProjection(scene.P[v] * Sinv);
    for (std::size_t i = 0; i < scene.tracks.size(); ++i) {
        scene.point(scene.tracks[i], S * scene.truth[i]);
        const Vector4& X = scene.truth[i];
        scene.sequence.addSurveyPoint(new SurveyPoint(scene.tracks[i], static_cast<float>(X[0]),
                                                      static_cast<float>(X[1]), static_cast<float>(X[2])));
    }
    FreeMotionSolver free(&scene.options);
    ASSERT_TRUE(free.fitSurveyTransform());
    // The transform leads from the survey to the reconstruction, which makes S the expected result
    // and not its inverse. The first three rows are compared, up to scale.
    EXPECT_LT(
        SceneFixtures::gapUpToScale(Matrix34(scene.sequence.getTransform().extract(3, 4)), Matrix34(S.extract(3, 4))),
        1e-3);
    for (std::size_t i = 0; i < scene.tracks.size(); ++i) {
        const Point3D* p = scene.tracks[i]->getPoint3D();
        ASSERT_TRUE(p->isSurveyed()) << i;
        const HomogeneousPoint h = p->getPosition();
        // Homogeneous points are stored with length 1 over all four values, so the coordinates
        // have to be divided by W before they are compared.
        EXPECT_NEAR(std::sqrt(h.X * h.X + h.Y * h.Y + h.Z * h.Z + h.W * h.W), 1.0f, 1e-6f);
        const EuclideanPoint e = p->getEuclideanPosition();
        const Vector4 expected = S * scene.truth[i];
        // The tolerance is a thousandth of the depth, as an error in position grows with the
        // distance from the cameras.
        EXPECT_NEAR(e.x, expected[0], 1e-3 * std::fabs(expected[2]));
        EXPECT_NEAR(e.z, expected[2], 1e-3 * std::fabs(expected[2]));
    }
}

TEST(MotionSolvers, FreeTwoFrameStartReconstructsTheScene)
{
    MovingScene scene(60, 2);
    scene.options.printDiagnostics = true;
    FreeMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.initialiseFromTwoFrames(scene.cameras[0], scene.cameras[1]);
    const std::string text = GetCapturedStderr();
    // Finding the text at position 0 is a test for a prefix, which lets further diagnostics follow
    // the first line.
    EXPECT_EQ(text.rfind("Initializing solve with frames: 0 1\n", 0), 0u) << text;
    ASSERT_TRUE(scene.cameras[1]->normalisedMatrix.valid);
    EXPECT_GT(scene.sequence.getPoints().size(), 50u);
    EXPECT_LT(worstReprojection(scene.sequence), 1e-3);
}

TEST(MotionSolvers, ProjectiveFrameNeedsSixPoints)
{
    MovingScene scene(5, 2);
    scene.solveAll();
    for (std::size_t i = 0; i < 5; ++i)
        scene.point(scene.tracks[i], scene.truth[i]);
    scene.options.printDiagnostics = true;
    FreeMotionSolver solver(&scene.options);
    const Matrix34 before = scene.cameras[1]->normalisedMatrix.P;
    CaptureStderr();
    // Five points are one short of what the frame needs. The refusal must come before anything is
    // changed, so a camera and a point are compared exactly with their old values.
    EXPECT_FALSE(solver.setProjectiveFrame());
    EXPECT_EQ(GetCapturedStderr(), "Failed to set a projective coordinate frame with 5 points");
    EXPECT_EQ((scene.cameras[1]->normalisedMatrix.P - before).frobenius_norm(), 0.0);
    EXPECT_EQ(scene.sequence.getPoints()[0]->getPosition().X, static_cast<float>(scene.truth[0][0]));
}

TEST(MotionSolvers, ProjectiveFrameCentresAndScalesThePoints)
{
    MovingScene scene(30, 2);
    scene.solveAll();
    for (std::size_t i = 0; i < 30; ++i)
        scene.point(scene.tracks[i], scene.truth[i]);
    FreeMotionSolver solver(&scene.options);
    ASSERT_TRUE(solver.setProjectiveFrame());
    std::vector<float> xs, distances;
    for (const Point3D* p : scene.sequence.getPoints()) {
        const EuclideanPoint e = p->getEuclideanPosition();
        xs.push_back(e.x);
        distances.push_back(std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z));
    }
    std::sort(xs.begin(), xs.end());
    std::sort(distances.begin(), distances.end());
    // With 30 sorted values, index 15 is the upper middle one: the frame puts the median x at 0.
    EXPECT_NEAR(xs[15], 0.0f, 1e-5f);
    // The distance from the origin is only roughly normalised, hence the wide tolerance around 1.
    EXPECT_NEAR(distances[15], 1.0f, 0.2f);
    // Moving the points without the cameras, or the other way round, would show up here as a large
    // error.
    EXPECT_LT(worstReprojection(scene.sequence), 1e-5);
}

TEST(MotionSolvers, FreeThreeFrameStartWithTooFewTripletsLeavesTheCamerasCleared)
{
    MovingScene scene(5, 3);
    // The cameras start out solved, so the invalid matrices below prove that the start clears them
    // and does not put them back on failure.
    scene.solveAll();
    scene.options.printDiagnostics = true;
    FreeMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.initialiseFromThreeFrames(scene.cameras[0], scene.cameras[1], scene.cameras[2]);
    // The line is printed before the triplets are found to be too few, so it appears even though
    // the start fails.
    EXPECT_EQ(GetCapturedStderr(), "Initialize solve with frames: 0 1 2\n");
    for (const Camera* c : scene.cameras) {
        EXPECT_FALSE(c->pixelMatrix.valid);
        EXPECT_FALSE(c->normalisedMatrix.valid);
    }
    EXPECT_TRUE(scene.sequence.getPoints().empty());
}

TEST(MotionSolvers, FreeThreeFrameStartWithoutAnyHypothesisLeavesTheCamerasCleared)
{
    // Eight tracks on one spot in every view: every sample has a degenerate basis.
    MovingScene scene(0, 3);
    for (int i = 0; i < 8; ++i) {
        // Eight tracks are more than the five that were too few above, and each is seen in all
        // three views, so what is lacking here is a usable sample.
        Track* t = scene.track();
        for (Camera* c : scene.cameras)
            scene.observeAt(c, t, FeaturePosition{0.1f, -0.2f});
    }
    FreeMotionSolver solver(&scene.options);
    solver.initialiseFromThreeFrames(scene.cameras[0], scene.cameras[1], scene.cameras[2]);
    for (const Camera* c : scene.cameras)
        EXPECT_FALSE(c->normalisedMatrix.valid);
    EXPECT_TRUE(scene.sequence.getPoints().empty());
}

TEST(MotionSolvers, FreeThreeFrameStartReconstructsTheScene)
{
    MovingScene scene(40, 3);
    scene.options.printDetails = true;
    FreeMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.initialiseFromThreeFrames(scene.cameras[0], scene.cameras[1], scene.cameras[2]);
    const std::string text = GetCapturedStderr();
    // This line comes with printDetails, not printDiagnostics, and gives the triplet count: all 40
    // tracks are seen in the three frames.
    EXPECT_EQ(text.rfind("SfM Initialisation: 0, 1, 2 num triplets = 40\n", 0), 0u) << text;
    for (const Camera* c : scene.cameras)
        ASSERT_TRUE(c->normalisedMatrix.valid);
    EXPECT_GT(scene.sequence.getPoints().size(), 30u);
    EXPECT_LT(worstReprojection(scene.sequence), 1e-3);
}

TEST(MotionSolvers, NodalThreeFrameStartChainsTheHomographies)
{
    MovingScene scene(40, 3, 0, 0.0, 0.08);
    scene.options.printDiagnostics = true;
    NodalMotionSolver solver(&scene.options);
    CaptureStderr();
    solver.initialiseFromThreeFrames(scene.cameras[0], scene.cameras[1], scene.cameras[2]);
    // The wording differs between the starts: the nodal solver prints Initialize for two frames
    // and Initializing for three, the free solver the reverse. The comparison is exact, so the
    // spelling matters.
    EXPECT_EQ(GetCapturedStderr(), "Initializing solve with frames: 0 1 2\n");
    EXPECT_GT(scene.sequence.getPoints().size(), 30u);
    EXPECT_LT(worstReprojection(scene.sequence), 1e-3);
}

TEST(MotionSolvers, SurveyTransformNeedsSurveyPoints)
{
    MovingScene scene(10, 2, 0, 0.0, 0.1);
    scene.solveAll();
    Matrix44 moved(0.0);
    moved.set_identity();
    moved(0, 3) = 5.0;
    // A transform other than the identity is set before each call, so that the identity found
    // afterwards shows that a failed fit resets it.
    scene.sequence.setTransform(moved);
    NodalMotionSolver nodal(&scene.options);
    EXPECT_FALSE(nodal.fitSurveyTransform());
    Matrix44 I;
    I.set_identity();
    EXPECT_EQ((scene.sequence.getTransform() - I).frobenius_norm(), 0.0);
    FreeMotionSolver free(&scene.options);
    scene.sequence.setTransform(moved);
    EXPECT_FALSE(free.fitSurveyTransform());
    EXPECT_EQ((scene.sequence.getTransform() - I).frobenius_norm(), 0.0);
}

TEST(MotionSolvers, NodalSurveyTransformWithFiveSurveyPointsFails)
{
    MovingScene scene(10, 2, 0, 0.0, 0.1);
    scene.solveAll();
    std::vector<HomogeneousPoint> before;
    // Five survey points are too few for the nodal fit, which must then leave the points where
    // they were and not mark them as surveyed.
    for (int i = 0; i < 5; ++i) {
        const Vector4& X = scene.truth[static_cast<std::size_t>(i)];
        Point3D* p = scene.point(scene.tracks[static_cast<std::size_t>(i)], Vector4(X[0], X[1], X[2], 0.0));
        before.push_back(p->getPosition());
        scene.sequence.addSurveyPoint(new SurveyPoint(scene.tracks[static_cast<std::size_t>(i)],
                                                      static_cast<float>(X[0]), static_cast<float>(X[1]),
                                                      static_cast<float>(X[2])));
    }
    NodalMotionSolver nodal(&scene.options);
    EXPECT_FALSE(nodal.fitSurveyTransform());
    for (int i = 0; i < 5; ++i) {
        const HomogeneousPoint h = scene.sequence.getPoints()[static_cast<std::size_t>(i)]->getPosition();
        EXPECT_EQ(h.X, before[static_cast<std::size_t>(i)].X);
        EXPECT_EQ(h.W, 0.0f);
        EXPECT_FALSE(scene.sequence.getPoints()[static_cast<std::size_t>(i)]->isSurveyed());
    }
}
