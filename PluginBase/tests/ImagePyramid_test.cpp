/*
 * Tests building, reading and collapsing image pyramids, mostly by redoing one step with the plain
 * image operations and comparing samples. A factory is configured first (sigma, scale, minimum
 * size, ratio), then build() or buildWithMasks() returns a pyramid whose boxes, levels and masks
 * are read by index. Gaussian levels are each derived from the level above; Laplacian ones hold
 * differences that collapse() adds back up. Misuse is reported on standard output, so those tests
 * capture the text as well as checking the returned value.
 */
#include <cmath>
#include <cstdint>
#include <string>

#include "ImageOpsNoise.h"
#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsResample.h"
#include "PluginBase/qirImagePyramid.h"
#include "Qir/Testing.h"

using namespace opstest;
namespace ops = Qir::ImageOps;
namespace pyr = Qir::ImagePyramid;

namespace {

// Lists sizes only, as in "32x16 16x8"; the origin is left out, which is why the level box test
// checks x0 and y0 separately.
std::string boxes(const std::vector<Box>& list)
{
    std::string s;
    for (const Box& b : list)
        s += (s.empty() ? "" : " ") + std::to_string(b.width()) + "x" + std::to_string(b.height());
    return s;
}

// These texts are compared whole, final newline included, so a change of wording in the library
// has to be repeated here.
const char kNoLevel[] = "Warning : trying to access a non-existing image level in an image pyramid.\n";
const char kNoMask[] = "Warning : trying to access a non-existing mask image level in an image pyramid.\n";
const char kEmpty[] = "Warning : image pyramid is empty.\n";

// What a call prints on standard output.
template <class F> std::string printed(F&& f)
{
    ::testing::internal::CaptureStdout();
    // Results leave through variables that f captures by reference. Calls must not be nested,
    // since googletest allows one capture of standard output at a time.
    f();
    return ::testing::internal::GetCapturedStdout();
}

} // namespace

class PluginBaseImagePyramid : public ImageOpsTest {
protected:
    // No test uses this by name. It is built with the fixture before each test body and outlives
    // the pyramids and images that are local to that body.
    Qir::ImageMemory::MemoryContext context{QirLibrary::GetCurrentCPUContext()};
};

TEST_F(PluginBaseImagePyramid, LevelBoxesHalveDownToTheMinimumSize)
{
    struct Case {
        Box box;
        int minimum;
        float scale, ratio;
        const char* expected;
    };
    // Halves round up: 125x63 gives 62.5x31.5, stored as 63x32. A side that falls below the
    // minimum enlarges the whole box in proportion, so 20x5 with minimum 8 grows by 8/5 to 32x8.
    // The list ends where another reduction would bring back the same box: 16x8 would become 8x4
    // and be raised to 16x8 again. Ratios 0.5 and 2 mean the same.
    for (const Case k :
         {Case{Box(0, 0, 1000, 500), 8, 1.f, 0.5f, "1000x500 500x250 250x125 125x63 63x32 32x16 16x8"},
          Case{Box(0, 0, 1000, 500), 8, 1.f, 2.f, "1000x500 500x250 250x125 125x63 63x32 32x16 16x8"},
          Case{Box(0, 0, 20, 5), 8, 1.f, 0.5f, "32x8"}, Case{Box(0, 0, 300, 200), 8, 0.f, 0.5f, "8x8"},
          Case{Box(10, 10, 74, 42), 16, 0.5f, 0.5f, "32x16"}, Case{Box(0, 0, 6, 3), 0, 1.f, 0.5f, "6x3 3x2 2x1"}}) {
        const std::vector<Box> levels = pyr::computeLevelBoxes(k.box, k.minimum, k.scale, k.ratio);
        EXPECT_EQ(boxes(levels), k.expected) << k.box << " min " << k.minimum << " ratio " << k.ratio;
        // Levels start at the origin even when the input box does not, as with the one at (10,
        // 10).
        for (const Box& b : levels)
            EXPECT_TRUE(b.x0 == 0 && b.y0 == 0);
    }
    EXPECT_EQ(pyr::baseLevelBox(Box(0, 0, 20, 5), 8, 1.f), Box(0, 0, 32, 8));
    // The minimum size as given: 0 here, where the level rule raises it to 1.
    EXPECT_EQ(pyr::baseLevelBox(Box(0, 0, 20, 5), 0, 0.f), Box(0, 0, 0, 0));
    EXPECT_EQ(pyr::computeLevelBoxes(Box(0, 0, 20, 5), 0, 0.f, 0.5f).front(), Box(0, 0, 1, 1));
}

