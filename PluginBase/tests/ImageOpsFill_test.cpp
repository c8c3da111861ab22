/*
 * Checks the operations that clear, fill, repair or gate images. Small images are built with known
 * samples, one operation runs, and the outcome is compared with a rule over x, y and c. Mask
 * columns mix negative, zero, positive and NaN values, because the operations differ in what they
 * count as set. Two tests lay a second image over the memory of another, either to see writes
 * outside a box or to change how the pixels are arranged.
 */
#include <cstdint>
#include <stdexcept>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsFill.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsFill = ImageOpsTest;

namespace {

const Box kBox(0, 0, 4, 4);
bool inside(const Box& b, int x, int y) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; }

// A view of the box of a larger image, sharing its memory, so that writes
// past the view's edges show up in the larger image.
Image viewOf(const Image& parent, const Box& box)
{
    // Starts from a copy of the parent's tile and replaces the box and the start address, so the
    // rest of the layout stays the parent's. Both must change together: the address has to belong
    // to the new box's corner, or coordinates in the view would refer to other pixels than in the
    // parent.
    Qir::Image::Tile tile = parent.tiles().front();
    tile.layout.box = box;
    tile.data = parent.address(box.x0, box.y0);
    return Image(tile);
}

} // namespace

TEST_F(PluginBaseImageOpsFill, ClearWritesZeroOnlyInsideTheBoxAndTheImage)
{
    struct Case {
        const char* what;
        Box box;
    };
    const Box viewBox(1, 1, 4, 4);
    for (const Case k :
         {Case{"inner box", Box(2, 2, 3, 4)}, Case{"reaching past every edge", Box(-2, 0, 9, 9)},
          Case{"outside", Box(6, 6, 8, 8)}, Case{"empty", Box(2, 2, 2, 2)}, Case{"all-zero box", Box()}}) {
        const Image parent = constant(Box(0, 0, 5, 5), 2, 7.f);
        Image view = viewOf(parent, viewBox);
        ops::clear(view, k.box);
        const Box cleared = k.box.intersect(viewBox);
        // Compares the parent and not the view. When the box reaches past every edge, the view's 3
        // by 3 pixels become 0 while the frame of rows and columns 0 and 4 must keep 7.
        EXPECT_TRUE(samplesAre(parent, [&](int x, int y, int) {
            return !cleared.empty() && inside(cleared, x, y) ? 0.f : 7.f;
        })) << k.what;
    }
}

TEST_F(PluginBaseImageOpsFill, ClearOfAnUnsignedImageZeroesEveryComponent)
{
    Image im = blank(kBox, 4, Qir::Pixel::eUInt32);
    // Writes a nonzero pattern through the sample addresses as 32-bit integers, so that a
    // component the clear passes over is noticed.
    for (int c = 0; c < 4; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                *static_cast<std::uint32_t*>(im.address(x, y, c)) = 0xdeadbeefu;
    ops::clear(im);
    for (int c = 0; c < 4; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                ASSERT_EQ(*static_cast<std::uint32_t*>(im.address(x, y, c)), 0u) << x << ", " << y << ", " << c;
}

TEST_F(PluginBaseImageOpsFill, FillWritesOneValuePerComponent)
{
    Image four = constant(kBox, 4, -1.f), two = constant(kBox, 2, -1.f), one = constant(kBox, 1, -1.f);
    ops::fill(four, {1.f, 2.f, 3.f, 4.f});
    // The value list has four entries whatever the image; with two components the first two are
    // used.
    ops::fill(two, {1.f, 2.f, 3.f, 4.f});
    ops::fill(one, 1.f);
    EXPECT_TRUE(samplesAre(four, [](int, int, int c) { return 1.f + static_cast<float>(c); }));
    EXPECT_TRUE(samplesAre(two, [](int, int, int c) { return 1.f + static_cast<float>(c); }));
    EXPECT_TRUE(samplesAre(one, [](int, int, int) { return 1.f; }));
}

TEST_F(PluginBaseImageOpsFill, FillMaskedFillsWhereSetOrWhereExactlyZeroWhenInverted)
{
    // A plain fill needs a mask above 0 and an inverted one a mask equal to 0. The two are not
    // complements: the columns of -1 and NaN are filled in neither run.
    const float column[] = {-1.f, 0.f, 0.5f, kNaN};
    const Image mask = make(kBox, 1, [&](int x, int, int) { return column[x]; });
    for (const bool invert : {false, true}) {
        Image im = coded(kBox, 3);
        ops::fillMasked(im, mask, {5.f, 6.f, 7.f, 8.f}, invert);
        EXPECT_TRUE(samplesAre(im, [&](int x, int y, int c) {
            return x == (invert ? 1 : 2) ? 5.f + static_cast<float>(c) : code(x, y, c);
        })) << (invert ? "inverted" : "plain");
    }
    Image single = coded(kBox, 2);
    // This form takes the invert flag before the value and writes that one value to every
    // component.
    ops::fillMasked(single, mask, false, 9.f);
    EXPECT_TRUE(samplesAre(single, [](int x, int y, int c) { return x == 2 ? 9.f : code(x, y, c); }));
}

TEST_F(PluginBaseImageOpsFill, ReplaceNonFiniteKeepsTheLargestFloat)
{
    const float column[] = {kNaN, kInf, -kInf, kMax};
    // Component 0 holds NaN, both infinities and the largest float; component 1 holds the most
    // negative finite float. Only the first three may be replaced, so a range test that shut out
    // its own limits would fail here.
    Image im = make(kBox, 2, [&](int x, int, int c) { return c == 1 ? -kMax : column[x]; });
    ops::replaceNonFinite(im, 0.5f);
    EXPECT_TRUE(samplesAre(im, [](int x, int, int c) { return c == 1 ? -kMax : x == 3 ? kMax : 0.5f; }));
}

TEST_F(PluginBaseImageOpsFill, MultiplyByMaskWeightsEveryComponent)
{
    const Image im = coded(kBox, 3), matte = constant(kBox, 1, 0.25f);
    for (const bool invert : {false, true}) {
        Image dst = constant(kBox, 3, -1.f);
        ops::multiplyByMask(im, matte, dst, invert);
        // Inverting uses one minus the mask, so 0.25 becomes a factor of 0.75.
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) { return (invert ? 0.75f : 0.25f) * code(x, y, c); }))
            << (invert ? "inverted" : "plain");
    }
}

