// The two-field solvers: TVwO's occlusion-weighted primal step, JTV's joint
// steps and LLJTV's lat-long steps against references from their formulas,
// and the solvers' iteration protocol.

#include "MotionTestSupport.h"

#include <cstring>

#include "../src/kernels/LatLongTurns.h"

#include "Motion/qirFastTrig.h"
#include "Motion/qirLatLongGeometry.h"
#include "Motion/qirMotionKernels.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageOpsFill.h"
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

using namespace motiontest;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchKernel;
using Qir::JIT::ParamHandler;
using namespace Qir::NumericalOptimisation::Motion::PrimalDual;
namespace K = Qir::MotionKernels;
namespace KP = Qir::MotionKernels::Params;

// Backward difference of the two dual images. It pairs with the forward differences of the dual
// steps, and a neighbour left of or above the box counts as 0, so in the first column the x part
// is just px itself.
float divergenceRef(const Image& px, const Image& py, int x, int y, int c)
{
    return zeroOutside(px, x, y, c) - zeroOutside(px, x - 1, y, c) + zeroOutside(py, x, y, c) -
           zeroOutside(py, x, y - 1, c);
}

// Closed-form primal update: the data and consistency terms sit in the denominator, which stays at
// least 1 as long as w, a, lambda and alpha are not negative. The result is over-relaxed to 2 * up
// - u. With u = 0, div = 0, w = a = b = lambda = 1, alpha = 0 and tau = 0.25, up is 0.25 / 1.25 =
// 0.2 and the result 0.4. With w = 0 only the divergence moves u.
float jointUpdateRef(float u, float div, float w, float a, float b, float q, float lambda, float alpha, float tau)
{
    const float up = (u + tau * (div + w * (lambda * b - alpha * q))) / (1 + tau * w * (lambda * a + alpha));
    return 2 * up - u;
}

// The members stand in the order in which kJointPrimal and kLatLongPrimal take their images. One
// test below fills the struct by position, so a reordering must be carried over there too.
struct Work {
    ImagePtr px, py, a, b, o, q, u;
};

// Each image draws from its own seed, counted up from the one given. The kernels write in place,
// so a test gets a starting image back by drawing again with the same seed and range.
Work randomWork(const Box& box, unsigned seed, float reach)
{
    Work w;
    w.px = managed(box, 4, randomSamples(seed, -1, 1));
    w.py = managed(box, 4, randomSamples(seed + 1, -1, 1));
    // Not negative, so the denominator of the primal step cannot drop below 1.
    w.a = managed(box, 4, randomSamples(seed + 2, 0, 2));
    w.b = managed(box, 4, randomSamples(seed + 3, -2, 2));
    // Two channels, one weight for each of the two flow fields; the other images hold two
    // components for each field.
    w.o = managed(box, 2, randomSamples(seed + 4, 0, 1));
    w.q = managed(box, 4, randomSamples(seed + 5, -3, 3));
    // The starting motion has seed + 6: tests that need it after the launch draw it again, with 26
    // for a seed of 20 and 46 for a seed of 40.
    w.u = managed(box, 4, randomSamples(seed + 6, -reach, reach));
    return w;
}

class JointTest : public MotionTest {
protected:
    // Sets the solver up and then gives it zero motion and data-term images and occlusions of 1.
    // The images are made here and not returned, so a test that wants to look at them asks the
    // solver through getImage.
    void bindAll(Qir::NumericalOptimisation::Motion::MotionSolver& s, const Box& box)
    {
        s.setup(box, 1, *device);
        for (const char* name : {"A", "b", "motion"})
            s.getResource(name)->setImage(managed(box, 4, 0.f), 0);
        s.getResource("occlusions")->setImage(managed(box, 2, 1.f), 0);
    }
};

// 17 by 13 pixels, starting away from 0, so a step that took a position for an offset into the
// image would give different samples.
const Box kBox(4, 6, 21, 19);

// TVwO ---------------------------------------------------------------------

TEST_F(JointTest, OcclusionAmountScalesTheDataTermOfItsFieldOnly)
{
    // With zero dual images and zero motion the divergence drops out, which leaves the data term
    // as the only thing that can move the result.
    const ImagePtr zero = managed(kBox, 4, 0.f), A = managed(kBox, 4, 1.f), B = managed(kBox, 4, 1.f);
    const struct {
        float o0, o1;
    } cases[] = {{0.f, 0.f}, {1.f, 0.f}, {0.25f, 0.f}, {0.f, 0.25f}};
    for (const auto& c : cases) {
        // Channel 0 belongs to motion channels 0 and 1, channel 1 to motion channels 2 and 3.
        const ImagePtr o = managed(kBox, 2, [&](int, int, int ch) { return ch == 0 ? c.o0 : c.o1; });
        const ImagePtr u = managed(kBox, 4, 0.f);
        LaunchKernel(K::kTVPrimalOccluded, ImageHandler{zero.get(), zero.get(), A.get(), B.get(), o.get(), u.get()},
                     ParamHandler{ParamHandler::makeParam(KP::kTau, 0.25f), ParamHandler::makeParam(KP::kLambda, 1.f)});
        // Data weight m: u1 = 0.25 m / (1 + 0.25 m), relaxed to 2 u1.
        auto step = [](float m) { return 2 * (0.25f * m) / (1 + 0.25f * m); };
        // The weight is one minus the occlusion amount. An amount of 0 gives 0.5 / 1.25 = 0.4, an
        // amount of 0.25 gives 0.375 / 1.1875, about 0.316, and an amount of 1 gives 0, so that
        // field stays put.
        EXPECT_FLOAT_EQ(at(*u, 10, 10, 0), step(1 - c.o0)) << c.o0 << ", " << c.o1;
        EXPECT_FLOAT_EQ(at(*u, 10, 10, 1), step(1 - c.o0));
        EXPECT_FLOAT_EQ(at(*u, 10, 10, 2), step(1 - c.o1));
        EXPECT_FLOAT_EQ(at(*u, 10, 10, 3), step(1 - c.o1));
    }
}

