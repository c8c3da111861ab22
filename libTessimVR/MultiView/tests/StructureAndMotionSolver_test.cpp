/*
 * Runs the stages of the structure-and-motion solver one at a time, from camera selection and
 * track enabling through pruning, metric frame and lens to the final refinement. Most tests fill a
 * SolveSequence, whose options point at its own sequence, and build the solver from those options.
 * Results come back as return values, as changes to the sequence or the options, and as text on
 * stderr. The text matters where several failures return the same false, so the print options are
 * switched on before the call and the capture is started just ahead of it.
 */
#include "libTessimVR/MultiView/qnStructureAndMotionSolver.h"

#include "../src/qnMultiViewConstants.h"

#include "StructureSolveFixtures.h"

#include <vnl/vnl_det.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Quennel::MultiView;
using StructureSolveFixtures::SolveSequence;
using StructureSolveFixtures::turnedCamera;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct CountingHook {
    QnInterruptHook hook;
    int polls = 0;
    int stopAt = 0; // the poll that says stop; 0 never

    CountingHook()
    {
        // The hook stores the address of this object, so a copy of a CountingHook would still
        // count into the original.
        hook.userData = this;
        hook.poll = [](void* self, int*) {
            auto* me = static_cast<CountingHook*>(self);
            ++me->polls;
            // Once stopAt is reached the answer stays at stop: with 3 the polls return 0, 0, 1, 1.
            // A solver that went on polling after a stop would therefore show up in the count.
            return me->stopAt != 0 && me->polls >= me->stopAt ? 1 : 0;
        };
    }
};

} // namespace

TEST(StructureAndMotionStages, SingleFrameKeepsTheEarliestOfEquallyNearCameras)
{
    SolveSequence s;
    Camera* a = s.camera(0, 4.0);
    Camera* b = s.camera(1, 6.0);
    s.camera(2, 9.0);
    s.options.singleFrame = true;
    // Frames 4 and 6 are both one away from 5, while 9 is four away. The tie goes to the camera
    // that comes first.
    s.options.firstFrame = 5;
    StructureAndMotionSolver solver(s.options);
    const std::vector<Camera*> picked = solver.selectCamerasInRange(s.sequence.getCameras());
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0], a);
    EXPECT_NE(picked[0], b);
    EXPECT_TRUE(solver.selectCamerasInRange({}).empty());

    // The solver sees changes made to the options after it was built, so the same object now
    // selects by range. Both ends belong to the range: frames 4 and 6 pass, 9 does not.
    s.options.singleFrame = false;
    s.options.firstFrame = 4;
    s.options.lastFrame = 6;
    EXPECT_EQ(solver.selectCamerasInRange(s.sequence.getCameras()), (std::vector<Camera*>{a, b}));
}

TEST(StructureAndMotionStages, TracksNeedTwoKeyObservationsWhenNodalAndThreeOtherwise)
{
    struct Case {
        unsigned motion;
        int keyObservations;
        bool user;
        bool enabled;
    };
    // Motion 0 needs two observations in key cameras, the other motions listed need three. A user
    // track is enabled even with none.
    const Case cases[] = {{0, 2, false, true},  {0, 1, false, false}, {1, 2, false, false}, {1, 3, false, true},
                          {2, 2, false, false}, {3, 3, false, true},  {1, 0, true, true}};
    for (const Case& c : cases) {
        SolveSequence s(c.motion);
        std::vector<Camera*> cams;
        for (int i = 0; i < 4; ++i)
            cams.push_back(s.camera(i));
        cams[3]->keyFrame = false;
        Track* t = s.track(c.user);
        // One more observation goes to the camera that is not a key frame, and it must not count:
        // the case {0, 1} has two observations in all but just one in a key camera, so its track
        // is disabled.
        s.observeAt(cams[3], t, {0.1f, 0.1f});
        for (int i = 0; i < c.keyObservations; ++i)
            s.observeAt(cams[static_cast<std::size_t>(i)], t, {0.1f, 0.1f});
        StructureAndMotionSolver solver(s.options);
        solver.enableTracks();
        EXPECT_EQ(t->isEnabled(), c.enabled) << "motion " << c.motion << " observations " << c.keyObservations;
    }
}

