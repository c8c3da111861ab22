// The metric bundle adjuster against vnl's own sparse Levenberg-Marquardt on the same
// observations and the same camera parameters (focal length, rotation vector, centre): time
// per outer iteration (one Jacobian and normal-equation build each, with its damping
// retries), iterations taken and the final RMS error of each. Both stop by the adjuster's own
// rule: an iteration that lowers the RMS error on the reporting scale by less than 1e-4.
// Then against Ceres Solver (sparse and dense Schur, one thread, automatic derivatives) on the
// same parameters: the time it takes from the same start to a cost no higher than the one the
// adjuster (on one thread) ends at, by Ceres's own measure of that cost. On a shared machine
// the wall times wander, so the process's CPU time over the same spans is printed beside them
// (it also counts any helper threads a solver starts).
#include "libTessimVR/MultiView/qnBundleAdjuster.h"

#include "../tests/BundleSceneFixtures.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <vnl/algo/vnl_sparse_lm.h>
#include <vnl/vnl_sparse_lst_sqr_function.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace BundleSceneFixtures;

namespace {

constexpr int kCameras = 30, kPoints = 2000;
constexpr double kResidual = 643.987548828125;

struct Problem {
    BundleScene scene{kCameras, kPoints, 0.5, false, 21};
    std::vector<Matrix34> startCameras;
    std::vector<HomogeneousPoint> startPoints;

