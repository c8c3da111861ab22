// The pair warp and the two data-term kernels against references written
// from their formulas, on small boxes off the origin, and their results on
// one thread and on several.

#include "MotionTestSupport.h"

#include <algorithm>

#include "Motion/qirMotionKernels.h"

namespace {

using namespace motiontest;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchKernel;
using Qir::JIT::ParamHandler;
namespace K = Qir::MotionKernels;

// The model of field k at (x, y): A and B in channels 2k, 2k + 1, as
// {A0, A1, B0, B1}. With masks, samples count only when both are > 0.9.
std::array<float, 4> dataTermRef(const Image& W, const Image& T, const Image& M, const Image* WM, const Image* TM,
                                 const Box& box, int r, int k, int x, int y, float fraction = 0.7f)
{
    const std::array<float, 4> zero{0, 0, 0, 0};
    if (!(x > box.x0 + r && x < box.x1 - r - 1 && y > box.y0 + r && y < box.y1 - r - 1))
        return zero;
    const int N = (2 * r + 1) * (2 * r + 1);
    const float minimum = static_cast<float>(static_cast<int>(static_cast<float>(N) * fraction));
    // Offsets by name: centre, +x, +y, -x, -y.
    const int offsets[5][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    float cost[5], vbOf[5];
    for (int d = 0; d < 5; ++d) {
        float sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
        for (int j = -r; j <= r; ++j)
            for (int i = -r; i <= r; ++i) {
                const int wx = x + i + offsets[d][0], wy = y + j + offsets[d][1];
                if (WM && !(clampedRead(*WM, wx, wy, k) > 0.9f && clampedRead(*TM, x + i, y + j, 0) > 0.9f))
                    continue;
                const float a = clampedRead(W, wx, wy, k), b = clampedRead(T, x + i, y + j, 0);
                sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, n += 1;
            }
        if (WM && n < minimum)
            return zero;
        const float inv = WM ? 1.f / std::max(1.f, n) : 1.f / static_cast<float>(N);
        const float ma = inv * sa, mb = inv * sb;
        const float va = std::max(inv * saa - ma * ma, 0.f), vb = std::max(inv * sbb - mb * mb, 0.f);
        cost[d] = std::min(std::max(1.f - (inv * sab - ma * mb) / (std::sqrt(va * vb) + 4e-37f), 0.f), 1.f);
        vbOf[d] = vb;
    }
    // The masked kernel takes the confidence from its first offset, -y.
    const float vb = WM ? vbOf[4] : vbOf[0];
    const float w = 1.f - std::exp(-3.33f * std::sqrt(vb) / (0.05f * 0.05f));
    const float gx = 0.5f * (cost[1] - cost[3]) * w, gy = 0.5f * (cost[2] - cost[4]) * w;
    const float hx = std::max((cost[1] + cost[3] - 2 * cost[0]) * w, 0.001f);
    const float hy = std::max((cost[2] + cost[4] - 2 * cost[0]) * w, 0.001f);
    return {hx, hy, hx * at(M, x, y, 2 * k) - gx, hy * at(M, x, y, 2 * k + 1) - gy};
}

class DataTermKernelTest : public MotionTest {
protected:
    // Runs the data term for field k into fresh A, B (filled with 7).
    std::pair<ImagePtr, ImagePtr> runDataTerm(const ImagePtr& W, const ImagePtr& T, const ImagePtr& M, int r, int k,
                                              const ImagePtr& WM = nullptr, const ImagePtr& TM = nullptr)
    {
        ImagePtr A = managed(M->box(), 4, 7.f), B = managed(M->box(), 4, 7.f);
        const ParamHandler params{ParamHandler::makeParam(K::Params::kRadius, r),
                                  ParamHandler::makeParam(K::Params::kField, k)};
        if (WM)
            LaunchKernel(K::kMaskedDataTerm,
                         ImageHandler{W.get(), WM.get(), T.get(), TM.get(), M.get(), A.get(), B.get()}, params);
        else
            LaunchKernel(K::kDataTerm, ImageHandler{W.get(), T.get(), M.get(), A.get(), B.get()}, params);
        return {A, B};
    }

    void expectMatchesReference(const ImagePtr& W, const ImagePtr& T, const ImagePtr& M, int r, int k,
                                const ImagePtr& WM = nullptr, const ImagePtr& TM = nullptr, float tolerance = 2e-4f)
    {
        const auto [A, B] = runDataTerm(W, T, M, r, k, WM, TM);
        const Box box = M->box();
        auto ref = [&](int x, int y, int c) {
            const auto m = dataTermRef(*W, *T, *M, WM.get(), TM.get(), box, r, k, x, y);
            return c / 2 == k ? m[c % 2] : 7.f;
        };
        auto refB = [&](int x, int y, int c) {
            const auto m = dataTermRef(*W, *T, *M, WM.get(), TM.get(), box, r, k, x, y);
            return c / 2 == k ? m[2 + c % 2] : 7.f;
        };
        EXPECT_TRUE(samplesNear(*A, ref, tolerance)) << "A, r = " << r << ", field " << k;
        EXPECT_TRUE(samplesNear(*B, refB, tolerance)) << "B, r = " << r << ", field " << k;
    }

    struct RowCase {
        Box output, inputs;
        int r, field;
    };

    // Each case against the reference: T random, W near T shifted, on the
    // inputs' box; with masks, both masks mostly valid with holes and values
    // of exactly 0.9 (holeRate of the samples each).
    void expectRowCases(const std::vector<RowCase>& cases, bool masked, float tolerance, float holeRate = 0.08f)
    {
        for (const RowCase& c : cases) {
            const Sample t = randomSamples(70, 0, 1);
            const ImagePtr T = managed(c.inputs, 1, t);
            const ImagePtr W = managed(
                c.inputs, 2, [&](int x, int y, int ch) { return 0.5f * t(x + 1, y, 0) + 0.5f * t(x, y, ch + 2); });
            const ImagePtr M = managed(c.output, 4, randomSamples(71, -1, 1));
            const Sample holes = randomSamples(72, 0, 1);
            auto mask = [&](int x, int y, int ch) {
                const float h = holes(x, y, ch);
                return h < holeRate ? 0.f : (h < 1.5f * holeRate ? 0.9f : 1.f);
            };
            const ImagePtr WM = masked ? managed(c.inputs, 2, mask) : nullptr;
            const ImagePtr TM =
                masked ? managed(c.inputs, 1, [&](int x, int y, int) { return mask(y, x, 2); }) : nullptr;
            SCOPED_TRACE("case r = " + std::to_string(c.r) + ", width " + std::to_string(c.output.width()));
            expectMatchesReference(W, T, M, c.r, c.field, WM, TM, tolerance);
        }
    }
};

const Box kBox(5, 3, 24, 19);

TEST_F(DataTermKernelTest, PairWarpSamplesBothImagesBilinearlyWithClampedEdges)
{
    const ImagePtr i0 = managed(kBox, 1, randomSamples(1, 0, 1)), i1 = managed(kBox, 1, randomSamples(2, 0, 1));
    // Vectors up to 12 pixels: many reach beyond the box.
    const ImagePtr m = managed(kBox, 4, randomSamples(3, -12, 12));
    const ImagePtr o = managed(kBox, 4, 7.f);
    LaunchKernel(K::kPairWarp, ImageHandler{i0.get(), i1.get(), m.get(), o.get()});
    EXPECT_TRUE(samplesNear(
        *o,
        [&](int x, int y, int c) {
            if (c >= 2)
                return 7.f; // further channels are not written
            const Image& src = c == 0 ? *i0 : *i1;
            return bilinear(src, x + at(*m, x, y, 2 * c), y + at(*m, x, y, 2 * c + 1), 0);
        },
        1e-6f));
    // Far outside: the clamped edge pixel.
    const ImagePtr far = managed(kBox, 4, [](int, int, int c) { return c == 0 ? 100.f : (c == 2 ? -100.f : 0.f); });
    const ImagePtr o2 = managed(kBox, 2, 0.f);
    LaunchKernel(K::kPairWarp, ImageHandler{i0.get(), i1.get(), far.get(), o2.get()});
    EXPECT_EQ(at(*o2, 10, 7, 0), at(*i0, kBox.x1 - 1, 7));
    EXPECT_EQ(at(*o2, 10, 7, 1), at(*i1, kBox.x0, 7));
}

TEST_F(DataTermKernelTest, DataTermMatchesTheFormulaForBothFieldsAndRadii)
{
    const struct {
        int wChannels, tChannels, r, field;
    } cases[] = {{2, 1, 2, 0}, {2, 1, 2, 1}, {4, 4, 1, 0}, {4, 1, 3, 1}};
    for (const auto& c : cases) {
        // W close to T shifted, so that costs spread over [0, 1] and beyond.
        const Sample t = randomSamples(10, 0, 1);
        const ImagePtr T = managed(kBox, c.tChannels, t);
        const ImagePtr W = managed(kBox, c.wChannels, [&](int x, int y, int ch) {
            return 0.7f * t(x + 1, y, 0) + 0.3f * randomSamples(11, 0, 1)(x, y, ch);
        });
        const ImagePtr M = managed(kBox, 4, randomSamples(12, -2, 2));
        expectMatchesReference(W, T, M, c.r, c.field);
    }
}

// Rows long enough for the widest blocks of pixels and their remainders,
// and inputs on boxes smaller than the output's (rows padded by the clamped
// edge rule): the same sums in the same order as the formula, so the same
// bits.
TEST_F(DataTermKernelTest, DataTermMatchesTheFormulaExactlyOnLongRowsAndSmallerInputs)
{
    std::vector<RowCase> cases;
    for (int width : {46, 53, 60, 70, 81})
        for (int field : {0, 1}) {
            const Box output(1, 2, 1 + width, 16);
            // Field 1 reads inputs on a smaller box.
            cases.push_back({output, field ? Box(4, 3, width - 3, 14) : output, width == 60 ? 3 : 2, field});
        }
    expectRowCases(cases, false, 0.f);
    // Faint texture at the left, strong at the right: confidences from 0 to
    // the saturated 1.
    const Box box(0, 0, 64, 12);
    const Sample noise = randomSamples(83, -1, 1);
    const ImagePtr T =
        managed(box, 1, [&](int x, int y, int) { return 0.5f + (0.0005f + 0.002f * x) * noise(x, y, 0); });
    const ImagePtr W = managed(box, 2, [&](int x, int y, int ch) { return at(*T, std::min(x + ch, 63), y); });
    const ImagePtr M = managed(box, 4, randomSamples(84, -1, 1));
    for (int field : {0, 1})
        expectMatchesReference(W, T, M, 2, field, nullptr, nullptr, 0.f);
}

TEST_F(DataTermKernelTest, OuterRowsAndColumnsGetZerosForRadiusTwo)
{
    const ImagePtr T = managed(kBox, 1, randomSamples(20, 0, 1)), W = managed(kBox, 2, randomSamples(21, 0, 1));
    const ImagePtr M = managed(kBox, 4, 0.5f);
    const auto [A, B] = runDataTerm(W, T, M, 2, 0);
    for (int y = kBox.y0; y < kBox.y1; ++y)
        for (int x = kBox.x0; x < kBox.x1; ++x) {
            const bool outer = x < kBox.x0 + 3 || x >= kBox.x1 - 3 || y < kBox.y0 + 3 || y >= kBox.y1 - 3;
            EXPECT_EQ(at(*A, x, y, 0) == 0.f, outer) << x << ", " << y;
            if (outer) {
                EXPECT_EQ(at(*B, x, y, 1), 0.f);
            }
        }
}

TEST_F(DataTermKernelTest, ConstantTargetGivesTheCurvatureFloorAndNoPull)
{
    // Values whose window statistics are exact in float: the variance is 0.
    for (float value : {0.f, 0.25f}) {
        const ImagePtr T = managed(kBox, 1, value), W = managed(kBox, 2, randomSamples(30, 0, 1));
        const ImagePtr M = managed(kBox, 4, randomSamples(31, -3, 3));
        const auto [A, B] = runDataTerm(W, T, M, 2, 1);
        const int x = 12, y = 10;
        EXPECT_EQ(at(*A, x, y, 2), 0.001f);
        EXPECT_EQ(at(*A, x, y, 3), 0.001f);
        EXPECT_EQ(at(*B, x, y, 2), 0.001f * at(*M, x, y, 2));
        EXPECT_EQ(at(*B, x, y, 3), 0.001f * at(*M, x, y, 3));
        EXPECT_EQ(at(*A, x, y, 0), 7.f); // the other field is untouched
    }
}

TEST_F(DataTermKernelTest, CorrelatedWindowsPullTowardsTheMatchAndAntiCorrelatedOnesClamp)
{
    // W = T: the centre costs 0 and a displaced match costs more, so the
    // curvature is positive and there is no pull (symmetric neighbours).
    const Texture tex(5);
    const ImagePtr T = managed(kBox, 1, [&](int x, int y, int) { return tex(x, y); });
    const ImagePtr W = managed(kBox, 2, [&](int x, int y, int) { return tex(x, y); });
    const ImagePtr M = managed(kBox, 4, 0.f);
    const auto [A, B] = runDataTerm(W, T, M, 2, 0);
    EXPECT_GT(at(*A, 14, 11, 0), 0.002f); // above the curvature floor
    // Anti-correlated: every cost clamps to 1, so the model is flat.
    const ImagePtr Wn = managed(kBox, 2, [&](int x, int y, int) { return 1.f - tex(x, y); });
    const auto [An, Bn] = runDataTerm(Wn, T, M, 2, 0);
    EXPECT_FLOAT_EQ(at(*An, 14, 11, 0), 0.001f);
    EXPECT_FLOAT_EQ(at(*Bn, 14, 11, 0), 0.f);
    expectMatchesReference(Wn, T, M, 2, 0);
}

TEST_F(DataTermKernelTest, MaskedDataTermMatchesTheFormula)
{
    const Sample t = randomSamples(40, 0, 1);
    const ImagePtr T = managed(kBox, 1, t);
    const ImagePtr W =
        managed(kBox, 4, [&](int x, int y, int ch) { return 0.6f * t(x, y + 1, 0) + 0.4f * t(x, y, ch + 1); });
    const ImagePtr M = managed(kBox, 4, randomSamples(41, -1, 1));
    // Mostly valid masks, with holes and values of exactly 0.9.
    const Sample holes = randomSamples(42, 0, 1);
    auto mask = [&](int x, int y, int c) {
        const float h = holes(x, y, c);
        return h < 0.1f ? 0.f : (h < 0.15f ? 0.9f : 1.f);
    };
    const ImagePtr WM = managed(kBox, 2, mask), TM = managed(kBox, 1, [&](int x, int y, int) { return mask(y, x, 3); });
    for (int field : {0, 1})
        expectMatchesReference(W, T, M, 2, field, WM, TM);
}

// Rows long enough for several blocks of pixels and a remainder, at every
// radius, and inputs on boxes smaller than the output's, whose rows the
// kernel must pad by the clamped edge rule.
TEST_F(DataTermKernelTest, MaskedDataTermMatchesTheFormulaOnLongRowsAndSmallerInputs)
{
    expectRowCases({{Box(2, 1, 45, 15), Box(2, 1, 45, 15), 1, 0},
                    {Box(2, 1, 45, 15), Box(2, 1, 45, 15), 3, 1},
                    {Box(0, 0, 37, 13), Box(0, 0, 37, 13), 2, 0},
                    {Box(1, 2, 40, 16), Box(4, 3, 36, 14), 2, 1},
                    {Box(1, 2, 40, 16), Box(3, 2, 40, 15), 3, 0}},
                   true, 2e-4f);
}

// Rare holes: rows of pixels whose windows are all valid, between pixels
// whose windows are not; both kinds to the bit.
TEST_F(DataTermKernelTest, MaskedDataTermMatchesTheFormulaExactlyWhereMasksAreMostlyValid)
{
    std::vector<RowCase> cases;
    for (int width : {47, 90})
        for (int field : {0, 1}) {
            const Box output(2, 1, 2 + width, 21);
            cases.push_back({output, output, 2, field});
            cases.push_back({output, Box(4, 2, width - 1, 20), field ? 3 : 2, field});
        }
    expectRowCases(cases, true, 0.f, 0.004f);
}

TEST_F(DataTermKernelTest, MaskedWindowNeedsSeventeenValidSamplesForRadiusTwo)
{
    const ImagePtr T = managed(kBox, 1, randomSamples(50, 0, 1)), W = managed(kBox, 2, randomSamples(51, 0, 1));
    const ImagePtr M = managed(kBox, 4, 0.f), WM = managed(kBox, 2, 1.f);
    const int px = 14, py = 10;
    // The target mask is read at the window without offset: valid[i] marks
    // the first `count` window positions around (px, py).
    auto targetMask = [&](int count, float lastValue) {
        return managed(kBox, 1, [=](int x, int y, int) {
            const int i = x - px + 2, j = y - py + 2;
            if (i < 0 || i > 4 || j < 0 || j > 4)
                return 0.f;
            const int index = 5 * j + i;
            return index < count - 1 ? 1.f : (index == count - 1 ? lastValue : 0.f);
        });
    };
    const struct {
        int count;
        float last;
        bool used;
    } cases[] = {{17, 1.f, true}, {16, 1.f, false}, {17, 0.9f, false}, {18, 0.9f, true}};
    for (const auto& c : cases) {
        const auto [A, B] = runDataTerm(W, T, M, 2, 0, WM, targetMask(c.count, c.last));
        EXPECT_EQ(at(*A, px, py, 0) != 0.f, c.used) << c.count << " samples, last " << c.last;
    }
}

TEST_F(DataTermKernelTest, ResultsDoNotDependOnTheThreadCount)
{
    const Box big(3, 2, 303, 202);
    const ImagePtr i0 = managed(big, 1, randomSamples(60, 0, 1)), i1 = managed(big, 1, randomSamples(61, 0, 1));
    const ImagePtr m = managed(big, 4, randomSamples(62, -3, 3));
    const ImagePtr mask0 =
        managed(big, 1, [&](int x, int y, int) { return randomSamples(63, 0, 1)(x, y, 0) < 0.1f ? 0.f : 1.f; });
    auto runAll = [&]() {
        std::vector<ImagePtr> outs;
        ImagePtr w = managed(big, 4, 0.f), wm = managed(big, 2, 0.f);
        LaunchKernel(K::kPairWarp, ImageHandler{i0.get(), i1.get(), m.get(), w.get()});
        LaunchKernel(K::kPairWarp, ImageHandler{mask0.get(), mask0.get(), m.get(), wm.get()});
        outs.push_back(w);
        for (int field : {0, 1}) {
            const auto plain = runDataTerm(w, field ? i0 : i1, m, 2, field);
            const auto masked = runDataTerm(w, field ? i0 : i1, m, 2, field, wm, mask0);
            outs.insert(outs.end(), {plain.first, plain.second, masked.first, masked.second});
        }
        return outs;
    };
    QirTesting::setCpuThreads(1);
    const auto one = runAll();
    QirTesting::setCpuThreads(4);
    const auto several = runAll();
    ASSERT_EQ(one.size(), several.size());
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_TRUE(sameBytes(*one[i], *several[i])) << "output " << i;
}

} // namespace
