// The coarse-to-fine estimator with the TV solver: its protocol, its
// refusals of bad input and the quality of its vector fields.

#include "MotionTestSupport.h"

#include <stdexcept>

#include "Motion/qirMotionEstimator.h"
#include "Motion/qirMotionKernels.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageOpsFill.h"
#include "Qir/Testing.h"

namespace {

using namespace motiontest;
using Qir::ImagePyramid::GaussianImagePyramidFactory;
using Qir::MotionEstimator::MotionEstimator;
using Qir::MotionEstimator::MotionEstimatorParameters;
using Qir::NumericalOptimisation::Motion::PrimalDual::JTV;
using Qir::NumericalOptimisation::Motion::PrimalDual::TV;

// The stitcher's settings.
void stitcherSettings(MotionEstimatorParameters& p, int iterations = 8, int warps = 4)
{
    p.initialScale = 1.f;
    p.levelRatio = 0.8f;
    p.minimumLevelSize = 30;
    p.iterations.addValue(iterations);
    p.warps.addValue(warps);
    p.windowRadius.addValue(2);
}

// Records the protocol: iterations asked and boxes of the levels.
class SpyTV : public TV {
public:
    void iterate(int count) override
    {
        counts.push_back(count);
        TV::iterate(count);
    }
    void beginLevel() override
    {
        boxes.push_back(workingBox);
        TV::beginLevel();
    }
    std::vector<int> counts;
    std::vector<Box> boxes;
};

// Opens the protected steps and counts the upscalings.
class OpenEstimator : public MotionEstimator {
public:
    using MotionEstimator::MotionEstimator;
    using MotionEstimator::prepare;
    using MotionEstimator::resampleToOutput;
    using MotionEstimator::upscaleVectors;
    void upsampleVectors(const ImagePtr& v, const ImagePtr& a, const ImagePtr& b, const Box& previous) override
    {
        ++upscalings;
        MotionEstimator::upsampleVectors(v, a, b, previous);
    }
    int upscalings = 0;
};

class MotionEstimatorTest : public MotionTest {
protected:
    ImagePtr texture(int w, int h, double dx = 0, double dy = 0, unsigned seed = 7)
    {
        const Texture tex(seed);
        return managed(Box(0, 0, w, h), 1, [&](int x, int y, int) { return tex(x - dx, y - dy); });
    }
    std::string captured(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    GaussianImagePyramidFactory factory{1.5f};
    MotionEstimatorParameters params;
};

TEST_F(MotionEstimatorTest, DefaultEstimatorSaysNotSetupAndLeavesTheVectors)
{
    MotionEstimator estimator;
    const ImagePtr a = texture(40, 40), vectors = managed(Box(0, 0, 40, 40), 4, 5.f);
    EXPECT_EQ(captured([&] { estimator.estimateVectors(a, a, vectors); }), "Not setup\n");
    EXPECT_EQ(captured([&] { estimator.estimateVectorsWithMasks(a, a, a, a, vectors); }), "Not setup\n");
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 5.f; }, 0.f));
}

TEST_F(MotionEstimatorTest, SolverWithEdgeWeightsIsRefused)
{
    class WeightedTV : public TV {
    public:
        WeightedTV()
        {
            provider.addResource(
                std::make_shared<Qir::ResourceSharing::SharedResources::StandardResource<2, 1>>("weights"));
        }
    } solver;
    stitcherSettings(params);
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(40, 40), vectors = managed(Box(0, 0, 40, 40), 4, 5.f);
    EXPECT_EQ(captured([&] { estimator.estimateVectors(a, a, vectors); }), "Not setup\n");
}

TEST_F(MotionEstimatorTest, NoWarpsGiveZeroVectorsAndNoSolverIterations)
{
    SpyTV solver;
    stitcherSettings(params, 8, 0);
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(64, 48), b = texture(64, 48, 3, 0), vectors = managed(Box(0, 0, 64, 48), 4, 5.f);
    estimator.estimateVectors(a, b, vectors);
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 0.f; }, 0.f));
    EXPECT_TRUE(solver.counts.empty());
    EXPECT_GT(solver.boxes.size(), 1u);
    EXPECT_EQ(solver.boxes.back(), Box(0, 0, 64, 48));
}