TEST_F(JointTest, TVwOReadinessNeedsOcclusionsAndInitialiseClearsThem)
{
    TVwO solver;
    // This solver reads the image as an amount of occlusion, where 0 means fully visible; JTV and
    // LLJTV multiply by it as a weight instead.
    EXPECT_FALSE(solver.occlusionsAreVisibility());
    solver.setup(kBox, 1, *device);
    for (const char* name : {"A", "b", "motion"})
        solver.getResource(name)->setImage(managed(kBox, 4, 0.f), 0);
    EXPECT_FALSE(solver.isReady());
    // Binding an image with the wrong number of channels may print a message. It is caught here to
    // keep the test output readable, and its text is not checked.
    testing::internal::CaptureStdout();
    // Four channels where two are needed: the resource must go on counting as unbound.
    solver.getResource("occlusions")->setImage(managed(kBox, 4, 1.f), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(solver.isReady());
    QirTesting::setLaunchLog(true);
    // Iterating a solver that is not ready does nothing, rather than launching kernels on absent
    // images.
    solver.iterate(2);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    const ImagePtr o = managed(kBox, 2, 1.f);
    solver.getResource("occlusions")->setImage(o, 0);
    ASSERT_TRUE(solver.isReady());
    // The clearing happens in the bound image itself, so it shows through the pointer the test
    // still holds.
    ASSERT_TRUE(solver.initialise());
    EXPECT_TRUE(samplesNear(
        *o, [](int, int, int) { return 0.f; }, 0.f));
    // Logging is still on from above, so launches made by initialise are dropped before the count.
    QirTesting::clearLaunchLog();
    solver.iterate(1);
    const auto log = QirTesting::launchLog();
    // One iteration is a dual launch followed by a primal launch; the primal one is the second
    // entry.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(isLaunchOf(log[1], K::kTVPrimalOccluded.identifier()));
    EXPECT_EQ(paramOf(log[1], KP::kTau), 0.25);
    EXPECT_EQ(paramOf(log[1], KP::kLambda), 1.0);
}

// JTV ----------------------------------------------------------------------

TEST_F(JointTest, JointDualRefreshesTheOppositeFlowAndProjectsTheDual)
{
    const Work w = randomWork(kBox, 10, 4);
    // The same seeds and range as the dual images of w, drawn again because the launch overwrites
    // those.
    const ImagePtr px0 = managed(kBox, 4, randomSamples(10, -1, 1)), py0 = managed(kBox, 4, randomSamples(11, -1, 1));
    // The motion stays within 4, and so does any interpolation of it, so a pixel left at 9 would
    // be one the kernel missed.
    const ImagePtr opp = managed(kBox, 4, 9.f);
    LaunchKernel(K::kJointDual, ImageHandler{w.u.get(), opp.get(), w.px.get(), w.py.get()},
                 ParamHandler{ParamHandler::makeParam(KP::kSigma, 0.3f)});
    // Reading the motion after the launch is fine here: the dual step changes the opposite flow
    // and the dual images, not the motion.
    const Image& u = *w.u;
    EXPECT_TRUE(samplesNear(
        *opp,
        [&](int x, int y, int c) {
            // f is the first channel of the field c belongs to, and other is the same component in
            // the opposite field: 0 pairs with 2 and 1 with 3.
            const int f = c < 2 ? 0 : 2, other = c < 2 ? 2 + c : c - 2;
            // The opposite field is read where this field's own vector points, between pixels if
            // need be.
            return bilinear(u, x + at(u, x, y, f), y + at(u, x, y, f + 1), other);
        },
        1e-6f));
    // A gradient ascent step followed by projection onto the unit disc, channel by channel. P = 3
    // and R = 4 give n = 5 and so 0.6 and 0.8, while a pair shorter than 1 is kept as it is. The
    // clamped read makes the forward difference 0 in the last column or row.
    auto dual = [&](int x, int y, int c, bool first) {
        const float m = at(u, x, y, c);
        const float P = at(*px0, x, y, c) + 0.3f * (clampedRead(u, x + 1, y, c) - m);
        const float R = at(*py0, x, y, c) + 0.3f * (clampedRead(u, x, y + 1, c) - m);
        const float n = std::max(1.f, std::sqrt(P * P + R * R));
        return (first ? P : R) / n;
    };
    EXPECT_TRUE(samplesNear(
        *w.px, [&](int x, int y, int c) { return dual(x, y, c, true); }, 1e-6f));
    EXPECT_TRUE(samplesNear(
        *w.py, [&](int x, int y, int c) { return dual(x, y, c, false); }, 1e-6f));
}

TEST_F(JointTest, JointPrimalMatchesTheFormulaWithAndWithoutConsistency)
{
    // An alpha of 0 takes the opposite flow out of the update altogether and leaves the weighted
    // data term.
    for (float alpha : {0.7f, 0.f}) {
        // Displacements up to 9 px: some partners fall outside.
        const Work w = randomWork(kBox, 20, 9);
        // Seed 20 + 6 with the same reach: the motion before the launch, which partner positions
        // and the update both depend on.
        const ImagePtr u0 = managed(kBox, 4, randomSamples(26, -9, 9));
        LaunchKernel(K::kJointPrimal,
                     ImageHandler{w.px.get(), w.py.get(), w.a.get(), w.b.get(), w.o.get(), w.q.get(), w.u.get()},
                     ParamHandler{ParamHandler::makeParam(KP::kTau, 0.25f), ParamHandler::makeParam(KP::kLambda, 1.3f),
                                  ParamHandler::makeParam(KP::kAlpha, alpha)});
        EXPECT_TRUE(samplesNear(
            *w.u,
            [&](int x, int y, int c) {
                const int f = c / 2;
                const float u = at(*u0, x, y, c);
                // The partner is a whole pixel found by dropping the fraction, not by rounding or
                // interpolation. It has to come from the old motion, since w.u already holds the
                // result.
                const int qx = static_cast<int>(x + at(*u0, x, y, 2 * f)),
                          qy = static_cast<int>(y + at(*u0, x, y, 2 * f + 1));
                // The weight is this pixel's occlusion value times the partner's value for the
                // opposite field. The inside test comes first, so a partner beyond the box is not
                // read and gives 0, which switches off data and consistency terms together.
                const float weight =
                    kBox.contains(Box(qx, qy, qx + 1, qy + 1)) ? at(*w.o, x, y, f) * at(*w.o, qx, qy, 1 - f) : 0.f;
                return jointUpdateRef(u, divergenceRef(*w.px, *w.py, x, y, c), weight, at(*w.a, x, y, c),
                                      at(*w.b, x, y, c), at(*w.q, x, y, c), 1.3f, alpha, 0.25f);
            },
            2e-5f))
            << "alpha " << alpha;
    }
}

TEST_F(JointTest, PartnerPositionsTruncateTowardZeroBeforeTheInsideTest)
{
    // The box starts at 0 because that is where truncation and floor part ways: -0.5 becomes pixel
    // 0 when truncated but -1 when floored.
    const Box box(0, 0, 8, 8);
    const ImagePtr zero = managed(box, 4, 0.f), A = managed(box, 4, 1.f), B = managed(box, 4, 1.f);
    const ImagePtr o = managed(box, 2, 1.f);
    const struct {
        float reach;
        // From column 0 the targets become pixels 0, -1, 7 and 8. The box ends before 8, so the
        // first and third are inside.
        bool inside;
    } cases[] = {{-0.5f, true}, {-1.f, false}, {7.9f, true}, {8.f, false}};
    for (const auto& c : cases) {
        // The reach is set in column 0 and for one component only, so the partner stays in the
        // same row.
        const ImagePtr u = managed(box, 4, [&](int x, int, int ch) { return ch == 0 && x == 0 ? c.reach : 0.f; });
        LaunchKernel(K::kJointPrimal,
                     ImageHandler{zero.get(), zero.get(), A.get(), B.get(), o.get(), zero.get(), u.get()},
                     ParamHandler{ParamHandler::makeParam(KP::kTau, 0.25f), ParamHandler::makeParam(KP::kLambda, 1.f),
                                  ParamHandler::makeParam(KP::kAlpha, 0.f)});
        // Outside: weight 0 and no change; inside: pulled by the data term.
        EXPECT_EQ(at(*u, 0, 3, 0) != c.reach, c.inside) << "reach " << c.reach;
        // The second component starts at 0: with a weight of 1 it moves to 2 * 0.25 / 1.25 = 0.4,
        // with a weight of 0 it stays exactly 0.
        EXPECT_EQ(at(*u, 0, 3, 1) != 0.f, c.inside);
        EXPECT_NE(at(*u, 0, 3, 2), 0.f); // the other field is inside either way
    }
}

TEST_F(JointTest, JTVIteratesOnlyWhenReadyAndRefreshesEveryTenthIteration)
{
    // The arguments are lambda and then alpha, as the launch parameters checked further down
    // confirm.
    JTV solver(2.f, 0.5f);
    EXPECT_EQ(solver.alpha(), 0.5f);
    EXPECT_EQ(solver.refreshInterval(), 10);
    EXPECT_EQ(JTV().alpha(), 0.f);
    EXPECT_EQ(JTV().lambda(), 1.f);
    EXPECT_TRUE(solver.hasResource("occlusions"));
    QirTesting::setLaunchLog(true);
    // Before the estimator has bound the images: nothing runs.
    solver.setup(kBox, 1, *device);
    solver.iterate(5);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    // Without its images initialise reports failure through its return value.
    EXPECT_FALSE(solver.initialise());
    bindAll(solver, kBox);
    ASSERT_TRUE(solver.isReady());
    // Being ready is not enough to launch something: a count of 0 must leave the log empty.
    solver.iterate(0);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    solver.iterate(1);
    auto log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(isLaunchOf(log[0], K::kJointDual.identifier()));
    EXPECT_TRUE(isLaunchOf(log[1], K::kJointPrimal.identifier()));
    EXPECT_EQ(paramOf(log[0], KP::kSigma), 0.25);
    EXPECT_EQ(paramOf(log[1], KP::kLambda), 2.0);
    EXPECT_EQ(paramOf(log[1], KP::kAlpha), 0.5);
    EXPECT_EQ(paramOf(log[1], KP::kTau), 0.25);
    QirTesting::clearLaunchLog();
    // The count towards the next refresh starts afresh with each call. The single iteration above
    // would otherwise have shifted the refreshes to 9 and 19, instead of the 0, 10 and 20 expected
    // here.
    solver.iterate(25);
    log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 50u);
    for (int i = 0; i < 25; ++i) {
        // Dual launches are the even entries. Between refreshes the plain TV dual step takes the
        // place of the joint one, so the opposite flow is not worked out again.
        EXPECT_TRUE(isLaunchOf(log[2 * i], (i % 10 == 0 ? K::kJointDual : K::kTVDual).identifier())) << i;
        EXPECT_TRUE(isLaunchOf(log[2 * i + 1], K::kJointPrimal.identifier()));
    }
    // Every iteration refreshes at interval 1; below 1 means 1.
    solver.setRefreshInterval(0);
    // The interval is raised to 1 when set, so the getter already shows the value in use.
    EXPECT_EQ(solver.refreshInterval(), 1);
    QirTesting::clearLaunchLog();
    solver.iterate(3);
    log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(isLaunchOf(log[2 * i], K::kJointDual.identifier())) << i;
}

