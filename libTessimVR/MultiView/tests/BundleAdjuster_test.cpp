#include "libTessimVR/MultiView/qnBundleAdjuster.h"
#include "../src/qnBundleAdjustment.h"
#include "../src/qnMultiViewConstants.h"

#include "BundleSceneFixtures.h"

#include <Norv/Image/Thread.h>
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

using namespace BundleSceneFixtures;

namespace {

StructureAndMotionOptions optionsFor(Sequence& sequence, bool metric, unsigned motionType)
{
    StructureAndMotionOptions options;
    options.sequence = &sequence;
    options.metric = metric;
    options.motionType = motionType;
    return options;
}

std::vector<Matrix34> matricesOf(const std::vector<Camera*>& cameras)
{
    std::vector<Matrix34> m;
    for (const Camera* c : cameras)
        m.push_back(c->normalisedMatrix.P);
    return m;
}

bool sameBits(const Matrix34& a, const Matrix34& b)
{
    return std::memcmp(a.data_block(), b.data_block(), sizeof(double) * 12) == 0;
}

struct ConvergenceCase {
    const char* name;
    bool metric;
    unsigned motionType;
};

class Convergence : public ::testing::TestWithParam<ConvergenceCase> {};

} // namespace

TEST_P(Convergence, PerturbedSceneComesBackToTheNoiseLevel)
{
    const ConvergenceCase& c = GetParam();
    const bool turning = c.motionType == 0;
    BundleScene scene(6, 120, 0.5, turning);
    const double exact = scene.rmsError();
    if (c.metric)
        scene.perturbMetric(0.01, turning ? 0.0 : 0.02);
    else
        scene.perturbProjective(0.01, turning ? 0.0 : 0.02);
    const double before = scene.rmsError();
    ASSERT_GT(before, 5.0 * exact);

    std::vector<HomogeneousPoint> positions;
    for (const Point3D* p : scene.sequence.getPoints())
        positions.push_back(p->getPosition());

    StructureAndMotionOptions options = optionsFor(scene.sequence, c.metric, c.motionType);
    std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster->setProblem(&scene.sequence, &scene.cameras, &points, static_cast<unsigned>(scene.cameras.size()),
                         static_cast<unsigned>(points.size()));
    adjuster->adjust();
    EXPECT_LE(adjuster->getIterationCounter(), 11u); // at most 10 accepted steps
    EXPECT_GE(adjuster->getIterationCounter(), 2u);
    const double after = scene.rmsError();
    EXPECT_LT(after, 1.5 * exact + 0.2) << "before " << before;

    if (turning) {
        // Turning cameras never move a point; each comes back as the direction (X, Y, Z, 0).
        for (std::size_t i = 0; i < points.size(); ++i) {
            const HomogeneousPoint p = points[i]->getPosition();
            EXPECT_EQ(p.X, positions[i].X);
            EXPECT_EQ(p.Y, positions[i].Y);
            EXPECT_EQ(p.Z, positions[i].Z);
            EXPECT_EQ(p.W, 0.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Convergence,
                         ::testing::Values(ConvergenceCase{"Projective", false, 1}, ConvergenceCase{"Metric", true, 1},
                                           ConvergenceCase{"NodalMetric", true, 0},
                                           ConvergenceCase{"NodalProjective", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without noise the exact scene is the minimum: a step built from the whole reduced camera
// system (every camera pair that shares points) closes the gap to float precision, where one
// that loses the coupling between cameras is still far off after its ten steps.
TEST(BundleAdjuster, NoiseFreeSceneReachesFloatPrecision)
{
    for (const bool metric : {false, true}) {
        BundleScene scene(6, 120, 0.0, false);
        if (metric)
            scene.perturbMetric(0.01, 0.02);
        else
            scene.perturbProjective(0.01, 0.02);
        StructureAndMotionOptions options = optionsFor(scene.sequence, metric, 1);
        std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
        std::vector<Point3D*> points = scene.sequence.getPoints();
        adjuster->setProblem(&scene.sequence, &scene.cameras, &points, static_cast<unsigned>(scene.cameras.size()),
                             static_cast<unsigned>(points.size()));
        adjuster->allocateProblem();
        const double start = adjuster->computeCost();
        adjuster->minimise();
        adjuster->releaseProblem();
        EXPECT_GT(start, 1.0) << metric;
        EXPECT_LT(adjuster->getCost(), 0.005) << metric;
    }
}

namespace {
// A parameterisation that punishes any real step: the first trial steps are rejected and only
// a heavily damped one can pass.
class StiffAdjuster : public ProjectiveBundleAdjuster {
public:
    StiffAdjuster() : ProjectiveBundleAdjuster(11, 0) {}
    void packCamera(unsigned j, const Matrix34& P, double* params, double& scale, int& tag) const override
    {
        ProjectiveBundleAdjuster::packCamera(j, P, params, scale, tag);
        start.resize((j + 1) * 11);
        std::copy(params, params + 11, start.begin() + j * 11);
    }
    Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const override
    {
        double bent[11];
        for (int k = 0; k < 11; ++k) {
            const double d = params[k] - start[j * 11 + k];
            bent[k] = params[k] + 1e5 * d * d;
        }
        return ProjectiveBundleAdjuster::unpackCamera(j, bent, tag, scale);
    }
    // The bend has no derivatives of its own: forward differences over the bent matrices.
    bool cameraDerivatives(unsigned, const double*, int, double, Matrix34*) const override { return false; }
    mutable std::vector<double> start;
};
} // namespace

TEST(BundleAdjuster, TheFirstRejectedIterationEndsTheLoop)
{
    BundleScene scene(4, 60, 0.5, false);
    scene.perturbProjective(0.01, 0.02);
    StiffAdjuster adjuster;
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster.setProblem(&scene.sequence, &scene.cameras, &points, 4, static_cast<unsigned>(points.size()));
    adjuster.allocateProblem();
    adjuster.minimise();
    adjuster.releaseProblem();
    // The damping rose at least once; the step that finally passed (if any) was the last.
    EXPECT_GT(adjuster.getDamping(), 0.001);
    EXPECT_EQ(adjuster.getIterationCounter(), 2u);
}

namespace {
// Every trial step lands a camera where nothing projects (a matrix of NaN, as a point on a
// camera's principal plane gives): the cost of such a step is NaN.
class PoisonedStepAdjuster : public StiffAdjuster {
public:
    Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const override
    {
        for (int k = 0; k < 11; ++k)
            if (params[k] != start[j * 11 + k]) {
                Matrix34 nan;
                nan.fill(std::nan(""));
                return nan;
            }
        return ProjectiveBundleAdjuster::unpackCamera(j, params, tag, scale);
    }
};
} // namespace

TEST(BundleAdjuster, AStepOfNaNCostIsRejectedAndTheCamerasKeepTheirMatrices)
{
    BundleScene scene(4, 60, 0.5, false);
    scene.perturbProjective(0.01, 0.02);
    const std::vector<Matrix34> before = matricesOf(scene.cameras);
    PoisonedStepAdjuster adjuster;
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster.setProblem(&scene.sequence, &scene.cameras, &points, 4, static_cast<unsigned>(points.size()));
    adjuster.allocateProblem();
    adjuster.minimise();
    adjuster.storeResults();
    adjuster.releaseProblem();
    EXPECT_TRUE(std::isfinite(adjuster.getCost()));
    // Unmoved up to the round trip through the parameters.
    for (std::size_t j = 0; j < before.size(); ++j)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(scene.cameras[j]->normalisedMatrix.P(r, c), before[j](r, c),
                            1e-9 * (1 + std::fabs(before[j](r, c))))
                    << "camera " << j;
}

TEST(BundleAdjuster, HeldCamerasKeepTheirMatricesBitForBit)
{
    BundleScene scene(5, 100, 0.5, false);
    scene.perturbMetric(0.01, 0.02);
    const std::vector<Matrix34> before = matricesOf(scene.cameras);
    StructureAndMotionOptions options = optionsFor(scene.sequence, true, 1);
    // Camera 1 is in both lists: it is adjusted, not held.
    const std::vector<Camera*> free{scene.cameras[0], scene.cameras[1]};
    const std::vector<Camera*> fixed{scene.cameras[1], scene.cameras[2], scene.cameras[3], scene.cameras[4]};
    bundleAdjustWithFixedCameras(options, free, fixed, false);
    for (int j = 2; j < 5; ++j) {
        EXPECT_TRUE(sameBits(scene.cameras[j]->normalisedMatrix.P, before[j])) << j;
        EXPECT_EQ(scene.cameras[j]->scratchCounter, 1001.0);
    }
    for (int j = 0; j < 2; ++j) {
        EXPECT_FALSE(sameBits(scene.cameras[j]->normalisedMatrix.P, before[j])) << j;
        EXPECT_EQ(scene.cameras[j]->scratchCounter, 0.0);
    }
    for (const Point3D* p : scene.sequence.getPoints())
        EXPECT_TRUE(p->isMarked());
}

TEST(BundleAdjuster, HeldPointCountsAHundredfoldAndNeverMoves)
{
    BundleScene scene(3, 2, 0.0, false);
    std::vector<Point3D*> points = scene.sequence.getPoints();
    // Move the second point so that its error stays below the robust threshold.
    const HomogeneousPoint p = points[1]->getPosition();
    points[1]->setPosition(p.X + 0.001f, p.Y, p.Z, p.W);
    StructureAndMotionOptions options = optionsFor(scene.sequence, false, 1);

    std::unique_ptr<BundleAdjuster> freeRun = createBundleAdjuster(options, false);
    freeRun->setProblem(&scene.sequence, &scene.cameras, &points, 3, 2);
    freeRun->allocateProblem();
    const double freeCost = freeRun->computeCost();
    freeRun->releaseProblem();

    std::unique_ptr<BundleAdjuster> heldRun = createBundleAdjuster(options, false);
    heldRun->setProblem(&scene.sequence, &scene.cameras, &points, 3, 1);
    heldRun->allocateProblem();
    const double heldCost = heldRun->computeCost();
    heldRun->releaseProblem();
    ASSERT_GT(freeCost, 0.0);
    EXPECT_NEAR(heldCost / freeCost, 10.0, 1e-3);

    points[1]->setSurveyed(true);
    scene.perturbProjective(0.005, 0.0);
    const HomogeneousPoint held = points[1]->getPosition();
    bundleAdjustCameras(options, scene.cameras, false);
    const HomogeneousPoint after = points[1]->getPosition();
    EXPECT_EQ(after.X, held.X);
    EXPECT_EQ(after.Y, held.Y);
    EXPECT_EQ(after.Z, held.Z);
    EXPECT_EQ(after.W, held.W);
}

TEST(BundleAdjuster, HuberCostAboveTheThresholdIsContinuous)
{
    const float tau = kRobustThresholdSquared;
    EXPECT_EQ(BundleAdjuster::costContribution(0.5f * tau, true), 0.5f * tau);
    EXPECT_NEAR(BundleAdjuster::costContribution(4.0f * tau, true), 2.0 * std::sqrt(tau * 4.0 * tau) - tau, 1e-9);
    EXPECT_NEAR(BundleAdjuster::costContribution(100.0f * tau, true), 19.0 * tau, 1e-8);
    EXPECT_NEAR(BundleAdjuster::costContribution(std::nextafter(tau, 1.0f), true), tau, 1e-10);
    // Held points take no robust cut.
    EXPECT_EQ(BundleAdjuster::costContribution(4.0f * tau, false), 400.0f * tau);
}

TEST(BundleAdjuster, DerivativeStepFollowsTheValue)
{
    EXPECT_EQ(BundleAdjuster::derivativeStep(0.0), 1e-8);
    EXPECT_DOUBLE_EQ(BundleAdjuster::derivativeStep(1000.0), 0.1);
    EXPECT_DOUBLE_EQ(BundleAdjuster::derivativeStep(-1000.0), 0.1);
    EXPECT_EQ(BundleAdjuster::derivativeStep(1e-5), 1e-8);
}

TEST(BundleAdjuster, EmptyProblemChangesNothingButStillPrints)
{
    BundleScene scene(3, 20, 0.5, false);
    scene.perturbProjective(0.01, 0.02);
    const std::vector<Matrix34> before = matricesOf(scene.cameras);
    StructureAndMotionOptions options = optionsFor(scene.sequence, true, 1);
    options.printDetails = true;

    // No point: every feature's point invalid.
    for (Point3D* p : scene.sequence.getPoints())
        p->setValid(false);
    ::testing::internal::CaptureStderr();
    bundleAdjustCameras(options, scene.cameras, false);
    const std::string noPoints = ::testing::internal::GetCapturedStderr();
    for (std::size_t j = 0; j < scene.cameras.size(); ++j)
        EXPECT_TRUE(sameBits(scene.cameras[j]->normalisedMatrix.P, before[j]));
    EXPECT_EQ(noPoints, "##############################\nReprojection Error = -1.00\n"
                        "Reprojection Error After Bundle Adjustment = -1.00\n##############################\n");

    // No free camera.
    for (Point3D* p : scene.sequence.getPoints())
        p->setValid(true);
    ::testing::internal::CaptureStderr();
    bundleAdjustCameras(options, {}, false);
    const std::string noCameras = ::testing::internal::GetCapturedStderr();
    for (std::size_t j = 0; j < scene.cameras.size(); ++j)
        EXPECT_TRUE(sameBits(scene.cameras[j]->normalisedMatrix.P, before[j]));
    EXPECT_NE(noCameras.find("Reprojection Error After Bundle Adjustment = "), std::string::npos);

    // Quiet without the details switch.
    options.printDetails = false;
    ::testing::internal::CaptureStderr();
    bundleAdjustCameras(options, {}, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

namespace {
struct Outcome {
    std::vector<Matrix34> cameras;
    std::vector<HomogeneousPoint> points;
    unsigned iterations = 0;
};

Outcome adjustWithThreads(unsigned threads)
{
    BundleScene scene(7, 150, 0.5, false, 11);
    scene.perturbMetric(0.01, 0.02);
    StructureAndMotionOptions options = optionsFor(scene.sequence, true, 1);
    std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
    adjuster->setThreadCount(threads);
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster->setProblem(&scene.sequence, &scene.cameras, &points, 7, static_cast<unsigned>(points.size()));
    adjuster->adjust();
    Outcome out;
    for (const Camera* c : scene.cameras)
        out.cameras.push_back(c->normalisedMatrix.P);
    for (const Point3D* p : points)
        out.points.push_back(p->getPosition());
    out.iterations = adjuster->getIterationCounter();
    return out;
}
} // namespace

// Every sum has one worker and a fixed order, so more workers give the same bits.
TEST(BundleAdjuster, ResultDoesNotDependOnTheThreadCount)
{
    const Outcome one = adjustWithThreads(1);
    for (const unsigned threads : {2u, 5u, 16u}) {
        const Outcome many = adjustWithThreads(threads);
        EXPECT_EQ(many.iterations, one.iterations) << threads;
        for (std::size_t j = 0; j < one.cameras.size(); ++j)
            EXPECT_TRUE(sameBits(many.cameras[j], one.cameras[j])) << threads << " camera " << j;
        for (std::size_t i = 0; i < one.points.size(); ++i)
            EXPECT_EQ(std::memcmp(&many.points[i], &one.points[i], sizeof(HomogeneousPoint)), 0)
                << threads << " point " << i;
    }
}

namespace {
// Threads started while counting, and the most that ran their work at once. Counted from the
// start routine, not from /proc/self/task: a joined thread stays listed there for a moment
// after join returns, which on a loaded machine overlaps the next step's workers.
std::atomic<bool> gCounting{false};
std::atomic<int> gRunning{0}, gMostRunning{0};

struct CountedStart {
    void* (*routine)(void*);
    void* arg;
};

void* countedRoutine(void* p)
{
    const CountedStart start = *static_cast<CountedStart*>(p);
    delete static_cast<CountedStart*>(p);
    const int now = ++gRunning;
    for (int most = gMostRunning; now > most && !gMostRunning.compare_exchange_weak(most, now);) {
    }
    void* result = start.routine(start.arg);
    --gRunning;
    return result;
}
} // namespace

// Every thread of this test program starts here; while counting, its work is counted.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!gCounting)
        return create(thread, attr, routine, arg);
    auto* start = new CountedStart{routine, arg};
    const int failed = create(thread, attr, countedRoutine, start);
    if (failed)
        delete start;
    return failed;
}

// Without a thread count the workers follow the problem's size up to the CPUs the host may
// use (what taskset or AMBREL_NUM_CPUS leave), not the machine's cores.
TEST(BundleAdjuster, WorkersStayWithinTheHostsCpus)
{
    const int saved = Norv::Image::Thread::numCPUs;
    struct Case {
        int cpus, workers; // beside the caller
    };
    // 40,000 observations: a size that asks for three workers.
    for (const Case c : {Case{2, 1}, Case{1, 0}, Case{8, 2}}) {
        SCOPED_TRACE(c.cpus);
        Norv::Image::Thread::numCPUs = c.cpus;
        BundleScene scene(8, 5000, 0.5, false, 5);
        scene.perturbMetric(0.01, 0.02);
        StructureAndMotionOptions options = optionsFor(scene.sequence, true, 1);
        std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
        std::vector<Point3D*> points = scene.sequence.getPoints();
        adjuster->setProblem(&scene.sequence, &scene.cameras, &points, 8, static_cast<unsigned>(points.size()));
        gMostRunning = 0;
        gCounting = true;
        adjuster->adjust();
        gCounting = false;
        EXPECT_EQ(gMostRunning.load(), c.workers) << "threads beside the caller";
    }
    Norv::Image::Thread::numCPUs = saved;
}

// A free camera that sees no point leaves the damped reduced system singular: the Cholesky
// factor fails, the fallback still solves for the others and the blind camera stays put.
TEST(BundleAdjuster, SingularReducedSystemFallsBackFromCholesky)
{
    BundleScene scene(5, 100, 0.5, false, 5);
    const double exact = scene.rmsError();
    scene.perturbMetric(0.01, 0.02);
    Camera* blind = scene.sequence.addCamera(5, Box2i{0, 0, kSceneWidth - 1, kSceneHeight - 1}, 0.0, 1.0f, 1.0f);
    blind->setNormalisedProjection(scene.cameras[2]->normalisedMatrix.P);
    const Matrix34 blindBefore = blind->normalisedMatrix.P;
    std::vector<Camera*> cameras = scene.cameras;
    cameras.push_back(blind);
    StructureAndMotionOptions options = optionsFor(scene.sequence, true, 1);
    std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster->setProblem(&scene.sequence, &cameras, &points, 6, static_cast<unsigned>(points.size()));
    adjuster->adjust();
    EXPECT_EQ(adjuster->getCholeskySolves(), 0u);
    EXPECT_GE(adjuster->getIterationCounter(), 2u);
    EXPECT_LT(scene.rmsError(), 1.5 * exact + 0.2);
    // Written back through its parameters, so equal up to their round trip.
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 4; ++c)
            EXPECT_NEAR(blind->normalisedMatrix.P(r, c), blindBefore(r, c), 1e-9) << r << c;
}

TEST(BundleAdjuster, WellPosedSceneIsSolvedByCholesky)
{
    BundleScene scene(6, 120, 0.5, false);
    scene.perturbMetric(0.01, 0.02);
    StructureAndMotionOptions options = optionsFor(scene.sequence, true, 1);
    std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster->setProblem(&scene.sequence, &scene.cameras, &points, 6, static_cast<unsigned>(points.size()));
    adjuster->adjust();
    // One solve per accepted step at least, every one of them by the Cholesky factor.
    EXPECT_GE(adjuster->getCholeskySolves(), adjuster->getIterationCounter() - 1);
}

namespace {
// The metric map without its derivatives: the adjuster falls back to forward differences.
class DifferencedMetricAdjuster : public MetricBundleAdjuster {
public:
    explicit DifferencedMetricAdjuster(int focalMode) : MetricBundleAdjuster(focalMode == 0 ? 7 : 6, focalMode) {}
    bool cameraDerivatives(unsigned, const double*, int, double, Matrix34*) const override { return false; }
    bool pointDerivatives(const double*, int, double, double[3][4]) const override { return false; }
};

struct Solved {
    double rms = 0.0, cost = 0.0;
    unsigned iterations = 0;
};

Solved solveWith(BundleAdjuster& adjuster, unsigned seed)
{
    BundleScene scene(6, 120, 0.5, false, seed);
    scene.perturbMetric(0.01, 0.02);
    std::vector<Point3D*> points = scene.sequence.getPoints();
    adjuster.setProblem(&scene.sequence, &scene.cameras, &points, 6, static_cast<unsigned>(points.size()));
    adjuster.adjust();
    return Solved{scene.rmsError(), adjuster.getCost(), adjuster.getIterationCounter()};
}
} // namespace

// The closed-form derivatives and the forward differences they replace end at the same
// minimum (the differences, taken of single-precision projections, a little above it).
TEST(BundleAdjuster, ClosedFormAndDifferencedDerivativesReachTheSameMinimum)
{
    for (const unsigned seed : {3u, 8u, 13u})
        for (const int mode : {0, 2}) {
            MetricBundleAdjuster closed(mode == 0 ? 7 : 6, mode);
            DifferencedMetricAdjuster differenced(mode);
            const Solved a = solveWith(closed, seed), b = solveWith(differenced, seed);
            EXPECT_NEAR(a.rms, b.rms, 0.01 * b.rms) << "seed " << seed << ", focal mode " << mode;
            EXPECT_LE(a.cost, b.cost * (1.0 + 1e-4)) << "seed " << seed << ", focal mode " << mode;
            EXPECT_LE(a.iterations, b.iterations + 1) << "seed " << seed << ", focal mode " << mode;
            EXPECT_GE(a.iterations + 1, b.iterations) << "seed " << seed << ", focal mode " << mode;
        }
}
