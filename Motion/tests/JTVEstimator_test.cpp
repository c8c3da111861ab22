// The estimator with the two-field solvers: the stitcher's JTV settings on
// generated textures, forward-backward consistency, a smooth non-uniform
// field, masks, and TVwO's occlusion reading.

#include "MotionTestSupport.h"

#include "MotionFootage.h"

#include "Motion/qirMotionEstimator.h"
#include "Motion/qirMotionKernels.h"
#include "Motion/qirPrimalDual.h"
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

using namespace motiontest;
using Qir::ImagePyramid::GaussianImagePyramidFactory;
using Qir::MotionEstimator::MotionEstimator;
using Qir::MotionEstimator::MotionEstimatorParameters;
using namespace Qir::NumericalOptimisation::Motion::PrimalDual;

using Field = std::function<std::pair<double, double>(int, int)>;

// Runs MotionEstimator with the JTV, TVwO and LLJTV solvers, mostly on image pairs whose motion is
// known, and checks the vectors it writes. The fixture holds the settings, the pyramid factory and
// the texture; a test makes its images, builds a solver and then an estimator around it, and reads
// back a four-channel image. Channels 0 and 1 lead from a pixel of the second image to the first,
// channels 2 and 3 from the first to the second. Results are judged by mean end-point error, by
// the agreement of the two fields, or against another run.
class JTVEstimatorTest : public MotionTest {
protected:
    void SetUp() override
    {
        // This override hides the base fixture's SetUp, which runs only because it is called here.
        MotionTest::SetUp();
        params.initialScale = 1.f;
        params.levelRatio = 0.8f;
        params.minimumLevelSize = 30;
        params.iterations.addValue(8);
        params.warps.addValue(4);
        params.windowRadius.addValue(2);
    }
    // An image of the texture seen through a map: value at (x, y) is the
    // texture at source(x, y).
    ImagePtr warped(int n, const std::function<std::pair<double, double>(double, double)>& source)
    {
        // The map goes from output pixel to texture position, so it is the inverse of the motion:
        // content that moves 3 px right needs a source of x - 3.
        return managed(Box(0, 0, n, n), 1, [&](int x, int y, int) {
            const auto s = source(x, y);
            return texture_(s.first, s.second);
        });
    }
    ImagePtr estimate(MotionEstimator& e, const ImagePtr& a, const ImagePtr& b)
    {
        const ImagePtr v = managed(a->box(), 4, 0.f);
        e.estimateVectors(a, b, v);
        return v;
    }

    // warped reads this member, so a test that wants another texture must replace it before making
    // its images.
    Texture texture_{7};
    GaussianImagePyramidFactory factory{1.5f};
    MotionEstimatorParameters params;
};

// |v01(x) + v23(x + v01(x))|, v23 sampled bilinearly, 10 px from the borders.
double forwardBackwardMismatch(const Image& v)
{
    // The margins count from 0, so the box is taken to start at the origin. With 20 px or less on
    // a side no pixel is visited, the result is 0 / 0, and the NaN fails the caller's EXPECT_LE.
    const Box& b = v.box();
    double sum = 0;
    long n = 0;
    for (int y = 10; y < b.y1 - 10; ++y)
        for (int x = 10; x < b.x1 - 10; ++x, ++n) {
            const float px = x + at(v, x, y, 0), py = y + at(v, x, y, 1);
            // The cell stops at x1 - 2 so that its right neighbour ix + 1 is still a column of the
            // image; the rows are held the same way.
            const int ix = std::min(std::max(static_cast<int>(std::floor(px)), 0), b.x1 - 2);
            const int iy = std::min(std::max(static_cast<int>(std::floor(py)), 0), b.y1 - 2);
            // Clamped weights make a partner outside the image read the border. In a 256 px row,
            // px = 257.4 gives ix = 254 and a raw weight of 3.4, held to 1, which reads column
            // 255.
            const float ax = std::min(std::max(px - ix, 0.f), 1.f), ay = std::min(std::max(py - iy, 0.f), 1.f);
            float back[2];
            for (int c = 0; c < 2; ++c)
                back[c] = (1 - ay) * ((1 - ax) * at(v, ix, iy, 2 + c) + ax * at(v, ix + 1, iy, 2 + c)) +
                          ay * ((1 - ax) * at(v, ix, iy + 1, 2 + c) + ax * at(v, ix + 1, iy + 1, 2 + c));
            // Opposite vectors cancel: (-3, 0) there and (3, 0) back add nothing to the sum.
            sum += std::hypot(at(v, x, y, 0) + back[0], at(v, x, y, 1) + back[1]);
        }
    return sum / static_cast<double>(n);
}

struct ShiftCase {
    // How far the content moves from the first image to the second, in pixels.
    double dx, dy;
};