TEST_F(JointTest, JTVInitialiseClearsItsStateImages)
{
    JTV solver;
    bindAll(solver, kBox);
    // Filled with a value other than 0, as images that happened to be zero already would let a
    // missing clear go unnoticed.
    for (const ImagePtr& im : {solver.dualX(), solver.dualY(), solver.oppositeFlow()})
        Qir::ImageOps::fill(*im, 2.f);
    ASSERT_TRUE(solver.initialise());
    // Occlusions were bound as 1, so this also shows that initialise clears images the caller
    // supplied, not just the solver's own.
    for (const ImagePtr& im : {solver.dualX(), solver.dualY(), solver.oppositeFlow(), solver.getImage("motion", 0),
                               solver.getImage("occlusions", 0)})
        EXPECT_TRUE(samplesNear(
            *im, [](int, int, int) { return 0.f; }, 0.f));
}

// LLJTV --------------------------------------------------------------------

TEST_F(JointTest, SphereStepRotatesViewingDirections)
{
    // 65 columns span a full turn in 64 steps and 33 rows span half a turn in 32, so the first and
    // last columns look the same way.
    const LatLongGeometry g(65, 33);
    float ox, oy;
    // A turn of nothing must give back the position exactly, without rounding from the trip
    // through angles.
    g.sphereStep(12.5f, 7.5f, 0.f, 0.f, ox, oy);
    EXPECT_EQ(ox, 12.5f);
    EXPECT_EQ(oy, 7.5f);
    // Against the formula in double precision.
    const double pi = kPi, s = 2 * pi / 64;
    for (const auto& c :
         {std::array<float, 4>{12.5f, 7.5f, 1.f, 0.f}, std::array<float, 4>{40.5f, 20.5f, 0.f, 1.f},
          std::array<float, 4>{3.5f, 16.5f, -2.f, 3.f}, std::array<float, 4>{60.5f, 2.5f, 0.5f, -1.5f}}) {
        // Columns become longitude from 0 to 2 pi and rows the angle from the pole, from 0 to pi;
        // row position 16 is the equator.
        const double lon = c[0] * 2 * pi / 64, polar = c[1] * pi / 32;
        // Unit vector with y pointing down: the top row, at polar angle 0, looks along -y.
        const double d[3] = {-std::sin(lon) * std::sin(polar), -std::cos(polar), std::cos(lon) * std::sin(polar)};
        const double a = c[2] * s, b = c[3] * s;
        // First the turn by a about the x axis, then the turn by b about the y axis. The two do
        // not commute, so swapping them would change the expected positions.
        const double x1 = d[0], y1 = std::cos(a) * d[1] - std::sin(a) * d[2],
                     z1 = std::sin(a) * d[1] + std::cos(a) * d[2];
        const double r[3] = {std::cos(b) * x1 + std::sin(b) * z1, y1, -std::sin(b) * x1 + std::cos(b) * z1};
        // The inverse of the mapping above. With no turn, atan2 gives longitude minus pi, and
        // adding pi restores the range from 0 to 2 pi.
        const double wx = (std::atan2(r[0], -r[2]) + pi) * 64 / (2 * pi);
        const double wy = (std::atan2(r[1], std::hypot(r[0], r[2])) + pi / 2) * 32 / pi;
        g.sphereStep(c[0], c[1], c[2], c[3], ox, oy);
        // The step works in float and the reference in double, so the positions agree to a small
        // part of a pixel but not bit for bit.
        EXPECT_NEAR(ox, wx, 2e-4) << c[0] << ", " << c[1];
        EXPECT_NEAR(oy, wy, 2e-4);
    }
}

