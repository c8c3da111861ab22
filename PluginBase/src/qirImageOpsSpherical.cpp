/*
 * Filters and resizes images through single-run kernels that read the source and write the
 * destination directly, with no temporary. The filter overloads form a chain: the Gaussian form
 * works out an extent from sigma, the shorter form supplies a density of 1, and the fullest one
 * sets the parameters and launches.
 */
#include "PluginBase/qirImageOpsSpherical.h"

#include <cmath>

#include "PluginBase/qirKernelLaunch.h"
#include "kernels/qirImageOpsSphericalKernels.h"
#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace SphericalKernels;
using support::bind;
using support::param;

void sphericalFilter(const Image::Image& source, Image::Image& destination, bool nearest, float sigma, float extent,
                     float density)
{
    KernelRun run(kSphericalFilter, bind({&source, &destination}), 19);
    // Only sigma loses its sign here; extent and density reach the kernel as given.
    run.set(param(kFilterSigma), std::fabs(sigma))
        .set(param(kFilterExtent), extent)
        .set(param(kFilterDensity), density)
        .set(param(kFilterNearest), nearest);
    run.run();
}

void sphericalFilter(const Image::Image& source, Image::Image& destination, bool nearest, float sigma, float extent)
{
    sphericalFilter(source, destination, nearest, sigma, extent, 1.f);
}

// For a positive sigma the extent shrinks as sigma grows: 0.5 gives 1.5 / 0.5 + 3 = 6, and 3 gives
// 3.5.
void sphericalGaussianBlur(const Image::Image& source, Image::Image& destination, bool nearest, float sigma)
{
    // Sigma 0 would ask for an infinite extent: the centre tap alone then.
    sphericalFilter(source, destination, nearest, sigma, sigma == 0.f ? 0.f : 1.5f / sigma + 3.f, 1.f);
}

void resizeLatLong(const Image::Image& source, Image::Image& destination)
{
    // No scale is passed; the kernel gets nothing but the two images.
    KernelRun run(kLatLongResize, bind({&source, &destination}), 19);
    run.run();
}

} // namespace ImageOps
} // namespace Qir