// Brings the shift parameter to the fixture and one set of limits to both the generated and the
// photographed pairs.
class JTVShiftTest : public JTVEstimatorTest, public testing::WithParamInterface<ShiftCase> {
protected:
    // Both directions within 0.25 px and the fields within 0.3 px of each
    // other's negative, 10 px from the borders.
    void expectShiftRecovered(const ImagePtr& v, const ShiftCase& s)
    {
        // The sign is reversed because second pixel x shows what first pixel x - dx holds.
        const double back = meanEndPointError(
            *v, 0, [&](int, int) { return std::make_pair(-s.dx, -s.dy); }, 10);
        const double forth = meanEndPointError(
            *v, 2, [&](int, int) { return std::make_pair(s.dx, s.dy); }, 10);
        // Two fields that each err by 0.25 px could still disagree by about 0.5, so their
        // agreement needs its own limit.
        const double mismatch = forwardBackwardMismatch(*v);
        RecordProperty("epe",
                       std::to_string(back) + " " + std::to_string(forth) + " mismatch " + std::to_string(mismatch));
        EXPECT_LE(back, 0.25);
        EXPECT_LE(forth, 0.25);
        EXPECT_LE(mismatch, 0.3);
    }
};

TEST_P(JTVShiftTest, ShiftIsRecoveredInBothDirectionsAndTheFieldsAgree)
{
    const ShiftCase s = GetParam();
    JTV solver(1.f, 1.f);
    MotionEstimator estimator(solver, factory, params);
    const int n = 256;
    const ImagePtr a = warped(n, [](double x, double y) { return std::make_pair(x, y); });
    // The second image evaluated at the shifted positions, and resampled
    // from the first image's pixels with a bicubic kernel.
    const ImagePtr exact = warped(n, [&](double x, double y) { return std::make_pair(x - s.dx, y - s.dy); });
    // One estimator and solver serve both second images in turn, so repeated estimates are
    // exercised too.
    for (const ImagePtr& b : {exact, bicubicShifted(*a, s.dx, s.dy)}) {
        // Both passes fail at the same lines of the helper; the trace tells which image was in
        // use.
        SCOPED_TRACE(b == exact ? "exact" : "bicubic");
        expectShiftRecovered(estimate(estimator, a, b), s);
    }
}

// One whole-pixel shift and one with fractions of both signs; each TEST_P of the suite runs with
// both.
INSTANTIATE_TEST_SUITE_P(Shifts, JTVShiftTest, testing::Values(ShiftCase{3, 0}, ShiftCase{1.5, -0.75}));

TEST_P(JTVShiftTest, ShiftOfACropOfARealPhotographIsRecovered)
{
    const motionfootage::Photograph photo = motionfootage::firstPhotograph(TESSIM_SOURCE_DIR);
    // The skip returns from the test, so the crop below is never cut from an empty photograph.
    if (photo.grey.empty())
        GTEST_SKIP() << "no footage in .cache/footage (scripts/fetch-footage.sh puts it there)";
    const ShiftCase s = GetParam();
    // A 512 x 256 crop about the centre, at the photograph's own scale.
    const int w = 512, h = 256, x0 = (photo.width - w) / 2, y0 = (photo.height - h) / 2;
    // A 2048 x 1024 photograph, for example, puts the crop's corner at (768, 384).
    const ImagePtr a = managed(Box(0, 0, w, h), 1, [&](int x, int y, int) { return photo.at(x0 + x, y0 + y); });
    // Sampled from the whole photograph and not from the crop, so what enters at the crop's edge
    // is real picture.
    const ImagePtr b =
        managed(Box(0, 0, w, h), 1, [&](int x, int y, int) { return photo.bicubic(x0 + x - s.dx, y0 + y - s.dy); });
    JTV solver(1.f, 1.f);
    MotionEstimator estimator(solver, factory, params);
    expectShiftRecovered(estimate(estimator, a, b), s);
}

// The stitcher's solver on two identical images: each field's data term
// carries the same small pull (the NCC costs at the four neighbours are not
// symmetric about zero), and the consistency term, which wants the fields
// opposite, cancels it.
TEST_F(JTVEstimatorTest, IdenticalImagesGiveVectorsWithinATwentiethOfAPixel)
{
    const int n = 256;
    for (unsigned seed : {7u, 11u}) {
        // Must come before warped, which samples the member.
        texture_ = Texture(seed);
        JTV solver(1.f, 1.f);
        MotionEstimator estimator(solver, factory, params);
        const ImagePtr a = warped(n, [](double x, double y) { return std::make_pair(x, y); });
        // Starting at 3 instead of zero means that an estimate that wrote nothing would fail.
        const ImagePtr v = managed(a->box(), 4, 3.f);
        estimator.estimateVectors(a, a, v);
        EXPECT_TRUE(samplesNear(
            *v, [](int, int, int) { return 0.f; }, 0.05f))
            << "seed " << seed;
    }
}