TEST_F(MotionEstimatorTest, PyramidWithoutLevelsLeavesZeroVectorsWithoutResampling)
{
    // A factory whose pyramids have no level, with a level 0 below full size.
    class EmptyFactory : public Qir::ImagePyramid::ImagePyramidFactory {
    public:
        Qir::ImagePyramid::ImagePyramidPtr build(const Image&, int, float, float) override
        {
            return Qir::ImagePyramid::ImagePyramidPtr(new Qir::ImagePyramid::ImagePyramid());
        }
        Qir::ImagePyramid::ImagePyramidPtr buildWithMasks(const Image& i, const Image&, int m, float s,
                                                          float r) override
        {
            return build(i, m, s, r);
        }
    } empty;
    SpyTV solver;
    stitcherSettings(params);
    params.initialScale = 0.5f;
    OpenEstimator estimator(solver, empty, params);
    const ImagePtr a = texture(48, 40), vectors = managed(Box(0, 0, 48, 40), 4, 5.f);
    const std::string out = captured([&] { estimator.estimateVectors(a, a, vectors); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 0.f; }, 0.f));
    EXPECT_EQ(estimator.upscalings, 0);
    EXPECT_TRUE(solver.boxes.empty());
    EXPECT_TRUE(solver.counts.empty());
}

TEST_F(MotionEstimatorTest, EstimateFromPyramidsStartsFromTheVectorsAsTheyAre)
{
    TV solver;
    stitcherSettings(params, 8, 0);
    params.minimumLevelSize = 48; // one level: no upscaling either
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(48, 48), vectors = managed(Box(0, 0, 48, 48), 4, 1.5f);
    const auto pyramid = factory.build(*a, 48, 1.f, 0.8f);
    estimator.estimateFromPyramids(pyramid, pyramid, a, a, vectors);
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 1.5f; }, 0.f));
    estimator.estimateVectors(a, a, vectors);
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 0.f; }, 0.f));
}

TEST_F(MotionEstimatorTest, SingleLevelTakesTheFirstValuesAndDoesNotUpscale)
{
    SpyTV solver;
    params.initialScale = 1.f;
    params.levelRatio = 0.8f;
    params.minimumLevelSize = 64; // the image's own size: one level
    params.iterations.addValue(3);
    params.iterations.addValue(11);
    params.warps.addValue(2);
    params.warps.addValue(5);
    params.windowRadius.addValue(2);
    OpenEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(64, 64), b = texture(64, 64, 1, 0), vectors = managed(Box(0, 0, 64, 64), 4, 0.f);
    estimator.estimateVectors(a, b, vectors);
    ASSERT_EQ(solver.boxes.size(), 1u);
    EXPECT_EQ(solver.counts, (std::vector<int>{3, 3}));
    EXPECT_EQ(estimator.upscalings, 0);
}

TEST_F(MotionEstimatorTest, EachWarpLaunchesThePairWarpAndBothFieldsWithTheTunedRadius)
{
    TV solver;
    stitcherSettings(params, 1, 1);
    params.minimumLevelSize = 48; // one level
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(48, 48), vectors = managed(Box(0, 0, 48, 48), 4, 0.f);
    QirTesting::setLaunchLog(true);
    estimator.estimateVectors(a, a, vectors);
    std::vector<QirTesting::Launch> dataTerms;
    for (const auto& l : QirTesting::launchLog())
        if (isLaunchOf(l, Qir::MotionKernels::kDataTerm.identifier()))
            dataTerms.push_back(l);
    EXPECT_EQ(launchesOf(QirTesting::launchLog(), Qir::MotionKernels::kPairWarp.identifier()), 1);
    ASSERT_EQ(dataTerms.size(), 2u);
    for (int field = 0; field < 2; ++field) {
        // The kernel's own default radius is 3.
        EXPECT_EQ(paramOf(dataTerms[field], Qir::MotionKernels::Params::kRadius), 2.0);
        EXPECT_EQ(paramOf(dataTerms[field], Qir::MotionKernels::Params::kField), field);
        EXPECT_EQ(dataTerms[field].region, Box(0, 0, 48, 48));
    }

    // With masks (a solver with occlusions): both pairs warped, then the
    // masked data term per field with the same parameters.
    Qir::NumericalOptimisation::Motion::PrimalDual::TVwO occluded;
    MotionEstimator masked(occluded, factory, params);
    const ImagePtr ones = managed(a->box(), 1, 1.f);
    QirTesting::clearLaunchLog();
    masked.estimateVectorsWithMasks(a, a, ones, ones, vectors);
    std::vector<QirTesting::Launch> maskedTerms;
    for (const auto& l : QirTesting::launchLog())
        if (isLaunchOf(l, Qir::MotionKernels::kMaskedDataTerm.identifier()))
            maskedTerms.push_back(l);
    EXPECT_EQ(launchesOf(QirTesting::launchLog(), Qir::MotionKernels::kPairWarp.identifier()), 2);
    EXPECT_EQ(launchesOf(QirTesting::launchLog(), Qir::MotionKernels::kDataTerm.identifier()), 0);
    ASSERT_EQ(maskedTerms.size(), 2u);
    for (int field = 0; field < 2; ++field) {
        EXPECT_EQ(paramOf(maskedTerms[field], Qir::MotionKernels::Params::kRadius), 2.0);
        EXPECT_EQ(paramOf(maskedTerms[field], Qir::MotionKernels::Params::kField), field);
        EXPECT_FLOAT_EQ(paramOf(maskedTerms[field], Qir::MotionKernels::Params::kMinimumFraction), 0.7f);
    }
}

