/*
 * Grows, shrinks and outlines images by launching kernels that take four side flags. The public
 * functions accept either the flags themselves or a direction number, which a table turns into
 * flags, and both routes end in one launch helper. Mask growing builds on this: it dilates or
 * erodes by two neighbouring whole radii, blurs both results and blends them, so that a fractional
 * distance changes the mask gradually.
 */
#include "PluginBase/qirImageOpsMorphology.h"

#include <array>
#include <cmath>

#include "PluginBase/qirImageOpsBlend.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirKernelLaunch.h"
#include "kernels/qirImageOpsMorphologyKernels.h"
#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace MorphologyKernels;
using support::bind;
using support::param;

namespace {

using Sides = std::array<bool, 4>;

// The flags of a direction number; false for numbers without a meaning.
bool directionSides(int direction, Sides& sides)
{
    // Numbers 0 and 1 select the first and second side and 2 selects both; 3, 4 and 5 do the same
    // for the third and fourth. No number selects sides from both pairs, so a caller wanting all
    // four uses the flag overloads.
    static const Sides table[6] = {{true, false, false, false}, {false, true, false, false},
                                   {true, true, false, false},  {false, false, true, false},
                                   {false, false, false, true}, {false, false, true, true}};
    // The range check guards the table index; on failure the caller's flags stay as they were.
    if (direction < 0 || direction > 5)
        return false;
    sides = table[direction];
    return true;
}

// One run; radiusName 0 for the kernels without a radius.
void morph(const Compute::ProgramSource& program, std::uint64_t radiusName, const SideNames& names,
           const Image::Image& source, Image::Image& destination, int radius, const Sides& sides)
{
    KernelRun run(program, bind({&source, &destination}), 19);
    // A zero name marks a kernel without a radius, so the radius that the boundary functions pass
    // is ignored.
    if (radiusName)
        run.set(param(radiusName), static_cast<std::int32_t>(radius));
    // Flags and names are matched by position, so each kernel's name list must keep the order of
    // the flag arguments.
    for (int k = 0; k < 4; ++k)
        run.set(param(names[static_cast<std::size_t>(k)]), sides[static_cast<std::size_t>(k)]);
    run.run();
}

void morphDirection(const Compute::ProgramSource& program, std::uint64_t radiusName, const SideNames& names,
                    const Image::Image& source, Image::Image& destination, int radius, int direction)
{
    // An unknown direction launches nothing and raises no error: the destination keeps its old
    // contents.
    Sides sides{};
    if (directionSides(direction, sides))
        morph(program, radiusName, names, source, destination, radius, sides);
}

} // namespace

void dilate(const Image::Image& source, Image::Image& destination, int radius, bool first, bool second, bool third,
            bool fourth)
{
    morph(kDilate, kDilateRadius, kDilateSides, source, destination, radius, {first, second, third, fourth});
}

void dilate(const Image::Image& source, Image::Image& destination, int radius, int direction)
{
    morphDirection(kDilate, kDilateRadius, kDilateSides, source, destination, radius, direction);
}

void erode(const Image::Image& source, Image::Image& destination, int radius, bool first, bool second, bool third,
           bool fourth)
{
    morph(kErode, kErodeRadius, kErodeSides, source, destination, radius, {first, second, third, fourth});
}

void erode(const Image::Image& source, Image::Image& destination, int radius, int direction)
{
    morphDirection(kErode, kErodeRadius, kErodeSides, source, destination, radius, direction);
}

void innerBoundary(const Image::Image& source, Image::Image& destination, bool first, bool second, bool third,
                   bool fourth)
{
    morph(kInnerBoundary, 0, kInnerSides, source, destination, 0, {first, second, third, fourth});
}

void innerBoundary(const Image::Image& source, Image::Image& destination, int direction)
{
    morphDirection(kInnerBoundary, 0, kInnerSides, source, destination, 0, direction);
}

void outerBoundary(const Image::Image& source, Image::Image& destination, bool first, bool second, bool third,
                   bool fourth)
{
    morph(kOuterBoundary, 0, kOuterSides, source, destination, 0, {first, second, third, fourth});
}

void outerBoundary(const Image::Image& source, Image::Image& destination, int direction)
{
    morphDirection(kOuterBoundary, 0, kOuterSides, source, destination, 0, direction);
}

void growMask(const Image::Image& source, Image::Image& temporary1, Image::Image& temporary2, Image::Image& destination,
              float distance, float sigma)
{
    // The size of the distance is split into a whole and a fractional part, while its sign picks
    // dilation or erosion. A distance of -2.25 gives n = 2 and frac = 0.25: erosions by 2 and by 3
    // are blurred, then blended with weight 0.25.
    const float d = std::fabs(distance);
    const int n = static_cast<int>(d);
    const float frac = d - static_cast<float>(n);
    auto grow = [distance](const Image::Image& in, Image::Image& out, int r) {
        if (distance >= 0.f)
            dilate(in, out, r, true, true, true, true);
        else
            erode(in, out, r, true, true, true, true);
    };
    grow(source, temporary1, n);
    gaussianBlur(temporary1, temporary2, destination, sigma);
    // The source is read a second time here, after both temporaries and the destination have been
    // written, so it must not share memory with them.
    grow(source, temporary2, n + 1);
    // Blurring temporary2 onto itself works because the x pass moves it into temporary1 before the
    // y pass writes it. The destination cannot serve as scratch, as it already holds the first
    // blurred mask.
    gaussianBlur(temporary2, temporary1, temporary2, sigma);
    // The destination is both an input and the output of this blend. For a whole-number distance
    // frac is 0.
    blend(temporary2, destination, destination, frac, true);
}

void growMask(const Image::Image& source, Image::Image& destination, float distance, float sigma)
{
    // Two scratch images are needed, since the second blur runs while the destination is occupied.
    Image::Image a = support::newImage(source.info(), source), b = support::newImage(source.info(), source);
    growMask(source, a, b, destination, distance, sigma);
}

} // namespace ImageOps
} // namespace Qir