TEST_F(PluginBaseImageOpsFill, MaskGateReturnsANewImageGatedInsideOrOutside)
{
    const Image im = coded(Box(1, 2, 5, 6), 2);
    const float column[] = {0.f, 1.f, -1.f, 0.5f};
    // The box starts at x = 1, so the column table is read at x - 1.
    const Image mask = make(im.box(), 1, [&](int x, int, int) { return column[x - 1]; });
    for (const bool outside : {false, true}) {
        const Image gated = ops::maskGate(im, mask, outside);
        // The result must describe the same box and format as the input and yet be a different
        // image.
        EXPECT_EQ(gated.info(), im.info());
        EXPECT_NE(gated, im);
        EXPECT_TRUE(samplesAre(gated, [&](int x, int y, int c) {
            const bool set = column[x - 1] > 0.f;
            // Keeping the outside is the exact complement of keeping the inside: the columns of 0
            // and -1 survive, and those of 1 and 0.5 become 0. An inverted fillMasked, by
            // contrast, leaves negative mask values out.
            return set != outside ? code(x, y, c) : 0.f;
        })) << (outside ? "keep outside" : "keep inside");
    }
}

TEST_F(PluginBaseImageOpsFill, AMaskThatDoesNotCoverTheImageIsRefused)
{
    Image im = constant(kBox, 2, 3.f);
    // The mask stops at row 2 while the image has a row 3. The fill value 0 differs from the
    // image's 3, so a fill that began before the check would show at the end.
    const Image mask = constant(Box(0, 0, 4, 3), 1, 1.f);
    EXPECT_THROW(ops::fillMasked(im, mask, false, 0.f), std::invalid_argument);
    EXPECT_THROW(ops::maskGate(im, mask, false), std::invalid_argument);
    EXPECT_THROW(ops::multiplyByMask(im, mask, im, false), std::invalid_argument);
    EXPECT_TRUE(samplesAre(im, [](int, int, int) { return 3.f; }));
}

TEST_F(PluginBaseImageOpsFill, FillMaskedWritesEveryComponentOfAPackedImage)
{
    // Pixels interleaved, as host planes may be, over a planar image's memory.
    const Image planar = constant(kBox, 3, 1.f);
    // The planar memory has room for the same number of samples and holds 1 in each of them, so it
    // reads as all ones in the interleaved order as well.
    Image packed(Qir::Image::Tile(Qir::Image::TileLayout::packed(kBox, 3, Qir::Pixel::eFloat32),
                                  planar.tiles().front().memory, planar.data()));
    const Image mask = make(kBox, 1, [](int x, int, int) { return x < 2 ? 1.f : 0.f; });
    ops::fillMasked(packed, mask, {5.f, 6.f, 7.f, 8.f}, false);
    EXPECT_TRUE(samplesAre(packed, [](int x, int, int c) { return x < 2 ? 5.f + static_cast<float>(c) : 1.f; }));
}