TEST_F(JTVEstimatorTest, SmoothRotationAndZoomIsFollowed)
{
    // First pixel p appears in the second image at T(p) = c + 1.02 R(2 deg) (p - c).
    const int n = 256;
    // For 256 pixels c is 127.5, midway between the two middle pixel centres, and that point stays
    // still.
    const double c = 0.5 * (n - 1), k = 1.02, t = 2.0 * kPi / 180.0;
    // A point 100 px right of the centre moves by about (1.94, 3.56) px, so the motion grows
    // outward from zero.
    auto forward = [&](double x, double y) {
        return std::make_pair(c + k * (std::cos(t) * (x - c) - std::sin(t) * (y - c)),
                              c + k * (std::sin(t) * (x - c) + std::cos(t) * (y - c)));
    };
    // Undoes forward by the transposed rotation and a division by k. The second image is made with
    // it, since warped asks where each output pixel comes from.
    auto inverse = [&](double x, double y) {
        return std::make_pair(c + (std::cos(t) * (x - c) + std::sin(t) * (y - c)) / k,
                              c + (-std::sin(t) * (x - c) + std::cos(t) * (y - c)) / k);
    };
    const ImagePtr a = warped(n, [](double x, double y) { return std::make_pair(x, y); });
    const ImagePtr b = warped(n, inverse);
    JTV solver(1.f, 1.f);
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr v = estimate(estimator, a, b);
    // A map gives a position, a vector is a displacement, so the pixel's own coordinates are taken
    // off.
    const Field back = [&](int x, int y) {
        const auto p = inverse(x, y);
        return std::make_pair(p.first - x, p.second - y);
    };
    const Field forth = [&](int x, int y) {
        const auto p = forward(x, y);
        return std::make_pair(p.first - x, p.second - y);
    };
    // The error of a zero field is the mean length of the true motion, so the limits below ask for
    // four fifths of the motion to be explained, whatever its size.
    const ImagePtr zero = managed(a->box(), 4, 0.f);
    EXPECT_LE(meanEndPointError(*v, 0, back, 10), 0.2 * meanEndPointError(*zero, 0, back, 10));
    EXPECT_LE(meanEndPointError(*v, 2, forth, 10), 0.2 * meanEndPointError(*zero, 2, forth, 10));
}

TEST_F(JTVEstimatorTest, AllValidMasksGiveTheUnmaskedResult)
{
    JTV solver(1.f, 1.f);
    MotionEstimator estimator(solver, factory, params);
    const int n = 128;
    const ImagePtr a = warped(n, [](double x, double y) { return std::make_pair(x, y); });
    const ImagePtr b = warped(n, [](double x, double y) { return std::make_pair(x - 2, y - 1); });
    // The same estimator makes the unmasked reference first and the masked result after it.
    const ImagePtr plain = estimate(estimator, a, b);
    const ImagePtr ones = managed(a->box(), 1, 1.f), masked = managed(a->box(), 4, 0.f);
    estimator.estimateVectorsWithMasks(a, b, ones, ones, masked);
    EXPECT_TRUE(samplesNear(
        *masked, [&](int x, int y, int c) { return at(*plain, x, y, c); }, 1e-3f));
}

TEST_F(JTVEstimatorTest, MaskedEstimationIgnoresTheInvalidPartOfAnImage)
{
    // The second image is garbage on its left quarter, and its mask says so.
    JTV solver(1.f, 1.f);
    MotionEstimator estimator(solver, factory, params);
    const int n = 128;
    const ImagePtr a = warped(n, [](double x, double y) { return std::make_pair(x, y); });
    const Sample noise = randomSamples(3, 0, 1);
    // Right of column 32 the content has moved 3 px right, so the forward field should be (3, 0)
    // there.
    const ImagePtr b =
        managed(Box(0, 0, n, n), 1, [&](int x, int y, int) { return x < 32 ? noise(x, y, 0) : texture_(x - 3, y); });
    const ImagePtr ones = managed(a->box(), 1, 1.f);
    // 1 marks a pixel that counts, 0 one to be ignored.
    const ImagePtr bMask = managed(a->box(), 1, [](int x, int, int) { return x < 32 ? 0.f : 1.f; });
    const ImagePtr v = managed(a->box(), 4, 0.f);
    estimator.estimateVectorsWithMasks(a, b, ones, bMask, v);
    double sum = 0;
    long count = 0;
    // Starting at column 48 keeps clear of the noise: the partner of x = 48 lies at 51, 19 px
    // inside the valid part.
    for (int y = 10; y < n - 10; ++y)
        for (int x = 48; x < n - 10; ++x, ++count)
            sum += std::hypot(at(*v, x, y, 2) - 3, at(*v, x, y, 3));
    EXPECT_LE(sum / count, 0.25);
}

