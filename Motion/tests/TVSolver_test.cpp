// The TV solver, its base and its two kernels (dual step, primal step).

#include "MotionTestSupport.h"

#include "Motion/qirMotionKernels.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageOpsFill.h"

namespace {

using namespace motiontest;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchKernel;
using Qir::JIT::ParamHandler;
using Qir::NumericalOptimisation::Motion::PrimalDual::TV;
namespace K = Qir::MotionKernels;

const std::string kDualId = K::kTVDual.identifier(), kPrimalId = K::kTVPrimal.identifier();

// (px, py) after one dual step at (x, y), channel c.
std::pair<float, float> dualRef(const Image& u, const Image& px, const Image& py, float sigma, int x, int y, int c)
{
    const float here = clampedRead(u, x, y, c);
    // Forward differences. x + 1 and y + 1 leave the image in the last column and row, hence the
    // clamped reads.
    const float qx = at(px, x, y, c) + sigma * (clampedRead(u, x + 1, y, c) - here);
    const float qy = at(py, x, y, c) + sigma * (clampedRead(u, x, y + 1, c) - here);
    // Shortens a vector longer than 1 to length 1 and leaves the others: (3, 4) has n = 5 and
    // becomes (0.6, 0.8), while (0.3, 0.4) gets n = 1 and stays.
    const float n = std::max(1.f, std::sqrt(qx * qx + qy * qy));
    return {qx / n, qy / n};
}

// u after one primal step at (x, y), channel c; o: occlusion amounts or null.
float primalRef(const Image& px, const Image& py, const Image& A, const Image& B, const Image* o, const Image& u,
                float lambda, float tau, int x, int y, int c)
{
    const Box& ub = u.box();
    // Half-open: x1 and y1 lie outside, so with kBox a target at x = 21 gets no data term.
    auto inside = [&](float fx, float fy) { return fx >= ub.x0 && fx < ub.x1 && fy >= ub.y0 && fy < ub.y1; };
    const int f = c / 2;
    // Both components of field f decide, so the two channels of a pair gain or lose the data term
    // together. The test needs the old displacement, which is why u has to be a copy from before
    // the step.
    float m = inside(x + at(u, x, y, 2 * f), y + at(u, x, y, 2 * f + 1)) ? 1.f : 0.f;
    // The image holds occlusion amounts, so the weight is what remains: an amount of 0.25 gives
    // 0.75. A pixel whose target lies outside keeps 0.
    if (o && m != 0.f)
        m = 1.f - clampedRead(*o, x, y, f);
    // Backward differences, the counterpart of the forward ones in dualRef; a dual before the
    // first column or row counts as 0.
    const float div = zeroOutside(px, x, y, c) - zeroOutside(px, x - 1, y, c) + zeroOutside(py, x, y, c) -
                      zeroOutside(py, x, y - 1, c);
    const float u0 = at(u, x, y, c);
    // The data term is taken implicitly, through the denominator, which stays at 1 or above as
    // long as A, tau and lambda are not negative.
    const float u1 = (u0 + tau * (div + m * lambda * at(B, x, y, c))) / (1 + tau * lambda * m * at(A, x, y, c));
    // Over-relaxation, going as far again beyond u1: from u0 = 0 and u1 = 0.2 it returns 0.4.
    return u1 + (u1 - u0);
}

class TVTest : public MotionTest {};

const Box kBox(4, 6, 21, 19);

TEST_F(TVTest, DualStepMatchesTheFormulaAndProjectsOntoTheUnitDisc)
{
    for (int channels : {1, 4}) {
        const ImagePtr u = managed(kBox, channels, randomSamples(1, -4, 4));
        // One launch overwrites px and py, and each new component depends on both old ones through
        // their common length. So both are built a second time below, from the same seeds, to keep
        // the old state.
        const ImagePtr px = managed(kBox, channels, randomSamples(2, -1, 1)),
                       py = managed(kBox, channels, randomSamples(3, -1, 1));
        const ImagePtr px0 = managed(kBox, channels, randomSamples(2, -1, 1)),
                       py0 = managed(kBox, channels, randomSamples(3, -1, 1));
        LaunchKernel(K::kTVDual, ImageHandler{u.get(), px.get(), py.get()},
                     ParamHandler{ParamHandler::makeParam(K::Params::kSigma, 0.4f)});
        EXPECT_TRUE(samplesNear(
            *px, [&](int x, int y, int c) { return dualRef(*u, *px0, *py0, 0.4f, x, y, c).first; }, 1e-6f));
        EXPECT_TRUE(samplesNear(
            *py, [&](int x, int y, int c) { return dualRef(*u, *px0, *py0, 0.4f, x, y, c).second; }, 1e-6f));
    }
    // A flat flow: a dual inside the disc stays, a longer one is scaled to 1.
    const ImagePtr flat = managed(kBox, 1, 2.f);
    // Left of x = 10 the vectors (0.6, 0.8) have length 1; from there on (3, 4) has length 5 and
    // shrinks to (0.6, 0.8).
    const ImagePtr px = managed(kBox, 1, [](int x, int, int) { return x < 10 ? 0.6f : 3.f; });
    const ImagePtr py = managed(kBox, 1, [](int x, int, int) { return x < 10 ? 0.8f : 4.f; });
    // No sigma is passed: on a flat flow the differences are 0, so its value has no effect.
    LaunchKernel(K::kTVDual, ImageHandler{flat.get(), px.get(), py.get()});
    EXPECT_EQ(at(*px, 5, 8), 0.6f);
    EXPECT_EQ(at(*py, 5, 8), 0.8f);
    EXPECT_FLOAT_EQ(at(*px, 15, 8), 0.6f);
    EXPECT_FLOAT_EQ(at(*py, 15, 8), 0.8f);
}

TEST_F(TVTest, PrimalStepMatchesTheFormulaWithDataWeightsPerField)
{
    const ImagePtr px = managed(kBox, 4, randomSamples(4, -1, 1)), py = managed(kBox, 4, randomSamples(5, -1, 1));
    const ImagePtr A = managed(kBox, 4, randomSamples(6, 0, 2)), B = managed(kBox, 4, randomSamples(7, -2, 2));
    // Displacements up to 9 px: some point outside the box.
    const ImagePtr u = managed(kBox, 4, randomSamples(8, -9, 9)), u0 = managed(kBox, 4, randomSamples(8, -9, 9));
    LaunchKernel(K::kTVPrimal, ImageHandler{px.get(), py.get(), A.get(), B.get(), u.get()},
                 ParamHandler{ParamHandler::makeParam(K::Params::kTau, 0.25f),
                              ParamHandler::makeParam(K::Params::kLambda, 1.5f)});
    EXPECT_TRUE(samplesNear(
        *u, [&](int x, int y, int c) { return primalRef(*px, *py, *A, *B, nullptr, *u0, 1.5f, 0.25f, x, y, c); },
        1e-5f));
}

TEST_F(TVTest, DisplacementOntoTheFarEdgeLosesTheDataTermOfThatPairOnly)
{
    const ImagePtr zero = managed(kBox, 4, 0.f), A = managed(kBox, 4, 1.f), B = managed(kBox, 4, 1.f);
    // At x = 10, u0 = X2 - 10 points exactly at the exclusive end.
    const float toEnd = static_cast<float>(kBox.x1 - 10);
    // toEnd is 21 - 10 = 11 at each pixel, so x = 9 points to 20, which is still inside.
    const ImagePtr u = managed(kBox, 4, [&](int, int, int c) { return c == 0 ? toEnd : 0.f; });
    LaunchKernel(K::kTVPrimal, ImageHandler{zero.get(), zero.get(), A.get(), B.get(), u.get()},
                 ParamHandler{ParamHandler::makeParam(K::Params::kTau, 0.25f),
                              ParamHandler::makeParam(K::Params::kLambda, 1.f)});
    EXPECT_EQ(at(*u, 10, 10, 0), toEnd); // no data term: unchanged
    EXPECT_EQ(at(*u, 10, 10, 1), 0.f);
    // The other pair keeps its pull: u1 = 0.25 / 1.25, relaxed 2 u1.
    EXPECT_FLOAT_EQ(at(*u, 10, 10, 2), 0.4f);
    // u1 = 11.25 / 1.25 = 9, relaxed to 2 * 9 - 11 = 7: one column to the left the first pair
    // still feels its data term.
    EXPECT_FLOAT_EQ(at(*u, 9, 10, 0), 2 * (toEnd + 0.25f) / 1.25f - toEnd);
}

TEST_F(TVTest, ConstantFlowWithoutDataTermStaysAfterAnIteration)
{
    TV tv;
    tv.setup(kBox, 1, *device);
    for (const char* name : {"A", "b"})
        tv.getResource(name)->setImage(managed(kBox, 4, 0.f), 0);
    const ImagePtr motion = managed(kBox, 4, [](int, int, int c) { return 0.5f + c; });
    tv.getResource("motion")->setImage(motion, 0);
    ASSERT_TRUE(tv.initialise());
    // Filled after initialise, so the values under test do not depend on what that call does with
    // the motion. A constant flow has zero differences, so zero duals stay zero over the three
    // iterations, and with A and b at 0 it makes no difference which targets lie outside.
    Qir::ImageOps::fill(*motion, std::array<float, 4>{1.5f, -2.f, 0.25f, 3.f});
    tv.iterate(3);
    EXPECT_TRUE(samplesNear(
        *motion,
        [](int, int, int c) {
            return std::array<float, 4>{1.5f, -2.f, 0.25f, 3.f}[c];
        },
        0.f));
}

TEST_F(TVTest, SetupSizesTheWorkImagesAndAnUnboundSolverDoesNothing)
{
    TV tv;
    EXPECT_FALSE(tv.hasResource("occlusions"));
    EXPECT_FALSE(tv.initialise());
    tv.setup(Box(0, 0, 8, 8), 1, *device);
    // A second setup has to replace the sizes of the first.
    tv.setup(kBox, 1, *device);
    EXPECT_EQ(tv.workingBox, kBox);
    EXPECT_EQ(tv.getRequirement("A", 0), Qir::Image::Info(kBox, 4, 8));
    EXPECT_EQ(tv.getRequirement("A", 1), Qir::Image::Info(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(tv.getRequirement("nothing", 0), Qir::Image::Info(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(tv.dualX()->box(), kBox);
    EXPECT_FALSE(tv.isReady());
    // The 3 marks the dual image: a step or a clearing by iterate would change it.
    Qir::ImageOps::fill(*tv.dualX(), 3.f);
    QirTesting::setLaunchLog(true);
    tv.iterate(5);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    EXPECT_TRUE(samplesNear(
        *tv.dualX(), [](int, int, int) { return 3.f; }, 0.f));
    // Setup alone is not enough, as no images have been bound.
    EXPECT_FALSE(tv.initialise());
    tv.tune(0.3f);
    EXPECT_EQ(tv.workingBox, kBox);
}

TEST_F(TVTest, IterateLaunchesDualThenPrimalWithTheSolversOwnSteps)
{
    TV tv(0.5f);
    EXPECT_EQ(tv.lambda(), 0.5f);
    EXPECT_EQ(tv.sigma(), 0.25f);
    EXPECT_EQ(tv.tau(), 0.25f);
    EXPECT_EQ(TV().lambda(), 1.f);
    tv.setup(kBox, 1, *device);
    for (const char* name : {"A", "b", "motion"})
        tv.getResource(name)->setImage(managed(kBox, 4, 0.f), 0);
    ASSERT_TRUE(tv.isReady());
    // Smaller than kBox, so the log shows whether the launches follow the working box.
    tv.workingBox = Box(4, 6, 15, 12);
    QirTesting::setLaunchLog(true);
    tv.iterate(0);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    tv.iterate(1);
    const auto log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 2u);
    // The dual step has to go first because the primal step reads the duals it writes.
    EXPECT_TRUE(isLaunchOf(log[0], kDualId));
    EXPECT_TRUE(isLaunchOf(log[1], kPrimalId));
    EXPECT_EQ(log[0].region, tv.workingBox);
    EXPECT_EQ(log[1].region, tv.workingBox);
    // The kernels' declared defaults differ (lambda 50, tau 1): the solver
    // passes its own.
    EXPECT_EQ(paramOf(log[0], K::Params::kSigma), 0.25);
    EXPECT_EQ(paramOf(log[1], K::Params::kLambda), 0.5);
    EXPECT_EQ(paramOf(log[1], K::Params::kTau), 0.25);
    EXPECT_EQ(paramOf(log[1], K::Params::kTheta), 1.0);
}

TEST_F(TVTest, BeginLevelClearsTheDataTermAndDualsInsideTheWorkingBoxOnly)
{
    TV tv;
    tv.setup(kBox, 1, *device);
    const ImagePtr A = managed(kBox, 4, 2.f), b = managed(kBox, 4, 2.f);
    tv.getResource("A")->setImage(A, 0);
    tv.getResource("b")->setImage(b, 0);
    Qir::ImageOps::fill(*tv.dualX(), 2.f);
    Qir::ImageOps::fill(*tv.dualY(), 2.f);
    // An 8 x 4 corner of the 17 x 13 images: the rest has to keep its 2s, which shows that the
    // clearing stops at the working box.
    const Box level(4, 6, 12, 10);
    tv.workingBox = level;
    tv.beginLevel();
    for (const ImagePtr& im : {A, b, tv.dualX(), tv.dualY()})
        EXPECT_TRUE(samplesNear(
            *im, [&](int x, int y, int) { return level.contains(Box(x, y, x + 1, y + 1)) ? 0.f : 2.f; }, 0.f));
}

TEST_F(TVTest, StepsDoNotDependOnTheThreadCount)
{
    const Box big(2, 1, 262, 181);
    auto run = [&]() {
        ImagePtr u = managed(big, 4, randomSamples(20, -3, 3)), px = managed(big, 4, randomSamples(21, -1, 1)),
                 py = managed(big, 4, randomSamples(22, -1, 1));
        const ImagePtr A = managed(big, 4, randomSamples(23, 0, 1)), B = managed(big, 4, randomSamples(24, -1, 1));
        // Three rounds feed the output of one step into the next, so even a last-bit difference
        // can spread before the bytes are compared.
        for (int i = 0; i < 3; ++i) {
            LaunchKernel(K::kTVDual, ImageHandler{u.get(), px.get(), py.get()});
            LaunchKernel(K::kTVPrimal, ImageHandler{px.get(), py.get(), A.get(), B.get(), u.get()},
                         ParamHandler{ParamHandler::makeParam(K::Params::kTau, 0.25f)});
        }
        return std::vector<ImagePtr>{u, px, py};
    };
    QirTesting::setCpuThreads(1);
    const auto one = run();
    QirTesting::setCpuThreads(4);
    const auto several = run();
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_TRUE(sameBytes(*one[i], *several[i])) << "image " << i;
}

} // namespace
