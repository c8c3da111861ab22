// The non-local solver and its two kernels.

#include "MotionTestSupport.h"

#include "Motion/qirMotionEstimator.h"
#include "Motion/qirMotionKernels.h"
#include "Motion/qirPrimalDual.h"

namespace {

using namespace motiontest;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchKernel;
using Qir::JIT::ParamHandler;
using Qir::NumericalOptimisation::Motion::PrimalDual::NL;
namespace K = Qir::MotionKernels;
namespace KP = Qir::MotionKernels::Params;

// Neighbour k of (x, y) is (x + kOffsets[k][0], y + kOffsets[k][1]). The order matters, since k
// also picks the band of the packed images, and a test may use at most the 10 neighbours listed
// here.
const int kOffsets[10][2] = {{1, 0}, {0, 1}, {1, -1}, {1, 1}, {2, -3}, {3, -2}, {3, 0}, {3, 2}, {0, 3}, {2, 3}};

class NLTest : public MotionTest {};

// A W x H flow at the origin and its packed images for n neighbours.
struct Packed {
    int w, h, n;
    Box box() const { return Box(0, 0, w, h); }
    // Band k holds the values for neighbour k, so the one for (x, y) lies at (x + k * w, y). Four
    // neighbours of a 12 x 9 flow take a 48 x 9 image.
    Box packed() const { return Box(0, 0, n * w, h); }
};

// Updates q in place. The region is the flow's box, not the wider packed one: a launch over w x h
// pixels has to fill all n bands.
void runDual(const ImagePtr& u, const ImagePtr& w, const ImagePtr& q, int n, float epsilon)
{
    LaunchKernel(
        K::kNonLocalDual, ImageHandler{u.get(), w.get(), q.get()},
        ParamHandler{ParamHandler::makeParam(KP::kNeighbours, n), ParamHandler::makeParam(KP::kEpsilon, epsilon)},
        u->box());
}

// Updates u in place from the duals in q, so a test that checks the result needs a second copy of
// the old u.
void runPrimal(const ImagePtr& q, const ImagePtr& w, const ImagePtr& a, const ImagePtr& b, const ImagePtr& o,
               const ImagePtr& u, int n, float lambda)
{
    LaunchKernel(
        K::kNonLocalPrimal, ImageHandler{q.get(), w.get(), a.get(), b.get(), o.get(), u.get()},
        ParamHandler{ParamHandler::makeParam(KP::kNeighbours, n), ParamHandler::makeParam(KP::kLambda, lambda)},
        u->box());
}

TEST_F(NLTest, DualStepMatchesTheFormulaInThePackedLayout)
{
    for (const Packed p : {Packed{12, 9, 4}, Packed{10, 8, 1}, Packed{16, 10, 10}}) {
        const ImagePtr u = managed(p.box(), 4, randomSamples(1, -3, 3));
        const ImagePtr w = managed(p.packed(), 2, randomSamples(2, 0, 2));
        // The same seed yields the same samples, so q0 keeps the duals from before the step that
        // overwrites q.
        const ImagePtr q = managed(p.packed(), 4, randomSamples(3, -1, 1)),
                       q0 = managed(p.packed(), 4, randomSamples(3, -1, 1));
        runDual(u, w, q, p.n, 0.2f);
        EXPECT_TRUE(samplesNear(
            *q,
            [&](int px, int y, int c) {
                // Splits a packed column into band and pixel: with w = 12, column 30 is neighbour
                // 2 of x = 6.
                const int k = px / p.w, x = px % p.w;
                const float du = clampedRead(*u, x + kOffsets[k][0], y + kOffsets[k][1], c) - at(*u, x, y, c);
                // Two weight channels serve four flow channels: 0 and 1 share the first weight, 2
                // and 3 the second.
                const float wk = at(*w, px, y, c / 2);
                // The tiny term keeps the step finite for a zero weight. With weight 1 the step s
                // is 0.5, so q0 = 0 and du = 1 give v = 0.5 / 1.1, about 0.45, which the clamp to
                // [-1, 1] leaves as it is.
                const float s = 1.f / (2 * std::fabs(wk) + 6.4e-36f);
                const float v = (at(*q0, px, y, c) + s * wk * du) / (1 + s * 0.2f);
                return std::min(std::max(v, -wk), wk);
            },
            1e-6f))
            << "n = " << p.n;
    }
}

TEST_F(NLTest, NeighbourThreeOfAPixelLivesThreeWidthsToTheRight)
{
    const Packed p{100, 10, 4};
    // Only the diagonal neighbour (1, 1) of (5, 7) differs.
    const ImagePtr u = managed(p.box(), 4, [](int x, int y, int) { return x == 6 && y == 8 ? 1.f : 0.f; });
    const ImagePtr w = managed(p.packed(), 2, 1.f), q = managed(p.packed(), 4, 0.f);
    runDual(u, w, q, p.n, 0.1f);
    // du is 1 here, so v = 0.5 / 1.05, about 0.48. The other three bands compare (5, 7) with (6,
    // 7), (5, 8) and (6, 6), which are 0 like the pixel itself.
    EXPECT_GT(at(*q, 305, 7, 0), 0.f);
    EXPECT_EQ(at(*q, 5, 7, 0), 0.f);
    EXPECT_EQ(at(*q, 105, 7, 0), 0.f);
    EXPECT_EQ(at(*q, 205, 7, 0), 0.f);
}

TEST_F(NLTest, ZeroWeightsKeepTheDualAtZeroAndGiveNoDivergence)
{
    const Packed p{12, 9, 4};
    const ImagePtr u = managed(p.box(), 4, randomSamples(5, -3, 3)), u0 = managed(p.box(), 4, randomSamples(5, -3, 3));
    const ImagePtr w = managed(p.packed(), 2, 0.f), q = managed(p.packed(), 4, 0.f);
    runDual(u, w, q, p.n, 0.1f);
    EXPECT_TRUE(samplesNear(
        *q, [](int, int, int) { return 0.f; }, 0.f));
    // No data term either (visibility 0): the flow stays.
    const ImagePtr zero = managed(p.box(), 4, 0.f), o = managed(p.box(), 2, 0.f);
    // With zero weights the primal step length is 1 / 6.4e-36, huge but finite, so its product
    // with a zero divergence is 0 and the flow can be compared with tolerance 0.
    runPrimal(q, w, zero, zero, o, u, p.n, 1.f);
    EXPECT_TRUE(samplesNear(
        *u, [&](int x, int y, int c) { return at(*u0, x, y, c); }, 0.f));
}

TEST_F(NLTest, PrimalStepMatchesTheFormulaAndReadsNoIncomingEdgeFromOutside)
{
    const Packed p{14, 11, 4};
    const ImagePtr q = managed(p.packed(), 4, randomSamples(10, -1, 1)),
                   w = managed(p.packed(), 2, randomSamples(11, 0, 2));
    const ImagePtr a = managed(p.box(), 4, randomSamples(12, 0, 2)), b = managed(p.box(), 4, randomSamples(13, -2, 2));
    const ImagePtr o = managed(p.box(), 2, randomSamples(14, 0, 1));
    const ImagePtr u = managed(p.box(), 4, randomSamples(15, -6, 6)),
                   u0 = managed(p.box(), 4, randomSamples(15, -6, 6));
    runPrimal(q, w, a, b, o, u, p.n, 1.5f);
    EXPECT_TRUE(samplesNear(
        *u,
        [&](int x, int y, int c) {
            // D gathers the weighted duals of the outgoing edges minus those of the incoming ones;
            // S adds up the weights of the same edges and sets the step length.
            float D = 0, S = 0;
            for (int k = 0; k < p.n; ++k) {
                const float wo = at(*w, x + k * p.w, y, c / 2);
                D += wo * at(*q, x + k * p.w, y, c);
                S += std::fabs(wo);
                const int sx = x - kOffsets[k][0], sy = y - kOffsets[k][1];
                // The check is on the flow column, before the band offset is added: sx = -1 would
                // otherwise land in the last column of band k - 1.
                if (sx < 0 || sx >= p.w || sy < 0 || sy >= p.h)
                    continue;
                const float wi = at(*w, sx + k * p.w, sy, c / 2);
                D -= wi * at(*q, sx + k * p.w, sy, c);
                S += std::fabs(wi);
            }
            const int f = c / 2;
            const float ux = x + at(*u0, x, y, 2 * f), uy = y + at(*u0, x, y, 2 * f + 1);
            const bool inside = ux >= 0 && ux < p.w && uy >= 0 && uy < p.h;
            // The pixel's visibility in its own field times the target's in the other field.
            // Truncation equals rounding down, as ux and uy are not negative when inside holds.
            const float m =
                inside ? at(*o, x, y, f) * zeroOutside(*o, static_cast<int>(ux), static_cast<int>(uy), 1 - f) : 0.f;
            const float t = 1.f / (S + 6.4e-36f), v = at(*u0, x, y, c);
            // The data term is solved implicitly, through the denominator; the line below then
            // over-relaxes, going as far again beyond the new value.
            const float u1 = (v + t * (D + m * 1.5f * at(*b, x, y, c))) / (1 + t * 1.5f * m * at(*a, x, y, c));
            return 2 * u1 - v;
        },
        2e-5f));
}

TEST_F(NLTest, IncomingEdgeLeftOfTheBoxIsNotTakenFromTheNeighbouringBand)
{
    const Packed p{10, 6, 4};
    // Pixel (0, 2): its incoming edge of neighbour 2 (offset (1, -1)) would
    // come from (-1, 3), packed at column 2 W - 1: neighbour 1 of (9, 3).
    const ImagePtr q =
        managed(p.packed(), 4, [&](int x, int y, int) { return x == 2 * p.w - 1 && y == 3 ? 0.5f : 0.f; });
    const ImagePtr w = managed(p.packed(), 2, 1.f);
    const ImagePtr zero = managed(p.box(), 4, 0.f), o = managed(p.box(), 2, 1.f), u = managed(p.box(), 4, 0.f);
    // None of the edges that touch (0, 2) carries a dual, so u stays 0 there. At (9, 4) four
    // outgoing and four incoming edges give S = 8 and D = -0.5, so u becomes 2 * (-0.5 / 8) =
    // -0.125.
    runPrimal(q, w, zero, zero, o, u, p.n, 1.f);
    EXPECT_EQ(at(*u, 0, 2, 0), 0.f);
    // The edge itself still counts where it belongs: at (9 + 0, 3 + 1) = (9, 4).
    EXPECT_NE(at(*u, 9, 4, 0), 0.f);
}

TEST_F(NLTest, DisplacementOntoAnInvisibleTargetGetsNoDataTerm)
{
    const Packed p{12, 9, 1};
    const ImagePtr q = managed(p.packed(), 4, 0.f), w = managed(p.packed(), 2, 1.f);
    const ImagePtr a = managed(p.box(), 4, 1.f), b = managed(p.box(), 4, 1.f);
    // Target visibility 0 at (7, 4); the first field of (5, 4) points there.
    const ImagePtr o = managed(p.box(), 2, [](int x, int y, int c) { return c == 1 && x == 7 && y == 4 ? 0.f : 1.f; });
    const ImagePtr u = managed(p.box(), 4, [](int, int, int c) { return c == 0 ? 2.f : 0.f; });
    // S is 2 at (4, 4) and (5, 4), so t = 0.5. The first pair of (4, 4) points to the visible (6,
    // 4): u1 = 2.5 / 1.5, relaxed to about 1.33. At (5, 4) the factor is 0 and 2 stays, while the
    // second pair, pointing at its own pixel, moves from 0 to 2 / 3.
    runPrimal(q, w, a, b, o, u, p.n, 1.f);
    EXPECT_EQ(at(*u, 5, 4, 0), 2.f);
    EXPECT_EQ(at(*u, 5, 4, 1), 0.f);
    EXPECT_NE(at(*u, 5, 4, 2), 0.f);
    EXPECT_NE(at(*u, 4, 4, 0), 2.f);
}

TEST_F(NLTest, SolverSizesItsPackedImagesAndTheEstimatorRefusesIt)
{
    NL solver(3, 2.f, 0.2f);
    EXPECT_EQ(NL().neighbours(), 4);
    EXPECT_EQ(NL().lambda(), 1.f);
    EXPECT_EQ(NL().epsilon(), 0.1f);
    EXPECT_TRUE(solver.hasResource("weights"));
    EXPECT_TRUE(solver.hasResource("occlusions"));
    const Box box(0, 0, 20, 10);
    solver.setup(box, 1, *device);
    EXPECT_EQ(solver.getRequirement("weights", 0), Qir::Image::Info(Box(0, 0, 60, 10), 2, 8));
    EXPECT_EQ(solver.dual()->box(), Box(0, 0, 60, 10));
    QirTesting::setLaunchLog(true);
    // No images are bound yet, so iterate has to return without a launch.
    solver.iterate(4);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    for (const char* name : {"A", "b", "motion"})
        solver.getResource(name)->setImage(managed(box, 4, 0.f), 0);
    const ImagePtr o = managed(box, 2, 1.f), w = managed(Box(0, 0, 60, 10), 2, 0.5f);
    solver.getResource("occlusions")->setImage(o, 0);
    solver.getResource("weights")->setImage(w, 0);
    ASSERT_TRUE(solver.initialise());
    EXPECT_EQ(at(*o, 3, 3, 1), 1.f);
    // Smaller than the box given to setup, so the log shows which of the two the launches cover.
    // Clearing the log afterwards makes log[0] the dual step.
    solver.workingBox = Box(0, 0, 10, 5);
    QirTesting::clearLaunchLog();
    solver.iterate(1);
    const auto log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(isLaunchOf(log[0], K::kNonLocalDual.identifier()));
    EXPECT_EQ(log[0].region, solver.workingBox);
    EXPECT_EQ(paramOf(log[0], KP::kNeighbours), 3.0);
    EXPECT_EQ(paramOf(log[0], KP::kEpsilon), 0.2f);
    EXPECT_EQ(paramOf(log[1], KP::kLambda), 2.0);

    Qir::ImagePyramid::GaussianImagePyramidFactory factory(1.5f);
    Qir::MotionEstimator::MotionEstimatorParameters params;
    params.iterations.addValue(1);
    params.warps.addValue(1);
    params.windowRadius.addValue(2);
    Qir::MotionEstimator::MotionEstimator estimator(solver, factory, params);
    const ImagePtr image = managed(box, 1, 0.5f), vectors = managed(box, 4, 2.f);
    testing::internal::CaptureStdout();
    // The refusal is checked by the printed text alone; the vectors are not compared.
    estimator.estimateVectors(image, image, vectors);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not setup\n");
}

TEST_F(NLTest, StepsDoNotDependOnTheThreadCount)
{
    const Packed p{200, 100, 4};
    auto run = [&]() {
        const ImagePtr u = managed(p.box(), 4, randomSamples(30, -3, 3)),
                       w = managed(p.packed(), 2, randomSamples(31, 0, 1));
        const ImagePtr q = managed(p.packed(), 4, 0.f), a = managed(p.box(), 4, randomSamples(32, 0, 1));
        const ImagePtr b = managed(p.box(), 4, randomSamples(33, -1, 1)),
                       o = managed(p.box(), 2, randomSamples(34, 0, 1));
        // Two rounds, so that a difference in one step can spread through u and q into the next.
        for (int i = 0; i < 2; ++i) {
            runDual(u, w, q, p.n, 0.1f);
            runPrimal(q, w, a, b, o, u, p.n, 1.f);
        }
        return std::vector<ImagePtr>{u, q};
    };
    QirTesting::setCpuThreads(1);
    const auto one = run();
    QirTesting::setCpuThreads(4);
    const auto several = run();
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_TRUE(sameBytes(*one[i], *several[i])) << "image " << i;
}

} // namespace