TEST_F(JTVEstimatorTest, TVwOThroughTheEstimatorRecoversAShiftAsTVDoes)
{
    const int n = 256;
    const ImagePtr a = warped(n, [](double x, double y) { return std::make_pair(x, y); });
    // The content moves 3 px right, hence -3 in the first pair of channels and 3 in the second.
    const ImagePtr b = warped(n, [](double x, double y) { return std::make_pair(x - 3, y); });
    TVwO solver(1.f);
    MotionEstimator estimator(solver, factory, params);
    const ImagePtr v = estimate(estimator, a, b);
    EXPECT_LE(meanEndPointError(
                  *v, 0, [](int, int) { return std::make_pair(-3.0, 0.0); }, 10),
              0.25);
    EXPECT_LE(meanEndPointError(
                  *v, 2, [](int, int) { return std::make_pair(3.0, 0.0); }, 10),
              0.25);
    // With masks the occlusion amounts are 1 - the warped masks: all valid
    // gives the unmasked result.
    const ImagePtr ones = managed(a->box(), 1, 1.f), masked = managed(a->box(), 4, 0.f);
    estimator.estimateVectorsWithMasks(a, b, ones, ones, masked);
    EXPECT_TRUE(samplesNear(
        *masked, [&](int x, int y, int c) { return at(*v, x, y, c); }, 1e-3f));
}

TEST_F(JTVEstimatorTest, BadVectorsImageLeavesEverySolverIdle)
{
    const ImagePtr a = warped(64, [](double x, double y) { return std::make_pair(x, y); });
    JTV jtv(1.f, 1.f);
    LLJTV lljtv(1.f, 1.f);
    // Base class pointers let one loop drive both solver types.
    for (Qir::NumericalOptimisation::Motion::MotionSolver* solver :
         std::initializer_list<Qir::NumericalOptimisation::Motion::MotionSolver*>{&jtv, &lljtv}) {
        MotionEstimator estimator(*solver, factory, params);
        // Two channels where the solvers need four, filled with 5 so that a write would show.
        const ImagePtr two = managed(a->box(), 2, 5.f);
        // Only this one call is captured, so the text compared below is its own output.
        testing::internal::CaptureStdout();
        estimator.estimateVectors(a, a, two);
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // output begins with this warning.
        EXPECT_EQ(out.rfind("Warning : Image 0 in shared resource motion should be:", 0), 0u) << out;
        EXPECT_TRUE(samplesNear(
            *two, [](int, int, int) { return 5.f; }, 0.f));
        // Driven directly after that, the unbound solver does nothing.
        QirTesting::setLaunchLog(true);
        // The log is switched on after the estimate, so it can hold only launches made by this
        // call.
        solver->iterate(3);
        EXPECT_TRUE(QirTesting::launchLog().empty());
        // EXPECT does not leave the test on failure, so this line is still reached and the next
        // solver's estimate is not logged.
        QirTesting::setLaunchLog(false);
    }
}

// The row loops' 256-bit forms and the baseline ones give the same field.
TEST_F(JTVEstimatorTest, WideAndBaselineRowLoopsGiveTheSameBits)
{
    // Without the wide forms both runs would take the baseline loops and the comparison would
    // prove nothing.
    if (!Qir::MotionKernels::wideRowsRun())
        GTEST_SKIP() << "the machine runs the baseline loops only";
    // 157 is 19 x 8 + 5, so a row is not a whole number of eight-float vectors and leaves a
    // remainder.
    const Box box(0, 0, 157, 93);
    const ImagePtr first = managed(box, 1, [&](int x, int y, int) { return texture_(x, y); });
    const ImagePtr second = managed(box, 1, [&](int x, int y, int) { return texture_(x - 2.6, y + 0.7); });
    auto run = [&](bool wide) {
        // The switch lies outside the solver and the estimator, so it is set before the run and
        // put back to true after it for later tests.
        Qir::MotionKernels::wideRowsOn().store(wide);
        JTV solver(1.f, 1.f);
        solver.setRefreshInterval(1);
        MotionEstimator estimator(solver, factory, params);
        const ImagePtr v = estimate(estimator, first, second);
        Qir::MotionKernels::wideRowsOn().store(true);
        return v;
    };
    const ImagePtr wide = run(true), plain = run(false);
    // Compares bytes, not values within a tolerance, so a difference in the last bit fails.
    EXPECT_TRUE(sameBytes(*wide, *plain));
    // A field that moved: not two zero images.
    EXPECT_GT(std::fabs(at(*wide, 80, 45, 2)), 1.f);
}

} // namespace