TEST(StructureAndMotionStages, ChiralityPruningKeepsAtLeastHalf)
{
    struct Case {
        int kept, behind, invalidBehind;
        bool passes;
    };
    for (const Case& c : {Case{1, 2, 0, true}, Case{1, 3, 0, false}, Case{1, 2, 5, true}}) {
        SolveSequence s(1);
        s.options.printDiagnostics = true;
        // No camera is added and the points differ only in the sign of the fourth coordinate, so
        // that sign decides here which of them are behind.
        for (int i = 0; i < c.kept; ++i)
            s.point(s.track(), Vector4(0.0, 0.0, 1.0, 1.0));
        for (int i = 0; i < c.behind; ++i)
            s.point(s.track(), Vector4(0.0, 0.0, 1.0, -1.0));
        for (int i = 0; i < c.invalidBehind; ++i)
            s.point(s.track(), Vector4(0.0, 0.0, 1.0, -1.0), false);
        StructureAndMotionSolver solver(s.options);
        CaptureStderr();
        // Kept points are weighed against removed ones, not against the total: one kept to two
        // removed passes, one to three fails. The five invalid points of the last case are left
        // out of the count, and the removal happens even when the result is false.
        EXPECT_EQ(solver.pruneBehindPoints(), c.passes) << c.kept << " kept, " << c.behind << " removed";
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err == "Calibration failed, too many invalid points", !c.passes) << err;
        // Removed points are deleted and gone from the list; invalid ones stay.
        EXPECT_EQ(s.sequence.getPoints().size(), static_cast<std::size_t>(c.kept + c.invalidBehind));
    }
}

TEST(StructureAndMotionStages, UpgradeErrorLimitIsInclusiveAndNoObservationsPass)
{
    EXPECT_TRUE(StructureAndMotionSolver::upgradeErrorAcceptable(0.046584751));
    // The error measures return -1.0 when there was nothing to measure, and that must not stop an
    // upgrade.
    EXPECT_TRUE(StructureAndMotionSolver::upgradeErrorAcceptable(-1.0));
    EXPECT_FALSE(StructureAndMotionSolver::upgradeErrorAcceptable(0.0465848));
}

TEST(StructureAndMotionStages, NoValidPointMeansNoTriangulationSummary)
{
    SolveSequence s;
    s.options.printDiagnostics = true;
    const Matrix34 P = turnedCamera(0.0);
    Camera* c = s.camera(0, 0.0, &P);
    Track* t = s.track();
    s.observeAt(c, t, {0.0f, 0.0f});
    s.point(t, Vector4(0.0, 0.0, -1.0, 0.0), false);
    StructureAndMotionSolver solver(s.options);
    CaptureStderr();
    solver.triangulateTracks();
    // One observation in one camera cannot fix a point, so no valid point results and the heading
    // is printed without a summary after it.
    EXPECT_EQ(GetCapturedStderr(), "Triangulating tracks...\n");
    EXPECT_TRUE(t->isEnabled());
    EXPECT_FALSE(t->getPoint3D()->isValid());
}

TEST(MetricFrame, NodalMotionNeedsNoStructure)
{
    SolveSequence s(0);
    const Matrix34 P = turnedCamera(0.3);
    Camera* root = s.camera(0, 0.0, &P);
    s.sequence.setRootCamera(root);
    StructureAndMotionSolver solver(s.options);
    Matrix44 H;
    ASSERT_TRUE(solver.computeMetricFrame(H));
    // Rotation only: the centre stays at the origin.
    EXPECT_NEAR(H(0, 3), 0.0, 1e-12);
    EXPECT_NEAR(H(1, 3), 0.0, 1e-12);
    EXPECT_NEAR(H(2, 3), 0.0, 1e-12);
    EXPECT_NEAR(H(3, 3), 1.0, 1e-12);
}

TEST(MetricFrame, TinyCalibrationAndLoneFreePointFailWithTheirMessages)
{
    {
        SolveSequence s(1);
        s.options.printDiagnostics = true;
        Matrix34 P = turnedCamera(0.0);
        const double f = std::sqrt(4.7683716e-7 * 0.999); // det K = f^2: just below 2^-21
        Matrix33 K(0.0);
        K(0, 0) = K(1, 1) = f;
        K(2, 2) = 1.0;
        Matrix33 I;
        I.set_identity();
        composeProjectionMatrix(P, K, I, Vector3(0.0, 0.0, 0.0));
        Camera* root = s.camera(0);
        // The projection is set in pixels so that the small K ends up in pixelMatrix, where the
        // assertion below confirms that its determinant is still under the limit.
        root->setPixelProjection(P);
        s.sequence.setRootCamera(root);
        ASSERT_LT(std::fabs(vnl_det(root->pixelMatrix.K)), 4.7683716e-7);
        StructureAndMotionSolver solver(s.options);
        Matrix44 H;
        CaptureStderr();
        EXPECT_FALSE(solver.computeMetricFrame(H));
        EXPECT_EQ(GetCapturedStderr(), "Failed to set a metric frame, the camera solve failed");
        CaptureStderr();
        EXPECT_FALSE(solver.computeNormalizingTransform(H));
        EXPECT_EQ(GetCapturedStderr(), "Failed to normalize the coordinate frame, the camera solve failed");
    }
    {
        SolveSequence s(1);
        s.options.printDiagnostics = true;
        const Matrix34 P = SceneFixtures::lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.0, 0.0));
        Camera* root = s.camera(0, 0.0, &P);
        s.sequence.setRootCamera(root);
        // The calibration is usable this time, so the check gets past it and fails on the
        // structure: a single point is not enough when the camera moves freely.
        s.point(s.track(), Vector4(0.5, 0.2, 4.0, 1.0));
        StructureAndMotionSolver solver(s.options);
        Matrix44 H;
        CaptureStderr();
        EXPECT_FALSE(solver.computeMetricFrame(H));
        EXPECT_EQ(GetCapturedStderr(), "Failed to set a metric frame, there is no scene structure");
    }
}