TEST_F(MotionEstimatorTest, UpscalingMultipliesByTheSizeRatioBeforeResizing)
{
    TV solver;
    stitcherSettings(params);
    OpenEstimator estimator(solver, factory, params);
    estimator.prepare(Box(0, 0, 30, 30), 1, device.get());
    const ImagePtr vectors = managed(Box(0, 0, 30, 30), 4, [](int x, int y, int c) {
        return x < 24 && y < 20 ? std::array<float, 4>{2.f, 4.f, -2.f, 1.f}[c] : 99.f;
    });
    const ImagePtr level = managed(Box(0, 0, 30, 30), 1, 0.f);
    estimator.upscaleVectors(vectors, level, level, Box(0, 0, 24, 20));
    // 24 -> 30 is 1.25 in x, 20 -> 30 is 1.5 in y.
    EXPECT_TRUE(samplesNear(
        *vectors,
        [](int, int, int c) {
            return std::array<float, 4>{2.5f, 6.f, -2.5f, 1.5f}[c];
        },
        1e-6f));
}

TEST_F(MotionEstimatorTest, HalfScaleResultIsDoubledAndResizedOntoTheOutput)
{
    TV solver;
    stitcherSettings(params);
    params.initialScale = 0.5f;
    OpenEstimator estimator(solver, factory, params);
    estimator.prepare(Box(0, 0, 16, 16), 1, device.get());
    const ImagePtr vectors = managed(Box(0, 0, 32, 32), 4, [](int x, int y, int c) {
        return x < 16 && y < 16 ? std::array<float, 4>{1.f, 2.f, 3.f, 4.f}[c] : -7.f;
    });
    const ImagePtr first = managed(Box(0, 0, 32, 32), 1, 0.f);
    estimator.resampleToOutput(vectors, first, first, Box(0, 0, 16, 16));
    EXPECT_TRUE(samplesNear(
        *vectors,
        [](int, int, int c) {
            return std::array<float, 4>{2.f, 4.f, 6.f, 8.f}[c];
        },
        1e-6f));
}

