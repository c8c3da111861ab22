// The 256-bit forms of the motion kernels' row loops against the baseline
// loops: the same bits for every kernel that has them, on random fields
// (gathers, clamped corners, partners outside) and on smooth ones (corners
// side by side), on boxes whose rows are no whole number of steps (a whole
// estimate: JTVEstimator_test.cpp).

#include "MotionTestSupport.h"

#include <cmath>
#include <cstring>

#include "Motion/qirMotionKernels.h"
#include "../src/kernels/WideRows.h"

namespace {

using namespace motiontest;
namespace K = Qir::MotionKernels;
namespace KP = Qir::MotionKernels::Params;

// Restores the wide forms on every exit.
struct WideRows {
    explicit WideRows(bool on) { K::wideRowsOn().store(on); }
    ~WideRows() { K::wideRowsOn().store(true); }
};

class WideRowsTest : public MotionTest {
protected:
    void SetUp() override
    {
        MotionTest::SetUp();
        if (!K::wideRowsRun())
            GTEST_SKIP() << "the machine runs the baseline loops only";
    }
};

// A copy of an image's samples on the same box.
ImagePtr copyOf(const Image& im)
{
    return managed(im.box(), im.components(), [&](int x, int y, int c) { return at(im, x, y, c); });
}

// Runs `launch` on fresh copies of `inputs`, with the wide forms and then
// without; every image must end with the same bytes.
void expectSameBits(const std::vector<ImagePtr>& inputs,
                    const std::function<void(const std::vector<ImagePtr>&)>& launch, const std::string& what)
{
    std::vector<ImagePtr> wide, plain;
    for (const ImagePtr& im : inputs) {
        wide.push_back(copyOf(*im));
        plain.push_back(copyOf(*im));
    }
    {
        const WideRows on(true);
        launch(wide);
    }
    {
        const WideRows off(false);
        launch(plain);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_TRUE(sameBytes(*wide[i], *plain[i])) << what << ", image " << i;
}

// Fields of every kind: random displacements up to reach, a constant
// displacement (corners and partners side by side along rows), and whole
// displacements with noise.
struct FieldCase {
    const char* name;
    Sample field;
};

std::vector<FieldCase> fields()
{
    return {{"random", randomSamples(31, -9, 9)},
            {"smooth", [](int, int, int c) { return c % 2 == 0 ? (c == 0 ? 2.3f : -2.3f) : 0.6f; }},
            {"outside", randomSamples(32, -40, 40)},
            // Whole displacements give or take a little: floors one apart
            // within a step, read from neighbouring columns and rows.
            {"near whole", [](int x, int y, int c) {
                 const float whole = c == 0 ? -3.f : (c == 2 ? 3.f : 0.f);
                 return whole + randomSamples(39, -0.05f, 0.05f)(x, y, c);
             }}};
}

// Rows of 45 columns: five whole steps and a rest; the box starts off the origin.
const Box kOdd(3, 2, 48, 29);

// The joint dual step on u, opp, px and py, wide and plain.
void expectJointDualSameBits(const ImagePtr& u, const ImagePtr& opp, const ImagePtr& px, const ImagePtr& py,
                             const std::string& what)
{
    expectSameBits(
        {u, opp, px, py},
        [](const std::vector<ImagePtr>& im) {
            LaunchKernel(K::kJointDual, ImageHandler{im[0].get(), im[1].get(), im[2].get(), im[3].get()},
                         ParamHandler{ParamHandler::makeParam(KP::kSigma, 0.3f)});
        },
        "joint dual, " + what);
}

// The joint primal step on px, py, A, b, occlusions, oppositeFlow and
// motion, wide and plain.
void expectJointPrimalSameBits(const std::vector<ImagePtr>& inputs, const std::string& what)
{
    expectSameBits(
        inputs,
        [](const std::vector<ImagePtr>& im) {
            LaunchKernel(
                K::kJointPrimal,
                ImageHandler{im[0].get(), im[1].get(), im[2].get(), im[3].get(), im[4].get(), im[5].get(), im[6].get()},
                ParamHandler{ParamHandler::makeParam(KP::kTau, 0.5f), ParamHandler::makeParam(KP::kLambda, 1.3f),
                             ParamHandler::makeParam(KP::kAlpha, 0.7f)});
        },
        "joint primal, " + what);
}

TEST_F(WideRowsTest, JointStepsGiveTheSameBits)
{
    for (const FieldCase& f : fields()) {
        const ImagePtr u = managed(kOdd, 4, f.field), opp = managed(kOdd, 4, 0.f);
        const ImagePtr px = managed(kOdd, 4, randomSamples(33, -1.5f, 1.5f)),
                       py = managed(kOdd, 4, randomSamples(34, -1.5f, 1.5f));
        expectJointDualSameBits(u, opp, px, py, f.name);
        const ImagePtr a = managed(kOdd, 4, randomSamples(35, 0, 2)), b = managed(kOdd, 4, randomSamples(36, -2, 2));
        const ImagePtr q = managed(kOdd, 4, randomSamples(38, -3, 3));
        // Visibility on the motion's box, and on another one, wider and
        // ending above the motion's last rows: partners inside either box
        // alone weigh nothing.
        for (const Box& visible : {kOdd, Box(0, 0, 53, 24)}) {
            const ImagePtr o = managed(visible, 2, randomSamples(37, 0, 1));
            expectJointPrimalSameBits({px, py, a, b, o, q, u},
                                      std::string(f.name) + (visible == kOdd ? "" : ", visibility on another box"));
        }
    }
}

// Rows of 1024 samples, 4 KiB apart (a power-of-two plane of a caller's):
// the fused passes hold there too.
TEST_F(WideRowsTest, JointStepsGiveTheSameBitsOnRowsOf4KiB)
{
    const Box rows(0, 0, 1024, 3);
    for (const FieldCase& f : fields()) {
        const ImagePtr u = managed(rows, 4, f.field);
        const ImagePtr px = managed(rows, 4, randomSamples(33, -1.5f, 1.5f)),
                       py = managed(rows, 4, randomSamples(34, -1.5f, 1.5f));
        expectJointDualSameBits(u, managed(rows, 4, 0.f), px, py, f.name);
        expectJointPrimalSameBits(
            {px, py, managed(rows, 4, randomSamples(35, 0, 2)), managed(rows, 4, randomSamples(36, -2, 2)),
             managed(rows, 2, randomSamples(37, 0, 1)), managed(rows, 4, randomSamples(38, -3, 3)), u},
            f.name);
    }
}

TEST_F(WideRowsTest, TVDualGivesTheSameBitsSaturatedOrNot)
{
    // Small steps leave every norm under 1 (no division); large ones do not.
    for (float sigma : {0.01f, 0.3f, 5.f}) {
        const ImagePtr u = managed(kOdd, 4, randomSamples(41, -3, 3));
        const ImagePtr px = managed(kOdd, 4, randomSamples(42, -0.4f, 0.4f)),
                       py = managed(kOdd, 4, randomSamples(43, -0.4f, 0.4f));
        expectSameBits(
            {u, px, py},
            [sigma](const std::vector<ImagePtr>& im) {
                LaunchKernel(K::kTVDual, ImageHandler{im[0].get(), im[1].get(), im[2].get()},
                             ParamHandler{ParamHandler::makeParam(KP::kSigma, sigma)});
            },
            "TV dual, sigma " + std::to_string(sigma));
    }
}

TEST_F(WideRowsTest, PairWarpAndDataTermGiveTheSameBits)
{
    for (const FieldCase& f : fields()) {
        const ImagePtr first = managed(kOdd, 1, randomSamples(51, 0, 1)),
                       second = managed(kOdd, 1, randomSamples(52, 0, 1));
        const ImagePtr v = managed(kOdd, 4, f.field), warped = managed(kOdd, 2, 0.f);
        expectSameBits(
            {first, second, v, warped},
            [](const std::vector<ImagePtr>& im) {
                LaunchKernel(K::kPairWarp, ImageHandler{im[0].get(), im[1].get(), im[2].get(), im[3].get()});
            },
            std::string("pair warp, ") + f.name);
        const ImagePtr a = managed(kOdd, 4, 0.f), b = managed(kOdd, 4, 0.f);
        for (int field = 0; field < 2; ++field)
            expectSameBits(
                {warped, field == 0 ? second : first, v, a, b},
                [field](const std::vector<ImagePtr>& im) {
                    LaunchKernel(K::kDataTerm,
                                 ImageHandler{im[0].get(), im[1].get(), im[2].get(), im[3].get(), im[4].get()},
                                 ParamHandler{ParamHandler::makeParam(KP::kRadius, 2),
                                              ParamHandler::makeParam(KP::kField, field)});
                },
                std::string("data term, ") + f.name + ", field " + std::to_string(field));
    }
}

// expWide of the eight floats from x into out.
__attribute__((target("avx2"))) void expEight(const float* x, float* out)
{
    _mm256_storeu_ps(out, K::expWide(_mm256_loadu_ps(x)));
}

// Every 7th float of [-18, 0] and both ends, each lane of a step a
// different float; a check of all 1.1e9 of them agreed too.
TEST_F(WideRowsTest, VectorExponentialIsTheLibrarysOverItsRange)
{
    const std::uint32_t first = 0x80000000u, last = 0xC1900000u; // -0 .. -18
    float x[8], got[8];
    long differing = 0;
    auto check = [&](int lanes) {
        expEight(x, got);
        for (int i = 0; i < lanes; ++i) {
            const float want = std::exp(x[i]);
            if (std::memcmp(&want, &got[i], sizeof want) != 0 && ++differing <= 5)
                ADD_FAILURE() << std::hexfloat << "exp(" << x[i] << "): " << got[i] << ", library " << want;
        }
    };
    int lanes = 0;
    for (std::uint64_t u = first; u <= last; u += 7) {
        const std::uint32_t bits = static_cast<std::uint32_t>(u);
        std::memcpy(&x[lanes++], &bits, sizeof bits);
        if (lanes == 8) {
            check(8);
            lanes = 0;
        }
    }
    for (float v : {0.f, -0.f, -18.f, -1e-45f, -1e-30f, -0.5f, -1.f, -17.999998f}) {
        x[lanes++] = v;
        if (lanes == 8) {
            check(8);
            lanes = 0;
        }
    }
    for (int i = lanes; i < 8; ++i)
        x[i] = -1.f;
    check(lanes);
    EXPECT_EQ(differing, 0);
}

// Targets of faint texture, from none to well above the saturation of the
// confidence, and flat patches: exponents over the whole of [-18, 0] and
// below, in steps of both kinds and mixed; rows of whole steps and not, and
// inputs on the output's box and on a smaller one (rows padded at its edges).
TEST_F(WideRowsTest, DataTermConfidencesGiveTheSameBits)
{
    const Sample noise = randomSamples(57, -1, 1);
    auto faint = [&](int x, int y, int) {
        if (x >= 40 && x < 52)
            return 0.375f;
        return 0.5f + 0.0015f * static_cast<float>((x * 7 + y * 3) % 29) * noise(x, y, 0);
    };
    // A target spoiled by a NaN (its windows' variances clamp to 0) and by
    // samples whose squares overflow (infinite variances).
    auto spoiled = [&](int x, int y, int ch) {
        if (x == 20 && y == 10)
            return std::nanf("");
        return (x == 60 || x == 33) && y == 15 ? 3e19f : faint(x, y, ch);
    };
    const struct {
        Box output, inputs;
        bool spoilt;
    } cases[] = {{Box(1, 2, 71, 24), Box(1, 2, 71, 24), false},
                 {Box(1, 2, 74, 24), Box(1, 2, 74, 24), false},
                 {Box(1, 2, 74, 24), Box(4, 3, 66, 22), false},
                 {Box(1, 2, 74, 24), Box(1, 2, 74, 24), true}};
    for (const auto& c : cases) {
        const ImagePtr target = c.spoilt ? managed(c.inputs, 1, spoiled) : managed(c.inputs, 1, faint);
        const ImagePtr warped = managed(c.inputs, 2, [&](int x, int y, int ch) { return faint(x + 1 - ch, y, 0); });
        const ImagePtr v = managed(c.output, 4, randomSamples(58, -1, 1));
        for (int field = 0; field < 2; ++field)
            expectSameBits(
                {warped, target, v, managed(c.output, 4, 0.f), managed(c.output, 4, 0.f)},
                [field](const std::vector<ImagePtr>& im) {
                    LaunchKernel(K::kDataTerm,
                                 ImageHandler{im[0].get(), im[1].get(), im[2].get(), im[3].get(), im[4].get()},
                                 ParamHandler{ParamHandler::makeParam(KP::kRadius, 2),
                                              ParamHandler::makeParam(KP::kField, field)});
                },
                std::string(c.spoilt ? "spoilt " : "") + "faint texture, width " + std::to_string(c.output.width()) +
                    ", inputs " + std::to_string(c.inputs.width()) + " wide, field " + std::to_string(field));
    }
}

} // namespace
