/*
 * Checks morphology on small synthetic images by comparing every output sample with an expectation
 * worked out by hand. Shapes are mostly half-open rectangles of ones on zeros, so the expected
 * area is usually another rectangle. Dilation, erosion and the two boundary operations are driven
 * both by four side flags and by a single direction number, and mask growing is rebuilt from
 * dilation, erosion and a Gaussian blur. The fixture registers the kernels before the first test
 * runs, and each operation writes into an image the test made beforehand.
 */
#include <cmath>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsMorphology.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsMorphology = ImageOpsTest;

namespace {

// The upper edges are excluded, so (5, 4, 6, 5) covers the single pixel (5, 4).
bool inside(int x, int y, int x0, int y0, int x1, int y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; }

Image square(const Box& box, int x0, int y0, int x1, int y1, int components = 1)
{
    return make(box, components, [=](int x, int y, int) { return inside(x, y, x0, y0, x1, y1) ? 1.f : 0.f; });
}

} // namespace

TEST_F(PluginBaseImageOpsMorphology, DilateGrowsAPixelIntoTheWindow)
{
    const Box box(0, 0, 11, 9);
    const Image dot = square(box, 5, 4, 6, 5, 2);
    Image out = blank(box, 2);
    ops::dilate(dot, out, 2, true, true, true, true);
    // Radius 2 reaches columns 3 to 7 and rows 2 to 6, hence the exclusive ends 8 and 7. Both
    // components are compared.
    EXPECT_TRUE(samplesAre(out, [](int x, int y, int) { return inside(x, y, 3, 2, 8, 7) ? 1.f : 0.f; }));

    // Direction 0 (first side only): the pixel and the two before it in x.
    ops::dilate(dot, out, 2, 0);
    EXPECT_TRUE(samplesAre(out, [](int x, int y, int) { return y == 4 && x >= 3 && x <= 5 ? 1.f : 0.f; }));
}

TEST_F(PluginBaseImageOpsMorphology, DilateOfRadiusZeroBinarises)
{
    // Dilation counts only values above zero as set: -0.5 and 0 give 0, while 0.25 and 3 both give
    // 1.
    const float values[4] = {-0.5f, 0.f, 0.25f, 3.f};
    const Image src = make(Box(0, 0, 4, 1), 1, [&](int x, int, int) { return values[x]; });
    Image out = blank(src.box(), 1);
    ops::dilate(src, out, 0, true, true, true, true);
    EXPECT_TRUE(samplesAre(out, [](int x, int, int) { return x >= 2 ? 1.f : 0.f; }));
}

TEST_F(PluginBaseImageOpsMorphology, ErodeRemovesTheEdgesExceptAtTheImageBorder)
{
    const Box box(0, 0, 12, 12);
    Image out = blank(box, 1);
    // Columns 2 to 9 lose two at either end and leave 4 to 7; rows 3 to 10 leave 5 to 8.
    ops::erode(square(box, 2, 3, 10, 11), out, 2, true, true, true, true);
    EXPECT_TRUE(samplesAre(out, [](int x, int y, int) { return inside(x, y, 4, 5, 8, 9) ? 1.f : 0.f; }));

    // Touching the left and top borders: the edge repeats beyond the box.
    ops::erode(square(box, 0, 0, 6, 6), out, 2, true, true, true, true);
    EXPECT_TRUE(samplesAre(out, [](int x, int y, int) { return inside(x, y, 0, 0, 4, 4) ? 1.f : 0.f; }));

    // Fractional and negative values count as set.
    const Image soft = make(box, 1, [](int x, int, int) { return x == 7 ? 0.f : (x < 7 ? -0.5f : 0.2f); });
    // Unlike dilation, erosion takes -0.5 as set, so only the exact zero in column 7 clears
    // anything. Direction 1 looks one pixel back in x: column 8 sees the zero and is cleared,
    // column 6 does not.
    ops::erode(soft, out, 1, 1);
    EXPECT_TRUE(samplesAre(out, [](int x, int, int) { return x == 7 || x == 8 ? 0.f : 1.f; }));
}