// The solver's unit turns come from a table per level size: it must hold the
// footprints of what sphereStep gives, the last row (past the pole) included.
TEST_F(JointTest, UnitTurnTablesHoldTheGeometrysSteps)
{
    const LatLongGeometry g(65, 33);
    // Forward turns serve the differences of the dual step, backward turns the divergence of the
    // primal step.
    for (const bool forward : {true, false}) {
        const auto table = K::LatLongTurns::of(g, forward);
        ASSERT_TRUE(table);
        // Compares the pointers, not the contents: a second request must hand out the same table.
        EXPECT_EQ(K::LatLongTurns::of(g, forward), table) << "made once per size";
        const float s = forward ? 1.f : -1.f;
        for (int y = 0; y < g.h; ++y)
            for (int which = 0; which < 2; ++which) {
                // For each row, turn 0 goes by the first angle of sphereStep and turn 1 by the
                // second.
                const K::LatLongTurns::Parts row = table->row(y, which);
                for (int x = 0; x < g.w; ++x) {
                    float ex, ey;
                    g.sphereStep(x + 0.5f, y + 0.5f, which == 0 ? s : 0.f, which == 0 ? 0.f : s, ex, ey);
                    // Steps work on pixel centres, half a pixel off the index. A result of 12.25
                    // is index position 11.75, hence column 11 and fraction 0.75; a result of 0.25
                    // gives column -1 with the same fraction.
                    const float qx = ex - 0.5f, qy = ey - 0.5f;
                    ASSERT_EQ(row.x0[x], static_cast<int>(std::floor(qx))) << x << ", " << y << " turn " << which;
                    ASSERT_EQ(row.y0[x], static_cast<int>(std::floor(qy))) << x << ", " << y << " turn " << which;
                    // Compared exactly, because the table stands in for sphereStep and any
                    // difference would change the samples taken with it.
                    ASSERT_EQ(row.fx[x], qx - std::floor(qx)) << x << ", " << y << " turn " << which;
                    ASSERT_EQ(row.fy[x], qy - std::floor(qy)) << x << ", " << y << " turn " << which;
                }
            }
    }
    // A level too large to table is worked out pixel by pixel.
    EXPECT_FALSE(K::LatLongTurns::of(LatLongGeometry(4096, 2048), true));
}

