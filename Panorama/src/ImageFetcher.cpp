/*
 * Supplies camera images to the stitcher, either at full size with alpha brought into range or as
 * reduced grey and alpha for analysis. The analysis path first looks in two caches, one for grey
 * and one for alpha, then fetches the full image, resamples it, stores the result and copies it to
 * the caller. The fetching itself goes through fetchColour, fetchAlpha and fetchColourAndAlpha,
 * whose failure is passed on as false.
 */
#include "Panorama/ImageFetcher.h"

#include "Panorama/SeamKernels.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "StitchSupport.h"

namespace Qir {
namespace ImageFetcher {

using ImageStitcher::detail::newImage;

ImageFetcher::~ImageFetcher() = default;

bool ImageFetcher::fetchColourInto(const Image::Image& image, int camera, int subInput)
{
    // The fetch takes a non-const image, so it gets a local one made from the const argument.
    Image::Image shallow = image;
    return fetchColour(shallow, camera, subInput);
}

namespace {

// Into [0, 1]; a NaN alpha, which the clamp keeps, is no coverage.
void clampAlpha(Image::Image& alpha)
{
    // The clamp has to come first: it turns an infinite alpha into 0 or 1 by its sign, while the
    // replacement alone would make both 0.
    ImageOps::clamp(alpha, alpha, 0.f, 1.f);
    ImageOps::replaceNonFinite(alpha, 0.f);
}

} // namespace

bool ImageFetcher::fetchAlphaClamped(Image::Image& image, int camera, int subInput)
{
    if (!fetchAlpha(image, camera, subInput))
        return false;
    clampAlpha(image);
    return true;
}

bool ImageFetcher::fetchColourAndAlphaClamped(const Image::Image& colour, const Image::Image& alpha, int camera,
                                              int subInput)
{
    Image::Image c = colour, a = alpha;
    bool colourFound = false, alphaFound = false;
    if (!fetchColourAndAlpha(c, a, camera, subInput, colourFound, alphaFound))
        return false;
    clampAlpha(a);
    return true;
}

bool ImageFetcher::lookUp(const Cache& cache, int camera, int subInput, float scale, float sigma, Image::Image& out)
{
    const auto it = cache.find({camera, subInput});
    // Scale and sigma are compared exactly, and the image info must match too, as the copy goes
    // straight into the caller's image. Any difference counts as a miss.
    if (it == cache.end() || it->second.scale != scale || it->second.sigma != sigma ||
        it->second.image.info() != out.info())
        return false;
    out.copyFrom(it->second.image);
    return true;
}

void ImageFetcher::store(Cache& cache, const Image::Image& full, Image::Image& out, int camera, int subInput,
                         float scale, float sigma, bool clampToUnit)
{
    // The resampled image is made on the output's device; an output that has none falls back to
    // the device of the full image.
    Compute::Device* device = ImageMemory::deviceOf(out);
    if (!device)
        device = &ImageProjection::detail::deviceFor(full);
    const ImageStitcher::detail::ImagePtr resampled = newImage(device, out.info());
    ImageStitcher::resampleLevel(full, *resampled, scale, sigma);
    if (clampToUnit)
        ImageOps::clamp(*resampled, *resampled, 0.f, 1.f);
    // There is one entry per camera and sub-input, so a request with another scale or sigma
    // replaces the earlier one instead of adding to it.
    Entry& e = cache[{camera, subInput}];
    e.scale = scale;
    e.sigma = sigma;
    e.image = *resampled;
    out.copyFrom(*resampled);
}

namespace {
Image::Image greyOf(const Image::Image& colour)
{
    const ImageStitcher::detail::ImagePtr grey = newImage(&ImageProjection::detail::deviceFor(colour), colour.box(), 1);
    // Equal weights give the plain mean of the first three channels, and the fourth has no part in
    // it: (0.3, 0.6, 0.9) becomes 0.6.
    const float third = 1.f / 3.f;
    ImageOps::weightedChannelSum(colour, *grey, {third, third, third, 0.f}, false);
    return *grey;
}
} // namespace

bool ImageFetcher::fetchAnalysisImages(Image::Image& grey, Image::Image& alpha, int camera, int subInput, float scale,
                                       float sigma)
{
    // Both lookups run before any decision, because a hit has already filled its output. Only the
    // missing half then needs fetching, and a joint fetch is left for when both miss.
    const bool greyHit = lookUp(grey_, camera, subInput, scale, sigma, grey);
    const bool alphaHit = lookUp(alpha_, camera, subInput, scale, sigma, alpha);
    if (greyHit && alphaHit)
        return true;
    if (alphaHit)
        return fetchAnalysisGrey(grey, camera, subInput, scale, sigma);
    if (greyHit)
        return fetchAnalysisAlpha(alpha, camera, subInput, scale, sigma);
    Image::Image colour, fullAlpha;
    bool colourFound = false, alphaFound = false;
    if (!fetchColourAndAlpha(colour, fullAlpha, camera, subInput, colourFound, alphaFound) || colour.empty() ||
        fullAlpha.empty())
        return false;
    store(grey_, greyOf(colour), grey, camera, subInput, scale, sigma, false);
    // Only alpha is clamped after resampling; grey keeps values above 1.
    store(alpha_, fullAlpha, alpha, camera, subInput, scale, sigma, true);
    return true;
}

bool ImageFetcher::fetchAnalysisGrey(Image::Image& grey, int camera, int subInput, float scale, float sigma)
{
    if (lookUp(grey_, camera, subInput, scale, sigma, grey))
        return true;
    Image::Image colour;
    if (!fetchColour(colour, camera, subInput) || colour.empty())
        return false;
    store(grey_, greyOf(colour), grey, camera, subInput, scale, sigma, false);
    return true;
}

bool ImageFetcher::fetchAnalysisAlpha(Image::Image& alpha, int camera, int subInput, float scale, float sigma)
{
    if (lookUp(alpha_, camera, subInput, scale, sigma, alpha))
        return true;
    Image::Image full;
    if (!fetchAlpha(full, camera, subInput) || full.empty())
        return false;
    store(alpha_, full, alpha, camera, subInput, scale, sigma, true);
    return true;
}

void ImageFetcher::clearAnalysisCache()
{
    grey_.clear();
    alpha_.clear();
}

} // namespace ImageFetcher
} // namespace Qir
