/*
 * Blurs images with separable kernels: one pass along x writes a temporary, a second along y reads
 * it and writes the destination. Both passes share an execution context, which is rebound to the
 * next pair of images and given the other axis in between, so their order is fixed. Overloads
 * without a temporary allocate one shaped like the source, and overloads without a radius derive
 * it from sigma. The box blur and the in-bounds Gaussian also choose between kernels by radius and
 * position. The spot generator stands apart: it fills one image and normalises it by a sum read
 * back from the run.
 */
#include "PluginBase/qirImageOpsFilter.h"

#include <cmath>
#include <cstdlib>

#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirKernelLaunch.h"
#include "kernels/qirImageOpsFilterKernels.h"
#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace FilterKernels;
using support::bind;
using support::param;

namespace {

// Radii up to this one use the direct box kernel whatever the image size; from 16 on the running
// sum is considered.
constexpr int kDirectBoxLimit = 15;

// A run restricted to a box; an empty box runs nothing.
void runOver(KernelRun& run, int x0, int y0, int x1, int y1)
{
    // Ends are exclusive, so equal coordinates mean no samples. A radius of 0 in
    // gaussianBlurInBounds gives such zero-width border strips.
    if (x1 > x0 && y1 > y0)
        run.run(Kernel::IterationController(x0, y0, x1, y1));
}

bool unitColumns(const Image::Image& image)
{
    // The emptiness test has to come first, because front() needs an element. An image without
    // tiles counts as not unit-stride, which sends boxBlur to the direct kernel.
    return !image.tiles().empty() && image.tiles().front().layout.columnStride == 1;
}

// The first pass along x from source into temporary, the second along y
// into the destination, on one execution context; set(run, alongX) sets the
// pass's parameters.
template <class Set>
void twoPass(const Compute::ProgramSource& program, const Image::Image& source, Image::Image& temporary,
             Image::Image& destination, Set&& set)
{
    KernelRun run(program, bind({&source, &temporary}), 19);
    set(run, true);
    run.run();
    // The temporary changes from output to input here, so the x pass has to be launched before
    // this line.
    run.rebind({&temporary, &destination});
    set(run, false);
    run.run();
}

} // namespace

void boxBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination, int r)
{
    const Image::Box& box = destination.box();
    // The running sum walks whole lines, so it needs lines of 2r + 1 samples
    // and images it can write directly (a staged image is written back only
    // over the run's region, one sample per line).
    const bool running = r > kDirectBoxLimit && box.width() >= 2 * r + 1 && box.height() >= 2 * r + 1 &&
                         unitColumns(temporary) && unitColumns(destination);
    // With r = 20 a line needs 41 samples, so a 40 x 100 box takes the direct kernel although its
    // radius is above the limit.
    if (!running) {
        twoPass(kBoxDirect, source, temporary, destination, [r](KernelRun& run, bool alongX) {
            run.set(param(kBoxDirectRadius), r).set(param(kBoxDirectAlongX), alongX);
        });
        return;
    }
    KernelRun run(kBoxRunning, bind({&source, &temporary}), 19);
    const std::array<std::int32_t, 2> lengths{box.width(), box.height()};
    run.set(param(kBoxRunningRadius), r).set(param(kBoxRunningAlongX), true).set(param(kBoxRunningLengths), lengths);
    // One column wide: each sample stands for a row, and the kernel walks along x from there. A
    // 100 x 50 box launches 50 samples here and 100 in the second pass.
    run.run(Kernel::IterationController(box.x0, box.y0, box.x0 + 1, box.y1));
    run.rebind({&temporary, &destination});
    run.set(param(kBoxRunningRadius), r).set(param(kBoxRunningAlongX), false).set(param(kBoxRunningLengths), lengths);
    // The same scheme turned round: one row high, with a sample for each column to walk down.
    Kernel::IterationController columns(box.x0, box.y0, box.x1, box.y0 + 1);
    columns.flag = false;
    run.run(columns);
}

void boxBlur(const Image::Image& source, Image::Image& destination, int r)
{
    // The temporary takes the source's box, components and type, not the destination's.
    Image::Image temporary = support::newImage(source.info(), source);
    boxBlur(source, temporary, destination, r);
}

void smooth3Tap(const Image::Image& source, Image::Image& temporary, Image::Image& destination)
{
    twoPass(kSmooth3, source, temporary, destination,
            [](KernelRun& run, bool alongX) { run.set(param(kSmooth3AlongX), alongX); });
}

void smooth3Tap(const Image::Image& source, Image::Image& destination)
{
    Image::Image temporary = support::newImage(source.info(), source);
    smooth3Tap(source, temporary, destination);
}

// Three sigmas rounded to the nearest integer, halves upwards; the sign of sigma is dropped. Sigma
// 1.5 gives floor(4.5 + 0.5) = 5, while 0.1 gives floor(0.3 + 0.5) = 0, a blur of radius zero.
int gaussianRadius(float sigma) { return static_cast<int>(std::floor(3.f * std::fabs(sigma) + 0.5f)); }

void gaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination, int radius,
                  float sigma)
{
    // Signs are dropped from both values, so a negative sigma or radius blurs like its positive
    // counterpart.
    const float s = std::fabs(sigma);
    const std::int32_t r = std::abs(radius);
    twoPass(kGaussTaps, source, temporary, destination, [s, r](KernelRun& run, bool alongX) {
        run.set(param(kGaussTapsAlongX), alongX).set(param(kGaussTapsSigma), s).set(param(kGaussTapsRadius), r);
    });
}

void gaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination, float sigma)
{
    gaussianBlur(source, temporary, destination, gaussianRadius(sigma), sigma);
}

void gaussianBlur(const Image::Image& source, Image::Image& destination, int radius, float sigma)
{
    Image::Image temporary = support::newImage(source.info(), source);
    gaussianBlur(source, temporary, destination, radius, sigma);
}

void gaussianBlur(const Image::Image& source, Image::Image& destination, float sigma)
{
    gaussianBlur(source, destination, gaussianRadius(sigma), sigma);
}

void maskedGaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination,
                        const Image::Image& weight, int radius, float sigma)
{
    const float s = std::fabs(sigma);
    const std::int32_t r = std::abs(radius);
    // The weight image takes part in both passes as the second binding, so twoPass, which binds
    // just a source and a target, does not fit here.
    KernelRun run(kGaussWeighted, bind({&source, &weight, &temporary}), 19);
    auto set = [&](bool alongX) {
        run.set(param(kWeightedAlongX), alongX).set(param(kWeightedSigma), s).set(param(kWeightedRadius), r);
    };
    set(true);
    run.run();
    // bind() is needed again because the weight is const and rebind takes plain pointers.
    run.rebind(bind({&temporary, &weight, &destination}));
    set(false);
    run.run();
}

void maskedGaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination,
                        const Image::Image& weight, float sigma)
{
    maskedGaussianBlur(source, temporary, destination, weight, gaussianRadius(sigma), sigma);
}

void gaussianBlurInBounds(const Image::Image& source, Image::Image& temporary, Image::Image& destination, int radius,
                          float sigma)
{
    const float s = std::fabs(sigma);
    const std::int32_t r = std::abs(radius);
    const Image::Box& b = destination.box();
    KernelRun taps(kGaussTaps, bind({&source, &temporary}), 19);
    // Two contexts share the work of each pass. The plain taps kernel runs where its full reach of
    // r samples stays inside the destination's box, and the in-bounds kernel, which is given no
    // radius, handles the strips along the two edges. For columns 0 to 100 and r = 5, the taps
    // cover 5 to 95 and the border kernel 95 to 100 and 0 to 5.
    KernelRun border(kGaussInBounds, bind({&source, &temporary}), 19);
    auto set = [&](bool alongX) {
        taps.set(param(kGaussTapsAlongX), alongX).set(param(kGaussTapsSigma), s).set(param(kGaussTapsRadius), r);
        border.set(param(kInBoundsAlongX), alongX).set(param(kInBoundsSigma), s);
    };
    set(true);
    runOver(taps, b.x0 + r, b.y0, b.x1 - r, b.y1);
    runOver(border, b.x1 - r, b.y0, b.x1, b.y1);
    runOver(border, b.x0, b.y0, b.x0 + r, b.y1);
    // Each context keeps its own bindings, so both must be switched before the y pass.
    taps.rebind({&temporary, &destination});
    border.rebind({&temporary, &destination});
    set(false);
    // The split now follows y: full-width bands of r rows at both ends go to the border kernel.
    runOver(taps, b.x0, b.y0 + r, b.x1, b.y1 - r);
    runOver(border, b.x0, b.y1 - r, b.x1, b.y1);
    runOver(border, b.x0, b.y0, b.x1, b.y0 + r);
}

void gaussianBlurInBounds(const Image::Image& source, Image::Image& temporary, Image::Image& destination, float sigma)
{
    gaussianBlurInBounds(source, temporary, destination, gaussianRadius(sigma), sigma);
}

void gaussianBlurInBounds(const Image::Image& source, Image::Image& destination, int radius, float sigma)
{
    Image::Image temporary = support::newImage(source.info(), source);
    gaussianBlurInBounds(source, temporary, destination, radius, sigma);
}

void gaussianBlurInBounds(const Image::Image& source, Image::Image& destination, float sigma)
{
    gaussianBlurInBounds(source, destination, gaussianRadius(sigma), sigma);
}

void gaussianSpot(Image::Image& image, float sigma)
{
    float sum = 0.f;
    {
        // The inner scope ends this run before scale() launches its own.
        KernelRun run(kGaussSpot, {&image}, 1);
        run.set(param(kSpotSigma), sigma);
        run.run();
        // The sum exists only after the run; its first component serves as the divisor for the
        // whole image.
        sum = run.resultUntyped(param(kSpotSum))[0];
    }
    // A sum of zero, or NaN, fails this test and leaves the image unscaled instead of spreading
    // infinities or NaN. A sum of 4 scales by 0.25.
    if (sum > 0.f)
        scale(image, image, 1.f / sum);
}

} // namespace ImageOps
} // namespace Qir