TEST(MetricFrame, AppliedTransformNormalisesAndKeepsReprojections)
{
    SolveSequence s(1);
    std::vector<Matrix34> truth;
    std::vector<Camera*> cams;
    for (int i = 0; i < 3; ++i) {
        truth.push_back(SceneFixtures::lookingCamera(Vector3(0.4 * i, 0.1, 0.0), Vector3(0.0, 0.05 * i, 0.0)));
        cams.push_back(s.camera(i, 0.0, &truth.back()));
    }
    s.sequence.setRootCamera(cams[0]);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int k = 0; k < 20; ++k) {
        const Vector4 X(u(s.random), u(s.random), 5.0 + u(s.random), 1.0);
        Track* t = s.track();
        s.point(t, X);
        for (std::size_t i = 0; i < cams.size(); ++i)
            s.observe(cams[i], t, X, truth[i]);
    }
    StructureAndMotionSolver solver(s.options);
    Matrix44 H;
    ASSERT_TRUE(solver.computeMetricFrame(H));
    const double before = s.sequence.computeNormalisedRmsError();
    // Homogeneous cameras and points have no fixed scale, so the transform may bring matrices to
    // Frobenius norm 1 and points, which start about 5 long, to unit length. Cameras and points
    // change together, so the reprojection error has to come out as before.
    solver.applyTransform(H);
    for (const Camera* c : cams)
        EXPECT_NEAR(c->normalisedMatrix.P.frobenius_norm(), 1.0, 1e-9);
    for (const Point3D* p : s.sequence.getPoints())
        EXPECT_NEAR(p->getPositionDouble().two_norm(), 1.0, 1e-6);
    EXPECT_NEAR(s.sequence.computeNormalisedRmsError(), before, 1e-5);
    // The identity coordinate transform stays the identity.
    Matrix44 I;
    I.set_identity();
    EXPECT_EQ(s.sequence.getTransform(), I);
}

TEST(LensStages, ModeZeroResetsModeOneKeeps)
{
    for (unsigned mode : {0u, 1u}) {
        SolveSequence s;
        s.options.lensMode = mode;
        LensModel lens(2);
        lens.coefficients = {0.03f, -0.01f};
        s.sequence.setLensModel(lens);
        StructureAndMotionSolver solver(s.options);
        // An empty list of key cameras is accepted because modes 0 and 1 estimate nothing: 0 drops
        // the coefficients and 1 leaves them alone.
        EXPECT_TRUE(solver.initialiseLensModel({}));
        EXPECT_EQ(s.sequence.getLensModel().hasDistortion(), mode == 1) << mode;
    }
}

TEST(LensStages, EstimationNeedsThreeKeyCameras)
{
    for (int count : {2, 3}) {
        SolveSequence s;
        s.options.lensMode = 3;
        s.options.printDetails = true;
        std::vector<Camera*> keys;
        for (int i = 0; i < count; ++i)
            keys.push_back(s.camera(i));
        StructureAndMotionSolver solver(s.options);
        CaptureStderr();
        // Both counts return false, so the text has to tell them apart. Two cameras are refused
        // outright; three get as far as the opening message, which rfind at position 0 checks as a
        // prefix, and then fail with no features to work on.
        EXPECT_FALSE(solver.initialiseLensModel(keys));
        const std::string err = GetCapturedStderr();
        const bool refused = err == "Insufficient cameras to estimate lens distortion, at least three frames required";
        EXPECT_EQ(refused, count == 2) << err;
        if (count == 3) {
            EXPECT_EQ(err.rfind("Initializing lens distortion... ", 0), 0u) << err;
        }
    }
}

