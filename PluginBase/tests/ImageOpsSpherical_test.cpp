#include <cmath>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsSpherical.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsSpherical = ImageOpsTest;

namespace {

Image dot(const Box& box, int px, int py)
{
    return make(box, 1, [=](int x, int y, int) { return x == px && y == py ? 1.f : 0.f; });
}

// Columns of row y above a small threshold.
int litColumns(const Image& im, int y)
{
    int n = 0;
    for (int x = im.box().x0; x < im.box().x1; ++x)
        n += at(im, x, y) > 1e-4f;
    return n;
}

} // namespace

TEST_F(PluginBaseImageOpsSpherical, BelowOneRingTheSourceIsReproduced)
{
    // extent * sigma < 0.5: the centre tap only.
    const Image src = coded(Box(0, 0, 16, 8), 3);
    Image out = blank(src.box(), 3);
    ops::sphericalFilter(src, out, true, 0.4f, 1.f);
    EXPECT_TRUE(samplesAre(out, code));
    ops::sphericalFilter(src, out, false, -0.4f, 1.f, 2.f);
    EXPECT_TRUE(samplesAre(out, code, 1e-3f));
    ops::sphericalGaussianBlur(src, out, true, 0.f);
    EXPECT_TRUE(samplesAre(out, code)) << "sigma 0";
}

TEST_F(PluginBaseImageOpsSpherical, ConstantImagesStayConstant)
{
    const Box box(0, 0, 32, 16);
    const Image src = constant(box, 2, 0.75f);
    Image out = blank(box, 2);
    struct Case {
        bool nearest;
        float sigma, extent, density;
    };
    // The last case asks for far more taps than a table holds.
    for (const Case k : {Case{false, 2.f, 2.f, 1.f}, Case{true, 1.5f, 3.f, 1.f}, Case{false, 6.f, 4.f, 50.f}}) {
        ops::sphericalFilter(src, out, k.nearest, k.sigma, k.extent, k.density);
        EXPECT_TRUE(samplesAre(
            out, [](int, int, int) { return 0.75f; }, 1e-5f))
            << k.sigma << " " << k.density;
    }
    Image big = blank(Box(0, 0, 57, 23), 2);
    ops::resizeLatLong(src, big);
    EXPECT_TRUE(samplesAre(
        big, [](int, int, int) { return 0.75f; }, 1e-6f));
}

TEST_F(PluginBaseImageOpsSpherical, FeaturesBlurAcrossTheSeamAndSpreadNearThePoles)
{
    const Box box(0, 0, 64, 32);
    Image out = blank(box, 1);
    ops::sphericalGaussianBlur(dot(box, 63, 16), out, false, 2.f);
    EXPECT_GT(at(out, 0, 16), 0.01f);
    EXPECT_GT(at(out, 1, 16), 0.f);
    EXPECT_NEAR(at(out, 0, 16), at(out, 62, 16), 1e-2f); // one column either side of the feature

    Image polar = blank(box, 1), equator = blank(box, 1);
    ops::sphericalGaussianBlur(dot(box, 20, 1), polar, false, 2.f);
    ops::sphericalGaussianBlur(dot(box, 20, 16), equator, false, 2.f);
    EXPECT_GT(litColumns(polar, 1), 3 * litColumns(equator, 16));
}

TEST_F(PluginBaseImageOpsSpherical, GaussianReachIsEightRingsForSigmaTwo)
{
    // nint((1.5 / 2 + 3) * 2) = 8: at the equator the rings lie one column
    // apart, so an impulse reaches eight columns and no further.
    const Box box(0, 0, 128, 64);
    Image out = blank(box, 1);
    ops::sphericalGaussianBlur(dot(box, 64, 32), out, true, 2.f);
    EXPECT_GT(at(out, 64 + 8, 32), 0.f);
    EXPECT_GT(at(out, 64 - 8, 32), 0.f);
    EXPECT_EQ(at(out, 64 + 10, 32), 0.f);
    EXPECT_EQ(at(out, 64 - 10, 32), 0.f);
}

TEST_F(PluginBaseImageOpsSpherical, LatLongResizeWrapsColumnsAndClampsRows)
{
    const int W = 8, H = 4;
    const Image byColumn = make(Box(0, 0, W, H), 1, [](int x, int, int) { return static_cast<float>(x); });
    Image out = blank(Box(0, 0, 2 * W, 2 * H), 1);
    ops::resizeLatLong(byColumn, out);
    // Output column 0 maps to source column -0.25: between the last and the first.
    for (int y = 0; y < 2 * H; ++y)
        EXPECT_FLOAT_EQ(at(out, 0, y), 0.25f * (W - 1)) << y; // a quarter of the last, three of the first
    EXPECT_FLOAT_EQ(at(out, 1, 0), 0.25f);

    const Image byRow = make(Box(0, 0, W, H), 1, [](int, int y, int) { return static_cast<float>(y); });
    ops::resizeLatLong(byRow, out);
    EXPECT_FLOAT_EQ(at(out, 3, 0), 0.f);
    EXPECT_FLOAT_EQ(at(out, 3, 2 * H - 1), static_cast<float>(H - 1));
    EXPECT_FLOAT_EQ(at(out, 3, 1), 0.25f);
}