// A band's directions, from the grid's kept angles or, for a band that
// reaches outside the grid, its own: both what direction() gives.
TEST_F(JointTest, BandDirectionsAreTheGeometrysInsideTheGridAndBeyondIt)
{
    const LatLongGeometry g(24, 12);
    const struct {
        // left and top give the band position of the grid's own corner: with left 10, band column
        // 13 is grid column 3. The fourth band runs past the right and lower edges, the last one
        // starts before the grid.
        int x0, x1, y0, y1, left, top;
    } bands[] = {
        {0, 24, 0, 12, 0, 0}, {3, 10, 2, 5, 0, 0}, {13, 20, 7, 9, 10, 5}, {20, 30, 10, 14, 0, 0}, {-4, 2, -3, 1, 0, 0}};
    for (const auto& b : bands) {
        const BandDirections directions(g, b.x0, b.x1, b.y0, b.y1, b.left, b.top);
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                float d[3], want[3];
                directions.at(x, y, d);
                // The offset is taken off before the half pixel is added, so the direction is that
                // of the grid pixel's centre.
                g.direction(static_cast<float>(x - b.left) + 0.5f, static_cast<float>(y - b.top) + 0.5f, want);
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(d[k], want[k]) << "band from " << b.x0 << ", " << b.y0 << " at " << x << ", " << y;
            }
    }
}

TEST_F(JointTest, SphericalSampleWrapsAcrossTheRightEdge)
{
    const LatLongGeometry g(9, 5);
    // The value tells column and row apart. Position 9 is index 8.5, so the first check expects
    // half of 82 plus half of 2, which is 42. In the second, row position 4.9 would mix in row 5
    // and has to stay on row 4, giving 34.
    auto column = [](int x, int y) { return static_cast<float>(10 * x + y); };
    // Half way between column 8 and column 0 of row 2.
    EXPECT_FLOAT_EQ(sphericalSample(g, 9.f, 2.5f, column), 0.5f * column(8, 2) + 0.5f * column(0, 2));
    // The last row does not go further down.
    EXPECT_FLOAT_EQ(sphericalSample(g, 3.5f, 4.9f, column), column(3, 4));
}

// Within half a pixel left of column 0 a sample lies between column W - 2
// and column 0 (the period is W - 1), so a picture of that period samples the
// same at a position and one period further right.
TEST_F(JointTest, SphericalSampleLeftOfTheFirstColumnWrapsByThePeriod)
{
    const LatLongGeometry g(9, 5);
    // Column 8 repeats column 0, as the period of 8 columns has it.
    auto periodic = [](int x, int y) { return static_cast<float>(10 * (x % 8) + y) + (x == 3 ? 40.f : 0.f); };
    for (float px : {0.f, 0.1f, 0.25f, 0.49f}) {
        // The index position is px - 0.5, whose floor is -1, so the weight of column 0 is px +
        // 0.5. At px = 0.1 that is 0.4 * 72 + 0.6 * 2 = 30.
        const float fx = px + 0.5f;
        EXPECT_FLOAT_EQ(sphericalSample(g, px, 2.5f, periodic), (1.f - fx) * periodic(7, 2) + fx * periodic(0, 2))
            << "at " << px;
        // Adding the period costs the fraction some precision, so these two are compared with a
        // tolerance.
        EXPECT_NEAR(sphericalSample(g, px, 2.5f, periodic), sphericalSample(g, px + 8.f, 2.5f, periodic), 1e-4f)
            << "at " << px;
    }
}