TEST_F(PluginBaseImagePyramid, GaussianLevelsAreBlurredReductions)
{
    const Image image = make(Box(0, 0, 64, 40), 3, noise);
    pyr::GaussianImagePyramidFactory factory(1.5f);
    const pyr::ImagePyramidPtr p = factory.build(image);
    // Halving 16x10 gives 8x5; raising the height to 8 scales the width to 12.8, which rounds to
    // 13. The last step is therefore not a halving.
    ASSERT_EQ(p->numLevels(), 4); // 64x40 32x20 16x10 13x8
    EXPECT_FALSE(p->hasMasks());
    EXPECT_EQ(p->baseBox(), Box(0, 0, 64, 40));
    EXPECT_EQ(p->baseFormat(), std::make_pair(3, static_cast<int>(Qir::Pixel::eFloat32)));
    // Level 0 has the input's size here, so it must hold the input samples without any blur.
    EXPECT_TRUE(samplesAre(*p->level(0), [&](int x, int y, int c) { return at(image, x, y, c); }));
    // Each level is predicted from the pyramid's own level above, so an error in one level is
    // reported there and does not spread to the checks of later ones.
    for (int j = 1; j < p->numLevels(); ++j) {
        const Image& above = *p->level(j - 1);
        Image blurred = blank(above.box(), 3), expected = blank(p->levelBox(j), 3);
        ops::gaussianBlur(above, blurred, 1.5f);
        pyr::resampleLevel(blurred, expected, pyr::eResampleBilinear);
        EXPECT_TRUE(samplesAre(*p->level(j), [&](int x, int y, int c) { return at(expected, x, y, c); })) << j;
    }
}

TEST_F(PluginBaseImagePyramid, LaplacianCollapsesToItsGaussianBase)
{
    // Sizes that halve exactly and sizes that need the bilinear resize.
    for (const Box& box : {Box(0, 0, 64, 32), Box(0, 0, 100, 70), Box(3, 2, 53, 31)}) {
        const Image image = make(box, 2, noise);
        pyr::GaussianImagePyramidFactory gaussian(2.f);
        pyr::LaplacianImagePyramidFactory laplacian;
        // Both factories need the same sigma, otherwise the Gaussian pyramid could not serve as
        // the reference for the Laplacian one.
        laplacian.setSigma(2.f);
        const pyr::ImagePyramidPtr g = gaussian.build(image), l = laplacian.build(image);
        // More than two levels means that at least two difference levels take part in the
        // collapse.
        ASSERT_GT(l->numLevels(), 2) << box;
        ASSERT_EQ(l->levelBoxes(), g->levelBoxes());
        const int last = l->numLevels() - 1;
        // The smallest level has nothing below it to subtract, so it stores the Gaussian level
        // itself.
        EXPECT_TRUE(samplesAre(*l->level(last), [&](int x, int y, int c) { return at(*g->level(last), x, y, c); }));

        // Sized from the base box rather than the input box: the third input starts at (3, 2),
        // while its level 0 starts at the origin.
        Image out = blank(l->baseBox(), 2);
        l->collapse(out);
        // The tolerance covers the rounding of subtracting a level and adding it back.
        EXPECT_TRUE(samplesAre(
            out, [&](int x, int y, int c) { return at(*g->level(0), x, y, c); }, 2e-6f))
            << box;
    }
}