TEST(LensStages, GridSizesAndUndefinedErrorsAreNeverChosen)
{
    struct Case {
        bool distorted;
        int k1Trials;
    };
    // K0 gets 51 trials when the lens starts without distortion and 11 when it has some; K1 gets
    // 11 either way. The printed trial values are what countOf counts.
    for (const Case& c : {Case{false, 51}, Case{true, 11}}) {
        SolveSequence s;
        s.options.lensMode = 2;
        s.options.printDetails = true;
        LensModel lens(0);
        if (c.distorted)
            lens.coefficients = {0.02f};
        s.sequence.setLensModel(lens);
        std::vector<Camera*> cams;
        for (int i = 0; i < 3; ++i) {
            const Matrix34 P = turnedCamera(0.2 * i);
            cams.push_back(s.camera(i, 0.0, &P));
        }
        StructureAndMotionSolver solver(s.options);
        CaptureStderr();
        // No point at all: every trial's error is NaN.
        EXPECT_TRUE(solver.refineLensDistortion(cams));
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(countOf(err, "K0 = "), c.k1Trials);
        EXPECT_EQ(countOf(err, "K1 = "), 11);
        // A comparison with NaN is false, so no trial can beat the starting lens and its value
        // comes back exactly.
        EXPECT_EQ(s.sequence.getLensModel().coefficient(0), c.distorted ? 0.02f : 0.0f);
        EXPECT_EQ(s.sequence.getLensModel().coefficient(1), 0.0f);
    }
}

TEST(LensStages, RefinementNeedsThreeSolvedCameras)
{
    SolveSequence s;
    s.options.lensMode = 3;
    s.options.printDiagnostics = true;
    const Matrix34 P = turnedCamera(0.0);
    // Three cameras are passed but the last has no projection, which leaves two solved ones, too
    // few to refine.
    std::vector<Camera*> cams{s.camera(0, 0.0, &P), s.camera(1, 0.0, &P), s.camera(2)};
    StructureAndMotionSolver solver(s.options);
    CaptureStderr();
    EXPECT_FALSE(solver.refineLensDistortion(cams));
    EXPECT_EQ(GetCapturedStderr(), "Insufficient cameras to refine lens distortion, at least three frames required");
}

TEST(RefineSolve, EmptyListAndMissingRootFail)
{
    SolveSequence s;
    s.options.printDiagnostics = true;
    StructureAndMotionSolver solver(s.options);
    CaptureStderr();
    EXPECT_FALSE(solver.refine({}));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(s.options.metric);
    Point3D* p = s.point(s.track(), Vector4(0.0, 0.0, -1.0, 0.0));
    CaptureStderr();
    EXPECT_FALSE(solver.refine({p}));
    EXPECT_EQ(GetCapturedStderr(), "Cannot refine the solve, there is no root camera defined");
    // The metric flag is switched on before the root camera is looked for, so it stays set
    // although the call failed. The empty list above returned earlier, with the flag untouched and
    // nothing printed.
    EXPECT_TRUE(s.options.metric);
}

TEST(RefineSolve, InterruptionIsTestedBeforeEveryTenthPrimaryCamera)
{
    // Polls: before the 1st, 11th, 21st primary camera, then around the path fit.
    struct Case {
        int cameras, stopAt;
        bool result;
        int polls;
    };
    // With 25 cameras there are three polls in the camera loop and two around the path fit, five
    // in all. Stopping at the third poll then falls before the 21st camera and fails the solve.
    // With 20 cameras the loop polls twice, so the third poll belongs to the path fit: stopping
    // there ends the polling, but the solve still succeeds.
    for (const Case& c : {Case{25, 0, true, 5}, Case{25, 3, false, 3}, Case{20, 3, true, 3}}) {
        SolveSequence s(0);
        std::vector<Camera*> cams;
        for (int i = 0; i < c.cameras; ++i) {
            const Matrix34 P = turnedCamera(0.05 * i);
            cams.push_back(s.camera(0, i, &P));
        }
        s.camera(1, 0.0, &cams[0]->normalisedMatrix.P); // another view: not re-estimated, not polled
        s.options.lastFrame = c.cameras;
        s.sequence.setRootCamera(cams[0]);
        Point3D* p = s.point(s.track(), Vector4(0.0, 0.0, -1.0, 0.0));
        CountingHook hook;
        hook.stopAt = c.stopAt;
        StructureAndMotionSolver solver(s.options);
        solver.setInterruptHook(&hook.hook);
        EXPECT_EQ(solver.refine({p}), c.result) << c.cameras << " cameras";
        EXPECT_EQ(hook.polls, c.polls) << c.cameras << " cameras, stop at " << c.stopAt;
    }
}