TEST_F(JointTest, LatLongDualMeasuresAnglesTheShortWayAndHonoursTheRefreshFlag)
{
    // 9 columns make W - 1 = 8. The motion is zero, so the ascent adds nothing and the dual stays
    // at 6 before the projection. 6 of 8 steps is 2 the short way round, so the divisor is 2. It
    // divides the 6 itself, not the wrapped value, which gives 3.
    const Box box(0, 0, 9, 5);
    const ImagePtr u = managed(box, 4, 0.f), opp = managed(box, 4, 7.f);
    // 0.75 (W - 1) steps count as 0.25 (W - 1): the dual is divided by 2.
    const ImagePtr px = managed(box, 4, 6.f), py = managed(box, 4, 0.f);
    LaunchKernel(K::kLatLongDual, ImageHandler{u.get(), opp.get(), px.get(), py.get()},
                 ParamHandler{ParamHandler::makeParam(KP::kSigma, 0.25f), ParamHandler::makeParam(KP::kWidth, 9),
                              ParamHandler::makeParam(KP::kHeight, 5), ParamHandler::makeParam(KP::kRefresh, false)});
    EXPECT_TRUE(samplesNear(
        *px, [](int, int, int) { return 3.f; }, 1e-6f));
    // With the refresh flag off the opposite flow must come through the launch untouched.
    EXPECT_TRUE(samplesNear(
        *opp, [](int, int, int) { return 7.f; }, 0.f));
}

// The lat-long steps against the geometry's pieces, over a whole sphere.
TEST_F(JointTest, LatLongStepsMatchTheirFormulas)
{
    const Box box(0, 0, 24, 12);
    const LatLongGeometry g(24, 12);
    const Work w = randomWork(box, 40, 2);
    const Image& u = *w.u;
    // Two ways of reading past the image: flow repeats its border pixel, while dual images and
    // occlusions count as 0 there.
    auto clampedSample = [&](const Image& im, int k, float qx, float qy) {
        return sphericalSample(g, qx, qy, [&](int ix, int iy) { return clampedRead(im, ix, iy, k); });
    };
    auto zeroSample = [&](const Image& im, int k, float qx, float qy) {
        return sphericalSample(g, qx, qy, [&](int ix, int iy) { return zeroOutside(im, ix, iy, k); });
    };
    for (bool refresh : {true, false}) {
        // Separate dual images for each pass, because the launch overwrites them; those in w stay
        // as drawn for the primal step further down.
        const ImagePtr px = managed(box, 4, randomSamples(41, -1, 1)), py = managed(box, 4, randomSamples(42, -1, 1));
        const ImagePtr opp = managed(box, 4, 5.f);
        // Sigma is not passed, so the 0.25 in the reference below is the kernel's default.
        LaunchKernel(K::kLatLongDual, ImageHandler{w.u.get(), opp.get(), px.get(), py.get()},
                     ParamHandler{ParamHandler::makeParam(KP::kWidth, 24), ParamHandler::makeParam(KP::kHeight, 12),
                                  ParamHandler::makeParam(KP::kRefresh, refresh)});
        EXPECT_TRUE(samplesNear(
            *opp,
            [&](int x, int y, int c) {
                if (!refresh)
                    return 5.f;
                const int f = c < 2 ? 0 : 2, other = c < 2 ? 2 + c : c - 2;
                float qx, qy;
                g.sphereStep(x + 0.5f, y + 0.5f, at(u, x, y, f), at(u, x, y, f + 1), qx, qy);
                return clampedSample(u, other, qx, qy);
            },
            1e-5f));
        // The same ascent and projection as in the flat case, but the right and lower neighbours
        // are replaced by the positions one unit turn away, which generally fall between pixels.
        auto dual = [&](int x, int y, int c, bool first) {
            float ax, ay, bx, by;
            g.sphereStep(x + 0.5f, y + 0.5f, 1, 0, ax, ay);
            g.sphereStep(x + 0.5f, y + 0.5f, 0, 1, bx, by);
            const float m = at(u, x, y, c);
            // The sampler gives the same value for the same seed and position, so it can be asked
            // for the old dual value directly.
            const float P = randomSamples(41, -1, 1)(x, y, c) + 0.25f * (clampedSample(u, c, ax, ay) - m);
            const float R = randomSamples(42, -1, 1)(x, y, c) + 0.25f * (clampedSample(u, c, bx, by) - m);
            // The length is measured with each component taken the short way round, and the
            // division is then applied to the unwrapped values.
            const float n = std::max(1.f, std::hypot(g.wrappedSteps(P), g.wrappedSteps(R)));
            return (first ? P : R) / n;
        };
        EXPECT_TRUE(samplesNear(
            *px, [&](int x, int y, int c) { return dual(x, y, c, true); }, 1e-5f));
        EXPECT_TRUE(samplesNear(
            *py, [&](int x, int y, int c) { return dual(x, y, c, false); }, 1e-5f));
    }
    // Seed 40 + 6: the motion as it was before the primal launch. The dual launches above only
    // read it.
    const ImagePtr u0 = managed(box, 4, randomSamples(46, -2, 2));
    LaunchKernel(K::kLatLongPrimal,
                 ImageHandler{w.px.get(), w.py.get(), w.a.get(), w.b.get(), w.o.get(), w.q.get(), w.u.get()},
                 ParamHandler{ParamHandler::makeParam(KP::kTau, 0.25f), ParamHandler::makeParam(KP::kLambda, 1.2f),
                              ParamHandler::makeParam(KP::kAlpha, 0.6f), ParamHandler::makeParam(KP::kWidth, 24),
                              ParamHandler::makeParam(KP::kHeight, 12)});
    EXPECT_TRUE(samplesNear(
        *w.u,
        [&](int x, int y, int c) {
            const int f = c / 2;
            float bx, by, cx, cy, qx, qy;
            // Backward unit turns, the counterpart of the forward turns in the dual step.
            g.sphereStep(x + 0.5f, y + 0.5f, -1, 0, bx, by);
            g.sphereStep(x + 0.5f, y + 0.5f, 0, -1, cx, cy);
            const float div = (at(*w.px, x, y, c) - zeroSample(*w.px, c, bx, by)) +
                              (at(*w.py, x, y, c) - zeroSample(*w.py, c, cx, cy));
            g.sphereStep(x + 0.5f, y + 0.5f, at(*u0, x, y, 2 * f), at(*u0, x, y, 2 * f + 1), qx, qy);
            // Here the partner's occlusion value is interpolated on the sphere, whereas the flat
            // step takes a single truncated pixel.
            const float weight = at(*w.o, x, y, f) * zeroSample(*w.o, 1 - f, qx, qy);
            return jointUpdateRef(at(*u0, x, y, c), div, weight, at(*w.a, x, y, c), at(*w.b, x, y, c),
                                  at(*w.q, x, y, c), 1.2f, 0.6f, 0.25f);
        },
        5e-5f));
}