TEST_F(MotionEstimatorTest, BadInputIsReportedAndLeavesTheVectors)
{
    TV solver;
    stitcherSettings(params);
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(48, 40), b = texture(48, 40, 2, 0);
    QirTesting::setLaunchLog(true);
    // Masks with a solver that has no occlusions: refused before any kernel.
    const ImagePtr vectors = managed(Box(0, 0, 48, 40), 4, 5.f);
    const ImagePtr ones = managed(Box(0, 0, 48, 40), 1, 1.f);
    std::string out = captured([&] { estimator.estimateVectorsWithMasks(a, b, ones, ones, vectors); });
    EXPECT_EQ(out.rfind("Warning : ", 0), 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    // Images of different boxes.
    out = captured([&] { estimator.estimateVectors(a, texture(40, 40), vectors); });
    EXPECT_EQ(out.rfind("Warning : ", 0), 0u);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 5.f; }, 0.f));
    // A two-channel vectors image: the work image's warning, and untouched.
    const ImagePtr twoChannels = managed(Box(0, 0, 48, 40), 2, 5.f);
    out = captured([&] { estimator.estimateVectors(a, b, twoChannels); });
    EXPECT_EQ(out.rfind("Warning : Image 0 in shared resource motion should be:\n", 0), 0u) << out;
    EXPECT_TRUE(samplesNear(
        *twoChannels, [](int, int, int) { return 5.f; }, 0.f));
    // A vectors image too small for level 0.
    const ImagePtr small = managed(Box(0, 0, 20, 20), 4, 5.f);
    out = captured([&] { estimator.estimateVectors(a, b, small); });
    EXPECT_EQ(out.rfind("Warning : Image 0 in shared resource motion", 0), 0u) << out;
    EXPECT_TRUE(samplesNear(
        *small, [](int, int, int) { return 5.f; }, 0.f));
    // A four-channel first image with a one-channel second: the pair warp
    // takes two images alike, so the estimate is refused up front instead of
    // failing half way with the vectors already cleared.
    const ImagePtr rgba = managed(Box(0, 0, 48, 40), 4, [&](int x, int y, int) { return at(*a, x, y); });
    QirTesting::clearLaunchLog();
    out = captured([&] { EXPECT_NO_THROW(estimator.estimateVectors(rgba, b, vectors)); });
    EXPECT_EQ(out.rfind("Warning : ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 5.f; }, 0.f));
}

struct ShiftCase {
    double dx, dy;
};

class TVQualityTest : public MotionEstimatorTest, public testing::WithParamInterface<ShiftCase> {};

TEST_P(TVQualityTest, ShiftOfABandLimitedTextureIsRecovered)
{
    const ShiftCase s = GetParam();
    TV solver(1.f);
    stitcherSettings(params);
    MotionEstimator estimator(solver, factory, params);
    const int n = 256;
    const ImagePtr a = texture(n, n), vectors = managed(Box(0, 0, n, n), 4, 0.f);
    // The second image evaluated at the shifted positions, and resampled
    // from the first image's pixels with a bicubic kernel.
    const struct {
        const char* name;
        ImagePtr second;
    } seconds[] = {{"exact", texture(n, n, s.dx, s.dy)}, {"bicubic", bicubicShifted(*a, s.dx, s.dy)}};
    for (const auto& second : seconds) {
        estimator.estimateVectors(a, second.second, vectors);
        const double back = meanEndPointError(
            *vectors, 0, [&](int, int) { return std::make_pair(-s.dx, -s.dy); }, 10);
        const double forth = meanEndPointError(
            *vectors, 2, [&](int, int) { return std::make_pair(s.dx, s.dy); }, 10);
        RecordProperty(std::string("epe_second_to_first_") + second.name, std::to_string(back));
        RecordProperty(std::string("epe_first_to_second_") + second.name, std::to_string(forth));
        EXPECT_LE(back, 0.25) << second.name << " shift " << s.dx << ", " << s.dy;
        EXPECT_LE(forth, 0.25) << second.name << " shift " << s.dx << ", " << s.dy;
    }
}

INSTANTIATE_TEST_SUITE_P(Shifts, TVQualityTest, testing::Values(ShiftCase{3, 0}, ShiftCase{1.5, -0.75}));

// The NCC costs at the four neighbours of a pixel compare different pixel
// pairs, so even between identical images the data term pulls by up to half
// a pixel where the costs are lopsided (0.23 px on average on this texture).
// TV alone averages that out only slowly: with the stitcher's 8 iterations
// and 4 warps the field stays within 0.15 px of zero and averages below
// 0.04 px (it reaches 0.002 px with 50 and 20). JTV's consistency term
// cancels it (JTVEstimator_test).
TEST_F(MotionEstimatorTest, IdenticalImagesGiveNearZeroVectors)
{
    TV solver(1.f);
    stitcherSettings(params);
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr a = texture(256, 256), vectors = managed(Box(0, 0, 256, 256), 4, 3.f);
    estimator.estimateVectors(a, a, vectors);
    EXPECT_TRUE(samplesNear(
        *vectors, [](int, int, int) { return 0.f; }, 0.15f));
    for (int c : {0, 2})
        EXPECT_LE(meanEndPointError(
                      *vectors, c, [](int, int) { return std::make_pair(0.0, 0.0); }, 0),
                  0.04);
}

TEST_F(MotionEstimatorTest, SharedPointerSettersRunTheSameEstimate)
{
    auto solver = std::make_shared<TV>(1.f);
    auto p = std::make_shared<MotionEstimatorParameters>();
    stitcherSettings(*p);
    MotionEstimator shared;
    shared.setSolver(solver);
    shared.setPyramidFactory(std::make_shared<GaussianImagePyramidFactory>(1.5f));
    shared.setParameters(p);
    TV solver2(1.f);
    stitcherSettings(params);
    MotionEstimator byReference(solver2, factory, params);
    const ImagePtr a = texture(64, 48), b = texture(64, 48, 2, 1);
    const ImagePtr v1 = managed(Box(0, 0, 64, 48), 4, 0.f), v2 = managed(Box(0, 0, 64, 48), 4, 0.f);
    shared.estimateVectors(a, b, v1);
    byReference.estimateVectors(a, b, v2);
    EXPECT_TRUE(sameBytes(*v1, *v2));
    EXPECT_GT(std::fabs(at(*v1, 32, 24, 2)), 0.5f);
}

// Records where the launches of each level's iterations run.
class PlaceSpyJTV : public JTV {
public:
    PlaceSpyJTV() : JTV(1.5f, 1.f) {}
    void iterate(int count) override
    {
        places.emplace_back(workingBox, Qir::Cpu::runPlace());
        JTV::iterate(count);
    }
    std::vector<std::pair<Box, Qir::Cpu::RunPlace>> places;
};

// Leaves every launch to its own size, as the framework places it alone.
class PlacedBySize : public MotionEstimator {
public:
    using MotionEstimator::MotionEstimator;
    Qir::Cpu::RunPlace levelRunPlace(const Box&) const override { return Qir::Cpu::RunPlace::eBySize; }
};

// Levels of at least kPooledLevelPixels run every launch on the pool, smaller
// ones on the calling thread; the vectors are the bits of launches placed by
// their size, on one thread and on several.
TEST_F(MotionEstimatorTest, LevelsRunInOnePlaceAndGiveTheBitsOfLaunchesPlacedBySize)
{
    stitcherSettings(params, 12, 2);
    // Levels down to a few hundred pixels, on both sides of kPooledLevelPixels.
    params.minimumLevelSize = 12;
    const ImagePtr a = texture(160, 100), b = texture(160, 100, 2.5, 0.5);
    auto run = [&](bool bySize) {
        PlaceSpyJTV solver;
        std::unique_ptr<MotionEstimator> estimator = bySize
                                                         ? std::make_unique<PlacedBySize>(solver, factory, params)
                                                         : std::make_unique<MotionEstimator>(solver, factory, params);
        const ImagePtr vectors = managed(Box(0, 0, 160, 100), 4, 0.f);
        estimator->estimateVectors(a, b, vectors);
        bool pooled = false, caller = false;
        for (const auto& level : solver.places) {
            const long pixels = static_cast<long>(level.first.width()) * level.first.height();
            const Qir::Cpu::RunPlace expected =
                bySize ? Qir::Cpu::RunPlace::eBySize
                       : (pixels >= MotionEstimator::kPooledLevelPixels ? Qir::Cpu::RunPlace::ePool
                                                                        : Qir::Cpu::RunPlace::eCaller);
            EXPECT_EQ(level.second, expected) << level.first.width() << " x " << level.first.height();
            pooled = pooled || level.second == Qir::Cpu::RunPlace::ePool;
            caller = caller || level.second == Qir::Cpu::RunPlace::eCaller;
        }
        EXPECT_EQ(pooled, !bySize);
        EXPECT_EQ(caller, !bySize);
        EXPECT_EQ(Qir::Cpu::runPlace(), Qir::Cpu::RunPlace::eBySize);
        return vectors;
    };
    QirTesting::setCpuThreads(4);
    const ImagePtr placed = run(false), bySize = run(true);
    QirTesting::setCpuThreads(1);
    const ImagePtr oneThread = run(false);
    QirTesting::setCpuThreads(0);
    EXPECT_TRUE(sameBytes(*placed, *bySize));
    EXPECT_TRUE(sameBytes(*placed, *oneThread));
    EXPECT_GT(std::fabs(at(*placed, 80, 50, 2)), 1.f);
}

// Throws from the iterations of the first level of at least
// kPooledLevelPixels pixels, as a launch that fails there would.
class ThrowingJTV : public JTV {
public:
    ThrowingJTV() : JTV(1.5f, 1.f) {}
    void iterate(int count) override
    {
        placeAtThrow = Qir::Cpu::runPlace();
        if (static_cast<long>(workingBox.width()) * workingBox.height() >= MotionEstimator::kPooledLevelPixels)
            throw std::runtime_error("launch failed");
        JTV::iterate(count);
    }
    Qir::Cpu::RunPlace placeAtThrow = Qir::Cpu::RunPlace::eBySize;
};

// The failure reaches the caller and the thread's own place comes back: a
// caller's scope survives, and runs after the estimate go by size again.
TEST_F(MotionEstimatorTest, AFailingLevelLeavesTheCallersRunPlaceAsItWas)
{
    stitcherSettings(params, 4, 1);
    const ImagePtr a = texture(160, 100), b = texture(160, 100, 2.5, 0.5);
    for (const Qir::Cpu::RunPlace outer : {Qir::Cpu::RunPlace::eBySize, Qir::Cpu::RunPlace::eCaller}) {
        ThrowingJTV solver;
        MotionEstimator estimator(solver, factory, params);
        const ImagePtr vectors = managed(Box(0, 0, 160, 100), 4, 0.f);
        const Qir::Cpu::ScopedRunPlace scope(outer);
        EXPECT_THROW(estimator.estimateVectors(a, b, vectors), std::runtime_error);
        EXPECT_EQ(solver.placeAtThrow, Qir::Cpu::RunPlace::ePool);
        EXPECT_EQ(Qir::Cpu::runPlace(), outer);
    }
    EXPECT_EQ(Qir::Cpu::runPlace(), Qir::Cpu::RunPlace::eBySize);
}

// A JTV that runs the estimator's data term apart from its iterations, as
// an override of iterate that does not take the leading steps would; it
// notes whether "A" was written when iterate began.
class ApartJTV : public JTV {
public:
    ApartJTV() : JTV(1.5f, 1.f) {}
    bool takesLeadingSteps() const override { return false; }
    void iterate(int count) override
    {
        const ImagePtr a = getImage("A", 0);
        float most = 0.f;
        for (int y = workingBox.y0; y < workingBox.y1; ++y)
            for (int x = workingBox.x0; x < workingBox.x1; ++x)
                most = std::max(most, std::fabs(at(*a, x, y, 0)));
        dataTermBefore.push_back(most > 0.f);
        JTV::iterate(count);
    }
    std::vector<bool> dataTermBefore;
};

// With its solver's iterations or apart, each warp runs the pair warp and
// both data-term fields before the iterations, and the vectors are the same
// bits; an iterate that throws leaves its solver holding no steps.
TEST_F(MotionEstimatorTest, EachWarpRunsItsDataTermBeforeTheIterationsWithTheSolversOrApart)
{
    stitcherSettings(params, 3, 2);
    const ImagePtr a = texture(160, 100), b = texture(160, 100, 2.5, 0.5);
    auto run = [&](JTV& solver) {
        MotionEstimator estimator(solver, factory, params);
        const ImagePtr vectors = managed(Box(0, 0, 160, 100), 4, 0.f);
        QirTesting::clearLaunchLog();
        QirTesting::setLaunchLog(true);
        estimator.estimateVectors(a, b, vectors);
        QirTesting::setLaunchLog(false);
        std::vector<std::string> order;
        for (const auto& l : QirTesting::launchLog())
            for (const auto* k : {&Qir::MotionKernels::kPairWarp, &Qir::MotionKernels::kDataTerm,
                                  &Qir::MotionKernels::kJointDual, &Qir::MotionKernels::kJointPrimal})
                if (isLaunchOf(l, k->identifier()))
                    order.push_back(k->identifier());
        return std::make_pair(vectors, order);
    };
    JTV together(1.5f, 1.f);
    ApartJTV apart;
    ASSERT_TRUE(together.takesLeadingSteps());
    const auto withSolver = run(together), alone = run(apart);
    EXPECT_TRUE(sameBytes(*withSolver.first, *alone.first));
    EXPECT_EQ(withSolver.second, alone.second);
    // Per warp: the warp, both fields, then the iterations (every one refreshes at interval 10's first).
    ASSERT_GE(withSolver.second.size(), 6u);
    EXPECT_EQ(withSolver.second[0], Qir::MotionKernels::kPairWarp.identifier());
    EXPECT_EQ(withSolver.second[1], Qir::MotionKernels::kDataTerm.identifier());
    EXPECT_EQ(withSolver.second[2], Qir::MotionKernels::kDataTerm.identifier());
    EXPECT_EQ(withSolver.second[3], Qir::MotionKernels::kJointDual.identifier());
    EXPECT_EQ(withSolver.second[4], Qir::MotionKernels::kJointPrimal.identifier());
    ASSERT_FALSE(apart.dataTermBefore.empty());
    for (std::size_t i = 0; i < apart.dataTermBefore.size(); ++i)
        EXPECT_TRUE(apart.dataTermBefore[i]) << "iterate " << i;

    class HoldingThrower : public ThrowingJTV {
    public:
        // Its iterate throws before it takes the steps handed to it.
        bool takesLeadingSteps() const override { return true; }
        bool holdsLeadingSteps()
        {
            Qir::JIT::LaunchSequence own;
            return &takeLeadingSteps(own) != &own;
        }
    } thrower;
    MotionEstimator estimator(thrower, factory, params);
    const ImagePtr vectors = managed(Box(0, 0, 160, 100), 4, 0.f);
    EXPECT_THROW(estimator.estimateVectors(a, b, vectors), std::runtime_error);
    EXPECT_FALSE(thrower.holdsLeadingSteps());
}

// A JTV that replaces iterate and says nothing of leading steps; it notes
// whether "A" was written when each iterate began.
class ReplacedIterateJTV : public JTV {
public:
    ReplacedIterateJTV() : JTV(1.5f, 1.f) {}
    void iterate(int count) override
    {
        dataTermBefore.push_back(someNonZero(*getImage("A", 0), workingBox));
        JTV::iterate(count);
    }
    static bool someNonZero(const Image& im, const Box& box)
    {
        const Box b = box.intersect(im.box());
        for (int c = 0; c < im.components(); ++c)
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x)
                    if (at(im, x, y, c) != 0.f)
                        return true;
        return false;
    }
    std::vector<bool> dataTermBefore;
};