TEST_F(PluginBaseImagePyramid, LevelZeroLargerThanTheInputIsResampledWithoutABlur)
{
    // Nothing to remove before enlarging: the pre-blur is skipped (its sigma
    // would be the root of a negative number).
    const Image image = make(Box(0, 0, 32, 16), 1, noise);
    pyr::GaussianImagePyramidFactory factory(1.f);
    factory.setInitialScale(2.f);
    const pyr::ImagePyramidPtr p = factory.build(image);
    ASSERT_GT(p->numLevels(), 1);
    EXPECT_EQ(p->baseBox(), Box(0, 0, 64, 32));
    Image expected = blank(p->baseBox(), 1);
    ops::resize(image, expected);
    EXPECT_TRUE(samplesAre(*p->level(0), [&](int x, int y, int) { return at(expected, x, y); }));
    // A range check: 0.5 with a tolerance of 0.5 accepts values from 0 to 1.
    for (int j = 0; j < p->numLevels(); ++j)
        EXPECT_TRUE(samplesAre(
            *p->level(j), [](int, int, int) { return 0.5f; }, 0.5f))
            << "finite level " << j;
}

TEST_F(PluginBaseImagePyramid, SmallerLevelZeroIsBlurredBeforeTheReduction)
{
    const Image image = make(Box(0, 0, 64, 32), 1, noise);
    pyr::GaussianImagePyramidFactory factory(2.f);
    factory.setInitialScale(0.5f);
    const pyr::ImagePyramidPtr p = factory.build(image);
    ASSERT_EQ(p->baseBox(), Box(0, 0, 32, 16));
    // sigma0 = sqrt(sigma^2 (1 - 1/4) / (1 - 1/4)) = sigma.
    Image blurred = blank(image.box(), 1), expected = blank(p->baseBox(), 1);
    // The two factors cancel because the initial scale and the level ratio are both one half,
    // which leaves the plain sigma of 2.
    ops::gaussianBlur(image, blurred, 2.f);
    // 64x32 to 32x16 is an exact halving, so the 2x reduction serves as the reference in place of
    // a general resize.
    ops::downsample2x(blurred, expected);
    EXPECT_TRUE(samplesAre(
        *p->level(0), [&](int x, int y, int) { return at(expected, x, y); }, 1e-6f));
}

TEST_F(PluginBaseImagePyramid, ASingleSmallerLevelIsBlurredWithTheSigmaOfEitherSign)
{
    // 20 x 12 at scale 0.5 is 10 x 6, raised to 13 x 8: the only level.
    const Image image = make(Box(0, 0, 20, 12), 1, noise);
    Image blurred = blank(image.box(), 1), expected = blank(Box(0, 0, 13, 8), 1);
    ops::gaussianBlur(image, blurred, 1.5f);
    ops::resize(blurred, expected);
    // The result for -1.5 is compared with the same image blurred with +1.5, so the sign must have
    // no effect.
    for (const float sigma : {1.5f, -1.5f}) {
        pyr::GaussianImagePyramidFactory factory(sigma);
        factory.setInitialScale(0.5f);
        const pyr::ImagePyramidPtr p = factory.build(image);
        ASSERT_EQ(p->numLevels(), 1) << sigma;
        ASSERT_EQ(p->baseBox(), expected.box());
        EXPECT_TRUE(samplesAre(*p->level(0), [&](int x, int y, int) { return at(expected, x, y); })) << sigma;
    }
}