// Fields so far round that most turns leave the polynomial sine and cosine's
// range: the refresh takes those partners by the geometry's own steps.
TEST_F(JointTest, LatLongRefreshTakesFarTurnsByTheGeometry)
{
    const Box box(0, 0, 24, 12);
    const LatLongGeometry g(24, 12);
    const float reach = 3e5f;
    // Guards the test itself: if kFastTurn grew, or the reach shrank, the turns would no longer
    // leave the fast range and the comparison would prove nothing.
    ASSERT_GT(reach * g.step, 4 * Qir::NumericalOptimisation::Motion::kFastTurn);
    const ImagePtr u = managed(box, 4, randomSamples(50, -reach, reach)), opp = managed(box, 4, 0.f);
    const ImagePtr px = managed(box, 4, 0.f), py = managed(box, 4, 0.f);
    // No refresh flag is passed, so this also relies on the kernel refreshing by default.
    LaunchKernel(K::kLatLongDual, ImageHandler{u.get(), opp.get(), px.get(), py.get()},
                 ParamHandler{ParamHandler::makeParam(KP::kWidth, 24), ParamHandler::makeParam(KP::kHeight, 12)});
    EXPECT_TRUE(samplesNear(
        *opp,
        [&](int x, int y, int c) {
            const int f = c < 2 ? 0 : 2, other = c < 2 ? 2 + c : c - 2;
            float qx, qy;
            g.sphereStep(x + 0.5f, y + 0.5f, at(*u, x, y, f), at(*u, x, y, f + 1), qx, qy);
            return sphericalSample(g, qx, qy, [&](int ix, int iy) { return clampedRead(*u, ix, iy, other); });
        },
        0.f));
}

TEST_F(JointTest, LLJTVPassesTheWorkingBoxSizeAndTheRefreshFlag)
{
    // Weights unlike the kernels' defaults (lambda 50, alpha 1, tau 1).
    LLJTV solver(1.5f, 0.5f);
    QirTesting::setLaunchLog(true);
    solver.setup(Box(0, 0, 40, 20), 1, *device);
    // Set up but without images bound, so nothing may be launched.
    solver.iterate(3);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    bindAll(solver, Box(0, 0, 40, 20));
    // A box of one column has no lat-long geometry.
    solver.workingBox = Box(0, 0, 1, 16);
    // With one column W - 1 is 0 and there is no angle per column to divide by, so the solver has
    // to skip the iterations.
    solver.iterate(2);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    // Smaller than the 40 by 20 images, so the sizes in the launches show whether the solver
    // passes its working box or the image size.
    solver.workingBox = Box(0, 0, 32, 16);
    solver.iterate(12);
    const auto log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 24u);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(isLaunchOf(log[2 * i], K::kLatLongDual.identifier()));
        EXPECT_TRUE(isLaunchOf(log[2 * i + 1], K::kLatLongPrimal.identifier()));
        // Unlike JTV, the same dual kernel runs every time and the flag alone says whether the
        // opposite flow is renewed.
        EXPECT_EQ(paramOf(log[2 * i], KP::kRefresh), i % 10 == 0 ? 1.0 : 0.0) << i;
        EXPECT_EQ(paramOf(log[2 * i], KP::kWidth), 32.0);
        EXPECT_EQ(paramOf(log[2 * i + 1], KP::kHeight), 16.0);
        EXPECT_EQ(paramOf(log[2 * i + 1], KP::kTau), 0.25);
        // Every parameter of both launches, against the kernels' own
        // defaults (sigma 0.25, W 2048, H 1024, lambda 50, alpha 1, tau 1).
        const struct {
            // Offset within an iteration's pair: 0 is the dual launch, 1 the primal.
            int launch;
            const char* name;
            double value;
        } passed[] = {{0, KP::kSigma, 0.25}, {0, KP::kWidth, 32},  {0, KP::kHeight, 16},
                      {1, KP::kLambda, 1.5}, {1, KP::kAlpha, 0.5}, {1, KP::kTau, 0.25},
                      {1, KP::kWidth, 32},   {1, KP::kHeight, 16}, {1, KP::kTheta, 1}};
        for (const auto& p : passed)
            EXPECT_EQ(paramOf(log[2 * i + p.launch], p.name), p.value) << p.name << " of launch " << p.launch;
    }
}