// A subclass that replaces computeDataTerm around the base one: "A" cleared
// before it, read after it.
class WrappingEstimator : public MotionEstimator {
public:
    using MotionEstimator::MotionEstimator;
    void computeDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel, const ImagePtr& secondLevel) override
    {
        const Box b = firstLevel->box().intersect(termA->box());
        for (int c = 0; c < termA->components(); ++c)
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x)
                    at(*termA, x, y, c) = 0.f;
        MotionEstimator::computeDataTerm(vectors, firstLevel, secondLevel);
        written.push_back(ReplacedIterateJTV::someNonZero(*termA, firstLevel->box()));
    }
    std::vector<bool> written;
};

// The data term of a warp is there for a subclass's step after the base
// one and for a solver's own iterate, and the vectors are the bits of the
// plain estimator with the plain solver.
TEST_F(MotionEstimatorTest, SubclassesSeeTheDataTermWrittenInTheOrderOfTheSteps)
{
    stitcherSettings(params, 3, 2);
    const ImagePtr a = texture(160, 100), b = texture(160, 100, 2.5, 0.5);
    JTV plain(1.5f, 1.f);
    const ImagePtr want = managed(Box(0, 0, 160, 100), 4, 0.f);
    MotionEstimator(plain, factory, params).estimateVectors(a, b, want);

    ReplacedIterateJTV replaced;
    const ImagePtr ownIterate = managed(Box(0, 0, 160, 100), 4, 0.f);
    MotionEstimator(replaced, factory, params).estimateVectors(a, b, ownIterate);
    ASSERT_FALSE(replaced.dataTermBefore.empty());
    for (std::size_t i = 0; i < replaced.dataTermBefore.size(); ++i)
        EXPECT_TRUE(replaced.dataTermBefore[i]) << "iterate " << i;
    EXPECT_TRUE(sameBytes(*want, *ownIterate));

    JTV solver(1.5f, 1.f);
    WrappingEstimator wrapping(solver, factory, params);
    const ImagePtr wrapped = managed(Box(0, 0, 160, 100), 4, 0.f);
    wrapping.estimateVectors(a, b, wrapped);
    ASSERT_FALSE(wrapping.written.empty());
    for (std::size_t i = 0; i < wrapping.written.size(); ++i)
        EXPECT_TRUE(wrapping.written[i]) << "warp " << i;
    EXPECT_TRUE(sameBytes(*want, *wrapped));
}

} // namespace