    Problem()
    {
        scene.perturbMetric(0.01, 0.02);
        for (const Camera* c : scene.cameras)
            startCameras.push_back(c->normalisedMatrix.P);
        for (const Point3D* p : scene.sequence.getPoints())
            startPoints.push_back(p->getPosition());
    }
    void reset()
    {
        for (std::size_t j = 0; j < startCameras.size(); ++j)
            scene.cameras[j]->setNormalisedProjection(startCameras[j]);
        for (std::size_t i = 0; i < startPoints.size(); ++i)
            scene.sequence.getPoints()[i]->setPosition(startPoints[i]);
    }
};

Problem& problem()
{
    static Problem p;
    return p;
}

struct Outcome {
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    long iterations = 0;
    long runs = 0;
    double rms = 0.0;
};
Outcome ours, oursThreaded, yardstick;
Outcome ceresRuns[2];
bool ceresReached[2] = {true, true};
double targetCost = -1.0;

// Whether the process was started with the variable set (its environment since may differ).
bool startedWith(const std::string& prefix)
{
    std::ifstream in("/proc/self/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Matrix34 metricCamera(const double* a, double aspect)
{
    Matrix33 K(0.0);
    K(0, 0) = a[0];
    K(1, 1) = a[0] * aspect;
    K(2, 2) = -1.0;
    Matrix34 P;
    composeMetricProjection(P, K, rotationFromAxisAngle(Vector3(a[1], a[2], a[3])), Vector3(a[4], a[5], a[6]));
    return P;
}

std::vector<std::vector<bool>> everyPair()
{
    return std::vector<std::vector<bool>>(kCameras, std::vector<bool>(kPoints, true));
}

// The scene as it stands: 7 parameters per camera (focal, rotation vector, centre), 3 per
// point and the observations, two per pair, camera-major.
void sceneParameters(Problem& p, double* cameras, double* points, float* observed)
{
    for (int j = 0; j < kCameras; ++j) {
        const CameraMatrix& m = p.scene.cameras[j]->normalisedMatrix;
        const Vector3 r = axisAngleFromRotation(m.R);
        const double v[7] = {m.K(0, 0), r[0], r[1], r[2], m.C[0], m.C[1], m.C[2]};
        std::copy(v, v + 7, cameras + 7 * j);
    }
    std::vector<Point3D*>& list = p.scene.sequence.getPoints();
    for (int i = 0; i < kPoints; ++i) {
        const EuclideanPoint e = list[i]->getEuclideanPosition();
        points[3 * i] = e.x;
        points[3 * i + 1] = e.y;
        points[3 * i + 2] = e.z;
        for (int j = 0; j < kCameras; ++j) {
            const FeaturePosition o = list[i]->getTrack()->findFeature(p.scene.cameras[j])->getNormalisedPosition();
            observed[2 * (static_cast<std::size_t>(j) * kPoints + i)] = o.x;
            observed[2 * (static_cast<std::size_t>(j) * kPoints + i) + 1] = o.y;
        }
    }
}

// Back into the scene, for its RMS error.
void storeParameters(Problem& p, const double* cameras, const double* points)
{
    const double aspect = static_cast<double>(kSceneWidth) / kSceneHeight;
    for (int j = 0; j < kCameras; ++j)
        p.scene.cameras[j]->setNormalisedProjection(metricCamera(cameras + 7 * j, aspect));
    std::vector<Point3D*>& list = p.scene.sequence.getPoints();
    for (int i = 0; i < kPoints; ++i)
        list[i]->setPosition(static_cast<float>(points[3 * i]), static_cast<float>(points[3 * i + 1]),
                             static_cast<float>(points[3 * i + 2]), 1.0f);
}

// Ceres's residual of one observation: the same metric camera (focal, rotation vector,
// centre) and the same reporting scale.
struct Reprojection {
    double ox, oy, aspect;
    template <class T> bool operator()(const T* camera, const T* point, T* residual) const
    {
        const T d[3] = {point[0] - camera[4], point[1] - camera[5], point[2] - camera[6]};
        T x[3];
        ceres::AngleAxisRotatePoint(camera + 1, d, x);
        const T s = -x[2];
        residual[0] = (camera[0] * x[0] / s - T(ox)) * T(kResidual);
        residual[1] = (camera[0] * T(aspect) * x[1] / s - T(oy)) * T(kResidual);
        return true;
    }
};

// The scene's cameras and points as it stands, as Ceres parameter blocks with every observation.
struct CeresScene {
    std::vector<double> cameras, points;
    ceres::Problem problem;

    explicit CeresScene(Problem& p) : cameras(7 * kCameras), points(3 * kPoints)
    {
        const double aspect = static_cast<double>(kSceneWidth) / kSceneHeight;
        std::vector<float> observed(2 * static_cast<std::size_t>(kCameras) * kPoints);
        sceneParameters(p, cameras.data(), points.data(), observed.data());
        for (int i = 0; i < kPoints; ++i)
            for (int j = 0; j < kCameras; ++j) {
                const float* o = &observed[2 * (static_cast<std::size_t>(j) * kPoints + i)];
                problem.AddResidualBlock(
                    new ceres::AutoDiffCostFunction<Reprojection, 2, 7, 3>(new Reprojection{o[0], o[1], aspect}),
                    nullptr, &cameras[7 * j], &points[3 * i]);
            }
    }
    double cost()
    {
        double c = 0.0;
        problem.Evaluate(ceres::Problem::EvaluateOptions(), &c, nullptr, nullptr, nullptr);
        return c;
    }
};

class StopAtCost : public ceres::IterationCallback {
public:
    explicit StopAtCost(double target) : target_(target) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override
    {
        return summary.cost <= target_ ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
    }

private:
    double target_;
};

// Residuals (projected - observed) on the reporting scale for every camera and point.
class Yardstick : public vnl_sparse_lst_sqr_function {
public:
    Yardstick(const std::vector<float>& observed, double imageAspect)
        : vnl_sparse_lst_sqr_function(kCameras, 7, kPoints, 3, 0, everyPair(), 2, no_gradient), observed_(observed),
          aspect_(imageAspect)
    {}
    void fij(int i, int j, vnl_vector<double> const& ai, vnl_vector<double> const& bj, vnl_vector<double> const&,
             vnl_vector<double>& fij) override
    {
        const Matrix34 P = metricCamera(ai.data_block(), aspect_);
        const double X[4] = {bj[0], bj[1], bj[2], 1.0};
        double x[3];
        for (int r = 0; r < 3; ++r)
            x[r] = P(r, 0) * X[0] + P(r, 1) * X[1] + P(r, 2) * X[2] + P(r, 3) * X[3];
        const float* o = &observed_[2 * (static_cast<std::size_t>(i) * kPoints + j)];
        fij[0] = (x[0] / x[2] - o[0]) * kResidual;
        fij[1] = (x[1] / x[2] - o[1]) * kResidual;
    }

    // Each Jacobian is one outer iteration (the minimiser's own count includes damping retries).
    void fd_jac_blocks(vnl_vector<double> const& a, vnl_vector<double> const& b, vnl_vector<double> const& c,
                       std::vector<vnl_matrix<double>>& A, std::vector<vnl_matrix<double>>& B,
                       std::vector<vnl_matrix<double>>& C, double stepsize) override
    {
        ++jacobians;
        vnl_sparse_lst_sqr_function::fd_jac_blocks(a, b, c, A, B, C, stepsize);
    }
    long jacobians = 0;

    // Left to itself the minimiser goes on building Jacobians at the converged parameters up to
    // its iteration cap, so the adjuster's stopping rule ends it here, with the parameters of
    // the iteration that met it.
    struct Converged {};
    void trace(int, vnl_vector<double> const& a, vnl_vector<double> const& b, vnl_vector<double> const&,
               vnl_vector<double> const& e) override
    {
        const double rms = std::sqrt(e.squared_magnitude() / (static_cast<double>(kCameras) * kPoints));
        const bool stalled = lastRms >= 0.0 && lastRms - rms < 1e-4;
        lastRms = rms;
        if (!stalled)
            return;
        finalA = a;
        finalB = b;
        throw Converged{};
    }
    double lastRms = -1.0;
    vnl_vector<double> finalA, finalB;

private:
    const std::vector<float>& observed_;
    double aspect_;
};

// Argument: workers (0: the machine's cores).
void BM_MetricBundleAdjuster(benchmark::State& state)
{
    Problem& p = problem();
    const unsigned threads = static_cast<unsigned>(state.range(0));
    Outcome& out = threads == 1 ? ours : oursThreaded;
    StructureAndMotionOptions options;
    options.metric = true;
    options.motionType = 1;
    options.sequence = &p.scene.sequence;
    for (auto _ : state) {
        state.PauseTiming();
        p.reset();
        std::unique_ptr<BundleAdjuster> adjuster = createBundleAdjuster(options, false);
        adjuster->setThreadCount(threads);
        std::vector<Point3D*> points = p.scene.sequence.getPoints();
        adjuster->setProblem(&p.scene.sequence, &p.scene.cameras, &points, kCameras, kPoints);
        state.ResumeTiming();
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        adjuster->adjust();
        out.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.cpuSeconds += processCpuSeconds() - cpuStart;
        out.iterations += static_cast<long>(adjuster->getPassCount());
        ++out.runs;
        state.PauseTiming();
        out.rms = p.scene.rmsError();
        if (threads == 1)
            targetCost = CeresScene(p).cost();
        state.ResumeTiming();
    }
    state.counters["lm_iterations"] = static_cast<double>(out.iterations) / static_cast<double>(state.iterations());
    state.counters["rms_px"] = out.rms;
}

// Argument: 0 sparse Schur, 1 dense Schur. Needs the one-thread adjuster's run first.
void BM_CeresSchur(benchmark::State& state)
{
    Problem& p = problem();
    const int kind = static_cast<int>(state.range(0));
    if (targetCost < 0.0) {
        state.SkipWithError("needs BM_MetricBundleAdjuster/1 in the same run");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        p.reset();
        auto scene = std::make_unique<CeresScene>(p);
        StopAtCost stop(targetCost);
        ceres::Solver::Options options;
        options.linear_solver_type = kind == 0 ? ceres::SPARSE_SCHUR : ceres::DENSE_SCHUR;
        options.num_threads = 1;
        options.max_num_iterations = 100;
        options.callbacks.push_back(&stop);
        ceres::Solver::Summary summary;
        state.ResumeTiming();
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        ceres::Solve(options, &scene->problem, &summary);
        ceresRuns[kind].seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ceresRuns[kind].cpuSeconds += processCpuSeconds() - cpuStart;
        ceresRuns[kind].iterations += static_cast<long>(summary.iterations.size()) - 1;
        ++ceresRuns[kind].runs;
        state.PauseTiming();
        ceresReached[kind] = ceresReached[kind] && summary.final_cost <= targetCost;
        storeParameters(p, scene->cameras.data(), scene->points.data());
        ceresRuns[kind].rms = p.scene.rmsError();
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["iterations"] =
        static_cast<double>(ceresRuns[kind].iterations) / static_cast<double>(state.iterations());
    state.counters["rms_px"] = ceresRuns[kind].rms;
}

void BM_VnlSparseLm(benchmark::State& state)
{
    Problem& p = problem();
    const double aspect = static_cast<double>(kSceneWidth) / kSceneHeight;
    for (auto _ : state) {
        state.PauseTiming();
        p.reset();
        std::vector<float> observed(2 * static_cast<std::size_t>(kCameras) * kPoints, 0.0f);
        vnl_vector<double> a(7 * kCameras), b(3 * kPoints), c;
        sceneParameters(p, a.data_block(), b.data_block(), observed.data());
        Yardstick function(observed, aspect);
        vnl_sparse_lm lm(function);
        // The x tolerance resets the difference step, so it goes first.
        lm.set_x_tolerance(1e-8);
        lm.set_epsilon_function(1e-6);
        lm.set_max_function_evals(50);
        lm.set_trace(true);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        try {
            lm.minimize(a, b, c, false, false);
        } catch (const Yardstick::Converged&) {
            a = function.finalA;
            b = function.finalB;
        }
        yardstick.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        yardstick.iterations += function.jacobians;
        ++yardstick.runs;
        state.PauseTiming();
        storeParameters(p, a.data_block(), b.data_block());
        yardstick.rms = p.scene.rmsError();
        state.ResumeTiming();
    }
    state.counters["lm_iterations"] =
        static_cast<double>(yardstick.iterations) / static_cast<double>(state.iterations());
    state.counters["rms_px"] = yardstick.rms;
}

BENCHMARK(BM_MetricBundleAdjuster)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CeresSchur)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_VnlSparseLm)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    // Ceres runs on one thread, and so must the BLAS it solves with: that BLAS starts its
    // workers when it is loaded, from the environment the process began with (the library's
    // own setting comes too late for them), and they spin beside whatever runs next. So the
    // benchmark starts itself again with the count set.
    if (!startedWith("OPENBLAS_NUM_THREADS=")) {
        setenv("OPENBLAS_NUM_THREADS", "1", 1);
        execv("/proc/self/exe", argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (ours.iterations > 0 && yardstick.iterations > 0) {
        const double perOurs = ours.seconds / static_cast<double>(ours.iterations);
        const double perYardstick = yardstick.seconds / static_cast<double>(yardstick.iterations);
        const double timeRatio = perOurs / perYardstick;
        const double rmsRatio = ours.rms / yardstick.rms;
        std::printf("\n%d cameras, %d points, 0.5 px noise, cameras perturbed 1 %%, points 2 %%\n", kCameras, kPoints);
        std::printf("per-iteration time: adjuster %.1f ms, vnl_sparse_lm %.1f ms, ratio %.2f (target <= 2)\n",
                    1e3 * perOurs, 1e3 * perYardstick, timeRatio);
        std::printf("iterations per run: adjuster %.1f, vnl_sparse_lm %.1f\n",
                    static_cast<double>(ours.iterations) / static_cast<double>(ours.runs),
                    static_cast<double>(yardstick.iterations) / static_cast<double>(yardstick.runs));
        std::printf("final RMS: adjuster %.4f px, vnl_sparse_lm %.4f px, ratio %.4f (target within 5 %%)\n", ours.rms,
                    yardstick.rms, rmsRatio);
        if (timeRatio > 2.0)
            std::printf("TARGET MISSED: per-iteration time is %.2f x the yardstick's\n", timeRatio);
        if (rmsRatio > 1.05 || rmsRatio < 0.95)
            std::printf("TARGET MISSED: final RMS differs from the yardstick's by %.1f %%\n", 100.0 * (rmsRatio - 1.0));
        if (timeRatio <= 2.0 && rmsRatio <= 1.05 && rmsRatio >= 0.95)
            std::printf("targets met\n");
    } else {
        std::printf("\nno ratio: it needs both BM_MetricBundleAdjuster/1 and BM_VnlSparseLm in the run\n");
    }
    if (ours.runs > 0) {
        const double perRun = ours.seconds / static_cast<double>(ours.runs);
        if (oursThreaded.runs > 0)
            std::printf("adjuster on all cores: %.0f ms a run, %.2f x its one-thread time\n",
                        1e3 * oursThreaded.seconds / static_cast<double>(oursThreaded.runs),
                        oursThreaded.seconds / static_cast<double>(oursThreaded.runs) / perRun);
        const char* names[2] = {"sparse Schur", "dense Schur"};
        for (int kind = 0; kind < 2; ++kind) {
            if (ceresRuns[kind].runs == 0)
                continue;
            const double perCeres = ceresRuns[kind].seconds / static_cast<double>(ceresRuns[kind].runs);
            const double cpuOurs = ours.cpuSeconds / static_cast<double>(ours.runs);
            const double cpuCeres = ceresRuns[kind].cpuSeconds / static_cast<double>(ceresRuns[kind].runs);
            std::printf("to the adjuster's final cost (%.6g), one thread: adjuster %.0f ms (CPU %.0f ms), Ceres %s "
                        "%.0f ms (CPU %.0f ms)%s (%.1f iterations, final RMS %.4f px), ratio %.2f%s, CPU ratio %.2f\n",
                        targetCost, 1e3 * perRun, 1e3 * cpuOurs, names[kind], 1e3 * perCeres, 1e3 * cpuCeres,
                        ceresReached[kind] ? "" : " (never reached it)",
                        static_cast<double>(ceresRuns[kind].iterations) / static_cast<double>(ceresRuns[kind].runs),
                        ceresRuns[kind].rms, perRun / perCeres, kind == 0 ? " (target <= 1.0)" : "",
                        cpuOurs / cpuCeres);
            if (kind == 0)
                std::printf(perRun / perCeres <= 1.0 ? "Ceres target met\n"
                                                     : "TARGET MISSED: %.2f x Ceres sparse Schur's time\n",
                            perRun / perCeres);
        }
    }
    benchmark::Shutdown();
    return 0;
}