// The estimator's work images are views over a level's box inside images of
// the finest level's size; the steps keep their reads per level size and row
// stride. Such views must give the bits that images of the level's own size
// give, every iteration, refreshed or not, both ways round the table.
TEST_F(JointTest, LatLongStepsGiveTheSameBitsInViewsOfWiderImages)
{
    // Rows of 47 pixels against 30, so the same box position lies at a different memory offset in
    // the two sets.
    const Box box(0, 0, 30, 15), wide(0, 0, 47, 21);
    const ParamHandler geometry{ParamHandler::makeParam(KP::kWidth, 30), ParamHandler::makeParam(KP::kHeight, 15)};
    auto inWide = [&](const ImagePtr& own) {
        // Values outside the box that no read of it may take.
        const ImagePtr parent = managed(wide, own->components(), 1e6f);
        const ImagePtr view = Qir::ImageMemory::MemoryManager::allocateSubImage(parent, box);
        for (int c = 0; c < own->components(); ++c)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    at(*view, x, y, c) = at(*own, x, y, c);
        return view;
    };
    // Compares the bytes of each float, so 0 and -0 count as different, which a plain == would let
    // pass.
    auto sameBits = [&](const Image& a, const Image& b) {
        for (int c = 0; c < a.components(); ++c)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    if (std::memcmp(&at(a, x, y, c), &at(b, x, y, c), sizeof(float)) != 0)
                        return false;
        return true;
    };
    const Work own = randomWork(box, 70, 3);
    // Filled by position, in the order in which Work declares its members.
    const Work wider{inWide(own.px), inWide(own.py), inWide(own.a), inWide(own.b),
                     inWide(own.o),  inWide(own.q),  inWide(own.u)};
    ASSERT_NE(wider.u->box(), Box()) << "a view over the box";
    const ImagePtr oppOwn = managed(box, 4, 0.f), oppWide = inWide(oppOwn);
    // The middle round goes without a refresh and so works from the opposite flow of the first.
    // Both sets take turns within every round, so the steps have to switch between row strides
    // each time.
    for (int i = 0; i < 3; ++i)
        for (const auto& pair : {std::make_pair(&own, oppOwn), std::make_pair(&wider, oppWide)}) {
            const Work& w = *pair.first;
            // Each round starts from the images the previous one left, so a single differing bit
            // is carried on into the final comparison.
            LaunchKernel(K::kLatLongDual, ImageHandler{w.u.get(), pair.second.get(), w.px.get(), w.py.get()},
                         ParamHandler{ParamHandler::makeParam(KP::kWidth, 30), ParamHandler::makeParam(KP::kHeight, 15),
                                      ParamHandler::makeParam(KP::kRefresh, i != 1)});
            LaunchKernel(
                K::kLatLongPrimal,
                ImageHandler{w.px.get(), w.py.get(), w.a.get(), w.b.get(), w.o.get(), pair.second.get(), w.u.get()},
                geometry);
        }
    EXPECT_TRUE(sameBits(*own.u, *wider.u));
    EXPECT_TRUE(sameBits(*own.px, *wider.px));
    EXPECT_TRUE(sameBits(*own.py, *wider.py));
    EXPECT_TRUE(sameBits(*oppOwn, *oppWide));
}

TEST_F(JointTest, JointStepsDoNotDependOnTheThreadCount)
{
    const Box big(0, 0, 256, 160);
    // Draws all images again from the same seeds, so both runs start alike and only the thread
    // count differs.
    auto run = [&]() {
        const Work w = randomWork(big, 60, 3);
        const ImagePtr opp = managed(big, 4, 0.f);
        const ParamHandler geometry{ParamHandler::makeParam(KP::kWidth, 256),
                                    ParamHandler::makeParam(KP::kHeight, 160)};
        for (int i = 0; i < 2; ++i) {
            LaunchKernel(K::kJointDual, ImageHandler{w.u.get(), opp.get(), w.px.get(), w.py.get()});
            LaunchKernel(K::kJointPrimal,
                         ImageHandler{w.px.get(), w.py.get(), w.a.get(), w.b.get(), w.o.get(), opp.get(), w.u.get()});
            // The lat-long steps go on from the images the flat steps have just written, so a
            // difference in any of the four kernels can reach the images returned.
            LaunchKernel(K::kLatLongDual, ImageHandler{w.u.get(), opp.get(), w.px.get(), w.py.get()}, geometry);
            LaunchKernel(K::kLatLongPrimal,
                         ImageHandler{w.px.get(), w.py.get(), w.a.get(), w.b.get(), w.o.get(), opp.get(), w.u.get()},
                         geometry);
        }
        // The opposite flow is returned as well, since it too is written by the dual steps.
        return std::vector<ImagePtr>{w.u, w.px, w.py, opp};
    };
    QirTesting::setCpuThreads(1);
    const auto one = run();
    QirTesting::setCpuThreads(4);
    const auto several = run();
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_TRUE(sameBytes(*one[i], *several[i])) << "image " << i;
}

} // namespace