TEST_F(PluginBaseImageOpsMorphology, DirectionNumbersPickTheSides)
{
    const Box box(0, 0, 9, 9);
    const Image dot = square(box, 4, 4, 5, 5);
    struct Case {
        int direction;
        int x0, y0, x1, y1; // the dilated area
    };
    // Directions 0 to 2 work along x and 3 to 5 along y, in the order lower side, upper side,
    // both. Direction 0 spreads the pixel at 4 to columns 3 and 4, direction 1 to columns 4 and 5.
    for (const Case k : {Case{0, 3, 4, 5, 5}, Case{1, 4, 4, 6, 5}, Case{2, 3, 4, 6, 5}, Case{3, 4, 3, 5, 5},
                         Case{4, 4, 4, 5, 6}, Case{5, 4, 3, 5, 6}}) {
        Image out = blank(box, 1);
        ops::dilate(dot, out, 1, k.direction);
        const Sample expected = [&](int x, int y, int) { return inside(x, y, k.x0, k.y0, k.x1, k.y1) ? 1.f : 0.f; };
        EXPECT_TRUE(samplesAre(out, expected)) << "direction " << k.direction;
    }
    // Other numbers run nothing.
    for (int direction : {-1, 6, 42}) {
        // The fill of -7 is no result of these operations, so finding it everywhere afterwards
        // shows that none of the four wrote to the image.
        Image out = constant(box, 1, -7.f);
        ops::dilate(dot, out, 1, direction);
        ops::erode(dot, out, 1, direction);
        ops::innerBoundary(dot, out, direction);
        ops::outerBoundary(dot, out, direction);
        EXPECT_TRUE(samplesAre(out, [](int, int, int) { return -7.f; })) << direction;
    }
}

TEST_F(PluginBaseImageOpsMorphology, NegativeRadiusEmptiesTheWindow)
{
    const Image dot = square(Box(0, 0, 5, 5), 2, 2, 3, 3);
    Image out = blank(dot.box(), 1);
    // A radius of -1 leaves out even the centre pixel. Dilation then finds nothing set and gives
    // 0, and erosion finds nothing unset and gives 1, whatever the source holds.
    ops::dilate(dot, out, -1, true, true, true, true);
    EXPECT_TRUE(samplesAre(out, [](int, int, int) { return 0.f; }));
    ops::erode(dot, out, -1, true, true, true, true);
    EXPECT_TRUE(samplesAre(out, [](int, int, int) { return 1.f; }));
}

TEST_F(PluginBaseImageOpsMorphology, BoundariesMarkTheEdgesOfRuns)
{
    // Runs along x: columns 2..5 set on every row.
    const Box box(0, 0, 9, 3);
    const Image run = square(box, 2, 0, 6, 3);
    Image out = blank(box, 1);
    // The inner boundary lies on set pixels that have an unset neighbour, the outer one on unset
    // pixels next to the run, so the two never share a column here.
    ops::innerBoundary(run, out, 2);
    EXPECT_TRUE(samplesAre(out, [](int x, int, int) { return x == 2 || x == 5 ? 1.f : 0.f; }));
    ops::outerBoundary(run, out, 2);
    EXPECT_TRUE(samplesAre(out, [](int x, int, int) { return x == 1 || x == 6 ? 1.f : 0.f; }));

    // The outer boundary counts only neighbours of exactly 1.
    const Image soft = make(box, 1, [](int x, int, int) { return x == 4 ? 0.5f : 0.f; });
    ops::outerBoundary(soft, out, true, true, true, true);
    EXPECT_TRUE(samplesAre(out, [](int, int, int) { return 0.f; }));
}

TEST_F(PluginBaseImageOpsMorphology, GrowMaskBlendsTheTwoNearestWholeDistances)
{
    const Box box(0, 0, 16, 14);
    const Image mask =
        make(box, 1, [](int x, int y, int) { return inside(x, y, 5, 4, 11, 10) ? (x == 7 ? 0.6f : 1.f) : 0.f; });
    const float sigma = 1.2f;
    // Reference for one whole distance: the mask is made binary by the morphology first and
    // blurred after. The order matters, since column 7 holds 0.6 and has to become 1 before the
    // blur spreads it.
    auto blurred = [&](bool grow, int r) {
        Image m = blank(box, 1), b = blank(box, 1);
        if (grow)
            ops::dilate(mask, m, r, true, true, true, true);
        else
            ops::erode(mask, m, r, true, true, true, true);
        ops::gaussianBlur(m, b, sigma);
        return b;
    };
    struct Case {
        float distance;
        bool grow;
        int n;
        float frac;
    };
    // The sign of the distance picks dilation or erosion, and its size splits into n and frac. 1.5
    // blends radii 1 and 2 half and half; -0.5 blends erosions of radius 0 and 1; 0 gives the
    // radius 1 result no weight.
    for (const Case k : {Case{0.f, true, 0, 0.f}, Case{1.5f, true, 1, 0.5f}, Case{-0.5f, false, 0, 0.5f}}) {
        Image out = blank(box, 1);
        ops::growMask(mask, out, k.distance, sigma);
        const Image lower = blurred(k.grow, k.n), upper = blurred(k.grow, k.n + 1);
        EXPECT_TRUE(samplesAre(
            out, [&](int x, int y, int) { return k.frac * at(upper, x, y) + (1.f - k.frac) * at(lower, x, y); }, 1e-6f))
            << "distance " << k.distance;
    }
}