TEST_F(PluginBaseImagePyramid, MaskLevelsAreNearestReductions)
{
    const Box box(0, 0, 32, 32);
    const Image image = make(box, 3, noise);
    // The 3x5 cells do not line up with the halving grid, and the values are just 0 and 1, so an
    // averaged mask would show in-between values.
    const Image mask = make(box, 1, [](int x, int y, int) { return (x / 3 + y / 5) % 2 ? 1.f : 0.f; });
    pyr::LaplacianImagePyramidFactory factory;
    factory.setSigma(1.f);
    factory.setMinimumLevelSize(4);
    const pyr::ImagePyramidPtr p = factory.buildWithMasks(image, mask);
    ASSERT_TRUE(p->hasMasks());
    // 32, 16, 8 and 4: the minimum of 4 allows one level more than a minimum of 8 would.
    ASSERT_EQ(p->numLevels(), 4);
    EXPECT_TRUE(samplesAre(*p->maskLevel(0), [&](int x, int y, int) { return at(mask, x, y); }));
    for (int j = 1; j < 4; ++j) {
        Image expected = blank(p->levelBox(j), 1);
        // Masks are reduced from the mask level above by picking samples, with no blur, unlike the
        // image levels.
        ops::resampleNearest(*p->maskLevel(j - 1), expected);
        EXPECT_TRUE(samplesAre(*p->maskLevel(j), [&](int x, int y, int) { return at(expected, x, y); })) << j;
    }
    Image copied = blank(p->levelBox(2), 1);
    EXPECT_EQ(printed([&] { p->copyMaskLevelTo(2, copied); }), "");
    EXPECT_TRUE(samplesAre(copied, [&](int x, int y, int) { return at(*p->maskLevel(2), x, y); }));
}

TEST_F(PluginBaseImagePyramid, CopyLevelToResizesIntoOtherBoxes)
{
    const Image image = make(Box(0, 0, 40, 20), 2, noise);
    const pyr::ImagePyramidPtr p = pyr::GaussianImagePyramidFactory(1.f).build(image);
    // Level 1 is 20x10. One destination has exactly that box and gets a copy; 7x9 has another
    // shape and must be filled by a resize.
    Image same = blank(p->levelBox(1), 2), other = blank(Box(0, 0, 7, 9), 2), expected = blank(other.box(), 2);
    p->copyLevelTo(1, same);
    EXPECT_TRUE(samplesAre(same, [&](int x, int y, int c) { return at(*p->level(1), x, y, c); }));
    p->copyLevelTo(1, other);
    ops::resize(*p->level(1), expected);
    EXPECT_TRUE(samplesAre(other, [&](int x, int y, int c) { return at(expected, x, y, c); }));
}

TEST_F(PluginBaseImagePyramid, MisuseWarnsAndReturnsNothing)
{
    const Image image = make(Box(0, 0, 16, 16), 1, noise);
    const pyr::ImagePyramidPtr p = pyr::GaussianImagePyramidFactory(1.f).build(image);
    ASSERT_EQ(p->numLevels(), 2);

    // Starts with a box that differs from the default one, so the check below proves that the
    // failed call returned Box().
    Box box(1, 1, 1, 1);
    EXPECT_EQ(printed([&] { box = p->levelBox(-1); }),
              "Warning : trying to access non-existing resolution information in an image pyramid.\n");
    EXPECT_EQ(box, Box());
    pyr::ImagePtr level;
    EXPECT_EQ(printed([&] { level = p->level(2); }), kNoLevel);
    // Compares pointers: a missing level yields the shared empty image, not null, so callers may
    // dereference the result.
    EXPECT_EQ(level, Qir::ImageMemory::MemoryManager::emptyImage());
    EXPECT_EQ(printed([&] { level = p->maskLevel(0); }), kNoMask);
    EXPECT_TRUE(level->empty());

    Image untouched = constant(Box(0, 0, 8, 8), 1, -7.f);
    EXPECT_EQ(printed([&] { p->copyMaskLevelTo(1, untouched); }), kNoMask);
    EXPECT_EQ(printed([&] { p->copyLevelTo(5, untouched); }), kNoLevel);
    // Both failed copies must leave the destination as it was, in contrast to collapse() further
    // down.
    EXPECT_TRUE(samplesAre(untouched, [](int, int, int) { return -7.f; }));

    pyr::ImagePyramid empty;
    std::pair<int, int> format{9, 9};
    EXPECT_EQ(printed([&] { box = empty.baseBox(); }), kEmpty);
    EXPECT_EQ(printed([&] { format = empty.baseFormat(); }), kEmpty);
    EXPECT_EQ(format, std::make_pair(0, 0));

    // A pyramid whose lists disagree counts as having no levels.
    p->levelBoxes().push_back(Box(0, 0, 4, 4));
    EXPECT_FALSE(p->isConsistent());
    EXPECT_EQ(p->numLevels(), -1);
    EXPECT_EQ(printed([&] { level = p->level(0); }), kNoLevel);
    Image out = constant(Box(0, 0, 16, 16), 1, 5.f);
    p->collapse(out);
    // Collapsing an inconsistent pyramid clears the destination: the 5s become 0.
    EXPECT_TRUE(samplesAre(out, [](int, int, int) { return 0.f; }));
}

TEST_F(PluginBaseImagePyramid, ImagesOnAnotherDeviceAreRefused)
{
    Qir::Compute::DevicePtr gpu = QirTesting::addFakeGPU(8, "pyramid test GPU", 2, 1ul << 28);
    const Box box(0, 0, 16, 16);
    const Image image = make(box, 1, noise);
    Image onGpu(Qir::Image::Info(box, 1, Qir::Pixel::eFloat32), *gpu);
    pyr::GaussianImagePyramidFactory factory(1.f);
    pyr::ImagePyramidPtr p;
    EXPECT_EQ(printed([&] { p = factory.buildWithMasks(image, onGpu); }),
              "Warning : data and masks are not on the same device.\n");
    // The refusal still returns a pyramid, one with 0 levels, not null and not the -1 of an
    // inconsistent one.
    EXPECT_EQ(p->numLevels(), 0);

    // The one-component image doubles as its own mask. With both on the CPU the build succeeds, so
    // the copies below fail on the destination's device alone.
    p = factory.buildWithMasks(image, image);
    EXPECT_EQ(printed([&] { p->copyLevelTo(0, onGpu); }),
              "Warning : input and output images are not on the same device.\n");
    EXPECT_EQ(printed([&] { p->copyMaskLevelTo(0, onGpu); }),
              "Warning : input and output masks are not on the same device.\n");
    // Takes the fake device away again for the tests that follow. The checks above are EXPECTs,
    // which do not leave the test, so a failure still reaches this line.
    QirTesting::clearFakeGPUs();
}

TEST_F(PluginBaseImagePyramid, LatLongPyramidsKeepAConstant)
{
    const Image image = constant(Box(0, 0, 48, 24), 2, 0.25f);
    pyr::LaplacianImagePyramidFactory factory;
    factory.setSigma(1.f);
    factory.setResampleMode(pyr::eResampleLatLong);
    factory.setBlurMethod(pyr::eBlurSpherical);
    // A ratio of 0.6 gives sizes that are not halves: 48x24 goes to about 29x14.
    factory.setLevelRatio(0.6f);
    const pyr::ImagePyramidPtr p = factory.build(image);
    ASSERT_GT(p->numLevels(), 2);
    EXPECT_TRUE(samplesAre(
        *p->level(p->numLevels() - 1), [](int, int, int) { return 0.25f; }, 1e-5f));
    // Blurring and resampling must keep a constant, so each difference level is 0 and the last
    // level alone carries the 0.25 that collapse() spreads back.
    for (int j = 0; j + 1 < p->numLevels(); ++j)
        EXPECT_TRUE(samplesAre(
            *p->level(j), [](int, int, int) { return 0.f; }, 1e-5f))
            << j;
    Image out = blank(image.box(), 2);
    p->collapse(out);
    EXPECT_TRUE(samplesAre(
        out, [](int, int, int) { return 0.25f; }, 1e-5f));
}
